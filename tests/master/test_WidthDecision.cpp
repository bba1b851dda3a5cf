// The automatic width decision: the technique read from a width print, and what each
// width band and side band gets with it.

#include "master/match/WidthDecision.h"

#include <gtest/gtest.h>

#include <cmath>

using TonequillShared::WidthPrint;

namespace
{
// Builds a valid print from the four fields that decide the technique. octaveWidthDb stays as
// constructed, so tests that depend on it fill it in themselves.
WidthPrint print(float coherence, float delayCorrelation, float delayMs, float tailDb)
{
    WidthPrint p;
    p.valid = 1;
    p.sideCoherence = coherence;
    p.delayCorrelation = delayCorrelation;
    p.delayMs = delayMs;
    p.tailWidthDb = tailDb;
    return p;
}

// One print for each technique: coherence 0.7 reads as 0, a correlated 11.5 ms delay as 1, neither
// of these and no tail as 2, and a 7.5 dB tail as 3 with a time of 28.5 ms.
const WidthPrint panned = print(0.7f, 0.0f, 0.0f, 0.0f);
const WidthPrint haas = print(0.5f, 0.3f, 11.5f, 0.0f);
const WidthPrint doubled = print(0.2f, 0.1f, 0.0f, 0.0f);
const WidthPrint bloom = print(0.2f, 0.1f, 0.0f, 7.5f);

float tenLog(double p)
{
    return static_cast<float>(10.0 * std::log10(p));
}
} // namespace

TEST(WidthDecision, TechniqueOfAPrint)
{
    struct Case
    {
        const char* name;
        WidthPrint p;
        int tech;
        float ms;
    };
    // The order of precedence: coherence from 0.6 gives 0, correlation from 0.25 with a nonzero
    // delay gives 1 and that delay, a tail from 3 dB gives 3, and the rest is 2 at 4 ms. Bloom
    // times fit 12 + (tail - 3) x 11/3, so 7.5 dB gives 28.5 ms; 20 dB would give 74.3 and stops
    // at 45.
    const Case cases[] = {
        { "coherent side wins over everything", print(0.7f, 0.9f, 10.0f, 20.0f), 0, 0.0f },
        { "coherence exactly 0.6", print(0.6f, 0.0f, 0.0f, 0.0f), 0, 0.0f },
        { "Haas delay", print(0.5f, 0.3f, 11.5f, 0.0f), 1, 11.5f },
        { "correlation exactly 0.25", print(0.5f, 0.25f, 3.0f, 0.0f), 1, 3.0f },
        { "correlated but no delay falls through to bloom", print(0.5f, 0.3f, 0.0f, 7.5f), 3, 28.5f },
        { "correlated but no delay falls through to double", print(0.5f, 0.3f, 0.0f, 0.0f), 2, 4.0f },
        { "bloom at 3 dB", print(0.1f, 0.0f, 0.0f, 3.0f), 3, 12.0f },
        { "bloom at 7.5 dB", print(0.1f, 0.0f, 0.0f, 7.5f), 3, 28.5f },
        { "bloom time stops at 45 ms", print(0.1f, 0.0f, 0.0f, 20.0f), 3, 45.0f },
        { "2.9 dB of tail is a double", print(0.1f, 0.0f, 0.0f, 2.9f), 2, 4.0f },
    };
    for (const auto& c : cases)
    {
        const auto t = MatchMath::techniqueOf(c.p);
        EXPECT_EQ(t.tech, c.tech) << c.name;
        EXPECT_NEAR(t.timeMs, c.ms, 1e-4f) << c.name;
    }
}

TEST(WidthDecision, SideBandsBelongToTheWidthBandOfTheirCentre)
{
    // Two side bands fall in the low width band, four in the mid and two in the high one. The side
    // EQ test below relies on this split for the gain it applies to each octave.
    const int expected[8] = { 0, 0, 1, 1, 1, 1, 2, 2 };
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(MatchMath::widthBandOfSideBand(i), expected[i]) << i;
}

