// The low-end balance search, by its promises: which groups it may touch, what it may do
// to them, and where it leaves the gap.

#include "master/match/LowEndBalance.h"

#include <gtest/gtest.h>

#include <cmath>

using MatchMath::EqGains;
using MatchMath::LowEndInput;

namespace
{
enum
{
    kick,
    snare,
    cymbals,
    bass,
    other,
    vocals,
    drumBus
};

using Spectrum = std::array<float, 28>;

Spectrum spectrum(float low, float mid, float high)
{
    Spectrum s {};
    for (int i = 0; i < 28; ++i)
    {
        const float c = MatchMath::ltasBandCentreHz(i);
        s[i] = c < 100.0f ? low : (c < 4000.0f ? mid : high);
    }
    return s;
}

EqGains lowBand(float db)
{
    EqGains g {};
    g[0] = db;
    g[5] = 1.5f; // something above the low end that must survive every trial
    return g;
}

LowEndInput mix()
{
    LowEndInput in;
    const struct
    {
        int group;
        Spectrum bus;
        float eq40;
    } parts[] = {
        { kick, spectrum(-18.0f, -35.0f, -50.0f), 6.0f },  // low end, boosted
        { snare, spectrum(-40.0f, -22.0f, -35.0f), 5.0f }, // boosted, but never touched
        { cymbals, spectrum(-80.0f, -40.0f, -20.0f), 4.0f },
        { bass, spectrum(-16.0f, -30.0f, -60.0f), 4.0f },    // low end, boosted
        { other, spectrum(-24.0f, -24.0f, -30.0f), -4.0f },  // low end, cut
        { vocals, spectrum(-75.0f, -20.0f, -30.0f), -3.0f }, // no low end, cut
    };
    for (const auto& p : parts)
    {
        auto& g = in.groups[p.group];
        g.valid = true;
        g.busValid = true;
        g.busLtas = p.bus;
        g.spectrum = p.bus;
        g.eqGainDb = lowBand(p.eq40);
    }
    for (int k = 0; k < 28; ++k)
    {
        double sum = 0.0;
        for (const auto& p : parts)
            sum += std::pow(10.0, p.bus[k] / 10.0);
        in.learnedMixLtas[k] = static_cast<float>(10.0 * std::log10(sum));
    }
    in.referenceMixLtas = in.learnedMixLtas;
    return in;
}

// Moves the reference's low bands so that the search starts from `gap` dB.
void setGap(LowEndInput& in, float gap)
{
    const float now = MatchMath::lowEndGapDb(in);
    for (int k = 0; k < 28; ++k)
        if (MatchMath::ltasBandCentreHz(k) < 70.0f)
            in.referenceMixLtas[k] += now - gap;
}

double responseAt(const EqGains& g, float hz)
{
    return MatchMath::eqResponseDb(g, hz);
}
} // namespace

TEST(LowEndBalance, StaysWithinItsLimits)
{
    for (const float gap0 : { 0.4f, -0.4f, 3.0f, 8.0f, 20.0f, -2.0f, -6.0f, -12.0f })
    {
        SCOPED_TRACE(testing::Message() << "starting gap " << gap0);
        LowEndInput in = mix();
        setGap(in, gap0);
        ASSERT_NEAR(MatchMath::lowEndGapDb(in), gap0, 1e-3);
        const LowEndInput before = in;
        MatchMath::balanceLowEnd(in);

        // Snare and cymbals are never changed; nor is a group with no low end whose EQ cuts.
        for (const int g : { snare, cymbals, vocals })
            EXPECT_EQ(in.groups[g].eqGainDb, before.groups[g].eqGainDb) << g;

        if (std::abs(gap0) <= 0.5f)
        {
            for (int g = 0; g < 7; ++g)
                EXPECT_EQ(in.groups[g].eqGainDb, before.groups[g].eqGainDb) << g;
            continue;
        }

        // Only the bands below 95 Hz move.
        for (int g = 0; g < 7; ++g)
            for (int j = 3; j < 16; ++j)
                EXPECT_NEAR(responseAt(in.groups[g].eqGainDb, MatchMath::eqBandCentreHz(j)),
                            responseAt(before.groups[g].eqGainDb, MatchMath::eqBandCentreHz(j)), 0.02)
                    << "group " << g << " band " << j;

        // A cut is never scaled: it moves only by the common offset, which stays in bounds.
        const double offset =
            responseAt(in.groups[other].eqGainDb, 40.0f) - responseAt(before.groups[other].eqGainDb, 40.0f);
        const float gap = MatchMath::lowEndGapDb(in);
        if (gap0 > 0.0f)
        {
            EXPECT_LE(offset, 0.02);
            EXPECT_GE(offset, -6.02);
            // Boosts only ever come down.
            for (const int g : { kick, bass })
                EXPECT_LE(responseAt(in.groups[g].eqGainDb, 40.0f),
                          responseAt(before.groups[g].eqGainDb, 40.0f) + 0.02);
            EXPECT_TRUE(gap <= 0.5f + 1e-3f || offset <= -5.98) << "gap left " << gap << " offset " << offset;
        }
        else
        {
            EXPECT_GE(offset, -0.02);
            EXPECT_LE(offset, 4.02);
            // Boosts are not scaled when the mix lacks low end: every low group gets the same offset.
            for (const int g : { kick, bass })
                EXPECT_NEAR(responseAt(in.groups[g].eqGainDb, 40.0f) -
                                responseAt(before.groups[g].eqGainDb, 40.0f),
                            offset, 0.02);
            EXPECT_TRUE(gap >= -0.5f - 1e-3f || offset >= 3.98) << "gap left " << gap << " offset " << offset;
        }
    }
}

