#include <gtest/gtest.h>

#include <vector>

#include "gpu/GpuEngineClient.h"

using quillfen::gpu::GpuEngineClient;

// In a process without a GPU back end the client never claims to run anything: it cannot be
// configured, every block is left to the CPU, and the status says there is no back end.
TEST (GpuEngineClient, WithoutABackEndEveryBlockIsLeftToTheCpu)
{
    EXPECT_FALSE (GpuEngineClient::isEngineAvailable());

    GpuEngineClient client;
    const std::vector<uint8_t> model (64, 0);
    EXPECT_FALSE (client.configure (480001, model.data(), model.size(), 2, 4096));
    EXPECT_FALSE (client.isConfigured());
    EXPECT_EQ (client.status(), 0);
    EXPECT_EQ (client.streamCount(), 0);
    EXPECT_EQ (client.stateFloatsPerStream(), 0u);
    EXPECT_EQ (client.discontinuitySeq(), 0u);
    EXPECT_EQ (client.requestedSeq(), 0u);

    std::vector<float> in (256, 0.5f), out (256, 7.0f);
    float* inputs[] = { in.data() };
    float* outputs[] = { out.data() };
    EXPECT_FALSE (client.process (inputs, outputs, 256));
    EXPECT_FALSE (client.tryAutoRetry());
    const float* weights[] = { in.data() };
    const uint64_t counts[] = { in.size() };
    EXPECT_FALSE (client.updateWeights (weights, counts, 1));
    double micros = -1.0;
    EXPECT_FALSE (client.copyStateAfter (1, out.data(), 500, &micros));
    client.release();
    EXPECT_EQ (client.status(), 0);
}

TEST (GpuEngineClient, BookkeepingWithoutAnInstance)
{
    GpuEngineClient first, second;
    EXPECT_EQ (second.instanceNumber, first.instanceNumber + 1);

    const std::pair<int, int> depths[] = { { 0, 1 }, { 1, 1 }, { 2, 2 }, { 5, 2 }, { -3, 1 } };
    for (const auto& [given, stored] : depths)
    {
        first.setPipelineDepth (given);
        EXPECT_EQ (first.depth, stored) << given;
    }

    first.setSynchronous (true);
    EXPECT_TRUE (first.effectiveSync);
    first.setSynchronous (false);
    EXPECT_FALSE (first.effectiveSync);

    // Every reset restarts the miss history with a fresh grace period; switching the GPU back
    // on also restarts the back-off.
    first.backoffMs = 8000.0;
    first.missHistory = 0xff;
    first.missesInWindow = 8;
    first.degraded = true;
    first.resetBackoffAndState();
    EXPECT_EQ (first.backoffMs, 1000.0);
    EXPECT_EQ (first.missHistory, 0u);
    EXPECT_EQ (first.missesInWindow, 0);
    EXPECT_EQ (first.grace, 16);
    EXPECT_FALSE (first.degraded.load());
}
