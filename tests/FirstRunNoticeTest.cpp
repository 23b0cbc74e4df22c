#include <gtest/gtest.h>

#include <cstdlib>

#include "core/AurelineProcessor.h"
#include "platform/SpecialFolders.h"
#include "tests/support/GuiTestSupport.h"
#include "ui/editor/AurelineProcessorEditor.h"

using aureline::AurelineModal;
using aureline::AurelineProcessor;
using Gui::AurelineProcessorEditor;

namespace
{
    struct ReadyEngine final : Gui::EditorEngine
    {
        bool isReady() const override { return true; }
        int getEngineStatus() const override { return 0; }
        float getAppliedAutoGainDb() const override { return 0.0f; }
        int getAutoGainMode() const override { return 0; }
        bool isSnapCapturing() const override { return false; }
        void requestSnap() override {}
        void chooseEngine (bool) override {}
    };

    std::unique_ptr<AurelineProcessorEditor> openEditor (AurelineProcessor& processor)
    {
        auto editor = std::make_unique<AurelineProcessorEditor> (processor, processor.getValueTreeState(), std::make_unique<ReadyEngine>());
        editor->stopTimer();
        return editor;
    }

    void confirm (AurelineModal& notice)
    {
        for (int i = 0; i < notice.getNumTicks(); ++i)
        {
            notice.getTick (i)->setToggleState (true, juce::dontSendNotification);
            notice.getTick (i)->onClick();
        }
        notice.getPrimaryButton().onClick();
    }

    juce::File preferencesFile (const juce::File& root, const char* where)
    {
        return root.getChildFile (where).getChildFile ("quillfenSound/AURELINE/ui-prefs.json");
    }

    // Readable but never written: the staging name is taken by a folder, as a locked file would be.
    // (Permissions alone would not stop a test that runs as root.)
    void makeReadOnly (const juce::File& file)
    {
        ASSERT_TRUE (file.getSiblingFile (file.getFileName() + ".tmp").getChildFile ("keep").create().wasOk());
    }

    struct FirstRunNoticeTest : ::testing::Test
    {
        FirstRunNoticeTest()
        {
            root.createDirectory();
            scopedRoot = std::make_unique<aureline::platform::SpecialFolders::ScopedRoot> (root);
        }

        ~FirstRunNoticeTest() override
        {
            processors.clear();
            scopedRoot.reset();
            root.deleteRecursively();
        }

        AurelineProcessor& newProcessor()
        {
            processors.push_back (std::make_unique<AurelineProcessor>());
            return *processors.back();
        }

        juce::ScopedJuceInitialiser_GUI juceGui;
        juce::File root = juce::File::createTempFile ("notice-root");
        std::unique_ptr<aureline::platform::SpecialFolders::ScopedRoot> scopedRoot;
        std::vector<std::unique_ptr<AurelineProcessor>> processors;
    };
}

TEST_F (FirstRunNoticeTest, ShownOnceAfterTheFirstPassAndCancelIsStickyWithinTheEditor)
{
    enum class Close { cancelButton, escape };
    for (const auto how : { Close::cancelButton, Close::escape })
    {
        auto& processor = newProcessor();
        auto editor = openEditor (processor);
        EXPECT_EQ (editor->getNotice(), nullptr);

        editor->timerCallback();
        auto* notice = editor->getNotice();
        ASSERT_NE (notice, nullptr);
        auto& content = editor->getContentRoot();
        EXPECT_EQ (notice->getParentComponent(), &content);
        EXPECT_EQ (notice->getBounds(), content.getLocalBounds());
        EXPECT_EQ (notice->getNumTicks(), 2);
        EXPECT_EQ (notice->getPrimaryButton().getButtonText(), "I understand");
        EXPECT_EQ (notice->getSecondaryButton().getButtonText(), "Cancel");
        EXPECT_FALSE (notice->getPrimaryButton().isEnabled());

        if (how == Close::cancelButton)
            notice->getSecondaryButton().onClick();
        else
            notice->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey));
        aureline::test::pumpMessages (5);
        EXPECT_EQ (editor->getNotice(), nullptr);

        for (int i = 0; i < 5; ++i)
            editor->timerCallback();
        EXPECT_EQ (editor->getNotice(), nullptr) << "a cancelled notice came back in the same editor";
        EXPECT_EQ (processor.getSettings().getAcknowledgedNoticeVersion(), 0);

        // The next editor on an unconfirmed machine asks again.
        editor = openEditor (processor);
        editor->timerCallback();
        EXPECT_NE (editor->getNotice(), nullptr);
        editor.reset();
        processors.clear();
    }
}

