#include "ui/BoxLookAndFeel.h"

namespace Gui
{

namespace
{
    juce::Font boxFont() { return juce::Font ("Arial", "Regular", 14.0f); }

    bool systemHasArial()
    {
        static const bool has = juce::Font::findAllTypefaceNames().contains ("Arial");
        return has;
    }

    class BoxTextLabel final : public juce::Label
    {
    public:
        juce::TextEditor* createEditorComponent() override
        {
            auto* textEditor = juce::Label::createEditorComponent();
            textEditor->setIndents (textEditor->getLeftIndent(), 0);
            textEditor->setJustification (juce::Justification::centredLeft);
            return textEditor;
        }
    };
}

BoxLookAndFeel::BoxLookAndFeel() : juce::LookAndFeel_V4 (juce::LookAndFeel_V4::getDarkColourScheme()) {}

juce::Font BoxLookAndFeel::getPopupMenuFont() { return boxFont(); }

juce::Font BoxLookAndFeel::getComboBoxFont (juce::ComboBox&)
{
    return systemHasArial() ? boxFont() : juce::Font (juce::Font::getDefaultSansSerifFontName(), "Regular", 14.0f);
}

bool BoxLookAndFeel::shouldPopupMenuScaleWithTargetComponent (const juce::PopupMenu::Options& options)
{
    const auto* target = options.getTargetComponent();
    return target == nullptr || juce::Component::getApproximateScaleFactorForComponent (target) >= 1.0f;
}

juce::Label* BoxLookAndFeel::createComboBoxTextBox (juce::ComboBox&) { return new BoxTextLabel(); }

} // namespace Gui
