#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base/AlertSink.h"
#include "core/AurelineProcessor.h"
#include "tests/support/ModelBundle.h"

namespace
{
class CollectingLogger final : public juce::Logger
{
public:
    void logMessage (const juce::String& message) override
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            text << message << "\n";
        }
        written.notify_all();
    }

    /** Lines written so far that hold `part`. */
    int count (const juce::String& part)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        int lines = 0;
        for (const auto& line : juce::StringArray::fromLines (text))
            lines += line.contains (part) ? 1 : 0;
        return lines;
    }

    /** Waits until a line holding `part` has been written, at most `longest`. */
    bool waitFor (const juce::String& part, std::chrono::milliseconds longest)
    {
        std::unique_lock<std::mutex> lock (mutex);
        return written.wait_for (lock, longest, [&] { return text.contains (part); });
    }

private:
    std::mutex mutex;
    std::condition_variable written;
    juce::String text;
};

// An X display name with no server behind it: the connection fails at once.
constexpr const char* noSuchDisplay = ":7913";

// Exit codes of the child process, so a failure says which step went wrong.
enum ChildResult
{
    allGood = 0,
    notDry = 3,
    notLogged = 4
};

/** One processor at `rate` plays a ramp on this thread (the host's audio thread) while the main
    thread runs the message loop; its alert is the `alertsBefore` + 1st line of the log. */
ChildResult playAtUnsupportedRate (const std::string& moduleFolder, double rate, CollectingLogger& logger, int alertsBefore)
{
    const auto alerted = [&] { return logger.count ("Unsupported sampling rate!") > alertsBefore; };
    aureline::AurelineProcessor processor ({ moduleFolder, {} });
    processor.setPlayConfigDetails (2, 2, rate, 512);
    processor.prepareToPlay (rate, 512);
    const int latency = processor.getLatencySamples();

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    std::vector<float> in, out;
    // The engine looks at the rate once its first model is in, which a loaded machine may take a
    // while to do: blocks keep coming (as from a host) until the line is there, at least 16.
    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    for (int block = 0; block < 16 || (! alerted() && std::chrono::steady_clock::now() < giveUpAt); ++block)
    {
        for (int k = 0; k < 512; ++k)
        {
            const float x = 0.001f * (float) ((block * 512 + k) % 1000);
            in.push_back (x);
            buffer.setSample (0, k, x);
            buffer.setSample (1, k, x);
        }
        processor.processBlock (buffer, midi);
        out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + 512);
        // The housekeeping thread posts the alert; the message loop delivers it meanwhile.
        juce::Thread::sleep (30);
    }

    for (size_t i = 0; i < out.size(); ++i)
        if (out[i] != (i < (size_t) latency ? 0.0f : in[i - (size_t) latency]))
            return notDry;
    return alerted() ? allGood : notLogged;
}
} // namespace

// A render server or command-line host has no display: the unsupported-rate alert must not try to
// place a window (JUCE dereferences the missing monitor), but go to the log, while the audio stays
// the input delayed by the reported latency. Run in a child process started without a display.
TEST (AlertSinkTest, UnsupportedRateWithoutADisplayLogsTheAlertAndPlaysTheDelayedDrySignal)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    EXPECT_EXIT (
        {
            // Unset, JUCE would try ":0", which a test run's own X server may hold.
            setenv ("DISPLAY", noSuchDisplay, 1);
            unsetenv ("WAYLAND_DISPLAY");
            aureline::test::ModelBundle bundle;
            bundle.installEverywhere (aureline::test::testModelPath ("gain_scale_hyper.onnx"),
                                      aureline::test::testModelPath ("gain_scale_audio.onnx"));
            aureline::test::loadOnnxRuntime();

            const juce::ScopedJuceInitialiser_GUI gui;
            CollectingLogger logger;
            juce::Logger::setCurrentLogger (&logger);

            int result = allGood;
            std::thread audio ([&]
            {
                int alerts = 0;
                for (const double rate : { 16000.0, 32000.0, 64000.0, 384000.0 })
                    if (result == allGood)
                        result = playAtUnsupportedRate (bundle.moduleFolder(), rate, logger, alerts++);
                juce::MessageManager::getInstance()->stopDispatchLoop();
            });
            juce::MessageManager::getInstance()->runDispatchLoop();
            audio.join();

            juce::Logger::setCurrentLogger (nullptr);
            std::_Exit (result);
        },
        ::testing::ExitedWithCode (allGood), "");
}

// Hosts without a display often never run a message loop, and a command-line host may have no
// message manager at all: the unsupported-rate line must reach the log from the thread that
// serves the alert, not wait for a loop that never runs. Each case runs in a child process whose
// main thread plays the audio thread and then only waits.
TEST (AlertSinkTest, UnsupportedRateIsLoggedInAProcessThatRunsNoMessageLoop)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    for (const bool withMessageManager : { true, false })
    {
        SCOPED_TRACE (withMessageManager ? "message manager, loop never run" : "no message manager");
        EXPECT_EXIT (
            {
                setenv ("DISPLAY", noSuchDisplay, 1);
                unsetenv ("WAYLAND_DISPLAY");
                aureline::test::ModelBundle bundle;
                bundle.installEverywhere (aureline::test::testModelPath ("gain_scale_hyper.onnx"),
                                          aureline::test::testModelPath ("gain_scale_audio.onnx"));
                aureline::test::loadOnnxRuntime();

                std::optional<juce::ScopedJuceInitialiser_GUI> gui;
                if (withMessageManager)
                    gui.emplace();
                CollectingLogger logger;
                juce::Logger::setCurrentLogger (&logger);

                int result = allGood;
                {
                    aureline::AurelineProcessor processor ({ bundle.moduleFolder(), {} });
                    processor.setPlayConfigDetails (2, 2, 32000.0, 512);
                    processor.prepareToPlay (32000.0, 512);
                    juce::AudioBuffer<float> buffer (2, 512);
                    juce::MidiBuffer midi;
                    // Blocks keep coming, as from a host: the engine looks at the rate only once
                    // the model it loads at construction is in.
                    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::minutes (1);
                    bool logged = false;
                    while (! logged && std::chrono::steady_clock::now() < giveUpAt)
                    {
                        buffer.clear();
                        processor.processBlock (buffer, midi);
                        logged = logger.waitFor ("AURELINE: Unsupported sampling rate! AURELINE does not support this sampling rate.",
                                                 std::chrono::milliseconds (10));
                    }
                    if (! logged)
                        result = notLogged;
                }

                juce::Logger::setCurrentLogger (nullptr);
                std::_Exit (result);
            },
            ::testing::ExitedWithCode (allGood), "");
    }
}