TEST_F (FirstRunNoticeTest, ConfirmingInOneEditorStoresItAndClosesTheOthersOnTheirNextPass)
{
    auto& first = newProcessor();
    auto& second = newProcessor();
    auto a = openEditor (first);
    auto b = openEditor (second);
    a->timerCallback();
    b->timerCallback();
    ASSERT_NE (a->getNotice(), nullptr);
    juce::Component::SafePointer<AurelineModal> other (b->getNotice());
    ASSERT_NE (other.getComponent(), nullptr);

    confirm (*a->getNotice());
    EXPECT_EQ (first.getSettings().getAcknowledgedNoticeVersion(), 1);
    const auto stored = juce::JSON::parse (juce::File (aureline::UiPrefsHolder::getShared()->prefs.getFilePath()).loadFileAsString());
    EXPECT_EQ (static_cast<int> (stored["eulaAckVersion"]), 1);

    b->timerCallback();
    EXPECT_EQ (other.getComponent(), nullptr);
    aureline::test::pumpMessages (5);
    EXPECT_EQ (a->getNotice(), nullptr);

    auto c = openEditor (first);
    c->timerCallback();
    EXPECT_EQ (c->getNotice(), nullptr);
}

// The notice's own statements fit the card in the editor: no scroll bar, both tick boxes and every
// line in view, and the mouse wheel has nothing to move.
TEST_F (FirstRunNoticeTest, TheStatementsFitTheCardWithoutScrolling)
{
    auto editor = openEditor (newProcessor());
    editor->timerCallback();
    auto* notice = editor->getNotice();
    ASSERT_NE (notice, nullptr);
    auto& viewport = notice->getViewport();
    auto* body = notice->getBody();
    ASSERT_NE (body, nullptr);

    EXPECT_FALSE (viewport.getVerticalScrollBar().isVisible());
    EXPECT_LE (body->getHeight(), viewport.getHeight());
    EXPECT_EQ (body->getWidth(), viewport.getMaximumVisibleWidth());
    for (int i = 0; i < notice->getNumTicks(); ++i)
        EXPECT_TRUE (viewport.getViewArea().contains (notice->getTick (i)->getBounds())) << i;

    juce::MouseWheelDetails wheel {};
    wheel.deltaY = -1.0f;
    const auto event = aureline::test::mouseEventAtCentre (viewport, {});
    viewport.mouseWheelMove (event, wheel);
    EXPECT_EQ (viewport.getViewPositionY(), 0);

    const auto image = editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
    aureline::test::saveSnapshot (image, "first-run-notice-100");
}

TEST_F (FirstRunNoticeTest, AStoredLaterVersionShowsNothing)
{
    const auto file = preferencesFile (root, "home/.config");
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.replaceWithText (R"({"uiScale": 1.0, "eulaAckVersion": 2})"));
    auto editor = openEditor (newProcessor());
    editor->timerCallback();
    EXPECT_EQ (editor->getNotice(), nullptr);
}

