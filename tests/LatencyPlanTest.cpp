#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/engine/LatencyPlan.h"

using aureline::LatencyPlan;

// Every rate the engine serves, with what the host is told and how host and model samples
// convert. The base latency is the rings' 256 model samples at the host rate plus the two
// resampling filters (63 samples each at the higher rate); the GPU pipeline adds its depth in
// model blocks on top. Each figure is the one the engine reported before the plan existed.
TEST (LatencyPlan, FamiliesLatenciesAndConversions)
{
    struct Case
    {
        double hostRate;
        double modelRate;
        double ratio;
        int filterLatency, base, filterSpan;
        int gpuBlock, depth, latency;
        int hostSamples;
        long modelSamples; // hostSamples at the model rate
        int longestRun;    // model samples a host block of hostSamples can make
    };
    const Case cases[] = {
        { 44100, 44100, 1.0, 0, 256, 0, 0, 2, 256, 1000, 1000, 1000 },
        { 48000, 48000, 1.0, 0, 256, 0, 512, 2, 1280, 1280, 1280, 1280 },
        { 48000, 48000, 1.0, 0, 256, 0, 4096, 2, 8448, 0, 0, 1 },
        { 88200, 88200, 1.0, 0, 256, 0, 256, 1, 512, 33, 33, 33 },
        { 96000, 96000, 1.0, 0, 256, 0, 1024, 2, 2304, 7, 7, 7 },
        { 22050, 44100, 0.5, 63, 191, 65, 0, 2, 191, 191, 382, 382 },
        { 24000, 48000, 0.5, 63, 191, 65, 0, 2, 191, 512, 1024, 1024 },
        { 176400, 88200, 2.0, 126, 638, 128, 0, 2, 638, 638, 319, 319 },
        { 192000, 96000, 2.0, 126, 638, 128, 0, 2, 638, 513, 257, 257 }, // 256.5 rounds away from 0
        { 192000, 96000, 2.0, 126, 638, 128, 0, 2, 638, 1, 1, 1 },
        { 192000, 96000, 2.0, 126, 638, 128, 0, 2, 638, 0, 0, 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.hostRate << " Hz, " << c.hostSamples << " host samples");
        const auto plan = LatencyPlan::forHostRate (c.hostRate);
        ASSERT_TRUE (plan.has_value());
        EXPECT_EQ (plan->getModelRate(), c.modelRate);
        EXPECT_EQ (plan->getRatio(), c.ratio);
        EXPECT_EQ (plan->isResampling(), c.ratio != 1.0);
        EXPECT_EQ (plan->filterLatency(), c.filterLatency);
        EXPECT_EQ (plan->baseLatency(), c.base);
        EXPECT_EQ (plan->outputFilterSpan(), c.filterSpan);
        EXPECT_EQ (plan->latency (0, c.depth), c.base);
        EXPECT_EQ (plan->latency (c.gpuBlock, c.depth), c.latency);
        EXPECT_EQ (plan->toModelSamples (c.hostSamples), c.modelSamples);
        EXPECT_EQ (plan->longestModelRun (c.hostSamples), c.longestRun);
    }

    // Before a preparation the engine runs the 48 kHz plan.
    const LatencyPlan start;
    EXPECT_EQ (start.getModelRate(), 48000.0);
    EXPECT_EQ (start.baseLatency(), 256);
    EXPECT_FALSE (start.isResampling());
}

// A rate no family serves has no plan (the engine keeps the family in force and alerts): rates
// are compared exactly, so a near miss is refused like any other.
TEST (LatencyPlan, RatesNoFamilyServesHaveNoPlan)
{
    const double refused[] = { 32000.0, 11025.0, 384000.0, 48000.5, 47999.0, 0.0, -48000.0,
                               std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() };
    for (const double rate : refused)
        EXPECT_FALSE (LatencyPlan::forHostRate (rate).has_value()) << rate;
}
