#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <AurelineAssets.h>

#include "core/AurelineProcessor.h"
#include "platform/SpecialFolders.h"
#include "platform/SystemLauncher.h"
#include "tests/support/CapturingAlertSink.h"
#include "tests/support/EngineTestView.h"
#include "tests/support/GuiTestSupport.h"
#include "tests/support/LockHolder.h"
#include "tests/support/ModelBundle.h"
#include "tests/support/ParameterHostView.h"
#include "ui/editor/AurelineProcessorEditor.h"

using aureline::AurelineProcessor;
using Gui::AurelineProcessorEditor;

namespace
{
    // Stands in for the engine so every state is reachable without loading a model.
    struct FakeEngineState
    {
        bool ready = true;
        // Not ready only because a switch of quality replaces the playing network.
        bool switching = false;
        // Not ready, and the load can never succeed: the model files are missing, unreadable or
        // refused, or the pair kept failing at run time.
        bool unloadable = false;
        int status = 1;
        float appliedDb = 0.0f;
        int mode = 2;
        bool capturing = false;
        int snapRequests = 0;
        // The engines chosen, true for the GPU.
        std::vector<bool> gpuSwitches;
        // A choice moves the status at once, as the engine does when the GPU path exists.
        bool statusFollowsSwitch = false;
    };

    class FakeEngine final : public Gui::EditorEngine
    {
    public:
        explicit FakeEngine (FakeEngineState& s) : state (s) {}
        bool isReady() const override { return state.ready; }
        bool isLoadingNetwork() const override { return ! state.ready && ! state.switching; }
        bool isNetworkUnloadable() const override { return state.unloadable; }
        int getEngineStatus() const override { return state.status; }
        float getAppliedAutoGainDb() const override { return state.appliedDb; }
        int getAutoGainMode() const override { return state.mode; }
        bool isSnapCapturing() const override { return state.capturing; }
        void requestSnap() override { ++state.snapRequests; }
        void chooseEngine (bool gpu) override
        {
            state.gpuSwitches.push_back (gpu);
            if (state.statusFollowsSwitch)
                state.status = gpu ? 2 : 4;
        }

    private:
        FakeEngineState& state;
    };

    using HostView = aureline::test::ParameterHostView;

    struct AurelineProcessorEditorTest : ::testing::Test
    {
        AurelineProcessorEditorTest()
        {
            root.createDirectory();
            scopedRoot = std::make_unique<aureline::platform::SpecialFolders::ScopedRoot> (root);
            processor = std::make_unique<AurelineProcessor>();
        }

        ~AurelineProcessorEditorTest() override
        {
            processor.reset();
            scopedRoot.reset();
            root.deleteRecursively();
        }

        // The editor's timer is stopped: each test steps the clock and runs the passes itself.
        std::unique_ptr<AurelineProcessorEditor> open()
        {
            auto editor = std::make_unique<AurelineProcessorEditor> (*processor, processor->getValueTreeState(),
                                                                     std::make_unique<FakeEngine> (engine),
                                                                     [this] { return time; });
            editor->stopTimer();
            return editor;
        }

        void pass (AurelineProcessorEditor& editor, juce::uint32 afterMs)
        {
            time += afterMs;
            editor.timerCallback();
        }

        Gui::UiPrefs& prefs() { return aureline::UiPrefsHolder::getShared()->prefs; }
        juce::RangedAudioParameter& parameter (const char* id) { return *processor->getValueTreeState().getParameter (id); }
        float raw (const char* id) { return processor->getValueTreeState().getRawParameterValue (id)->load(); }

        juce::ScopedJuceInitialiser_GUI juceGui;
        juce::File root = juce::File::createTempFile ("editor-root");
        std::unique_ptr<aureline::platform::SpecialFolders::ScopedRoot> scopedRoot;
        std::unique_ptr<AurelineProcessor> processor;
        FakeEngineState engine;
        juce::uint32 time = 100000;
    };

    juce::Point<float> translationOf (const juce::Component& c)
    {
        const auto t = c.getTransform();
        return { t.getTranslationX(), t.getTranslationY() };
    }
}

TEST_F (AurelineProcessorEditorTest, StartScaleComesFromTheProcessorThenThePreferences)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The adopted scale is the one the window size gives back: min(h / 375, w / 347).
    const struct { float processorScale, preferredScale; int w, h; float scale; } cases[] = {
        { 0.0f, 0.0f, 347, 375, 1.0f },
        { 0.0f, 5.0f, 1041, 1125, 3.0f },
        { 0.3f, 0.0f, 174, 188, 188.0f / 375.0f },   // asked for 0.5: 173.5 and 187.5 round to even
        { nan, 2.0f, 347, 375, 1.0f },
        { -1.0f, 2.0f, 694, 750, 2.0f },
        { 1.25f, 2.0f, 434, 469, 469.0f / 375.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.processorScale) + " / " + juce::String (c.preferredScale));
        processor->getSettings().setUiScale (c.processorScale);
        prefs().uiScale = c.preferredScale;
        auto editor = open();
        EXPECT_EQ (editor->getWidth(), c.w);
        EXPECT_EQ (editor->getHeight(), c.h);
        EXPECT_FLOAT_EQ (editor->getScale(), c.scale);
        EXPECT_FLOAT_EQ (processor->getSettings().getUiScale(), c.scale);
    }
}

TEST_F (AurelineProcessorEditorTest, MenuScalesGiveTheirWindowSizes)
{
    auto editor = open();
    const struct { float scale; int w, h; } cases[] = {
        { 0.5f, 174, 188 }, { 0.75f, 260, 281 }, { 1.0f, 347, 375 }, { 1.25f, 434, 469 },
        { 1.5f, 520, 562 }, { 2.0f, 694, 750 }, { 0.1f, 174, 188 }, { 9.0f, 1041, 1125 },
    };
    for (const auto& c : cases)
    {
        editor->setUiScale (c.scale);
        EXPECT_EQ (editor->getWidth(), c.w) << c.scale;
        EXPECT_EQ (editor->getHeight(), c.h) << c.scale;
    }
}

TEST_F (AurelineProcessorEditorTest, ChildrenKeepTheirLogicalBoundsAtEveryScale)
{
    auto editor = open();
    const struct { juce::Component* child; juce::Rectangle<int> bounds; } cases[] = {
        { editor->getKnob(), { 107, 138, 135, 135 } },
        { &editor->getQualityMenu(), { 189, 325, 142, 36 } },
        { &editor->getAutoGainPill(), { 24, 345, 64, 18 } },
        { &editor->getEnginePill(), { 96, 345, 28, 18 } },
        { &editor->getLoadingOverlay(), { 0, 0, 347, 375 } },
        { &editor->getBypassDim(), { 0, 30, 347, 345 } },
        { &editor->getBypassButton(), { 294, 4, 22, 22 } },
        { &editor->getValueView(), { 266, 3, 22, 24 } },
    };
    for (const float scale : { 1.0f, 2.0f, 0.5f })
    {
        editor->setUiScale (scale);
        EXPECT_EQ (editor->getContentRoot().getBounds(), juce::Rectangle<int> (0, 0, 347, 375));
        EXPECT_EQ (editor->getContentRoot().getTransform().mat00, editor->getScale());
        for (const auto& c : cases)
        {
            ASSERT_NE (c.child, nullptr);
            EXPECT_EQ (c.child->getParentComponent(), &editor->getContentRoot()) << c.child->getName();
            EXPECT_EQ (c.child->getBounds(), c.bounds) << c.child->getName() << " at " << scale;
        }
        EXPECT_EQ (editor->getResizeCorner()->getBounds(),
                   juce::Rectangle<int> (editor->getWidth() - 16, editor->getHeight() - 16, 16, 16));
    }
    EXPECT_EQ (editor->getKnob()->getName(), "KnobOut");
    EXPECT_TRUE (editor->getKnob()->hasFrameSet());
}

