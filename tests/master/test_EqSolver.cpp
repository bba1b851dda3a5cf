// The EQ solver against the numpy reference, and the gains it must reach.

#include "MatchOracle.h"
#include "master/match/MatchMath.h"

#include <gtest/gtest.h>

using MatchMath::EqGains;
using matchtest::object;
using matchtest::runOracle;
using matchtest::toDoubles;
using matchtest::toVar;

namespace
{
// Starts from a value-initialised array, so the other fifteen bands wish for exactly 0 dB;
// single(7, 6.0f) asks for 6 dB at band 7 and nothing elsewhere.
EqGains single(int band, float db)
{
    EqGains t {};
    t[band] = db;
    return t;
}

EqGains flat(float db)
{
    EqGains t {};
    t.fill(db);
    return t;
}

// Evaluates the response of the whole gain set at one band's centre. This differs from
// gains[band], because neighbouring bands spill into it: a gain of 9 dB can give a response of 6
// dB.
double reachedAt(const EqGains& gains, int band)
{
    return MatchMath::eqResponseDb(gains, MatchMath::eqBandCentreHz(band));
}
} // namespace

TEST(EqSolver, BandCentresAreLogSpacedFrom40HzTo16kHz)
{
    // Neighbouring centres differ by the constant factor 400^(1/15), about 1.491, so 40 Hz is
    // followed by 40 * 1.491 = 59.64 Hz and fifteen such steps end at 16 kHz.
    const float expected[16] = { 40.0f,     59.639f,   88.920f,    132.578f,  197.671f,  294.723f,
                                 439.424f,  655.171f,  976.844f,   1456.452f, 2171.534f, 3237.706f,
                                 4827.341f, 7197.450f, 10731.226f, 16000.0f };
    for (int k = 0; k < 16; ++k)
        EXPECT_NEAR(MatchMath::eqBandCentreHz(k), expected[k], 5.1e-4) << k; // listed to three decimals
}

TEST(EqSolver, MatchesReferenceSolverOnTypicalAndExtremeTargets)
{
    EqGains alternating {};
    // Neighbouring bands ask for opposite limits, so their spill works against each other and the
    // solver is pushed into its clamp.
    for (int k = 0; k < 16; ++k)
        alternating[k] = k % 2 == 0 ? 30.0f : -30.0f;
    EqGains tilt {};
    // Runs from -6 dB at band 0 to -6 + 0.8 * 15 = +6 dB at band 15.
    for (int k = 0; k < 16; ++k)
        tilt[k] = -6.0f + 0.8f * static_cast<float>(k);

    const std::vector<EqGains> cases = { flat(0.0f),        single(7, 6.0f),  flat(10.0f), single(7, 30.0f),
                                         single(0, -12.0f), single(15, 9.0f), tilt,        alternating };
    juce::Array<juce::var> targets;
    for (const auto& t : cases)
        targets.add(toVar(t));
    // The oracle solves the targets in one call and answers in their order, so the index c below
    // pairs each answer with its case.
    const auto answer = runOracle(object({ { "op", "solve" }, { "targets", targets } }));
    const auto* expected = answer["gains"].getArray();
    ASSERT_NE(expected, nullptr);
    ASSERT_EQ(expected->size(), static_cast<int>(cases.size()));

    for (size_t c = 0; c < cases.size(); ++c)
    {
        const EqGains gains = MatchMath::solveEqGains(cases[c]);
        const auto want = toDoubles((*expected)[static_cast<int>(c)]);
        for (int k = 0; k < 16; ++k)
        {
            EXPECT_NEAR(gains[k], want[static_cast<size_t>(k)], 2e-3) << "case " << c << " band " << k;
            // The limits are checked apart from the reference, since a gain of 30.001 would still
            // pass the 2e-3 tolerance.
            EXPECT_GE(gains[k], -30.0f);
            EXPECT_LE(gains[k], 30.0f);
        }
    }
}

TEST(EqSolver, ReachesTheWishedResponseAtTheBandCentres)
{
    // All zero stays exactly zero: no band rises above the refinement threshold.
    EXPECT_EQ(MatchMath::solveEqGains(flat(0.0f)), flat(0.0f));

    const EqGains bump = MatchMath::solveEqGains(single(7, 6.0f));
    // The cuts of 3.6 dB beside band 7 cancel its spill into bands 6 and 8, but they also pull
    // band 7 down. It therefore needs about 9 dB of gain to reach a response of 6 dB.
    EXPECT_NEAR(bump[7], 9.0f, 0.05f);
    EXPECT_NEAR(bump[6], -3.6f, 0.05f);
    EXPECT_NEAR(bump[8], -3.6f, 0.05f);
    EXPECT_NEAR(bump[5], 0.4f, 0.05f);
    EXPECT_NEAR(bump[9], 0.4f, 0.05f);
    EXPECT_NEAR(reachedAt(bump, 7), 6.0, 1e-3);
    for (int j = 0; j < 16; ++j)
    {
        if (j != 7)
        {
            EXPECT_NEAR(reachedAt(bump, j), 0.0, 1e-3) << j;
        }
    }

    // Edge bands have a neighbour on one side only, so they carry more.
    const EqGains shelf = MatchMath::solveEqGains(flat(10.0f));
    EXPECT_NEAR(shelf[0], 7.26f, 0.01f);
    EXPECT_NEAR(shelf[15], 7.26f, 0.01f);
    // The outer bands are left out because the edges still affect them. In the middle, 4.27 dB per
    // band is enough for 10 dB, the rest being spill from the neighbours.
    for (int k = 4; k <= 11; ++k)
        EXPECT_NEAR(shelf[k], 4.27f, 0.01f) << k;

    // A wish beyond the limit: the band stops at +30 and the neighbours cannot make up for it.
    const EqGains lone = MatchMath::solveEqGains(single(7, 30.0f));
    // An exact comparison holds here because the gain sits on the limit itself and does not merely
    // come near it.
    EXPECT_EQ(lone[7], 30.0f);
    EXPECT_NEAR(lone[6], -16.9f, 0.1f);
    EXPECT_NEAR(lone[8], -16.9f, 0.1f);
    EXPECT_NEAR(reachedAt(lone, 7), 14.7, 0.1);
}

TEST(EqSolver, RecoversLegalGainsFromTheirSummedResponse)
{
    // The oracle draws random gains well inside the limits and sums their full responses.
    for (const double limit : { 3.0, 12.0 })
    {
        // The fixed seed makes the 25 draws repeatable, so a failing case number names the same
        // gains on the next run.
        const auto answer =
            runOracle(object({ { "op", "roundtrip" }, { "count", 25 }, { "seed", 7 }, { "limit", limit } }));
        const auto* gains = answer["gains"].getArray();
        const auto* targets = answer["targets"].getArray();
        ASSERT_TRUE(gains != nullptr && targets != nullptr);
        for (int c = 0; c < gains->size(); ++c)
        {
            const auto t = toDoubles((*targets)[c]);
            const auto g = toDoubles((*gains)[c]);
            EqGains wish {};
            for (int k = 0; k < 16; ++k)
                wish[k] = static_cast<float>(t[static_cast<size_t>(k)]);
            const EqGains solved = MatchMath::solveEqGains(wish);
            // The tolerance grows with the drawn gains: 0.006 dB for the limit of 3 and 0.024 dB
            // for the limit of 12.
            for (int k = 0; k < 16; ++k)
                EXPECT_NEAR(solved[k], g[static_cast<size_t>(k)], limit * 2e-3)
                    << "limit " << limit << " case " << c << " band " << k;
        }
    }
}
