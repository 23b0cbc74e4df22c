/*
 * Builds the about card as a full-size overlay. The constructor creates and styles the labels and
 * the two buttons, then leaves the panel hidden until its owner shows it. Showing it goes through
 * visibilityChanged, which decodes the logo from the embedded asset data. paint draws the dimmed
 * backdrop, the card and the logo, and resized places the children at fixed offsets from the
 * panel's centre to match the card that getCardBounds returns. Every way of closing, whether a
 * button, a key or a click outside the card, only hides the panel.
 */
#include "ui/panels/AboutPanel.h"

#include "platform/SystemLauncher.h"

#include <AurelineAssets.h>

#ifndef AURELINE_BUILD_ID
 // Used when the build supplies no identifier, so the version line then ends in "(unknown)".
 #define AURELINE_BUILD_ID "unknown"
#endif

namespace aureline
{
namespace
{
    // Shared styling for the labels: centred text in the given font and colour, set without a
    // change notification, and added as a visible child of the panel.
    void setUpLabel (juce::Component& owner, juce::Label& label, const juce::String& text, const juce::Font& font,
                     juce::Colour colour)
    {
        label.setText (text, juce::dontSendNotification);
        label.setFont (font);
        label.setColour (juce::Label::textColourId, colour);
        label.setJustificationType (juce::Justification::centred);
        owner.addAndMakeVisible (label);
    }
}

// Delegates with the wrapper type JUCE reports for the running plug-in client, so the trademark
// line matches the format this module was loaded as.
AboutPanel::AboutPanel() : AboutPanel (juce::PluginHostType::jucePlugInClientCurrentWrapperType) {}

AboutPanel::AboutPanel (juce::AudioProcessor::WrapperType format)
{
    // Taking clicks for itself and its children stops them reaching the editor beneath; mouseDown
    // then decides whether a click closes the panel.
    setInterceptsMouseClicks (true, true);
    setWantsKeyboardFocus (true);

    setUpLabel (*this, titleLabel, "AURELINE", juce::Font (22.0f, juce::Font::bold), juce::Colours::white);
    setUpLabel (*this, versionLabel, versionText(), juce::Font (13.0f, juce::Font::bold), juce::Colour (0xffff6b7a));
    // For a format with no trademark line the label gets an empty string and shows nothing.
    setUpLabel (*this, trademarkLabel, trademarkLineFor (format), juce::Font (10.0f), juce::Colour (0xff808080));
    setUpLabel (*this, noticeLabel, juce::CharPointer_UTF8 ("\xc2\xa9 2026 quillfenSound. All rights reserved."),
                juce::Font (12.0f), juce::Colour (0xffb0b0b0));

    visitButton.setButtonText ("Visit Website");
    visitButton.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff3a1216));
    visitButton.setColour (juce::TextButton::textColourOffId, juce::Colour (0xffff6b7a));
    visitButton.onClick = [this] { onVisitWebsite(); };
    addAndMakeVisible (visitButton);

    closeButton.setButtonText ("Close");
    closeButton.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff333333));
    closeButton.setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xff404040));
    closeButton.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
    closeButton.onClick = [this] { onCloseClicked(); };
    addAndMakeVisible (closeButton);

    // Visit comes before Close in the order Tab cycles through them.
    keyboard.setControls ({ &visitButton, &closeButton });
    // Return closes the panel whichever button has the focus, even Visit Website, so the site
    // opens only by a click or Space.
    keyboard.onReturn = [this] { onCloseClicked(); };
    keyboard.onEscape = [this] { onCloseClicked(); };

    setVisible (false);
}

AboutPanel::~AboutPanel() = default;

juce::String AboutPanel::trademarkLineFor (juce::AudioProcessor::WrapperType format)
{
    if (format == juce::AudioProcessor::wrapperType_VST3)
        return "VST is a trademark of Steinberg Media Technologies GmbH.";
    if (format == juce::AudioProcessor::wrapperType_AAX)
        return "AAX is a trademark of Avid Technology, Inc.";
    // Any other wrapper type gets an empty line.
    return {};
}

