#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "GainCurve.h"
#include "core/base/Parameters.h"
#include "tests/support/TreeOnlyProcessor.h"

using aureline::evaluateGainCurve;

namespace
{
    struct CurveCase
    {
        int quality;
        float gain;
        float expectedDb;
        float tolerance;
    };
}

TEST (ParametersGainCurve, InterpolatesBetweenKnobPositionsAndClampsAtTheEnds)
{
    const CurveCase cases[] = {
        { 0, 0.55f, -0.4795f, 1e-4f }, { 1, 0.55f, -0.4795f, 1e-4f },
        { 0, 0.05f, -0.013f, 1e-4f },  { 1, 0.05f, -0.009f, 1e-4f },
        { 0, 0.3f, -0.165f, 1e-6f },   { 0, 1.0f, -1.834f, 1e-6f }, { 1, 1.0f, -1.828f, 1e-6f },
        { 0, 0.0f, 0.011f, 1e-6f },    { 1, 0.0f, 0.018f, 1e-6f },
        { 1, -3.0f, 0.018f, 1e-6f },   { 1, 7.0f, -1.828f, 1e-6f },
        // Values that fall exactly on a position take that position's level from either side.
        { 1, 0.7f, -0.757f, 1e-5f },   { 0, 0.9f, -1.667f, 1e-5f },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (evaluateGainCurve (c.quality, c.gain), c.expectedDb, c.tolerance)
            << "quality " << c.quality << " gain " << c.gain;
}

namespace
{
    uint32_t bitsOf (float value)
    {
        uint32_t bits = 0;
        std::memcpy (&bits, &value, sizeof (bits));
        return bits;
    }
}

// The table is built from config/gain_curve.json; the model generator reads the same file. These are
// the knob positions and levels the plug-in shipped with, as the float literals they were written as
// in its source: reading the file must give exactly these floats, and the curve must return them at
// the positions.
TEST (ParametersGainCurve, TheBuiltTableHoldsTheShippedLevelsBitForBit)
{
    static constexpr float knob[] = { 0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f };
    static constexpr float lite[] = { 0.011f, -0.037f, -0.074f, -0.165f, -0.278f, -0.410f, -0.549f, -0.764f, -1.172f, -1.667f, -1.834f };
    static constexpr float pro[] = { 0.018f, -0.036f, -0.074f, -0.165f, -0.279f, -0.410f, -0.549f, -0.757f, -1.164f, -1.662f, -1.828f };
    using namespace aureline::generated;
    ASSERT_EQ (gainCurvePointCount, 11);
    for (int i = 0; i < gainCurvePointCount; ++i)
    {
        EXPECT_EQ (bitsOf (gainCurveKnobPositions[i]), bitsOf (knob[i])) << "position " << i;
        EXPECT_EQ (bitsOf (gainCurveLiteDb[i]), bitsOf (lite[i])) << "LITE " << i;
        EXPECT_EQ (bitsOf (gainCurveProDb[i]), bitsOf (pro[i])) << "PRO " << i;
        EXPECT_EQ (bitsOf (evaluateGainCurve (0, knob[i])), bitsOf (lite[i])) << "LITE at " << knob[i];
        EXPECT_EQ (bitsOf (evaluateGainCurve (1, knob[i])), bitsOf (pro[i])) << "PRO at " << knob[i];
    }
}

TEST (ParametersGainCurve, IsMonotonicAndContinuousAcrossTheWholeRange)
{
    for (int q = 0; q <= 1; ++q)
    {
        float previous = evaluateGainCurve (q, 0.1f);
        for (int i = 101; i <= 1000; ++i)
        {
            const float level = evaluateGainCurve (q, (float) i / 1000.0f);
            EXPECT_LE (level, previous + 1e-6f);
            EXPECT_LT (previous - level, 0.01f) << "jump at " << i;
            previous = level;
        }
    }
}

TEST (ParametersLayout, HasTheSixParametersInHostOrderWithTheirDefaults)
{
    aureline::test::TreeOnlyProcessor processor;
    auto& tree = processor.apvts;

    struct Expected
    {
        const char* id;
        const char* name;
        float defaultValue;
        bool automatable;
    };
    const Expected expected[] = {
        { "gain", "Gain", 0.0f, true },
        { "enable_dual_mono", "Enable Dual-Mono", 1.0f, true },
        { "quality_mode", "Quality-Mode", 1.0f, true },
        { "autogain", "Auto Gain", 0.0f, false },
        { "autogain_mode", "Auto Gain Mode", 2.0f, false },
        { "host_bypass", "Bypass", 0.0f, true },
    };

    const auto& params = processor.getParameters();
    ASSERT_EQ (params.size(), 6);
    for (int i = 0; i < 6; ++i)
    {
        auto* p = dynamic_cast<juce::RangedAudioParameter*> (params[i]);
        ASSERT_NE (p, nullptr);
        EXPECT_EQ (p->getParameterID(), expected[i].id);
        EXPECT_EQ (p->getName (100), expected[i].name);
        EXPECT_FLOAT_EQ (p->convertFrom0to1 (p->getDefaultValue()), expected[i].defaultValue) << expected[i].id;
        EXPECT_EQ (p->isAutomatable(), expected[i].automatable) << expected[i].id;
        EXPECT_EQ (p->getVersionHint(), 0);
    }

    const auto& gainRange = tree.getParameter ("gain")->getNormalisableRange();
    EXPECT_FLOAT_EQ (gainRange.start, 0.0f);
    EXPECT_FLOAT_EQ (gainRange.end, 1.0f);
    EXPECT_FLOAT_EQ (gainRange.interval, 0.01f);
    EXPECT_FLOAT_EQ (gainRange.skew, 1.0f);

    auto* choice = dynamic_cast<juce::AudioParameterChoice*> (tree.getParameter ("quality_mode"));
    ASSERT_NE (choice, nullptr);
    EXPECT_EQ (choice->choices, juce::StringArray ({ "LITE", "PRO" }));
    auto* mode = dynamic_cast<juce::AudioParameterChoice*> (tree.getParameter ("autogain_mode"));
    ASSERT_NE (mode, nullptr);
    EXPECT_EQ (mode->choices, juce::StringArray ({ "Track", "Static", "Snap" }));
}