// The title lettering at 50 %: every screen pixel shows the mean of the picture's pixels under
// it (a filtered reduction), not a sample of four of them, which leaves the letters jagged.
TEST_F (AurelineProcessorEditorTest, TheBackgroundIsDrawnAsAFilteredReductionAtHalfSize)
{
    auto editor = open();
    editor->setUiScale (0.5f);
    const float scale = editor->getScale(); // 188 / 375: the window's whole pixels
    const auto frame = editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
    const auto picture = juce::ImageCache::getFromMemory (AurelineAssets::bk_png, AurelineAssets::bk_pngSize);
    ASSERT_TRUE (picture.isValid());

    // Where the body lies on the screen, and how many picture pixels one screen pixel spans.
    const auto body = juce::Point<float> (0.0f, 30.0f).transformedBy (editor->getContentRoot().getTransform());
    const float spanX = static_cast<float> (picture.getWidth()) / (347.0f * scale);
    const float spanY = static_cast<float> (picture.getHeight()) / (345.0f * scale);
    // The picture's mean over one screen pixel, from 8 x 8 samples spread over it.
    const auto meanUnder = [&] (int sx, int sy)
    {
        float sum = 0.0f;
        for (int j = 0; j < 8; ++j)
            for (int i = 0; i < 8; ++i)
            {
                const float x = (static_cast<float> (sx) + (static_cast<float> (i) + 0.5f) / 8.0f - body.x) * spanX;
                const float y = (static_cast<float> (sy) + (static_cast<float> (j) + 0.5f) / 8.0f - body.y) * spanY;
                sum += picture.getPixelAt (static_cast<int> (x), static_cast<int> (y)).getBrightness();
            }
        return sum / 64.0f;
    };

    // The lettering "AURELINE": picture rows 120 to 200 of 827 (of the 994-high layout space:
    // centred on 165), columns 200 to 630.
    float worst = 0.0f;
    for (int sy = juce::roundToInt (body.y + 130.0f / spanY); sy < juce::roundToInt (body.y + 190.0f / spanY); ++sy)
        for (int sx = juce::roundToInt (body.x + 210.0f / spanX); sx < juce::roundToInt (body.x + 620.0f / spanX); ++sx)
            worst = std::max (worst, std::abs (frame.getPixelAt (sx, sy).getBrightness() - meanUnder (sx, sy)));
    EXPECT_LT (worst, 0.1f);
    aureline::test::saveSnapshot (frame, "editor-title-50");
}

// The quality selector's plate lies on the wood's face, inside the frame's bevel and groove (the
// outer 12 pixels of the body), and no pixel of the resize grip, which keeps its 16 window pixels
// at every scale, lands on the plate.
TEST_F (AurelineProcessorEditorTest, TheQualityPlateStaysOnTheWoodFaceAndClearOfTheResizeGrip)
{
    auto editor = open();
    const auto face = juce::Rectangle<int> (0, 30, 347, 345).reduced (12);
    auto& plate = editor->getQualityMenu();
    for (const float scale : { 0.5f, 0.75f, 1.0f, 1.25f, 1.5f, 2.0f, 3.0f })
    {
        SCOPED_TRACE (scale);
        editor->setUiScale (scale);
        EXPECT_TRUE (face.contains (plate.getBounds())) << plate.getBounds().toString();

        juce::Path shape; // as the button's background draws it: rounded by 6
        shape.addRoundedRectangle (plate.getBounds().toFloat().reduced (0.5f), 6.0f);
        auto& corner = *editor->getResizeCorner();
        const auto grip = corner.createComponentSnapshot (corner.getLocalBounds(), true, 1.0f);
        int painted = 0, onPlate = 0;
        for (int y = 0; y < grip.getHeight(); ++y)
            for (int x = 0; x < grip.getWidth(); ++x)
                if (grip.getPixelAt (x, y).getAlpha() > 0)
                {
                    ++painted;
                    const auto p = editor->getContentRoot().getLocalPoint (&corner, juce::Point<float> (static_cast<float> (x) + 0.5f, static_cast<float> (y) + 0.5f));
                    onPlate += shape.contains (p) ? 1 : 0;
                }
        EXPECT_GT (painted, 10);
        EXPECT_EQ (onPlate, 0);
    }
}

// At 50 % the editor's text is half size; its menus are not: each opens at 100 % (and scales with
// the editor above that).
TEST_F (AurelineProcessorEditorTest, EveryMenuOfTheEditorIsDrawnAtLeastAtFullSize)
{
    AURELINE_NEEDS_DISPLAY();
    prefs().eulaAckVersion = 1;
    aureline::test::OnScreenWindow window (1100, 1150);
    auto editor = open();
    window.content().addAndMakeVisible (*editor);
    const struct { const char* name; std::function<void()> show; } menus[] = {
        { "configuration", [&] { editor->getConfigPanel().buttonClicked (&editor->getConfigPanel().getConfigButton()); } },
        { "auto-gain mode", [&] { editor->showAutoGainModeMenu(); } },
        { "preset list", [&] { editor->getPresetPanel().getPresetBox().showPopup(); } },
    };
    for (const float scale : { 0.5f, 0.75f, 1.0f, 2.0f })
    {
        editor->setUiScale (scale);
        for (const auto& m : menus)
        {
            SCOPED_TRACE (juce::String (m.name) + " at " + juce::String (scale));
            m.show();
            auto* shown = juce::Component::getCurrentlyModalComponent();
            ASSERT_NE (shown, nullptr) << "the menu did not open";
            EXPECT_NEAR (juce::Component::getApproximateScaleFactorForComponent (shown), std::max (1.0f, editor->getScale()), 0.001f);
            juce::PopupMenu::dismissAllActiveMenus();
            aureline::test::pumpMessages (5);
        }
    }
}

TEST_F (AurelineProcessorEditorTest, AWindowWithoutWidthOrHeightIsNeverTakenAsAScale)
{
    auto editor = open();
    for (const auto size : { juce::Point<int> (0, 0), juce::Point<int> (0, 400), juce::Point<int> (500, 0) })
    {
        editor->setSize (size.x, size.y);
        EXPECT_FLOAT_EQ (editor->getScale(), 1.0f) << size.toString();
        EXPECT_FLOAT_EQ (processor->getSettings().getUiScale(), 1.0f) << size.toString();
    }
    editor->setSize (100, 100);   // too small: the scale stops at its floor
    EXPECT_FLOAT_EQ (editor->getScale(), 0.5f);
}

TEST_F (AurelineProcessorEditorTest, HostSizeIsAdoptedThenSnappedToTheAspect)
{
    auto editor = open();
    editor->setSize (500, 400);
    EXPECT_NEAR (editor->getScale(), 400.0f / 375.0f, 1.0e-6f);
    EXPECT_EQ (translationOf (editor->getContentRoot()), juce::Point<float> (64.0f, 0.0f));
    EXPECT_NEAR (processor->getSettings().getUiScale(), 1.0666667f, 1.0e-6f);

    pass (*editor, 350);
    EXPECT_EQ (editor->getWidth(), 500);   // not yet: the snap waits 400 ms
    pass (*editor, 50);
    EXPECT_EQ (editor->getWidth(), 370);
    EXPECT_EQ (editor->getHeight(), 400);
    EXPECT_EQ (editor->getAspectSnapDeadline(), 0u);
}

TEST_F (AurelineProcessorEditorTest, ARefusedSizeIsResentTwiceThenTheHostSizeIsKept)
{
    // A host that puts its own size back after every change the editor makes.
    struct RefusingHost final : juce::Component
    {
        void childBoundsChanged (juce::Component* child) override
        {
            if (! refusing || child->getWidth() == 500)
                return;
            ++refusals;
            child->setSize (500, 400);
        }
        bool refusing = false;
        int refusals = 0;
    } host;

    auto editor = open();
    host.addAndMakeVisible (*editor);
    editor->setSize (500, 400);
    host.refusing = true;

    for (int i = 0; i < 20; ++i)
        pass (*editor, 50);
    EXPECT_EQ (host.refusals, 3);   // the snap, then two resends 50 ms apart
    EXPECT_EQ (editor->getWidth(), 500);
    EXPECT_NEAR (editor->getScale(), 400.0f / 375.0f, 1.0e-6f);
    EXPECT_EQ (editor->getAspectSnapDeadline(), 0u);   // the size the snap came from: not asked again
    EXPECT_EQ (editor->getSettleRetries(), 0);

    host.removeChildComponent (editor.get());
}