TEST_F (FirstRunNoticeTest, AnOpenNoticeGoesWithItsEditorAndReportsNothing)
{
    auto& processor = newProcessor();
    auto editor = openEditor (processor);
    editor->timerCallback();
    juce::Component::SafePointer<AurelineModal> notice (editor->getNotice());
    ASSERT_NE (notice.getComponent(), nullptr);
    editor.reset();
    EXPECT_EQ (notice.getComponent(), nullptr);
    aureline::test::pumpMessages (5);
    EXPECT_EQ (processor.getSettings().getAcknowledgedNoticeVersion(), 0);

    // Confirmed, with the close still pending, when the editor goes: nothing is freed twice.
    editor = openEditor (processor);
    editor->timerCallback();
    confirm (*editor->getNotice());
    editor.reset();
    aureline::test::pumpMessages (5);
    EXPECT_EQ (processor.getSettings().getAcknowledgedNoticeVersion(), 1);
}

// One editor in a process of its own, on the folders under AURELINE_NOTICE_ROOT: prints whether the
// notice showed, and confirms or cancels it as AURELINE_NOTICE_STEP says. Run only by the test below.
TEST (FirstRunNoticeChildProcess, DISABLED_OneEditor)
{
    const juce::File root (juce::SystemStats::getEnvironmentVariable ("AURELINE_NOTICE_ROOT", {}));
    const auto step = juce::SystemStats::getEnvironmentVariable ("AURELINE_NOTICE_STEP", {});
    ASSERT_TRUE (root.isDirectory());
    juce::ScopedJuceInitialiser_GUI juceGui;
    aureline::platform::SpecialFolders::ScopedRoot scopedRoot (root);
    AurelineProcessor processor;
    auto editor = openEditor (processor);
    editor->timerCallback();
    auto* notice = editor->getNotice();
    std::cout << "notice=" << (notice != nullptr ? "shown" : "none") << std::endl;
    if (notice != nullptr && step == "confirm")
        confirm (*notice);
    else if (notice != nullptr && step == "cancel")
        notice->getSecondaryButton().onClick();
    aureline::test::pumpMessages (10);
}

TEST_F (FirstRunNoticeTest, AcceptedWhileThePublicFileIsReadOnlyNeverReturnsInNewProcesses)
{
    const auto publicFile = preferencesFile (root, "etc/xdg");
    ASSERT_TRUE (publicFile.getParentDirectory().createDirectory());
    ASSERT_TRUE (publicFile.replaceWithText (R"({"uiScale": 1.0, "eulaAckVersion": 0})"));
    ASSERT_TRUE (publicFile.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (1)));
    makeReadOnly (publicFile);
    const auto before = publicFile.loadFileAsString();

    const auto runChild = [&] (const char* step) {
        setenv ("AURELINE_NOTICE_ROOT", root.getFullPathName().toRawUTF8(), 1);
        setenv ("AURELINE_NOTICE_STEP", step, 1);
        juce::ChildProcess child;
        juce::String output;
        if (child.start (juce::StringArray { juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(),
                                             "--gtest_also_run_disabled_tests",
                                             "--gtest_filter=FirstRunNoticeChildProcess.DISABLED_OneEditor" }))
        {
            output = child.readAllProcessOutput();
            child.waitForProcessToFinish (60000);
        }
        unsetenv ("AURELINE_NOTICE_ROOT");
        unsetenv ("AURELINE_NOTICE_STEP");
        EXPECT_EQ (child.getExitCode(), 0u) << output;
        return output.contains ("notice=shown") ? "shown" : output.contains ("notice=none") ? "none" : "?";
    };

    const struct { const char* step; const char* seen; } processes[] = {
        { "cancel", "shown" }, { "check", "shown" }, { "confirm", "shown" }, { "check", "none" }, { "check", "none" },
    };
    for (const auto& p : processes)
        EXPECT_STREQ (runChild (p.step), p.seen) << p.step;

    EXPECT_EQ (publicFile.loadFileAsString(), before);
    const auto appData = juce::JSON::parse (preferencesFile (root, "home/.config").loadFileAsString());
    EXPECT_EQ (static_cast<int> (appData["eulaAckVersion"]), 1);
}
