#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "core/engine/NetworkStatePacking.h"

using aureline::packNetworkState;
using aureline::unpackNetworkState;
using quillfen::gpu::ModelConfig;

namespace
{
/** State tensors held in plain vectors, as a session would hold them. */
class FakeTensors final : public aureline::StateTensors
{
public:
    int64_t batch = 2;
    std::map<int, std::vector<float>> data;

    int64_t batchSize() const noexcept override { return batch; }
    int64_t floatsOf (int t) const noexcept override
    {
        const auto it = data.find (t);
        return it == data.end() ? 0 : (int64_t) it->second.size();
    }
    bool read (int t, float* destination) const noexcept override
    {
        const auto it = data.find (t);
        if (it == data.end())
            return false;
        std::copy (it->second.begin(), it->second.end(), destination);
        return true;
    }
    bool write (int t, const float* source) noexcept override
    {
        auto it = data.find (t);
        if (it == data.end())
            return false;
        std::copy (source, source + it->second.size(), it->second.begin());
        return true;
    }
};

/** Layer 0: 2 channels, kernel 3 (state tensor 0); layer 1 pointwise (no state); layer 2 absent;
    layer 3: 1 channel, kernel 5 (tensor 2); layer 4: 3 channels, kernel 2 (tensor 1). The rest
    are pointwise. Per stream: 4 + 4 + 3 = 11 floats at offsets 0, 4 and 8. */
ModelConfig mixedKernels()
{
    ModelConfig c;
    for (auto& l : c.layers)
    {
        l.inChannels = 1;
        l.kernel = 1;
    }
    c.layers[0] = { true, 2, 2, 3 };
    c.layers[2].present = false;
    c.layers[2].kernel = 7;
    c.layers[3] = { true, 1, 1, 5 };
    c.layers[4] = { true, 3, 3, 2 };
    c.stateInput[0] = 0;
    c.stateInput[3] = 2;
    c.stateInput[4] = 1;
    return c;
}

constexpr int streams = 2;
constexpr uint64_t perStream = 11;

/** Each float codes its tensor, stream and position: 1000 t + 100 s + j. */
FakeTensors indexCoded()
{
    FakeTensors f;
    for (const auto& [t, perStreamFloats] : std::map<int, int> { { 0, 4 }, { 1, 3 }, { 2, 4 } })
    {
        auto& v = f.data[t];
        for (int s = 0; s < streams; ++s)
            for (int j = 0; j < perStreamFloats; ++j)
                v.push_back ((float) (1000 * t + 100 * s + j));
    }
    return f;
}
} // namespace

TEST (NetworkStatePacking, PackPlacesEachLayerAtItsOffsetPerStream)
{
    const auto config = mixedKernels();
    ASSERT_EQ ((uint64_t) config.stateFloatsPerStream(), perStream);
    const auto tensors = indexCoded();
    std::vector<float> scratch (16), packed (streams * perStream, -1.0f);
    ASSERT_TRUE (packNetworkState (config, streams, perStream, tensors, packed.data(), packed.size(), scratch));

    // (tensor, offset in the run, floats per stream) for layers 0, 3 and 4.
    const int layout[3][3] = { { 0, 0, 4 }, { 2, 4, 4 }, { 1, 8, 3 } };
    for (int s = 0; s < streams; ++s)
        for (const auto& l : layout)
            for (int j = 0; j < l[2]; ++j)
                EXPECT_EQ (packed[(size_t) (s * (int) perStream + l[1] + j)], (float) (1000 * l[0] + 100 * s + j))
                    << "stream " << s << " tensor " << l[0] << " frame " << j;
}

TEST (NetworkStatePacking, UnpackThenPackIsTheIdentity)
{
    const auto config = mixedKernels();
    auto tensors = indexCoded();
    for (auto& [t, v] : tensors.data)
        std::fill (v.begin(), v.end(), 0.0f);

    std::vector<float> source (streams * perStream), scratch (16), back (streams * perStream, -1.0f);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = 0.5f + (float) i;
    ASSERT_TRUE (unpackNetworkState (config, streams, perStream, tensors, source.data(), source.size(), scratch));
    ASSERT_TRUE (packNetworkState (config, streams, perStream, tensors, back.data(), back.size(), scratch));
    EXPECT_EQ (back, source);
}

TEST (NetworkStatePacking, EveryMismatchRefusesAndChangesNothing)
{
    struct Case
    {
        const char* what;
        size_t bufferFloats;
        int64_t batch;
        int wrongTensor; // -1: none; else that tensor gets one float too many
        size_t scratchFloats;
    };
    const Case cases[] = {
        { "buffer too small", streams * perStream - 1, 2, -1, 16 },
        { "batch other than the streams", streams * perStream, 1, -1, 16 },
        { "state tensor of the wrong size", streams * perStream, 2, 1, 16 },
        { "scratch smaller than a layer", streams * perStream, 2, -1, 7 },
    };
    const auto config = mixedKernels();
    for (const auto& c : cases)
    {
        auto tensors = indexCoded();
        tensors.batch = c.batch;
        if (c.wrongTensor >= 0)
            tensors.data[c.wrongTensor].push_back (9.0f);
        const auto before = tensors.data;
        std::vector<float> scratch (c.scratchFloats), buffer (c.bufferFloats, -1.0f);

        EXPECT_FALSE (packNetworkState (config, streams, perStream, tensors, buffer.data(), buffer.size(), scratch)) << c.what;
        EXPECT_EQ (buffer, std::vector<float> (c.bufferFloats, -1.0f)) << c.what;
        EXPECT_FALSE (unpackNetworkState (config, streams, perStream, tensors, buffer.data(), buffer.size(), scratch)) << c.what;
        EXPECT_EQ (tensors.data, before) << c.what;
    }
}
