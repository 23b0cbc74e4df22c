#pragma once

#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

#include "ui/components/SmoothImage.h"
#include "ui/panels/CardKeyboard.h"

namespace aureline
{

/** The editor's about screen: it covers the editor's logical area, dims it and shows a card with
    our logo, the product name, the version with the build identifier, the trademark line of the
    plug-in format the module runs as, the legal notice, and "Visit Website" and "Close".
    Created hidden; the editor shows it. It hides itself on "Close", Escape, Return (Close is its
    default button) or a click outside the card, and takes every click while it is shown; its
    keys are a card's (CardKeyboard). The logo is decoded when the panel is first
    shown, not with the editor: most editors never show it. Message thread only. */
class AboutPanel : public juce::Component
{
public:
    static constexpr int cardWidth = 315;
    static constexpr int cardHeight = 250;

    /** The trademark line uses the format JUCE reports for this module. */
    AboutPanel();
    /** For tests: the trademark line of the given format. */
    explicit AboutPanel (juce::AudioProcessor::WrapperType format);
    ~AboutPanel() override;

    static juce::String trademarkLineFor (juce::AudioProcessor::WrapperType format);
    static juce::String versionText();
    static const char* webSiteAddress();

    void onVisitWebsite();
    void onCloseClicked();
    juce::Rectangle<int> getCardBounds() const;

    void mouseDown (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;
    void paintOverChildren (juce::Graphics& g) override;
    bool keyPressed (const juce::KeyPress& key) override;
    void resized() override;
    void visibilityChanged() override;

    // ---- test view -------------------------------------------------------------------------------
    /** Whether the logo has been decoded (it is, once the panel was shown). */
    bool hasLogo() const noexcept { return logo.isValid(); }
    const Gui::SmoothImage& getLogo() const noexcept { return logo; }
    juce::Label& getTitleLabel() noexcept { return titleLabel; }
    juce::Label& getVersionLabel() noexcept { return versionLabel; }
    juce::Label& getTrademarkLabel() noexcept { return trademarkLabel; }
    juce::Label& getNoticeLabel() noexcept { return noticeLabel; }
    juce::TextButton& getVisitButton() noexcept { return visitButton; }
    juce::TextButton& getCloseButton() noexcept { return closeButton; }
    const CardKeyboard& getKeyboard() const noexcept { return keyboard; }

private:
    void loadLogo();

    Gui::SmoothImage logo;
    juce::Label titleLabel;
    juce::Label versionLabel;
    juce::Label trademarkLabel;
    juce::Label noticeLabel;
    juce::TextButton visitButton;
    juce::TextButton closeButton;
    CardKeyboard keyboard { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AboutPanel)
};

} // namespace aureline
