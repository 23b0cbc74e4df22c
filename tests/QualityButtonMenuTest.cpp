#include <gtest/gtest.h>

#include "tests/support/GuiTestSupport.h"
#include "tests/support/ParameterHostView.h"
#include "tests/support/TreeOnlyProcessor.h"
#include "ui/components/QualityButtonMenu.h"

namespace
{
    using HostView = aureline::test::ParameterHostView;

    struct QualityButtonMenuTest : ::testing::Test
    {
        juce::ScopedJuceInitialiser_GUI juceGui;
        aureline::test::TreeOnlyProcessor processor;
        juce::RangedAudioParameter& quality = *processor.apvts.getParameter ("quality_mode");

        void clickPicture (Gui::QualityButtonMenu& menu)
        {
            menu.getQualityButton().triggerClick();
            aureline::test::pumpMessages (30);
        }
    };
}

TEST_F (QualityButtonMenuTest, ShowsTheCurrentChoiceWithoutAClick)
{
    for (const int choice : { 1, 0 })
    {
        quality.setValueNotifyingHost (quality.convertTo0to1 (static_cast<float> (choice)));
        Gui::QualityButtonMenu menu (processor.apvts);
        EXPECT_EQ (menu.getShownChoice(), choice);
    }
}

TEST_F (QualityButtonMenuTest, EachClickFlipsTheChoiceAsExactlyOneGesture)
{
    quality.setValueNotifyingHost (0.0f);   // LITE
    Gui::QualityButtonMenu menu (processor.apvts);
    HostView host (quality);

    const struct { float choice; } steps[] = { { 1.0f }, { 0.0f }, { 1.0f } };
    for (const auto& step : steps)
    {
        host.values.clear();
        host.begins = host.ends = 0;
        clickPicture (menu);
        EXPECT_EQ (processor.apvts.getRawParameterValue ("quality_mode")->load(), step.choice);
        EXPECT_EQ (host.begins, 1);
        EXPECT_EQ (host.ends, 1);
        ASSERT_EQ (host.values.size(), 1u);   // the first click report (the old choice) is no change
        EXPECT_EQ (menu.getShownChoice(), static_cast<int> (step.choice));
    }
}

TEST_F (QualityButtonMenuTest, HostAutomationMovesThePictureWithoutAGesture)
{
    Gui::QualityButtonMenu menu (processor.apvts);
    HostView host (quality);
    EXPECT_EQ (menu.getShownChoice(), 1);
    quality.setValueNotifyingHost (0.0f);
    EXPECT_EQ (menu.getShownChoice(), 0);
    EXPECT_EQ (host.begins, 0);
    EXPECT_EQ (host.values.size(), 1u);   // only the automation itself: nothing echoed back
}

TEST_F (QualityButtonMenuTest, WithoutTheParameterThePictureStaysEmptyUntilAClick)
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "gain", 1 }, "gain", 0.0f, 1.0f, 0.0f));
    aureline::test::TreeOnlyProcessor bare (std::move (layout));
    Gui::QualityButtonMenu menu (bare.apvts);
    EXPECT_EQ (menu.getShownChoice(), -1);
    clickPicture (menu);
    EXPECT_EQ (menu.getShownChoice(), 0);
}

TEST_F (QualityButtonMenuTest, RadioAttachmentListsAButtonOnceAndSkipsDestroyedOnes)
{
    auto first = std::make_unique<juce::ToggleButton>();
    juce::ToggleButton second;
    auto attachment = std::make_unique<Gui::RadioGroupButtonParameterAttachment> (
        quality, juce::Array<juce::Button*> { first.get(), first.get(), &second });
    EXPECT_EQ (attachment->getNumButtons(), 2);
    EXPECT_TRUE (second.getToggleState());   // PRO, index 1, shown before the constructor returned

    first.reset();
    quality.setValueNotifyingHost (0.0f);
    EXPECT_FALSE (second.getToggleState());
    quality.setValueNotifyingHost (1.0f);
    EXPECT_TRUE (second.getToggleState());
    attachment.reset();   // the destroyed button is not touched on the way out
}