juce::String AboutPanel::versionText()
{
    // The plug-in's version as the build gives it to the VST3 factory (project() in CMakeLists.txt).
    return "Version " + juce::String (JucePlugin_VersionString) + " (" + juce::String (AURELINE_BUILD_ID) + ")";
}

const char* AboutPanel::webSiteAddress() { return "https://www.quillfensound.com"; }

// A site that cannot be opened is not reported: the panel simply stays open.
void AboutPanel::onVisitWebsite() { aureline::platform::SystemLauncher::openAddress (webSiteAddress()); }

// Hiding is the only closing step: the panel stays a child of its owner and can be shown again.
void AboutPanel::onCloseClicked() { setVisible (false); }

void AboutPanel::visibilityChanged()
{
    // Only showing triggers the decode; once decoded, the logo is kept for later showings.
    if (isVisible())
        loadLogo();
}

// A picture that does not decode leaves the card without a logo; the next showing tries again.
void AboutPanel::loadLogo()
{
    if (! logo.isValid())
        logo.setImage (juce::ImageFileFormat::loadFrom (AurelineAssets::about_logo_png,
                                                        static_cast<size_t> (AurelineAssets::about_logo_pngSize)));
}

// Centres the card: 157 and 125 are half of its 315 by 250. In a 600 by 400 panel the card
// therefore spans x 143 to 458 and y 75 to 325.
juce::Rectangle<int> AboutPanel::getCardBounds() const
{
    return { getWidth() / 2 - 157, getHeight() / 2 - 125, cardWidth, cardHeight };
}

void AboutPanel::resized()
{
    // The card's top is at cy - 125, so the title starts 118 pixels into the card, below the
    // 100-pixel logo drawn from 14. The buttons end at cy + 113, which is 12 pixels above the
    // card's bottom.
    const int cx = getWidth() / 2;
    const int cy = getHeight() / 2;
    titleLabel.setBounds (cx - 157, cy - 7, 315, 24);
    versionLabel.setBounds (cx - 157, cy + 15, 315, 16);
    trademarkLabel.setBounds (cx - 137, cy + 45, 275, 14);
    noticeLabel.setBounds (cx - 137, cy + 69, 275, 14);
    // The two 100-wide buttons sit on either side of the centre line, 10 pixels apart.
    visitButton.setBounds (cx - 105, cy + 91, 100, 22);
    closeButton.setBounds (cx + 5, cy + 91, 100, 22);
}

void AboutPanel::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xcc000000));

    const auto card = getCardBounds().toFloat();
    const float l = card.getX();
    const float t = card.getY();
    g.setGradientFill (juce::ColourGradient (juce::Colour (0xff1f1f1f), l, t, juce::Colour (0xff141414), l,
                                             t + static_cast<float> (cardHeight), false));
    g.fillRoundedRectangle (card, 12.0f);
    g.setColour (juce::Colour (0x44ffffff));
    g.drawRoundedRectangle (card, 12.0f, 1.0f);

    // Also tried here in case paint runs before a showing has loaded the logo; a valid logo is not
    // decoded again.
    loadLogo();
    // 157.5 is half the card width, so the 100-pixel logo is centred horizontally, 14 pixels below
    // the card's top.
    logo.drawWithin (g, { l + 157.5f - 50.0f, t + 14.0f, 100.0f, 100.0f }, juce::RectanglePlacement::centred);

    g.setColour (juce::Colour (0x22ffffff));
    // A hairline 64 pixels above the card's bottom, at cy + 61, which falls between the trademark
    // line and the notice.
    g.fillRect (l + 20.0f, t + static_cast<float> (cardHeight) - 64.0f, 275.0f, 1.0f);
}

void AboutPanel::mouseDown (const juce::MouseEvent& e)
{
    // A click inside the card but off its buttons does nothing; only a click on the dimmed area
    // hides the panel.
    if (! getCardBounds().contains (e.getPosition()))
        setVisible (false);
}

bool AboutPanel::keyPressed (const juce::KeyPress& key) { return keyboard.handleKey (key); }

// Drawn over the children so the focus mark shows on top of the focused button.
void AboutPanel::paintOverChildren (juce::Graphics& g) { keyboard.paintFocusMark (g); }

} // namespace aureline