TEST_F (AurelineProcessorEditorTest, ShiftPressOnTheCornerResetsAndTheDragThatFollowsDoesNothing)
{
    auto editor = open();
    editor->setUiScale (2.0f);
    auto& corner = *editor->getResizeCorner();
    const auto at = [&] (juce::Point<float> position, juce::Point<float> downAt, juce::ModifierKeys mods)
    {
        const auto t = juce::Time::getCurrentTime();
        return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position, mods, 1.0f, 0.0f, 0.0f,
                                 0.0f, 0.0f, &corner, &corner, t, downAt, t, 1, false);
    };
    const juce::Point<float> start (8.0f, 8.0f), far (108.0f, 208.0f);

    const auto shiftLeft = juce::ModifierKeys (juce::ModifierKeys::shiftModifier | juce::ModifierKeys::leftButtonModifier);
    corner.mouseDown (at (start, start, shiftLeft));
    EXPECT_EQ (editor->getBounds().getWidth(), 347);
    EXPECT_EQ (editor->getBounds().getHeight(), 375);
    corner.mouseDrag (at (far, start, shiftLeft));
    corner.mouseUp (at (far, start, shiftLeft));
    EXPECT_EQ (editor->getWidth(), 347);
    EXPECT_FLOAT_EQ (editor->getScale(), 1.0f);

    // The same drag without shift resizes, keeping the aspect.
    const auto left = juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier);
    corner.mouseDown (at (start, start, left));
    corner.mouseDrag (at (far, start, left));
    corner.mouseUp (at (far, start, left));
    EXPECT_GT (editor->getWidth(), 347);
    EXPECT_NEAR (static_cast<double> (editor->getWidth()) / editor->getHeight(), 347.0 / 375.0, 0.01);
}

TEST_F (AurelineProcessorEditorTest, ScaleIsStoredOnceASecondAfterTheLastChange)
{
    auto editor = open();
    editor->setUiScale (1.5f);
    pass (*editor, 1000);
    EXPECT_FLOAT_EQ (prefs().uiScale, 0.0f);
    pass (*editor, 50);
    EXPECT_FLOAT_EQ (prefs().uiScale, 520.0f / 347.0f);   // the scale that 520 x 562 gives back
    const auto file = juce::File (prefs().getFilePath());
    ASSERT_TRUE (file.existsAsFile());
    EXPECT_TRUE (file.loadFileAsString().contains ("1.498"));

    const auto written = file.getLastModificationTime();
    pass (*editor, 2000);   // nothing changed since: nothing more is written
    EXPECT_EQ (file.getLastModificationTime(), written);
    EXPECT_FLOAT_EQ (prefs().uiScale, 520.0f / 347.0f);
    EXPECT_TRUE (file.isAChildOf (root));
}

TEST_F (AurelineProcessorEditorTest, EnginePillClicksFollowTheStatus)
{
    auto editor = open();
    const struct { int status; std::vector<bool> switches; bool enabled; const char* label; } cases[] = {
        { 2, { false }, true, "GPU" },
        { 3, { true }, true, "CPU" },
        { 4, { true }, true, "CPU" },
        { 0, {}, false, "CPU" },
        { 1, {}, false, "CPU" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.status);
        engine.status = c.status;
        engine.gpuSwitches.clear();
        pass (*editor, 50);
        EXPECT_EQ (editor->getEnginePill().getLabel(), c.label);
        EXPECT_EQ (editor->getEnginePill().isEnabled(), c.enabled);
        editor->handleEnginePillClick();
        EXPECT_EQ (engine.gpuSwitches, c.switches);
        EXPECT_FALSE (editor->getEnginePill().getToggleState());
    }
}

TEST_F (AurelineProcessorEditorTest, AutoGainPillShowsValueModeAndTheBlinkingDot)
{
    auto editor = open();
    auto& pill = editor->getAutoGainPill();
    using Inner = Gui::PillButton::InnerArea;
    const struct { bool on; float db; int mode; bool capturing; juce::uint32 time; const char* label; const char* value; int dot; } cases[] = {
        { true, 2.34f, 0, false, 100000, "AUTO", "+2.3 dB", Inner::none },
        { true, -1.04f, 1, false, 100000, "AUTO", "-1.0 S", Inner::none },
        { true, 0.0f, 2, false, 100000, "AUTO", "0.0", Inner::drawn },
        { true, 1.5f, 2, true, 400 * 251, "AUTO", "+1.5", Inner::blinkedOff },
        { true, 1.5f, 2, true, 400 * 252, "AUTO", "+1.5", Inner::drawn },
        { false, 1.5f, 2, true, 400 * 251, "AUTO GAIN", "", Inner::none },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.label) + " " + c.value);
        parameter ("autogain").setValueNotifyingHost (c.on ? 1.0f : 0.0f);
        engine.appliedDb = c.db;
        engine.mode = c.mode;
        engine.capturing = c.capturing;
        time = c.time;
        editor->timerCallback();
        EXPECT_EQ (pill.getLabel(), c.label);
        EXPECT_EQ (pill.getValueText(), c.value);
        EXPECT_EQ (pill.getInnerArea().state, c.dot);
        EXPECT_EQ (pill.isLit(), c.on);
        EXPECT_EQ (pill.getToggleState(), c.on);
    }
}

TEST_F (AurelineProcessorEditorTest, ModeMenuResultsSetTheModeAsOneGestureOrAskForASnap)
{
    auto editor = open();
    HostView host (parameter ("autogain_mode"));
    const struct { int result; float mode; int gestures; int snaps; } cases[] = {
        { 11, 0.0f, 1, 0 },
        { 11, 0.0f, 0, 0 },   // the mode already set: nothing reaches the host
        { 12, 1.0f, 1, 0 },
        { 13, 2.0f, 1, 0 },
        { 14, 2.0f, 0, 1 },
        { 0, 2.0f, 0, 0 },    // dismissed
        { 99, 2.0f, 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.result);
        host.begins = host.ends = 0;
        engine.snapRequests = 0;
        editor->handleAutoGainMenuResult (c.result);
        EXPECT_EQ (raw ("autogain_mode"), c.mode);
        EXPECT_EQ (host.begins, c.gestures);
        EXPECT_EQ (host.ends, c.gestures);
        EXPECT_EQ (engine.snapRequests, c.snaps);
    }
}

