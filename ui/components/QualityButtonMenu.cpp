#include "ui/components/QualityButtonMenu.h"

#include <AurelineAssets.h>

#include "core/base/Parameters.h"
#include "ui/components/SmoothImage.h"

namespace Gui
{

QualityButtonMenu::QualityButtonMenu (juce::AudioProcessorValueTreeState& t) : tree (t)
{
    // Drawn through SmoothImage: the pictures are shown reduced at most scales.
    const auto picture = [] (const char* data, int size) -> std::unique_ptr<juce::Drawable>
    {
        auto image = juce::ImageFileFormat::loadFrom (data, static_cast<size_t> (size));
        return image.isValid() ? std::make_unique<SmoothDrawableImage> (image) : nullptr;
    };
    liteImage = picture (AurelineAssets::quality_lite_png, AurelineAssets::quality_lite_pngSize);
    proImage = picture (AurelineAssets::quality_pro_png, AurelineAssets::quality_pro_pngSize);

    addAndMakeVisible (qualityButton);
    qualityButton.addListener (this);

    for (auto* toggle : { &qualityLITE, &qualityPRO })
    {
        addChildComponent (*toggle);
        toggle->setRadioGroupId (radioGroupId);
        toggle->addListener (this);
        toggle->setToggleState (false, juce::dontSendNotification);
        radioButtons.add (toggle);
    }

    if (auto* parameter = tree.getParameter (aureline::ParameterIds::qualityMode))
        radioAttachment = std::make_unique<RadioGroupButtonParameterAttachment> (*parameter, radioButtons, tree.undoManager);

    updateButtonImage();
}

QualityButtonMenu::~QualityButtonMenu()
{
    radioAttachment.reset();
    for (auto* button : radioButtons)
        button->removeListener (this);
    qualityButton.removeListener (this);
}

void QualityButtonMenu::updateButtonImage()
{
    const juce::Drawable* image = nullptr;
    if (qualityLITE.getToggleState())
    {
        image = liteImage.get();
        shownChoice = 0;
    }
    else if (qualityPRO.getToggleState())
    {
        image = proImage.get();
        shownChoice = 1;
    }
    else
    {
        return;
    }
    qualityButton.setImages (image, image, image);
}

void QualityButtonMenu::resized() { qualityButton.setBounds (getLocalBounds()); }

void QualityButtonMenu::buttonClicked (juce::Button* button)
{
    if (button != &qualityButton)
        return;
    auto& target = qualityLITE.getToggleState() ? qualityPRO : qualityLITE;
    target.setToggleState (true, juce::sendNotificationSync);
}

void QualityButtonMenu::buttonStateChanged (juce::Button*) { updateButtonImage(); }

} // namespace Gui