TEST(WidthDecision, WidthBands)
{
    struct Case
    {
        const char* name;
        WidthPrint ref;
        WidthPrint learned;
        // r and l are the widths in dB of the reference and the learned group in the low, mid and
        // high band. side is the expected gain on the existing side signal, synth the level of
        // newly made side signal, with -60 for none.
        float r[3];
        float l[3];
        float side[3];
        float synth[3];
    };
    WidthPrint invalid;
    const float off = -60.0f;
    // With matching techniques the side gain is r - l within 12 dB either way, so -5 against -30
    // wants 25 and gets 12. Narrowing applies across techniques too, but a narrower group of
    // another technique gets the missing power synthesised: 0.1 - 0.01 = 0.09, about -10.5 dB. A
    // group at -40 counts as mono and gets the full reference width, unless the reference is
    // technique 0. A reference at -50 or below leaves the band alone.
    const Case cases[] = {
        { "technique 0: narrow, widen, nothing for a mono group",
          panned,
          panned,
          { -20.0f, -10.0f, -10.0f },
          { -10.0f, -20.0f, -40.0f },
          { -10.0f, 10.0f, 0.0f },
          { off, off, off } },
        { "narrowing stops at -12",
          panned,
          panned,
          { -40.0f, -10.0f, -49.0f },
          { 0.0f, -10.0f, -20.0f },
          { -12.0f, 0.0f, -12.0f },
          { off, off, off } },
        { "reference mono below -50: untouched",
          doubled,
          doubled,
          { -51.0f, -50.0f, -55.0f },
          { -10.0f, -40.0f, -10.0f },
          { 0.0f, 0.0f, 0.0f },
          { off, off, off } },
        { "double: mono mid band synthesised",
          doubled,
          invalid,
          { -10.0f, -10.0f, -10.0f },
          { -40.0f, -40.0f, -40.0f },
          { 0.0f, 0.0f, 0.0f },
          { off, -10.0f, -10.0f } },
        { "same technique widens",
          doubled,
          doubled,
          { -10.0f, -10.0f, -5.0f },
          { -20.0f, -20.0f, -30.0f },
          { 10.0f, 10.0f, 12.0f },
          { off, off, off } },
        { "other technique synthesises what is missing",
          doubled,
          bloom,
          { -10.0f, -10.0f, -10.0f },
          { -20.0f, -20.0f, -10.0f },
          { 0.0f, 0.0f, 0.0f },
          { off, tenLog(0.1 - 0.01), off } }, // equal widths leave nothing missing
        { "low band is never decorrelated",
          bloom,
          invalid,
          { -10.0f, -20.0f, -35.0f },
          { -40.0f, -40.0f, -40.0f },
          { 0.0f, 0.0f, 0.0f },
          { off, -20.0f, off } }, // -35 would be below the -30 floor
        { "Haas against a panned group: narrowing still applies",
          haas,
          panned,
          { -20.0f, -10.0f, -10.0f },
          { -10.0f, -40.0f, 5.0f },
          { -10.0f, 0.0f, -12.0f },
          { off, -10.0f, off } },
        { "synthesis never above 0 dB",
          haas,
          invalid,
          { 5.0f, 5.0f, 5.0f },
          { -40.0f, -40.0f, -40.0f },
          { 0.0f, 0.0f, 0.0f },
          { off, 0.0f, 0.0f } },
    };
    // Every reference print in the table is valid, so this fallback correction must not influence
    // the results.
    MatchMath::Correction unused;
    for (const auto& c : cases)
    {
        const WidthDecision d = MatchMath::computeAutoWidth(c.ref, c.r, c.learned, c.l, unused);
        for (int m = 0; m < 3; ++m)
        {
            EXPECT_NEAR(d.autoSideDb[m], c.side[m], 1e-4f) << c.name << " band " << m;
            EXPECT_NEAR(d.autoSynthDb[m], c.synth[m], 1e-3f) << c.name << " band " << m;
        }
    }
}