TEST_F (AurelineProcessorEditorTest, BypassButtonDrivesHostBypassAndTheDimFollows)
{
    auto editor = open();
    auto& dim = editor->getBypassDim();
    EXPECT_FALSE (dim.isVisible());
    bool clicksOnDim = false, clicksOnChildren = false;
    dim.getInterceptsMouseClicks (clicksOnDim, clicksOnChildren);
    EXPECT_TRUE (clicksOnDim && clicksOnChildren);   // while shown, nothing under it can be used

    editor->getBypassButton().setToggleState (true, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (raw ("host_bypass"), 1.0f);
    pass (*editor, 50);
    EXPECT_TRUE (dim.isVisible());

    parameter ("host_bypass").setValueNotifyingHost (0.0f);
    EXPECT_FALSE (editor->getBypassButton().getToggleState());
    pass (*editor, 50);
    EXPECT_FALSE (dim.isVisible());
}

TEST_F (AurelineProcessorEditorTest, ValueViewClickShowsTheValueOnTheNextPassAndStoresIt)
{
    auto editor = open();
    EXPECT_FALSE (editor->isAlwaysShowingValue());
    editor->getValueView().setToggleState (true, juce::dontSendNotification);
    editor->handleValueViewClick();
    EXPECT_FALSE (editor->isAlwaysShowingValue());
    pass (*editor, 50);
    EXPECT_TRUE (editor->isAlwaysShowingValue());
    EXPECT_TRUE (prefs().alwaysShowValue);
    EXPECT_TRUE (juce::File (prefs().getFilePath()).loadFileAsString().contains ("\"alwaysShowValue\": true"));
}

TEST_F (AurelineProcessorEditorTest, LoadingOverlayShowsALoadButNotASwitch)
{
    engine.ready = false;
    auto editor = open();
    auto& overlay = editor->getLoadingOverlay();
    EXPECT_TRUE (overlay.isLoading());
    engine.ready = true;
    pass (*editor, 50);
    EXPECT_FALSE (overlay.isLoading());
    for (int i = 0; i < 20; ++i)
        overlay.advance();
    ASSERT_FALSE (overlay.isVisible());

    // A quality switch: the engine is not ready for a few passes while its network is replaced.
    engine.ready = false;
    engine.switching = true;
    for (int i = 0; i < 6; ++i)
    {
        pass (*editor, 50);
        EXPECT_FALSE (overlay.isLoading());
        EXPECT_FALSE (overlay.isVisible());
    }
    engine.switching = false;
    pass (*editor, 50);
    EXPECT_TRUE (overlay.isLoading());
}

// Model files that cannot be loaded are said to be so, with what to do, instead of a spinner that
// turns for good; the top strip (the configuration menu, presets, bypass) and the about panel stay
// usable. A load, as after a new rate, covers everything and spins again.
TEST_F (AurelineProcessorEditorTest, MissingModelFilesAreSaidWhileTheMenusAndTheAboutPanelStayAtHand)
{
    prefs().eulaAckVersion = 1;   // no first-run notice over the widgets
    engine.ready = false;
    engine.unloadable = true;
    auto editor = open();
    pass (*editor, 50);
    auto& overlay = editor->getLoadingOverlay();
    auto& content = editor->getContentRoot();
    EXPECT_TRUE (overlay.isUnloadable());
    EXPECT_FALSE (overlay.isLoading());
    EXPECT_TRUE (overlay.isVisible());
    for (int i = 0; i < 20; ++i)
        overlay.advance();
    EXPECT_FALSE (overlay.isAnimating());   // nothing spins
    EXPECT_FLOAT_EQ (overlay.getFade(), 1.0f);

    const auto reaches = [&] (juce::Component& widget)
    {
        auto* hit = content.getComponentAt (content.getLocalPoint (&widget, widget.getLocalBounds().getCentre()));
        return hit == &widget || widget.isParentOf (hit);
    };
    EXPECT_TRUE (reaches (editor->getConfigPanel()));
    EXPECT_TRUE (reaches (editor->getPresetPanel()));
    EXPECT_TRUE (reaches (editor->getBypassButton()));
    EXPECT_FALSE (reaches (*editor->getKnob()));
    editor->getConfigPanel().handleMenuResult (Gui::ConfigPanel::aboutId);
    pass (*editor, 50);
    auto& about = editor->getAboutPanel();
    ASSERT_TRUE (about.isVisible());
    EXPECT_TRUE (reaches (about.getCloseButton()));

    // What the layer says.
    about.setVisible (false);
    const auto picture = overlay.createComponentSnapshot (overlay.getLocalBounds());
    int bright = 0;
    for (int y = 0; y < picture.getHeight(); ++y)
        for (int x = 0; x < picture.getWidth(); ++x)
            bright += picture.getPixelAt (x, y).getBrightness() > 0.6f ? 1 : 0;
    EXPECT_GT (bright, 200);
    aureline::test::saveSnapshot (picture, "model-files-missing");

    engine.unloadable = false;
    pass (*editor, 50);
    EXPECT_TRUE (overlay.isLoading());
    EXPECT_FALSE (overlay.isUnloadable());
    EXPECT_TRUE (overlay.isAnimating());
    EXPECT_FALSE (reaches (editor->getConfigPanel()));
}

// The same through the plug-in's own engine: a bundle without its model files.
TEST_F (AurelineProcessorEditorTest, ABundleWithoutModelFilesSaysSoInsteadOfLoadingForGood)
{
    aureline::test::ModelBundle empty;
    AurelineProcessor bare ({ empty.moduleFolder(), {} });
    bare.prepareToPlay (48000.0, 512);
    ASSERT_TRUE (aureline::test::pumpUntil ([&] { return bare.getEngine().isNetworkUnloadable(); }, 20000));
    AurelineProcessorEditor editor (bare, bare.getValueTreeState(), nullptr, [this] { return time; });
    editor.stopTimer();
    editor.timerCallback();
    EXPECT_TRUE (editor.getLoadingOverlay().isUnloadable());
    EXPECT_FALSE (editor.getLoadingOverlay().isLoading());
    bare.releaseResources();
}

namespace
{
    // Every alert window on the desktop: the preset bar's questions are real JUCE alerts, modal
    // top-level windows of their own.
    std::vector<juce::AlertWindow*> openAlerts()
    {
        std::vector<juce::AlertWindow*> alerts;
        auto& desktop = juce::Desktop::getInstance();
        for (int c = 0; c < desktop.getNumComponents(); ++c)
            if (auto* alert = dynamic_cast<juce::AlertWindow*> (desktop.getComponent (c)))
                alerts.push_back (alert);
        return alerts;
    }
}

TEST_F (AurelineProcessorEditorTest, OpensAndClosesTwoHundredTimesWithPanelsMenusAndQuestionsLeftOpen)
{
    AURELINE_NEEDS_DISPLAY();
    // The real engine behind the editor, as the plug-in has it; the editor embedded in a window on
    // the screen with its timer running. On some closes the mode menu, the configuration menu, the
    // first-run notice, the about panel or one of the preset bar's questions is still open.
    aureline::test::OnScreenWindow window (700, 760);
    processor->getPresetManager().savePreset ("Warm");
    const auto presetFile = Service::PresetManager::getPresetFile ("Warm");
    ASSERT_TRUE (presetFile.existsAsFile());
    const auto stored = presetFile.loadFileAsString();
    aureline::test::pumpMessages (20);
    for (auto* alert : openAlerts()) // "Preset Saved"
        alert->exitModalState (0);
    aureline::test::pumpMessages (20);

    int modeMenusSeen = 0, configMenusSeen = 0, noticesSeen = 0, questionsSeen = 0;
    for (int i = 0; i < 200; ++i)
    {
        auto editor = std::make_unique<AurelineProcessorEditor> (*processor, processor->getValueTreeState());
        window.content().addAndMakeVisible (*editor);
        if (i % 3 == 0)
        {
            editor->showAutoGainModeMenu();
            aureline::test::pumpMessages (5);
            modeMenusSeen += juce::PopupMenu::dismissAllActiveMenus() ? 1 : 0;
            editor->showAutoGainModeMenu();
        }
        if (i % 3 == 1)
        {
            auto& config = editor->getConfigPanel();
            config.buttonClicked (&config.getConfigButton());
            aureline::test::pumpMessages (2);
            configMenusSeen += juce::Component::getCurrentlyModalComponent() != nullptr ? 1 : 0;
        }
        // The first-run notice and the about panel are left open on some closes too.
        if (i % 4 == 1)
        {
            editor->showFirstRunNoticeIfNeeded();
            noticesSeen += editor->getNotice() != nullptr ? 1 : 0;
        }
        // Shown without taking the keyboard: focus changes make JUCE walk the X window tree, which
        // races with the other test processes' windows on the shared display.
        if (i % 5 == 2)
            editor->getAboutPanel().setVisible (true);
        // The overwrite and the delete question, each asked about "Warm" (the current preset).
        if (i % 8 == 3 || i % 8 == 7)
        {
            auto& bar = editor->getPresetPanel();
            bar.getPresetBox().setText ("Warm", juce::dontSendNotification);
            bar.buttonClicked (i % 8 == 3 ? &bar.getSaveButton() : &bar.getDeleteButton());
        }
        aureline::test::pumpMessages (1);
        questionsSeen += static_cast<int> (openAlerts().size());
        editor.reset();
        aureline::test::pumpMessages (1);

        // A question goes with its editor: once the editor is closed, OK could do nothing.
        ASSERT_TRUE (openAlerts().empty()) << "cycle " << i;
        ASSERT_TRUE (presetFile.existsAsFile()) << "cycle " << i;
    }
    EXPECT_EQ (presetFile.loadFileAsString(), stored);
    EXPECT_EQ (questionsSeen, 50);
    EXPECT_GT (noticesSeen, 0);
    EXPECT_GT (modeMenusSeen, 0);
    EXPECT_GT (configMenusSeen, 0);
    EXPECT_FALSE (juce::PopupMenu::dismissAllActiveMenus());
    aureline::test::pumpMessages (50);
    EXPECT_TRUE (openAlerts().empty());
}

TEST_F (AurelineProcessorEditorTest, EditorTimerServesScaleAndEngineRequestsBeforeTheTicksThatShowThem)
{
    auto editor = open();
    auto& menu = editor->getConfigPanel();
    auto& requests = menu.requests();
    engine.status = 4;
    engine.statusFollowsSwitch = true;
    pass (*editor, 50);
    ASSERT_EQ (menu.getSizeTickIndex(), 2);
    ASSERT_EQ (menu.getGpuStatus(), 4);

    // Scale request before the size tick: both show 150 % after one pass.
    menu.handleMenuResult (Gui::ConfigPanel::firstSizeId + 4);
    pass (*editor, 50);
    EXPECT_FALSE (requests.scaleRequested);
    EXPECT_EQ (editor->getWidth(), 520);
    EXPECT_EQ (editor->getHeight(), 562);
    EXPECT_EQ (menu.getSizeTickIndex(), 4);

    // Engine request before the status read: pill and GPU item show the switch on the same pass.
    menu.handleMenuResult (Gui::ConfigPanel::gpuId);
    pass (*editor, 50);
    EXPECT_FALSE (requests.engineRequested);
    EXPECT_EQ (engine.gpuSwitches, std::vector<bool> { true });
    EXPECT_EQ (menu.getGpuStatus(), 2);
    EXPECT_EQ (editor->getEnginePill().getLabel(), "GPU");

    // The scale is stored once more than 1000 ms after it was adopted (50 ms ago).
    prefs().uiScale = 1.0f;
    for (const juce::uint32 step : { 900u, 50u })
    {
        pass (*editor, step);
        EXPECT_FLOAT_EQ (prefs().uiScale, 1.0f);
    }
    pass (*editor, 50);
    EXPECT_NEAR (prefs().uiScale, 520.0f / 347.0f, 0.01f);
}

TEST_F (AurelineProcessorEditorTest, EditorTimerSwitchesTheGpuOnWithoutWaitingForAHeldEngineMutex)
{
    // The processor's own engine behind the editor; the engine mutex held by another thread as a
    // model load or a long CPU block holds it. The GPU chosen from the menu must not keep the
    // message thread (the host's whole interface) waiting for it.
    auto editor = std::make_unique<AurelineProcessorEditor> (*processor, processor->getValueTreeState());
    editor->stopTimer();
    processor->chooseEngine (false);
    auto& menu = editor->getConfigPanel();
    menu.handleMenuResult (Gui::ConfigPanel::gpuId);

    aureline::test::LockHolder holder (aureline::test::EngineTestView::mutex (aureline::test::EngineTestView::engine (*processor)));
    const auto start = juce::Time::getMillisecondCounterHiRes();
    editor->timerCallback();
    const auto tookMs = juce::Time::getMillisecondCounterHiRes() - start;
    EXPECT_TRUE (holder.isHolding()) << "the timer pass waited for the engine mutex (" << tookMs << " ms)";
    RecordProperty ("timerPassMs", juce::String (tookMs, 2).toStdString());
    holder.release();

    EXPECT_FALSE (menu.requests().engineRequested);
    EXPECT_EQ (processor->getEngineChoice(), 1);
    EXPECT_TRUE (processor->getEngine().isGpuEnabled());
}

TEST_F (AurelineProcessorEditorTest, EditorTimerServesEachMenuRequestOnceAndKeepsTheTicks)
{
    auto editor = open();
    auto& menu = editor->getConfigPanel();
    auto& requests = menu.requests();
    engine.mode = 2;
    pass (*editor, 50);
    const bool autoGainWasOn = raw ("autogain") > 0.5f;
    HostView autoGainHost (parameter ("autogain"));
    HostView modeHost (parameter ("autogain_mode"));

    menu.handleMenuResult (Gui::ConfigPanel::trackId);
    menu.handleMenuResult (Gui::ConfigPanel::snapAgainId);
    menu.handleMenuResult (Gui::ConfigPanel::autoGainId);
    menu.handleMenuResult (Gui::ConfigPanel::rememberEngineId);
    menu.handleMenuResult (Gui::ConfigPanel::showValuesId);
    pass (*editor, 50);

    EXPECT_FLOAT_EQ (raw ("autogain_mode"), 0.0f);
    EXPECT_EQ (modeHost.begins, 1);
    EXPECT_EQ (modeHost.ends, 1);
    EXPECT_EQ (engine.snapRequests, 1);
    EXPECT_EQ (raw ("autogain") > 0.5f, ! autoGainWasOn);
    EXPECT_EQ (autoGainHost.begins, 1);
    EXPECT_EQ (autoGainHost.ends, 1);
    EXPECT_FALSE (prefs().rememberEngine.load());
    EXPECT_EQ (menu.getRememberTicked(), 0);
    EXPECT_TRUE (editor->isAlwaysShowingValue());
    EXPECT_TRUE (editor->getValueView().getToggleState());
    EXPECT_FALSE (requests.modeRequested || requests.snapAgainRequested || requests.autoGainToggleRequested
                  || requests.rememberEngineRequested);

    // The ticks follow the engine and the parameter, and the next pass repeats nothing.
    engine.mode = 0;
    engine.capturing = true;
    pass (*editor, 50);
    EXPECT_EQ (menu.getTickedMode(), 0);
    EXPECT_TRUE (menu.getTickedCapturing());
    EXPECT_EQ (engine.snapRequests, 1);
    EXPECT_EQ (autoGainHost.begins, 1);
    EXPECT_EQ (modeHost.begins, 1);

    const auto stored = juce::JSON::parse (juce::File (prefs().getFilePath()));
    EXPECT_TRUE (static_cast<bool> (stored.getProperty ("alwaysShowValue", false)));
    EXPECT_FALSE (static_cast<bool> (stored.getProperty ("rememberEngine", true)));
}

TEST_F (AurelineProcessorEditorTest, AStoredValueDisplayIsShownWhenTheEditorOpensAndKept)
{
    // The preferences are read when the first processor of the process creates them.
    processor.reset();
    const auto file = Gui::UiPrefs::getSystemLocations().publicDocumentsFile;
    ASSERT_TRUE (file.create().wasOk());
    ASSERT_TRUE (file.replaceWithText (R"({"uiScale": 1.0, "alwaysShowValue": true, "eulaAckVersion": 1})"));
    processor = std::make_unique<AurelineProcessor>();
    ASSERT_TRUE (prefs().alwaysShowValue);

    auto editor = open();
    auto& knob = *editor->getKnob();
    const auto showsValue = [&knob]
    {
        juce::Image image (juce::Image::ARGB, knob.getWidth(), knob.getHeight(), true);
        juce::Graphics g (image);
        knob.paintEntireComponent (g, true);
        return knob.getValueBubble().isVisible() && knob.getValueBubble().getText().isNotEmpty();
    };
    const auto item = [&editor]
    {
        for (juce::PopupMenu::MenuItemIterator it (editor->getConfigPanel().getMenu()); it.next();)
            if (it.getItem().itemID == Gui::ConfigPanel::showValuesId)
                return it.getItem().isTicked;
        return false;
    };
    for (int passes = 0; passes < 3; ++passes)
    {
        SCOPED_TRACE (passes);
        EXPECT_TRUE (editor->isAlwaysShowingValue());
        EXPECT_TRUE (showsValue());
        EXPECT_TRUE (editor->getValueView().getToggleState());
        EXPECT_TRUE (editor->getConfigPanel().getShowValues());
        EXPECT_TRUE (item());
        pass (*editor, 50);   // the timer must not take the stored choice back
    }
    EXPECT_TRUE (static_cast<bool> (juce::JSON::parse (file).getProperty ("alwaysShowValue", false)));
}

TEST_F (AurelineProcessorEditorTest, EnginePillColoursFollowTheStatus)
{
    // Orange while on the GPU, light blue while the GPU can be switched on, greyed blue without it.
    const struct { int status; juce::uint32 colour; bool lit; } cases[] = {
        { 2, 0xfff2ab61, true },
        { 3, 0xff83d1ee, true },
        { 4, 0xff83d1ee, true },
        { 0, 0xff738d98, false },
        { 1, 0xff738d98, false },
    };
    auto editor = open();
    auto& pill = editor->getEnginePill();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.status);
        engine.status = c.status;
        pass (*editor, 50);
        EXPECT_EQ (pill.getColour().getARGB(), c.colour) << pill.getColour().toString();
        EXPECT_EQ (pill.isLit(), c.lit);
        EXPECT_EQ (pill.isEnabled(), c.lit);
    }
}