TEST(LowEndBalance, ScalesBoostsBeforeItOffsets)
{
    // A gap that taking back part of the boosts closes: no offset is needed.
    LowEndInput in = mix();
    setGap(in, 1.0f);
    const LowEndInput before = in;
    MatchMath::balanceLowEnd(in);
    EXPECT_LE(MatchMath::lowEndGapDb(in), 0.5f + 1e-3f);
    EXPECT_GT(MatchMath::lowEndGapDb(in), 0.4f); // the bisection keeps as much boost as it can
    EXPECT_NEAR(responseAt(in.groups[other].eqGainDb, 40.0f),
                responseAt(before.groups[other].eqGainDb, 40.0f), 0.02);
    EXPECT_LT(responseAt(in.groups[kick].eqGainDb, 40.0f),
              responseAt(before.groups[kick].eqGainDb, 40.0f) - 0.1);
}

TEST(LowEndBalance, BusPassThatSoundedItsNestedGroupIsNotCountedTwice)
{
    // The kick runs through the drum bus. Whether the bus pass also sounded the kick
    // (and so holds its power) or not, the mix is shared out the same way.
    LowEndInput alone = mix();
    auto& bus = alone.groups[drumBus];
    bus.valid = true;
    bus.busValid = true;
    bus.busLtas = spectrum(-26.0f, -26.0f, -40.0f);
    bus.spectrum = bus.busLtas;
    bus.eqGainDb = lowBand(3.0f);
    bus.nested = 1u << kick;
    alone.groups[kick].carrierGroups = 1u << drumBus;

    LowEndInput included = alone;
    included.groups[drumBus].includedGroups = 1u << kick;
    for (int k = 0; k < 28; ++k)
        included.groups[drumBus].busLtas[k] =
            static_cast<float>(10.0 * std::log10(std::pow(10.0, bus.busLtas[k] / 10.0) +
                                                 std::pow(10.0, alone.groups[kick].busLtas[k] / 10.0)));

    setGap(alone, 2.0f);
    included.referenceMixLtas = alone.referenceMixLtas;
    EXPECT_NEAR(MatchMath::lowEndGapDb(included), MatchMath::lowEndGapDb(alone), 1e-3);

    // Counting the kick twice would change the prediction.
    LowEndInput twice = included;
    twice.groups[drumBus].includedGroups = 0;
    EXPECT_GT(std::abs(MatchMath::lowEndGapDb(twice) - MatchMath::lowEndGapDb(alone)), 0.05);
}

TEST(LowEndBalance, NoLowBandsMeansNoGap)
{
    LowEndInput in = mix();
    for (int k = 0; k < 28; ++k)
        if (MatchMath::ltasBandCentreHz(k) < 70.0f)
            in.referenceMixLtas[k] = -80.0f;
    const LowEndInput before = in;
    EXPECT_EQ(MatchMath::lowEndGapDb(in), 0.0f);
    MatchMath::balanceLowEnd(in);
    for (int g = 0; g < 7; ++g)
        EXPECT_EQ(in.groups[g].eqGainDb, before.groups[g].eqGainDb);
}
