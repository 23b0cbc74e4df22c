#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "core/AurelineProcessor.h"
#include "core/base/ModuleContext.h"
#include "platform/SpecialFolders.h"
#include "tests/support/GuiTestSupport.h"
#include "ui/CustomLookAndFeel.h"
#include "ui/editor/AurelineProcessorEditor.h"

namespace
{
using aureline::AurelineProcessor;
using Gui::AurelineProcessorEditor;

// The plug-in's entry point hands every processor the factory that makes our editor and
// look-and-feel; the tests hand theirs the same one.
struct CustomLookAndFeelTest : ::testing::Test
{
    CustomLookAndFeelTest()
    {
        root.createDirectory();
        scopedRoot = std::make_unique<aureline::platform::SpecialFolders::ScopedRoot> (root);
    }

    ~CustomLookAndFeelTest() override
    {
        scopedRoot.reset();
        root.deleteRecursively();
    }

    static aureline::ProcessorEnvironment withOurEditor()
    {
        aureline::UiFactory factory;
        factory.createEditor = [] (AurelineProcessor& p) -> juce::AudioProcessorEditor*
        { return new AurelineProcessorEditor (p, p.getValueTreeState()); };
        factory.createLookAndFeel = [] { return std::make_unique<Gui::CustomLookAndFeel>(); };
        return { aureline::ModuleContext::moduleDirectory(), std::move (factory) };
    }

    // A processor with its editor open, as a host opens it.
    struct Instance
    {
        Instance()
        {
            editor.reset (dynamic_cast<AurelineProcessorEditor*> (processor->createEditor()));
            if (editor != nullptr)
                editor->stopTimer();
        }
        ~Instance()
        {
            editor.reset();
            processor.reset();
        }
        std::unique_ptr<AurelineProcessor> processor = std::make_unique<AurelineProcessor> (withOurEditor());
        std::unique_ptr<AurelineProcessorEditor> editor;
    };

    static juce::LookAndFeel& defaultLook() { return juce::Desktop::getInstance().getDefaultLookAndFeel(); }
    static bool defaultIsOurs() { return dynamic_cast<Gui::CustomLookAndFeel*> (&defaultLook()) != nullptr; }

    juce::ScopedJuceInitialiser_GUI juceGui;
    juce::File root = juce::File::createTempFile ("look-and-feel-root");
    std::unique_ptr<aureline::platform::SpecialFolders::ScopedRoot> scopedRoot;
};

// The three strokes of the resize corner as drawn on a transparent w x w square: for each pixel
// with some ink, which stroke it belongs to (by the anti-diagonal it sits on), and the strongest ink.
struct CornerInk
{
    explicit CornerInk (const juce::Image& image)
    {
        const int w = image.getWidth();
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < w; ++x)
            {
                const auto p = image.getPixelAt (x, y);
                if (p.getAlpha() <= 40)
                    continue;
                maxAlpha = juce::jmax (maxAlpha, static_cast<int> (p.getAlpha()));
                allWhite = allWhite && p.getRed() >= 245 && p.getGreen() >= 245 && p.getBlue() >= 245;
                // Stroke i runs from (w - i w / 4, w - 1.5) to (w - 1.5, w - i w / 4): x + y = 2 w - 1.5 - i w / 4.
                const float sum = static_cast<float> (x + y + 1);
                bool onAStroke = false;
                for (int i = 1; i <= 3; ++i)
                    if (std::abs (sum - (2.0f * static_cast<float> (w) - 1.5f - static_cast<float> (i * w) / 4.0f)) <= 1.5f)
                    {
                        ++perStroke[static_cast<size_t> (i - 1)];
                        onAStroke = true;
                    }
                offStrokes += onAStroke ? 0 : 1;
            }
    }

    int maxAlpha = 0;
    bool allWhite = true;
    int offStrokes = 0;
    std::array<int, 3> perStroke {};
};
}