TEST_F (AurelineProcessorEditorTest, ModeMenuShowsTheModeAndOffersSnapAgainOnlyInSnapWithAutoGainOn)
{
    auto editor = open();
    const struct { bool on; int mode; bool capturing; const char* snapText; bool snapEnabled; } cases[] = {
        { true, 0, false, "Snap again", false },
        { true, 1, false, "Snap again", false },
        { true, 2, false, "Snap again", true },
        { false, 2, false, "Snap again", false },
        { true, 2, true, "Snap again (capturing...)", true },
        // A capture the engine still reports after auto gain went off (no block since) is over.
        { false, 2, true, "Snap again", false },
        { false, 0, true, "Snap again", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.mode) + (c.on ? " on" : " off") + (c.capturing ? " capturing" : ""));
        parameter ("autogain").setValueNotifyingHost (c.on ? 1.0f : 0.0f);
        engine.mode = c.mode;
        engine.capturing = c.capturing;
        juce::StringArray texts;
        std::vector<int> ids;
        const auto menu = editor->makeAutoGainModeMenu();
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        {
            const auto& item = it.getItem();
            texts.add (item.isSeparator ? juce::String ("-") : item.text);
            ids.push_back (item.itemID);
            if (item.itemID >= 11 && item.itemID <= 13)
            {
                EXPECT_TRUE (item.isEnabled);
                EXPECT_EQ (item.isTicked, item.itemID - 11 == c.mode) << item.text;
            }
            if (item.itemID == 14)
            {
                EXPECT_EQ (item.isEnabled, c.snapEnabled);
                EXPECT_FALSE (item.isTicked);
            }
        }
        EXPECT_EQ (texts.joinIntoString ("|"), juce::String ("Track (follows the material)|Static (controls only)|"
                                                              "Snap (measured once on enable)|-|") + c.snapText);
        EXPECT_EQ (ids, (std::vector<int> { 11, 12, 13, 0, 14 }));
        // The configuration menu's Auto Gain submenu says the same.
        pass (*editor, 50);
        EXPECT_EQ (editor->getConfigPanel().getTickedCapturing(), c.on && c.capturing);
    }
}

