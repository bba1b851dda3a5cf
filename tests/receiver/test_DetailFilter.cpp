/*
 * Checks the detail filter's design, the decision when to redesign it, and the loudness
 * compensation that goes with it. Results too complex for a literal value are written with their
 * inputs through OracleData, whose named check must then succeed; the rest are compared with
 * tables of small cases. The design tests reuse one DetailFilter across rates where its workspace
 * matters, since that state has to follow the latest design.
 */
#include "Oracle.h"

#include <receiver/DetailFilter.h>

#include <gtest/gtest.h>

#include <cmath>

using tq::test::OracleData;

namespace
{
TEST(DetailFilter, DesignFollowsTheCurveWithMinimumPhase)
{
    // The curve mixes a slow wave, a 6 dB bump around band 60, a 4 dB dip around band 150 and a
    // tilt reaching -2 dB at the last band, so both broad and local shape are tested.
    float curve[224];
    for (int m = 0; m < 224; ++m)
        curve[m] = 3.0f * std::cos(m / 40.0f) + 6.0f * std::exp(-std::pow((m - 60) / 12.0f, 2.0f)) -
                   4.0f * std::exp(-std::pow((m - 150) / 10.0f, 2.0f)) - 2.0f * (m / 223.0f);
    for (double rate : { 44100.0, 48000.0 })
    {
        SCOPED_TRACE(rate);
        DetailFilter filter;
        const auto ir = filter.design(curve, rate);
        ASSERT_EQ(ir->getNumChannels(), 1);
        ASSERT_EQ(ir->getNumSamples(), 16384);
        OracleData data;
        data.writeFloats("curve.f32", curve);
        data.writeFloats("ir.f32",
                         std::span<const float>(ir->getReadPointer(0), size_t(ir->getNumSamples())));
        data.writeParams(tq::test::cat("{\"rate\":", rate, "}"));
        EXPECT_TRUE(data.run("detail"));
    }
}

TEST(DetailFilter, LengthGrowsWithTheRateAndWorkspaceFollows)
{
    const float flat[224] = {};
    DetailFilter filter;
    struct Case
    {
        double rate;
        int length;
    };
    // The length doubles with each doubling of the rate from 48 kHz. The return to 44.1 kHz makes
    // the same filter shrink from 65536 back to 16384, so a workspace that could only grow would
    // fail.
    for (const Case& c : { Case { 48000.0, 16384 }, Case { 96000.0, 32768 }, Case { 192000.0, 65536 },
                           Case { 44100.0, 16384 } })
    {
        SCOPED_TRACE(c.rate);
        const auto ir = filter.design(flat, c.rate);
        EXPECT_EQ(ir->getNumSamples(), c.length);
        // The transform is four times the impulse length, 65536 points for 16384 samples.
        EXPECT_EQ(filter.fftSize, 4 * c.length);
        EXPECT_EQ(filter.workspace->size(), 4 * c.length);
        // A flat curve designs a unit impulse.
        EXPECT_NEAR(ir->getSample(0, 0), 1.0f, 1e-5f);
        EXPECT_NEAR(ir->getMagnitude(0, 1, c.length - 1), 0.0f, 1e-5f);
    }
}

// The decision takes the request flag by reference and may clear it, so the flag's value
// afterwards is part of the result.
TEST(DetailFilter, DesignDecision)
{
    struct Case
    {
        const char* name;
        float peak; // value of band 100 in the new curve
        float last; // value of band 100 in the curve of the last design
        bool prepared;
        bool requested;
        bool active, design, requestAfter;
    };
    // A peak of 0.05 still counts as flat, and a flat or unprepared filter leaves the request
    // pending. A move of 0.1 dB triggers a design by itself without using up the request; a move
    // of 0.04 does not. The request is cleared only when it is looked at on an unmoved curve, as
    // in the fourth case.
    const Case cases[] = {
        { "flat curve", 0.05f, 0.0f, true, true, false, false, true },
        { "unprepared engine", 2.0f, 0.0f, false, true, false, false, true },
        { "unchanged curve", 2.0f, 2.0f, true, false, true, false, false },
        { "unchanged curve after prepare", 2.0f, 2.0f, true, true, true, true, false },
        { "moved curve leaves the request alone", 2.0f, 1.9f, true, true, true, true, true },
        { "move within tolerance", 2.0f, 1.96f, true, false, true, false, false },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        float curve[224] = {}, last[224] = {};
        curve[100] = c.peak;
        last[100] = c.last;
        std::atomic<bool> requested { c.requested };
        const DetailDecision d = decideDetailDesign(curve, last, c.prepared, requested);
        EXPECT_EQ(d.active, c.active);
        EXPECT_EQ(d.design, c.design);
        EXPECT_EQ(requested.load(), c.requestAfter);
    }
}

TEST(LoudnessCompensation, MatchesTheWeightedEqResponse)
{
    float eq[16], ltas[28], fine[224], curve[224];
    // The fixed seed gives the same bands on every run.
    juce::Random rng(77);
    for (float& g : eq)
        g = rng.nextFloat() * 24.0f - 12.0f;
    eq[4] = 0.0005f; // below the band threshold
    eq[9] = 35.0f;   // taken before the +-30 clamp
    // Bands 3, 10, 17 and 24 are left at -80, as unmeasured, so the sum has to skip gaps within
    // the spectrum. The fine bands get gaps at every eleventh place.
    for (int k = 0; k < 28; ++k)
        ltas[k] = k % 7 == 3 ? -80.0f : -20.0f - rng.nextFloat() * 30.0f;
    for (int m = 0; m < 224; ++m)
    {
        fine[m] = m % 11 == 0 ? -80.0f : -25.0f - rng.nextFloat() * 30.0f;
        curve[m] = rng.nextFloat() * 6.0f - 3.0f;
    }
    const float c = loudnessCompensationDb(eq, ltas, fine, curve);
    OracleData data;
    data.writeFloats("eq.f32", eq);
    data.writeFloats("ltas.f32", ltas);
    data.writeFloats("fine.f32", fine);
    data.writeFloats("curve.f32", curve);
    data.writeParams(tq::test::cat("{\"compensationDb\":", c, "}"));
    EXPECT_TRUE(data.run("loudness"));
}

TEST(LoudnessCompensation, SimpleCases)
{
    struct Case
    {
        const char* name;
        float eqDb;    // every EQ band
        float ltasDb;  // every spectrum band
        float fineDb;  // every fine band
        float curveDb; // every fine-curve band
        float expected;
    };
    // With nothing measured, even a 6 dB EQ gives 0, as there is no level to weigh it by. A flat 3
    // dB curve over measured bands gives exactly 3, and one of 20 dB stops at 12.
    const Case cases[] = {
        { "nothing measured", 6.0f, -80.0f, -80.0f, 3.0f, 0.0f },
        { "flat fine curve alone", 0.0f, -80.0f, -30.0f, 3.0f, 3.0f },
        { "fine curve adds to the EQ term", 0.0f, -30.0f, -30.0f, -2.5f, -2.5f },
        { "clamped at +12", 0.0f, -80.0f, -30.0f, 20.0f, 12.0f },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        float eq[16], ltas[28], fine[224], curve[224];
        std::fill(std::begin(eq), std::end(eq), c.eqDb);
        std::fill(std::begin(ltas), std::end(ltas), c.ltasDb);
        std::fill(std::begin(fine), std::end(fine), c.fineDb);
        std::fill(std::begin(curve), std::end(curve), c.curveDb);
        EXPECT_NEAR(loudnessCompensationDb(eq, ltas, fine, curve), c.expected, 1e-4);
    }
}
} // namespace