TEST_F (CustomLookAndFeelTest, AlertWindowsTakeItsFontsWhileAnEditorIsOpen)
{
    AURELINE_NEEDS_DISPLAY(); // an alert window is a desktop window
    Instance instance;
    ASSERT_NE (instance.editor, nullptr);
    ASSERT_TRUE (defaultIsOurs());
    // The preset bar's questions and the "Preset Saved" message are plain JUCE alert windows.
    juce::AlertWindow alert ("Are you sure you want to overwrite it?", "Preset Name : Warm", juce::MessageBoxIconType::QuestionIcon);
    auto& look = alert.getLookAndFeel();
    const struct { juce::Font font; const char* style; float height; } fonts[] = {
        { look.getAlertWindowTitleFont(), "Regular", 20.0f },
        { look.getAlertWindowMessageFont(), "Light", 14.0f },
    };
    for (const auto& f : fonts)
    {
        SCOPED_TRACE (f.style);
        EXPECT_EQ (f.font.getTypefaceName(), "Helvetica");
        EXPECT_EQ (f.font.getTypefaceStyle(), f.style);
        EXPECT_FLOAT_EQ (f.font.getHeight(), f.height);
    }
}

TEST_F (CustomLookAndFeelTest, ResizeCornerIsThreeFaintWhiteStrokesThatBrightenUnderTheMouse)
{
    Instance instance;
    ASSERT_NE (instance.editor, nullptr);
    auto& corner = *instance.editor->getResizeCorner();
    ASSERT_EQ (corner.getWidth(), 16);

    // As the corner paints itself, through the default look-and-feel.
    juce::Image drawn (juce::Image::ARGB, 16, 16, true);
    {
        juce::Graphics g (drawn);
        corner.paintEntireComponent (g, true);
    }
    const CornerInk idle (drawn);
    EXPECT_TRUE (idle.allWhite);
    EXPECT_EQ (idle.offStrokes, 0);
    for (const int count : idle.perStroke)
        EXPECT_GE (count, 4);
    EXPECT_GE (idle.maxAlpha, 55);    // white at 30 %: 77 where a stroke covers a pixel whole
    EXPECT_LE (idle.maxAlpha, 78);

    // Hovered or dragged: the same strokes at 55 %.
    for (const auto& [over, dragging] : { std::pair { true, false }, std::pair { false, true } })
    {
        juce::Image image (juce::Image::ARGB, 16, 16, true);
        {
            juce::Graphics g (image);
            corner.getLookAndFeel().drawCornerResizer (g, 16, 16, over, dragging);
        }
        const CornerInk hot (image);
        EXPECT_TRUE (hot.allWhite);
        EXPECT_EQ (hot.offStrokes, 0);
        EXPECT_EQ (hot.perStroke, idle.perStroke);
        EXPECT_NEAR (static_cast<float> (hot.maxAlpha) / static_cast<float> (idle.maxAlpha), 0.55f / 0.3f, 0.15f);
    }
}

TEST_F (CustomLookAndFeelTest, TheDefaultIsOursWhileAnEditorIsOpenAndJucesOwnOnceAllAreGone)
{
    EXPECT_FALSE (defaultIsOurs());
    {
        auto first = std::make_unique<Instance>();
        EXPECT_TRUE (defaultIsOurs());
        {
            Instance second;
            EXPECT_TRUE (defaultIsOurs());
        }
        // With the second instance gone, what an alert window or the first editor's corner asks of
        // the default look-and-feel is still answered.
        EXPECT_GT (defaultLook().getAlertWindowTitleFont().getHeight(), 0.0f);
        juce::Image image (juce::Image::ARGB, 16, 16, true);
        juce::Graphics g (image);
        first->editor->getResizeCorner()->paintEntireComponent (g, true);
    }
    // Every instance gone: nothing of ours stays installed (a look-and-feel kept for the whole
    // process would be destroyed at unload, after JUCE's own shut-down).
    EXPECT_FALSE (defaultIsOurs());
}