TEST_F (AurelineProcessorEditorTest, AChoiceFromTheListLoadsWhenTheTimerRunsBeforeItsNotification)
{
    aureline::test::CapturingAlertSink savedMessages;
    auto& presets = processor->getPresetManager();
    const struct { const char* name; float gain; } stored[] = { { "Warm", 0.3f }, { "Zed", 0.62f } };
    for (const auto& p : stored)
    {
        parameter ("gain").setValueNotifyingHost (p.gain);
        presets.savePreset (p.name);
    }
    // A fresh processor: nothing loaded, the sound counts as modified.
    processor.reset();
    processor = std::make_unique<AurelineProcessor>();
    auto editor = open();
    auto& box = editor->getPresetPanel().getPresetBox();

    int loaded = 0;
    for (int i = 0; i < 100; ++i)
    {
        // Alternately the other preset and the current one again, over a modified sound.
        const auto& p = stored[(i / 2) % 2];
        pass (*editor, 50);
        int id = 0;
        for (int item = 0; item < box.getNumItems(); ++item)
            if (box.getItemText (item) == p.name)
                id = box.getItemId (item);
        box.setSelectedId (id);   // as the list's popup reports a choice: the notification follows later
        pass (*editor, 50);       // the editor's timer fires first
        const auto isLoaded = [&] { return processor->getPresetManager().getCurrentPreset() == p.name && std::abs (raw ("gain") - p.gain) < 1.0e-4f; };
        if (! aureline::test::pumpUntil (isLoaded, 5000))
            break;
        pass (*editor, 50);
        if (box.getText() != p.name)
            break;
        ++loaded;
        parameter ("gain").setValueNotifyingHost (0.01f * static_cast<float> (i % 9 + 1));
    }
    EXPECT_EQ (loaded, 100) << "the choice was lost on pass " << loaded << ": the box reads " << box.getText();
}

namespace
{
    // The editor at 100 % in a window on the display, with the notice confirmed so that clicks
    // reach the widgets.
    struct EditorOnScreen
    {
        EditorOnScreen (AurelineProcessor& p, std::unique_ptr<Gui::EditorEngine> engine, AurelineProcessorEditor::Clock clock)
        {
            aureline::UiPrefsHolder::getShared()->prefs.eulaAckVersion = 1;
            editor = std::make_unique<AurelineProcessorEditor> (p, p.getValueTreeState(), std::move (engine), std::move (clock));
            editor->stopTimer();
            window.content().addAndMakeVisible (*editor);
            editor->setTopLeftPosition (0, 0);
        }

        ~EditorOnScreen()
        {
            juce::PopupMenu::dismissAllActiveMenus();
            editor.reset();
            aureline::test::pumpMessages (10);
        }

        // Where a widget's centre is in the window (the content is at 100 %, not offset).
        juce::Point<int> centreOf (juce::Component& c)
        {
            return window.content().getLocalPoint (&c, c.getLocalBounds().getCentre());
        }

        juce::ComponentPeer& peer() { return *window.content().getPeer(); }

        // Keys go where JUCE's focus is, and JUCE gives focus only inside the window that has the
        // X server's; other test processes' windows may take that at any time, so take it back.
        bool takeWindowFocus()
        {
            if (! peer().isFocused())
                peer().grabFocus();
            return aureline::test::pumpUntil ([this] { return peer().isFocused(); }, 5000);
        }

        // A key as the window gets it from the X server.
        void press (const juce::KeyPress& key)
        {
            takeWindowFocus();
            peer().handleKeyPress (key);
            aureline::test::pumpMessages (20);
        }

        aureline::test::OnScreenWindow window { 360, 390 };
        std::unique_ptr<AurelineProcessorEditor> editor;
    };
}

TEST_F (AurelineProcessorEditorTest, ModeMenuOpensOnARightClickInTheConfigurationMenusColours)
{
    AURELINE_NEEDS_DISPLAY();
    EditorOnScreen screen (*processor, std::make_unique<FakeEngine> (engine), [this] { return time; });
    auto& editor = *screen.editor;
    const float autoGainBefore = raw ("autogain");

    // A menu closes by itself when another window takes the focus, which on a shared test display
    // can happen at any moment: a menu gone before it was judged is opened again.
    juce::Component* menu = nullptr;
    juce::Image picture;
    for (int attempt = 0; attempt < 5 && picture.isNull(); ++attempt)
    {
        screen.window.click (screen.centreOf (editor.getAutoGainPill()),
                             juce::ModifierKeys (juce::ModifierKeys::rightButtonModifier));
        aureline::test::pumpUntil ([&] { return juce::Component::getCurrentlyModalComponent() != nullptr; }, 5000);
        menu = juce::Component::getCurrentlyModalComponent();
        if (menu != nullptr && menu->getWidth() > 0)
            picture = menu->createComponentSnapshot (menu->getLocalBounds());
        if (juce::Component::getCurrentlyModalComponent() != menu)
            picture = {};
    }
    ASSERT_FALSE (picture.isNull()) << "the mode menu did not open";
    EXPECT_EQ (raw ("autogain"), autoGainBefore);   // a right click is not a press
    EXPECT_TRUE (menu->isOnDesktop());               // a window of its own, like the configuration menu

    const struct { int id; juce::uint32 colour; } colours[] = {
        { juce::PopupMenu::backgroundColourId, 0xff171717 },
        { juce::PopupMenu::textColourId, 0xffb3afa7 },
        { juce::PopupMenu::highlightedTextColourId, 0xffffffff },
        { juce::PopupMenu::highlightedBackgroundColourId, 0xff504c49 },
    };
    for (const auto& c : colours)
        EXPECT_EQ (menu->findColour (c.id).getARGB(), c.colour) << juce::String::toHexString (c.id);
    EXPECT_EQ (menu->getLookAndFeel().getPopupMenuFont().getTypefaceName(), "Arial");

    // What is drawn: mostly the dark ground.
    int ground = 0;
    for (int y = 0; y < picture.getHeight(); ++y)
        for (int x = 0; x < picture.getWidth(); ++x)
            ground += picture.getPixelAt (x, y).getARGB() == 0xff171717 ? 1 : 0;
    EXPECT_GT (ground, picture.getWidth() * picture.getHeight() / 2);
    aureline::test::saveSnapshot (picture, "mode-menu");
}

