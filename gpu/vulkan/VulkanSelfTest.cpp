#include "gpu/vulkan/VulkanSelfTest.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "gpu/vulkan/VulkanPushBlocks.h"

namespace quillfen::gpu
{
namespace
{
    // Float positions in the test buffer.
    constexpr int kTotal = 19065;
    constexpr int kInput = 12;        // 2 columns x 5 channels x 48 steps
    constexpr int kOldHistory = 492;  // per column 5 channels x 2 steps
    constexpr int kNewHistory = 512;
    constexpr int kWeights = 532;     // 40 x 5 x 3, then 40 biases at 1132
    constexpr int kBias = 1132;
    constexpr int kConvOut = 1172;    // 2 x 40 x 48
    constexpr int kScratch = 5012;
    constexpr int kUp = 12692;        // 2 x 24 x 40
    constexpr int kSkip = 14612;
    constexpr int kGate = 16532;
    constexpr int kGateOut = 17145;

    constexpr int kIn = 5, kOut = 40, kK = 3, kLen = 48, kColumns = 2;
    constexpr int kGateC = 24, kGateH = 12, kGateLen = 40;

    std::vector<float> makeTestData()
    {
        std::vector<float> t ((size_t) kTotal, 0.0f);
        uint32_t s = 12345;
        auto next = [&s]
        {
            s = s * 1664525u + 1013904223u;
            return (float) ((s >> 8) & 0xFFFFu) / 65535.0f - 0.5f;
        };
        for (int i = 12; i <= 511; ++i)
            t[(size_t) i] = next();
        for (int i = 532; i <= 1171; ++i)
            t[(size_t) i] = next() * 0.6f;
        for (int i = 12692; i <= 17143; ++i)
            t[(size_t) i] = next();
        t[17144] = next();
        return t;
    }

    // A NaN counts as an infinite error (std::max would drop it).
    void track (double& maxError, double error)
    {
        if (std::isnan (error))
            error = INFINITY;
        if (error > maxError)
            maxError = error;
    }

    double sigmoidOf (double v) { return 1.0 / (1.0 + std::exp (-v)); }

    void compareConvolution (const std::vector<float>& t, const float* gpu, double& maxError)
    {
        for (int c = 0; c < kColumns; ++c)
            for (int o = 0; o < kOut; ++o)
                for (int step = 0; step < kLen; ++step)
                {
                    double y = t[(size_t) (kBias + o)];
                    for (int i = 0; i < kIn; ++i)
                        for (int j = 0; j < kK; ++j)
                        {
                            const int at = step - 2 + j;
                            const double x = at >= 0 ? t[(size_t) (kInput + c * 240 + i * kLen + at)]
                                                     : t[(size_t) (kOldHistory + c * 10 + i * 2 + (at + 2))];
                            y += (double) t[(size_t) (kWeights + (o * kIn + i) * kK + j)] * x;
                        }
                    const double expected = o < 20 ? std::tanh (y) : y * sigmoidOf (y);
                    track (maxError, std::abs (expected - gpu[kConvOut + (c * kOut + o) * kLen + step]));
                }

        for (int c = 0; c < kColumns; ++c)
            for (int i = 0; i < kIn; ++i)
                for (int j = 0; j < 2; ++j)
                    track (maxError, std::abs ((double) t[(size_t) (kInput + c * 240 + i * kLen + 46 + j)]
                                               - gpu[kNewHistory + c * 10 + i * 2 + j]));
    }

