// Concurrency stress for the engine inside its processor: processors are created, prepared, fed
// audio and destroyed while other threads move every parameter and the GPU switch, including
// destruction while a model pair is still loading. Meant to run under ThreadSanitizer and
// AddressSanitizer (AURELINE_SANITIZE=thread|address); in a plain build it checks that nothing
// hangs, crashes or lets a non-finite value out.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "core/AurelineProcessor.h"
#include "tests/support/ModelBundle.h"

using aureline::AurelineProcessor;
namespace test = aureline::test;

namespace
{
    struct EngineStress : ::testing::Test
    {
        void SetUp() override
        {
            bundle.installEverywhere (test::testModelPath ("gain_scale_hyper.onnx"), test::testModelPath ("gain_scale_audio.onnx"));
            ASSERT_TRUE (test::loadOnnxRuntime());
        }

        juce::ScopedJuceInitialiser_GUI juce;
        test::ModelBundle bundle;
    };

    void setParameter (AurelineProcessor& processor, const char* id, float plainValue)
    {
        auto* p = processor.getValueTreeState().getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (plainValue));
    }

    // Moves every parameter the engine listens to, as a host's automation thread would.
    void moveParameters (AurelineProcessor& processor, std::atomic<bool>& stop, unsigned seed)
    {
        std::mt19937 random (seed);
        std::uniform_real_distribution<float> unit (0.0f, 1.0f);
        while (! stop.load())
        {
            setParameter (processor, "gain", unit (random));
            setParameter (processor, "enable_dual_mono", unit (random) < 0.5f ? 0.0f : 1.0f);
            if (unit (random) < 0.05f)
                setParameter (processor, "quality_mode", unit (random) < 0.5f ? 0.0f : 1.0f);
            setParameter (processor, "autogain", unit (random) < 0.5f ? 0.0f : 1.0f);
            setParameter (processor, "autogain_mode", (float) (random() % 3));
            std::this_thread::sleep_for (std::chrono::microseconds (300));
        }
    }

    // The host's audio thread: prepares at a few rates and block sizes and plays blocks of
    // varying length, stereo or mono.
    bool playAudio (AurelineProcessor& processor, std::atomic<bool>& stop, unsigned seed)
    {
        std::mt19937 random (seed);
        const double rates[] = { 48000.0, 44100.0, 192000.0, 22050.0, 96000.0 };
        const int lengths[] = { 1, 64, 256, 441, 512, 1000, 0 };
        juce::MidiBuffer midi;
        bool finite = true;
        for (int preparation = 0; ! stop.load(); ++preparation)
        {
            const double rate = rates[(size_t) preparation % std::size (rates)];
            const int channels = (preparation % 3 == 2) ? 1 : 2;
            processor.setPlayConfigDetails (channels, channels, rate, 512);
            processor.prepareToPlay (rate, 512);
            juce::AudioBuffer<float> buffer (channels, 1000);
            for (int block = 0; block < 60 && ! stop.load(); ++block)
            {
                const int n = lengths[random() % std::size (lengths)];
                buffer.setSize (channels, n, false, false, true);
                for (int c = 0; c < channels; ++c)
                    for (int i = 0; i < n; ++i)
                        buffer.setSample (c, i, 0.3f * std::sin (0.02f * (float) (i + block * 7 + c)));
                processor.processBlock (buffer, midi);
                for (int c = 0; c < channels; ++c)
                    for (int i = 0; i < n; ++i)
                        finite = finite && std::isfinite (buffer.getSample (c, i));
            }
        }
        return finite;
    }
} // namespace

TEST_F (EngineStress, ProcessorsSurviveConcurrentParametersPreparationAndDestruction)
{
    for (int round = 0; round < 6; ++round)
    {
        SCOPED_TRACE (round);

        // Destroyed while its first model load is under way.
        {
            AurelineProcessor doomed ({ bundle.moduleFolder(), {} });
            setParameter (doomed, "gain", 0.5f);
        }

        AurelineProcessor processor ({ bundle.moduleFolder(), {} });
        std::atomic<bool> stop { false };
        std::atomic<bool> finite { true };
        std::thread automation ([&] { moveParameters (processor, stop, 100u + (unsigned) round); });
        std::thread audio ([&] { finite = playAudio (processor, stop, 200u + (unsigned) round); });

        // The message thread: the editor's polls and the user's GPU switch.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (round % 2 == 0 ? 900 : 150);
        int polls = 0;
        while (std::chrono::steady_clock::now() < until)
        {
            processor.chooseEngine (polls % 2 == 0);
            (void) processor.getEngine().getEngineStatus();
            (void) processor.getEngine().isReady();
            (void) processor.getEngine().getAutoGain().getAppliedGainDb();
            (void) processor.getEngine().getLatencySamples();
            ++polls;
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }

        stop = true;
        automation.join();
        audio.join();
        EXPECT_TRUE (finite.load());
    }
}