TEST_F (AurelineProcessorEditorTest, KeysReachThePresetBoxOnlyAfterAClickOnItAndAskBeforeReplacingWork)
{
    AURELINE_NEEDS_DISPLAY();
    aureline::test::CapturingAlertSink savedMessages;
    auto& presets = processor->getPresetManager();
    for (const auto& [name, value] : { std::pair { "Warm", 0.3f }, std::pair { "Bright", 0.7f } })
    {
        parameter ("gain").setValueNotifyingHost (value);
        presets.savePreset (name);
    }
    const auto current = presets.getCurrentPreset();
    parameter ("gain").setValueNotifyingHost (0.45f);

    EditorOnScreen screen (*processor, std::make_unique<FakeEngine> (engine), [this] { return time; });
    auto& editor = *screen.editor;
    auto& box = editor.getPresetPanel().getPresetBox();
    pass (editor, 50);
    ASSERT_EQ (box.getText(), current + "*");

    ASSERT_NE (screen.window.content().getPeer(), nullptr);
    const auto takeWindowFocus = [&] { return screen.takeWindowFocus(); };
    const auto press = [&] (int key) { screen.press (juce::KeyPress (key)); };
    ASSERT_TRUE (takeWindowFocus()) << "the window never got the focus";

    // A click on the knob (which takes no keys) leaves the box without the keyboard: no key
    // reaches it.
    takeWindowFocus();
    screen.window.click (screen.centreOf (*editor.getKnob()), juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier));
    EXPECT_NE (juce::Component::getCurrentlyFocusedComponent(), nullptr);
    EXPECT_FALSE (box.hasKeyboardFocus (true));
    for (const int key : { juce::KeyPress::downKey, juce::KeyPress::upKey, juce::KeyPress::rightKey, juce::KeyPress::leftKey })
        press (key);
    EXPECT_EQ (presets.getCurrentPreset(), current);
    EXPECT_NEAR (raw ("gain"), 0.45f, 1.0e-4f);
    EXPECT_TRUE (openAlerts().empty());

    // A click on the box (on its arrow: a click on its text opens the name editor, whose keys are
    // its own) gives it the keyboard, and the box shows that it has it. The list it opens is
    // closed with Escape.
    const auto unfocused = box.createComponentSnapshot (box.getLocalBounds());
    int textRight = 0;
    for (auto* child : box.getChildren())
        textRight = juce::jmax (textRight, child->getRight());
    const auto arrow = screen.window.content().getLocalPoint (&box, juce::Point<int> ((textRight + box.getWidth()) / 2, box.getHeight() / 2));
    for (int attempt = 0; attempt < 3 && ! box.hasKeyboardFocus (true); ++attempt)
    {
        juce::PopupMenu::dismissAllActiveMenus();
        takeWindowFocus();
        screen.window.click (arrow, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier));
        aureline::test::pumpUntil ([&] { return box.hasKeyboardFocus (true); }, 3000);
    }
    ASSERT_TRUE (box.hasKeyboardFocus (true));
    aureline::test::pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() != nullptr; }, 2000);
    if (juce::Component::getCurrentlyModalComponent() != nullptr)
        press (juce::KeyPress::escapeKey);
    aureline::test::pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() == nullptr; }, 5000);
    EXPECT_EQ (presets.getCurrentPreset(), current);
    EXPECT_TRUE (box.hasKeyboardFocus (true));
    const auto focused = box.createComponentSnapshot (box.getLocalBounds());
    const auto ring = juce::Colour (0xfff7e9a8);
    const auto edgeIsRing = [&ring] (const juce::Image& image)
    {
        const auto p = image.getPixelAt (0, image.getHeight() / 2);
        return std::abs (p.getRed() - ring.getRed()) < 40 && std::abs (p.getGreen() - ring.getGreen()) < 40
               && std::abs (p.getBlue() - ring.getBlue()) < 40;
    };
    EXPECT_TRUE (edgeIsRing (focused));
    EXPECT_FALSE (edgeIsRing (unfocused));

    // Over the modified sound, a step asks; Cancel keeps everything as it was.
    const int towardsTheOther = box.getItemText (0) == current ? juce::KeyPress::downKey : juce::KeyPress::upKey;
    press (towardsTheOther);
    ASSERT_TRUE (aureline::test::pumpUntil ([] { return openAlerts().size() == 1; }, 5000));
    EXPECT_EQ (openAlerts().front()->getName(), "Are you sure you want to load it?");
    openAlerts().front()->exitModalState (0);
    aureline::test::pumpUntil ([] { return openAlerts().empty(); }, 5000);
    EXPECT_EQ (presets.getCurrentPreset(), current);
    EXPECT_NEAR (raw ("gain"), 0.45f, 1.0e-4f);
    // The question window had the keyboard; back in the editor's window, the box has it again.
    takeWindowFocus();
    EXPECT_TRUE (aureline::test::pumpUntil ([&] { return box.hasKeyboardFocus (true); }, 5000));

    // OK loads the other preset.
    press (towardsTheOther);
    ASSERT_TRUE (aureline::test::pumpUntil ([] { return openAlerts().size() == 1; }, 5000));
    openAlerts().front()->exitModalState (1);
    ASSERT_TRUE (aureline::test::pumpUntil ([&] { return presets.getCurrentPreset() != current; }, 5000));
    EXPECT_NEAR (raw ("gain"), current == "Warm" ? 0.7f : 0.3f, 1.0e-4f);

    // A click on the body takes the keyboard away from the box again. (The window manager's late
    // news of the question window's focus can still hand it back once: click again then.)
    bool away = false;
    for (int attempt = 0; attempt < 3 && ! away; ++attempt)
    {
        takeWindowFocus();
        screen.window.click ({ 20, 80 }, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier));
        away = aureline::test::pumpUntil ([&] { return ! box.hasKeyboardFocus (true); }, 2000);
    }
    EXPECT_TRUE (away);
}

namespace
{
    // Pixels of the card's focus mark in `area` of `card` (in the card's coordinates).
    int focusMarkPixels (juce::Component& card, juce::Rectangle<int> area)
    {
        const auto picture = card.createComponentSnapshot (area);
        const juce::Colour mark (aureline::CardKeyboard::markColour);
        int n = 0;
        for (int y = 0; y < picture.getHeight(); ++y)
            for (int x = 0; x < picture.getWidth(); ++x)
            {
                const auto p = picture.getPixelAt (x, y);
                n += std::abs (p.getRed() - mark.getRed()) < 24 && std::abs (p.getGreen() - mark.getGreen()) < 24
                             && std::abs (p.getBlue() - mark.getBlue()) < 24 ? 1 : 0;
            }
        return n;
    }
}