    void compareGate (const std::vector<float>& t, const float* gpu, double& maxError)
    {
        const float* w = t.data() + kGate;
        for (int c = 0; c < kColumns; ++c)
            for (int step = 0; step < kGateLen; ++step)
            {
                double score = 0.0;
                for (int m = 0; m < kGateH; ++m)
                {
                    double h = (double) w[288 + m] + w[588 + m];
                    for (int k = 0; k < kGateC; ++k)
                    {
                        const int at = (c * kGateC + k) * kGateLen + step;
                        h += (double) w[m * kGateC + k] * t[(size_t) (kUp + at)] + (double) w[300 + m * kGateC + k] * t[(size_t) (kSkip + at)];
                    }
                    if (h <= 0.0)
                        h *= 0.1;
                    score += (double) w[600 + m] * h;
                }
                const double g = sigmoidOf (score + w[612]);
                for (int k = 0; k < kGateC; ++k)
                {
                    const int at = (c * kGateC + k) * kGateLen + step;
                    track (maxError, std::abs ((double) t[(size_t) (kSkip + at)] * g - gpu[kGateOut + at]));
                }
            }
    }
}

bool runVulkanSelfTest (VulkanDevice& device, double& maxError)
{
    maxError = 0.0;
    const std::vector<float> data = makeTestData();
    const uint64_t bytes = (uint64_t) kTotal * 4;

    VulkanBuffer dev;
    VulkanBuffer host;
    if (! device.createBuffer (dev, bytes, false) || ! device.createBuffer (host, bytes, true))
    {
        device.destroyBuffer (dev);
        device.destroyBuffer (host);
        return false;
    }
    auto at = [&dev] (int index) { return dev.address + 4 * (uint64_t) index; };

    bool ok = true;
    for (int pass = 0; pass < 2 && ok; ++pass)
    {
        std::vector<float> staged = data;
        const uint64_t table[6] = { at (492), at (502), at (532), at (532), at (512), at (522) };
        std::memcpy (staged.data(), table, sizeof (table));
        std::memcpy (host.mapped, staged.data(), bytes);

        if (! device.beginCommands())
        {
            ok = false;
            break;
        }
        const VkBufferCopy whole { 0, 0, bytes };
        device.recordCopy (host, dev, &whole, 1);
        device.recordBarrier (VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                              VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);

        ConvArgs conv {};
        conv.inA = at (kInput);
        conv.pointerTable = at (0);
        conv.partial = at (kScratch);
        conv.out = at (kConvOut);
        conv.aChannels = kIn;
        conv.aLength = kLen;
        conv.aStride = 240;
        conv.modes = 0x1000;
        conv.inChannels = kIn;
        conv.outChannels = kOut;
        conv.kernel = kK;
        conv.length = kLen;
        conv.biasOffset = 600;
        conv.columns = kColumns;
        if (pass == 0)
        {
            conv.chunk = 5;
            conv.chunkCount = 1;
            conv.tileCount = 2;
            device.dispatch (VulkanPipeline::convTile32, &conv, sizeof (conv), 2, 2, 2);
        }
        else
        {
            conv.chunk = 3;
            conv.chunkCount = 2;
            conv.tileCount = 6;
            device.dispatch (VulkanPipeline::convTile8, &conv, sizeof (conv), 12, 2, 2);
            device.dispatch (VulkanPipeline::splitSum, &conv, sizeof (conv), 15, 2, 1);
        }
        device.dispatch (VulkanPipeline::historyUpdate, &conv, sizeof (conv), 1, 2, 1);
        device.dispatch (VulkanPipeline::historyStore, &conv, sizeof (conv), 1, 2, 1);

        if (pass == 1)
        {
            GateArgs gate {};
            gate.up = at (kUp);
            gate.skip = at (kSkip);
            gate.weightBase = at (kGate);
            gate.out = at (kGateOut);
            gate.scores = at (kScratch);
            gate.channels = kGateC;
            gate.halfChannels = kGateH;
            gate.length = kGateLen;
            gate.w0 = 0;
            gate.b0 = 288;
            gate.w1 = 300;
            gate.b1 = 588;
            gate.w2 = 600;
            gate.b2 = 612;
            gate.columns = kColumns;
            gate.scoreChunks = 2;
            device.dispatch (VulkanPipeline::gateScore, &gate, sizeof (gate), 2, 2, 2);
            device.dispatch (VulkanPipeline::gateApply, &gate, sizeof (gate), 8, 2, 1);
        }

        device.recordBarrier (VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                              VK_ACCESS_TRANSFER_READ_BIT);
        device.recordCopy (dev, host, &whole, 1);
        if (! device.submitAndWait())
        {
            ok = false;
            break;
        }

        compareConvolution (data, host.mapped, maxError);
        if (pass == 1)
            compareGate (data, host.mapped, maxError);
    }

    device.destroyBuffer (dev);
    device.destroyBuffer (host);
    // A NaN anywhere makes the comparison fail too.
    return ok && maxError < 1e-4;
}

} // namespace quillfen::gpu