TEST(WidthDecision, InvalidReferenceFallsBackToTheCorrection)
{
    // With the reference print invalid, these gains are copied band by band and the technique
    // becomes doubled at 4 ms. The reference starts from the panned print, which would read as
    // technique 0, so using its fields despite valid = 0 would show.
    MatchMath::Correction c;
    c.widthGainDb[0] = 3.0f;
    c.widthGainDb[2] = -4.0f;
    c.decorrelationDb[1] = -12.0f;
    WidthPrint learned = doubled;
    for (auto& v : learned.octaveWidthDb)
        v = -20.0f;
    WidthPrint reference = panned;
    reference.valid = 0;
    for (auto& v : reference.octaveWidthDb)
        v = -5.0f; // would ask for side EQ if the print counted
    const float r[3] = { -5.0f, -5.0f, -5.0f };
    const float l[3] = { -20.0f, -20.0f, -20.0f };

    const WidthDecision d = MatchMath::computeAutoWidth(reference, r, learned, l, c);
    EXPECT_EQ(d.autoTech, WidthDecision::doubled);
    EXPECT_EQ(d.autoParamMs, 4.0f);
    for (int m = 0; m < 3; ++m)
    {
        EXPECT_EQ(d.autoSideDb[m], c.widthGainDb[m]);
        EXPECT_EQ(d.autoSynthDb[m], c.decorrelationDb[m]);
    }
    for (float g : d.autoSideEqDb)
        EXPECT_EQ(g, 0.0f);
}

TEST(WidthDecision, SideEqCorrectsWhatTheBandTreatmentLeaves)
{
    WidthPrint ref = doubled;
    WidthPrint learned = doubled;
    const float refOctave[8] = { -30.0f, -20.0f, -12.0f, -12.0f, -60.0f, -10.0f, -8.0f, -8.0f };
    const float learnedOctave[8] = { -30.0f, -25.0f, -14.0f, -56.0f, -14.0f, -20.0f, -10.0f, -40.0f };
    std::copy(refOctave, refOctave + 8, ref.octaveWidthDb);
    std::copy(learnedOctave, learnedOctave + 8, learned.octaveWidthDb);
    const float r[3] = { -20.0f, -10.0f, -10.0f };
    const float l[3] = { -25.0f, -14.0f, -40.0f };

    MatchMath::Correction unused;
    const WidthDecision d = MatchMath::computeAutoWidth(ref, r, learned, l, unused);
    // Low band widened by 5, mid by 4, high (mono) synthesised at -10 dB.
    ASSERT_FLOAT_EQ(d.autoSideDb[0], 5.0f);
    // Asserted, because the expected side EQ below is built on these three numbers; with other
    // band gains its mismatches would say nothing.
    ASSERT_FLOAT_EQ(d.autoSideDb[1], 4.0f);
    ASSERT_FLOAT_EQ(d.autoSynthDb[2], -10.0f);

    // Synthesised side adds to the learned side as power, not in dB: octave 6 has 0.1 + 0.1 = 0.2,
    // about -7 dB, which leaves -8 + 7 = -1 dB of EQ. In octave 7 the learned -40 hardly counts
    // beside the -10, so about +2 dB remains.
    const auto expectedHigh = [&](int i)
    {
        const double u = std::pow(10.0, learnedOctave[i] / 10.0) + std::pow(10.0, -1.0);
        return std::clamp(refOctave[i] - static_cast<float>(10.0 * std::log10(u)), -6.0f, 6.0f);
    };
    // Each entry is the reference octave minus the learned octave after its width band's
    // treatment, limited to 6 dB either way.
    const float expected[8] = {
        -30.0f - (-30.0f + 5.0f),                  // -5
        std::min(6.0f, -20.0f - (-25.0f + 5.0f)),  // 0
        -12.0f - (-14.0f + 4.0f),                  // -2
        0.0f,                                      // learned at -56: below its floor
        0.0f,                                      // reference at -60: below its floor
        std::max(-6.0f, -10.0f - (-20.0f + 4.0f)), // +6 wanted, limited
        expectedHigh(6),
        expectedHigh(7),
    };
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(d.autoSideEqDb[i], expected[i], 1e-3f) << i;

    // Without a valid learned print there is no side EQ at all.
    learned.valid = 0;
    const WidthDecision without = MatchMath::computeAutoWidth(ref, r, learned, l, unused);
    for (float g : without.autoSideEqDb)
        EXPECT_EQ(g, 0.0f);
}