// While a card is open its keys are its own, wherever JUCE had put the keyboard: here a widget
// behind it had the keyboard when the window lost the focus, and JUCE hands it back to that widget
// when the window gets the focus again (after the configuration menu, or a click in another
// window). Tab cycles through the card's controls with a mark on the one that has the keyboard,
// Space presses it, Return (with any keys held) does the default button's work, Tab with Ctrl or
// Alt does nothing, Escape closes, and nothing behind the card changes.
TEST_F (AurelineProcessorEditorTest, KeysStayInsideAnOpenCardAndNothingBehindChanges)
{
    AURELINE_NEEDS_DISPLAY();
    // A key that reached "Visit Website" would open the browser.
    int launches = 0;
    const aureline::platform::SystemLauncher::ScopedHandler noBrowser ([&launches] (const juce::String&) { ++launches; return true; });
    EditorOnScreen screen (*processor, std::make_unique<FakeEngine> (engine), [this] { return time; });
    auto& editor = *screen.editor;
    ASSERT_TRUE (screen.takeWindowFocus()) << "the window never got the focus";
    auto& peer = screen.peer();
    const auto press = [&] (int key, juce::ModifierKeys mods = {}) { screen.press (juce::KeyPress (key, mods, 0)); };

    const auto behind = [&]
    {
        return juce::String (raw ("host_bypass")) + " " + juce::String (raw ("quality_mode")) + " " + juce::String (raw ("autogain"))
               + (editor.getValueView().getToggleState() ? " values" : "")
               + (juce::Component::getCurrentlyModalComponent() != nullptr ? " menu open" : "");
    };
    const auto before = behind();
    // The card opens while the window has no focus, with `widget` last holding the keyboard; then
    // the window gets the focus back.
    const auto openWhileAway = [&] (juce::Component& widget, const std::function<void()>& open)
    {
        screen.takeWindowFocus();
        widget.grabKeyboardFocus();
        ASSERT_TRUE (widget.hasKeyboardFocus (false));
        peer.handleFocusLoss();
        open();
        peer.handleFocusGain();
        aureline::test::pumpMessages (20);
    };

    // The first-run notice.
    prefs().eulaAckVersion = 0;
    openWhileAway (editor.getBypassButton(), [&] { editor.showFirstRunNoticeIfNeeded(); });
    auto* notice = editor.getNotice();
    ASSERT_NE (notice, nullptr);
    EXPECT_TRUE (notice->hasKeyboardFocus (true));
    for (int i = 0; i < 12; ++i)
    {
        press (juce::KeyPress::tabKey, i % 3 == 2 ? juce::ModifierKeys::shiftModifier : juce::ModifierKeys());
        ASSERT_TRUE (notice->hasKeyboardFocus (true)) << "tab " << i;
    }
    press (juce::KeyPress::returnKey);   // nothing ticked: nothing to confirm
    ASSERT_EQ (editor.getNotice(), notice);
    EXPECT_FALSE (notice->isFinished());
    EXPECT_EQ (behind(), before);

    const auto tabTo = [&] (juce::Button& control)
    {
        for (int i = 0; i < 8 && notice->getKeyboard().getFocusedControl() != &control; ++i)
            press (juce::KeyPress::tabKey);
        return notice->getKeyboard().getFocusedControl() == &control;
    };
    auto& cancel = notice->getSecondaryButton();

    // Return with keys held is Return (nothing ticked: nothing to confirm) and Tab with Ctrl or Alt
    // does nothing, on every control: JUCE's buttons take a Return whatever is held (it flipped the
    // tick box, or cancelled the notice), and JUCE hands an unused Tab to the next widget, behind
    // the card.
    const juce::ModifierKeys shift (juce::ModifierKeys::shiftModifier), ctrl (juce::ModifierKeys::ctrlModifier),
        alt (juce::ModifierKeys::altModifier), ctrlShift (juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::shiftModifier);
    const std::pair<juce::Button*, const char*> controls[] = { { notice->getTick (0), "first tick box" },
                                                               { notice->getTick (1), "second tick box" },
                                                               { &cancel, "Cancel" } };
    for (const auto& [control, controlName] : controls)
    {
        ASSERT_TRUE (tabTo (*control));
        const juce::KeyPress keys[] = { { juce::KeyPress::returnKey, shift, 0 }, { juce::KeyPress::returnKey, ctrl, 0 },
                                        { juce::KeyPress::returnKey, alt, 0 },   { juce::KeyPress::tabKey, ctrl, 0 },
                                        { juce::KeyPress::tabKey, ctrlShift, 0 }, { juce::KeyPress::tabKey, alt, 0 } };
        for (const auto& key : keys)
        {
            SCOPED_TRACE (key.getTextDescription() + " on " + controlName);
            screen.press (key);
            ASSERT_EQ (editor.getNotice(), notice);
            EXPECT_FALSE (notice->isFinished());
            EXPECT_EQ (notice->getKeyboard().getFocusedControl(), control);
            EXPECT_TRUE (notice->hasKeyboardFocus (true));
            EXPECT_FALSE (notice->getTick (0)->getToggleState() || notice->getTick (1)->getToggleState());
            EXPECT_EQ (behind(), before);
        }
    }

    // Tab to each tick box and tick it with Space; the mark shows on the control that has the keys.
    ASSERT_TRUE (tabTo (cancel));
    const auto cancelArea = notice->getLocalArea (&cancel, cancel.getLocalBounds());
    EXPECT_GT (focusMarkPixels (*notice, cancelArea), 20);
    for (int t = 0; t < notice->getNumTicks(); ++t)
    {
        ASSERT_TRUE (tabTo (*notice->getTick (t))) << t;
        press (juce::KeyPress::spaceKey);
        EXPECT_TRUE (aureline::test::pumpUntil ([&] { return notice->getTick (t)->getToggleState(); }, 2000)) << t;
    }
    EXPECT_EQ (focusMarkPixels (*notice, cancelArea), 0);
    EXPECT_TRUE (notice->getPrimaryButton().isEnabled());

    // A click on a statement's text flips its tick box (twice here) and leaves the keyboard on
    // a tick box; Return still confirms rather than flipping that box.
    auto* body = notice->getBody();
    int statementY = -1;
    for (int y = 0; y < body->getHeight() && statementY < 0; ++y)
        if (static_cast<aureline::ChecklistBody*> (body)->getItemAt ({ 60, y }) == 1)
            statementY = y + 4;
    ASSERT_GE (statementY, 0);
    const auto statement = screen.window.content().getLocalPoint (body, juce::Point<int> (60, statementY));
    for (int c = 0; c < 2; ++c)
    {
        screen.takeWindowFocus();
        screen.window.click (statement, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier));
        aureline::test::pumpMessages (20);
    }
    ASSERT_TRUE (notice->getTick (0)->getToggleState() && notice->getTick (1)->getToggleState());
    press (juce::KeyPress::returnKey);   // the notice deletes itself once confirmed
    EXPECT_TRUE (aureline::test::pumpUntil ([&] { return editor.getNotice() == nullptr; }, 5000));
    EXPECT_EQ (prefs().eulaAckVersion.load(), 1);
    EXPECT_EQ (behind(), before);

    // The about panel, opened from the configuration menu: the cog had the keyboard.
    auto& about = editor.getAboutPanel();
    openWhileAway (editor.getConfigPanel().getConfigButton(), [&] { editor.showAboutPanel(); });
    EXPECT_TRUE (about.hasKeyboardFocus (true));
    for (int i = 0; i < 5; ++i)
    {
        press (juce::KeyPress::tabKey);
        ASSERT_TRUE (about.hasKeyboardFocus (true)) << "tab " << i;
    }
    press (juce::KeyPress::escapeKey);
    EXPECT_FALSE (about.isVisible());
    EXPECT_EQ (behind(), before);

    // Return presses the default button, Close, wherever the keyboard is in the card; with Shift
    // held too, never the button that has the keyboard. Ctrl+Tab leaves the keyboard where it is.
    for (const auto held : { juce::ModifierKeys(), shift })
    {
        SCOPED_TRACE (held.isShiftDown() ? "Shift+Return" : "Return");
        openWhileAway (editor.getValueView(), [&] { editor.showAboutPanel(); });
        press (juce::KeyPress::tabKey);
        EXPECT_EQ (about.getKeyboard().getFocusedControl(), &about.getVisitButton());
        press (juce::KeyPress::tabKey, ctrl);
        EXPECT_EQ (about.getKeyboard().getFocusedControl(), &about.getVisitButton());
        EXPECT_TRUE (about.hasKeyboardFocus (true));
        press (juce::KeyPress::returnKey, held);
        EXPECT_FALSE (about.isVisible());
        EXPECT_EQ (behind(), before);
        EXPECT_EQ (launches, 0);
    }
}
