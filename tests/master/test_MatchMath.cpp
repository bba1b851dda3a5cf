// One group's match: the EQ targets against the numpy reference, and the whole
// correction record over the cases that decide each of its fields.

#include "MatchOracle.h"
#include "master/match/MatchMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using MatchMath::Context;
using MatchMath::Correction;
using matchtest::object;
using matchtest::runOracle;
using matchtest::toDoubles;
using matchtest::toVar;
using TonequillShared::StemProfile;

namespace
{
using Spectrum = std::array<float, 28>;

// Builds a synthetic spectrum in dB from a level, a slope per band and a sine ripple, so two calls
// can differ in shape and not just in loudness. With (-30, -0.6, 4, 0), band 0 is -30 and band 27
// is about -30 - 16.2 + 0.2 = -46.
Spectrum shaped(float level, float tilt, float ripple, float phase)
{
    Spectrum s {};
    for (int i = 0; i < 28; ++i)
        s[i] = level + tilt * static_cast<float>(i) + ripple * std::sin(0.7f * static_cast<float>(i) + phase);
    return s;
}

// Gives a profile in which each figure counts as measured except the hit: -70 keeps the group
// level on the loudness path until a case sets a higher one. The crest of 10, spread of 4 and the
// three widths are the reference side of the numbers expected in ComputeCases, so changing one
// here shifts those results.
StemProfile profile(const Spectrum& ltas)
{
    StemProfile p;
    p.valid = 1;
    p.lufs = -20.0f;
    p.crest = 10.0f;
    p.spread = 4.0f;
    p.hit = -70.0f;
    // Copies all 28 bands, so p.ltas must have room for 28 floats.
    std::copy(ltas.begin(), ltas.end(), p.ltas);
    p.width[0] = -20.0f;
    p.width[1] = -10.0f;
    p.width[2] = -8.0f;
    return p;
}

// One input set that goes both to the oracle and to eqTargets. An empty refMix means there is no
// mix to compare with: it is sent to the oracle as a void value and to the context as a null
// pointer.
struct TargetCase
{
    const char* name;
    Spectrum ref;
    Spectrum learned;
    std::optional<Spectrum> refMix;
    float smoothing;
    float fromHz;
    float toHz;
};

std::vector<TargetCase> targetCases()
{
    const Spectrum ref = shaped(-30.0f, -0.6f, 4.0f, 0.0f);
    const Spectrum learned = shaped(-25.0f, -0.9f, 3.0f, 1.3f);
    Spectrum spike = learned;
    // A single band raised by 9 dB makes the smoothing visible, since the wider the window, the
    // lower and broader what remains of it in the targets.
    spike[14] += 9.0f;
    Spectrum mixAbove = ref;
    for (int i = 8; i < 12; ++i)
        mixAbove[i] += 30.0f; // the stem lies 30 dB under the mix there: those bands must not count
    Spectrum quietRef = ref;
    for (int i = 20; i < 28; ++i)
        quietRef[i] = -66.0f; // quiet, but above the floor: only cuts may come of these bands
    Spectrum threeBands {};
    // Leaves three bands at -20 dB and puts the others at -80. ComputeCases expects a flat EQ from
    // the same layout; here the point is that both sides agree on whether there are targets at
    // all.
    threeBands.fill(-80.0f);
    threeBands[10] = threeBands[11] = threeBands[12] = -20.0f;

    // A range of 0 to 1e9 Hz leaves the EQ open over the whole spectrum, as 1e9 lies far above the
    // audio band. The four spike cases share their spectra and differ in the smoothing alone.
    return {
        { "offset only", ref,
          [&]
          {
              // Lowering all bands by the same 7 dB changes the level but not the shape.
              auto s = ref;
              for (auto& v : s)
                  v -= 7.0f;
              return s;
          }(),
          std::nullopt, 0.5f, 0.0f, 1e9f },
        { "shapes differ", ref, learned, std::nullopt, 0.5f, 0.0f, 1e9f },
        { "spike smoothing 0.5", ref, spike, std::nullopt, 0.5f, 0.0f, 1e9f },
        { "spike smoothing 1.0", ref, spike, std::nullopt, 1.0f, 0.0f, 1e9f },
        { "spike smoothing 0.75", ref, spike, std::nullopt, 0.75f, 0.0f, 1e9f },
        { "spike no smoothing", ref, spike, std::nullopt, -1.0f, 0.0f, 1e9f },
        { "range from 1 kHz", ref, learned, std::nullopt, 0.5f, 1000.0f, 1e9f },
        { "range to 2 kHz", ref, learned, std::nullopt, 0.5f, 0.0f, 2000.0f },
        { "range 200 Hz to 5 kHz", ref, learned, std::nullopt, 1.0f, 200.0f, 5000.0f },
        { "stem under the mix", ref, learned, mixAbove, 0.5f, 0.0f, 1e9f },
        { "quiet reference top", quietRef, learned, std::nullopt, 0.5f, 0.0f, 1e9f },
        { "three usable bands", threeBands, learned, std::nullopt, 0.5f, 0.0f, 1e9f },
    };
}
} // namespace

TEST(GroupMatch, EqTargetsMatchReference)
{
    // Built once and walked twice, so the answers can be paired with their cases by index.
    const auto cases = targetCases();
    juce::Array<juce::var> requests;
    for (const auto& c : cases)
        requests.add(object({ { "ref", toVar(c.ref) },
                              { "learned", toVar(c.learned) },
                              { "refMix", c.refMix ? toVar(*c.refMix) : juce::var() },
                              { "smoothing", c.smoothing },
                              { "fromHz", c.fromHz },
                              { "toHz", c.toHz } }));
    // All cases travel in one request, so the oracle runs once for the whole test.
    const auto answer = runOracle(object({ { "op", "targets" }, { "cases", requests } }));
    const auto* expected = answer["targets"].getArray();
    // These two checks must stop the test, because the loop below dereferences the array and
    // indexes it by case number.
    ASSERT_NE(expected, nullptr);
    ASSERT_EQ(expected->size(), static_cast<int>(cases.size()));

    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto& c = cases[i];
        Context context;
        // The context holds a bare pointer into the case, which stays valid because cases outlives
        // the call.
        context.refMixLtas = c.refMix ? c.refMix->data() : nullptr;
        context.curveSmoothing = c.smoothing;
        context.eqFromHz = c.fromHz;
        context.eqToHz = c.toHz;
        const auto targets = MatchMath::eqTargets(profile(c.ref), c.learned.data(), context);
        const auto& want = (*expected)[static_cast<int>(i)];
        // A void answer is the oracle's way of saying that the case has no targets. Both sides
        // must agree on that before values are compared, and when they agree on none the case is
        // finished.
        ASSERT_EQ(targets.has_value(), !want.isVoid()) << c.name;
        if (!targets)
            continue;
        const auto w = toDoubles(want);
        // The 28 spectrum bands are reduced to 16 EQ targets, and each may be off by 1e-3 to allow
        // for float against double arithmetic.
        for (int k = 0; k < 16; ++k)
            EXPECT_NEAR((*targets)[k], w[static_cast<size_t>(k)], 1e-3) << c.name << " band " << k;
    }
}

TEST(GroupMatch, SmoothingWindowWidthFollowsTheAmount)
{
    // A lone difference in one band spreads over 7 bands at 0.5 and 9 at 1.0; the window
    // edges show in how far from the spike the EQ targets still move.
    const Spectrum ref = shaped(-30.0f, 0.0f, 0.0f, 0.0f);
    // Both spectra are equal except in band 14, where the learned one lies 12 dB lower, so the
    // wanted correction is +12 dB there and 0 elsewhere.
    Spectrum learned = ref;
    learned[14] -= 12.0f;
    // Returns the lowest and highest target for one smoothing amount. The callers use only the
    // difference between them, in which a shift common to all bands cancels out.
    const auto reach = [&](float smoothing)
    {
        Context c;
        c.curveSmoothing = smoothing;
        const auto t = MatchMath::eqTargets(profile(ref), learned.data(), c);
        // Mean removal lifts every band equally; the spike's window shows above that.
        float low = 1e9f, high = -1e9f;
        for (float v : *t)
        {
            low = std::min(low, v);
            high = std::max(high, v);
        }
        return std::make_pair(low, high);
    };
    const auto [low5, high5] = reach(0.5f);
    const auto [low10, high10] = reach(1.0f);
    // 12 dB over a 6-weight window versus a 9-weight one.
    EXPECT_NEAR(high5 - low5, 12.0f / 6.0f, 0.2f);
    EXPECT_NEAR(high10 - low10, 12.0f / 9.0f, 0.2f);
}

TEST(GroupMatch, ComputeCases)
{
    const Spectrum refLtas = shaped(-30.0f, -0.6f, 4.0f, 0.0f);
    const Spectrum learnedLtas = shaped(-25.0f, -0.9f, 3.0f, 1.3f);

    // The defaults give a group gain of +3 dB: the reference stem lies -20 + 10 = -10 dB against
    // its mix, the learned group -25 + 12 = -13 dB. Cases that expect 3 rely on these four
    // loudness figures.
    struct Inputs
    {
        StemProfile ref;
        float refMixLufs = -10.0f;
        Spectrum learned;
        float learnedWidth[3] = { -20.0f, -20.0f, -20.0f };
        float learnedLufs = -25.0f;
        float learnedMixLufs = -12.0f;
        Context context;
    };
    // The setup changes only what its case is about, starting from the common inputs, and the
    // check judges the finished record.
    struct Case
    {
        const char* name;
        std::function<void(Inputs&)> setup;
        std::function<void(const Correction&)> check;
    };

    const auto eqIsFlat = [](const Correction& c)
    {
        for (float g : c.eqGainDb)
            EXPECT_NEAR(g, 0.0f, 1e-3f);
    };
    // One band moved by more than 0.5 dB is enough, as the exact targets are compared with the
    // oracle in EqTargetsMatchReference.
    const auto eqMoves = [](const Correction& c)
    {
        float largest = 0.0f;
        for (float g : c.eqGainDb)
            largest = std::max(largest, std::abs(g));
        EXPECT_GT(largest, 0.5f);
    };

    const std::vector<Case> cases = {
        { "invalid reference gives the neutral record", [](Inputs& in) { in.ref.valid = 0; },
          [](const Correction& c)
          {
              // Comparing the bytes covers the whole record at once. Neutral does not mean all
              // zero: decorrelation is off at -60 dB, while 0 dB is its upper limit.
              Correction neutral;
              EXPECT_EQ(std::memcmp(&c, &neutral, sizeof c), 0);
              EXPECT_EQ(c.decorrelationDb[1], -60.0f);
          } },
        { "offset spectra need no EQ",
          [&](Inputs& in)
          {
              in.learned = refLtas;
              for (auto& v : in.learned)
                  v += 11.0f;
          },
          eqIsFlat },
        { "different shapes are equalised", [](Inputs&) {}, eqMoves },
        { "three usable bands: flat EQ, the rest still computed",
          [](Inputs& in)
          {
              for (auto& v : in.ref.ltas)
                  v = -80.0f;
              in.ref.ltas[10] = in.ref.ltas[11] = in.ref.ltas[12] = -20.0f;
          },
          [&](const Correction& c)
          {
              // Too few bands must switch off the EQ alone. Level gives -10 + 13 = 3, the second
              // width -10 + 20 = 10, and the crest of 14 against 10 still gives 2.5.
              eqIsFlat(c);
              EXPECT_FLOAT_EQ(c.groupGainDb, 3.0f);
              EXPECT_FLOAT_EQ(c.widthGainDb[1], 10.0f);
              EXPECT_FLOAT_EQ(c.dynamicsDb, 2.5f);
          } },
        { "EQ range closed everywhere gives a flat EQ",
          [](Inputs& in)
          {
              // With the lower edge above the upper one, no band can lie inside the range.
              in.context.eqFromHz = 1000.0f;
              in.context.eqToHz = 900.0f;
          },
          eqIsFlat },
        { "group level: as far under its mix as the reference stem", [](Inputs&) {},
          [](const Correction& c) { EXPECT_FLOAT_EQ(c.groupGainDb, (-20.0f + 10.0f) - (-25.0f + 12.0f)); } },
        { "group level is limited to 24 dB", [](Inputs& in) { in.learnedLufs = -50.0f; },
          [](const Correction& c) { EXPECT_FLOAT_EQ(c.groupGainDb, 24.0f); } },
        { "no level step when a loudness is at -60 or below", [](Inputs& in) { in.learnedMixLufs = -60.0f; },
          [](const Correction& c) { EXPECT_EQ(c.groupGainDb, 0.0f); } },
        { "hits replace loudness when both are measured",
          [](Inputs& in)
          {
              // The hits give (-14 + 10) - (-18 + 12) = 2 dB where the loudness would give 3, so
              // the result shows which path was taken. The mix loudness stays the base on both
              // sides.
              in.ref.hit = -14.0f;
              in.context.learnedHitLufs = -18.0f;
          },
          [](const Correction& c) { EXPECT_FLOAT_EQ(c.groupGainDb, (-14.0f + 10.0f) - (-18.0f + 12.0f)); } },
        { "an unmeasured learned hit keeps the loudness path",
          [](Inputs& in)
          {
              // Used as a level, -100 would ask for 84 dB; the expected 3 shows that the loudness
              // was used.
              in.ref.hit = -14.0f;
              in.context.learnedHitLufs = -100.0f;
          },
          [](const Correction& c) { EXPECT_FLOAT_EQ(c.groupGainDb, 3.0f); } },
        { "a hit at -1 or above is not trusted",
          [](Inputs& in)
          {
              // Taken at face value, this hit would give (-1 + 10) - (-18 + 12) = 15 dB instead of
              // 3.
              in.ref.hit = -1.0f;
              in.context.learnedHitLufs = -18.0f;
          },
          [](const Correction& c) { EXPECT_FLOAT_EQ(c.groupGainDb, 3.0f); } },
        { "width gains where the group has side signal",
          [](Inputs& in)
          {
              in.ref.width[0] = 10.0f;  // +30 wanted, limited to +12
              in.ref.width[2] = -55.0f; // the reference is mono there: nothing
          },
          [](const Correction& c)
          {
              EXPECT_FLOAT_EQ(c.widthGainDb[0], 12.0f);
              EXPECT_FLOAT_EQ(c.widthGainDb[1], 10.0f);
              EXPECT_EQ(c.widthGainDb[2], 0.0f);
              EXPECT_EQ(c.decorrelationDb[2], -60.0f);
          } },
        { "near-mono group gets decorrelation instead of width",
          [](Inputs& in)
          {
              // At -40 dB there is hardly any side signal for a gain to raise, so the reference
              // width is passed on as the decorrelation level. -10 and -25 go through unchanged,
              // while -32 is too narrow to be worth it and leaves decorrelation off at -60.
              in.learnedWidth[0] = in.learnedWidth[1] = in.learnedWidth[2] = -40.0f;
              in.ref.width[0] = -10.0f;
              in.ref.width[1] = -25.0f;
              in.ref.width[2] = -32.0f;
          },
          [](const Correction& c)
          {
              EXPECT_FLOAT_EQ(c.decorrelationDb[0], -10.0f);
              EXPECT_FLOAT_EQ(c.decorrelationDb[1], -25.0f);
              EXPECT_EQ(c.decorrelationDb[2], -60.0f);
              for (float g : c.widthGainDb)
                  EXPECT_EQ(g, 0.0f);
          } },
        { "decorrelation never above 0 dB",
          [](Inputs& in)
          {
              in.learnedWidth[1] = -40.0f;
              in.ref.width[1] = 5.0f;
          },
          [](const Correction& c) { EXPECT_EQ(c.decorrelationDb[1], 0.0f); } },
        { "crest 14 against 10", [](Inputs& in) { in.context.learnedCrestDb = 14.0f; },
          [](const Correction& c) { EXPECT_FLOAT_EQ(c.dynamicsDb, 2.5f); } },
        { "crest 9 against 10", [](Inputs& in) { in.context.learnedCrestDb = 9.0f; },
          [](const Correction& c) { EXPECT_EQ(c.dynamicsDb, 0.0f); } },
        { "crest 30 against 10", [](Inputs& in) { in.context.learnedCrestDb = 30.0f; },
          [](const Correction& c) { EXPECT_EQ(c.dynamicsDb, 6.0f); } },
        { "crest not measured on the reference",
          [](Inputs& in)
          {
              // A negative crest marks a missing measurement. Read as a number it would make a
              // difference of 15 dB and start the dynamics correction.
              in.context.learnedCrestDb = 14.0f;
              in.ref.crest = -1.0f;
          },
          [](const Correction& c) { EXPECT_EQ(c.dynamicsDb, 0.0f); } },
        { "spread", [](Inputs& in) { in.context.learnedSpreadDb = 8.0f; },
          [](const Correction& c) { EXPECT_FLOAT_EQ(c.spreadDb, 3.0f); } },
        { "spread limited to 8", [](Inputs& in) { in.context.learnedSpreadDb = 30.0f; },
          [](const Correction& c) { EXPECT_EQ(c.spreadDb, 8.0f); } },
        { "spread 0 is a measurement",
          [](Inputs& in)
          {
              // Zero has to be told apart from the -1 of the next case. The result lies 1 dB under
              // the plain difference of 2.5, just as 8 against 4 gives 3 above.
              in.ref.spread = 0.0f;
              in.context.learnedSpreadDb = 2.5f;
          },
          [](const Correction& c) { EXPECT_FLOAT_EQ(c.spreadDb, 1.5f); } },
        { "spread not measured", [](Inputs& in) { in.context.learnedSpreadDb = -1.0f; },
          [](const Correction& c) { EXPECT_EQ(c.spreadDb, 0.0f); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Inputs in;
        in.ref = profile(refLtas);
        in.learned = learnedLtas;
        // Set before the setup runs, so that a case can replace it; the three-band case depends on
        // this value for its dynamics.
        in.context.learnedCrestDb = 14.0f;
        c.setup(in);
        const Correction out = MatchMath::compute(in.ref, in.refMixLufs, in.learned.data(), in.learnedWidth,
                                                  in.learnedLufs, in.learnedMixLufs, in.context);
        c.check(out);
        // Holds for each case whatever its own check looks at: no EQ gain may leave the range of
        // -30 to +30 dB.
        for (float g : out.eqGainDb)
        {
            EXPECT_GE(g, -30.0f);
            EXPECT_LE(g, 30.0f);
        }
    }
}

// Ties compute to its two building blocks: its EQ must equal solveEqGains run on eqTargets for the
// same inputs. The comparison is exact, so an additional step on the gains inside compute would
// show up here.
TEST(GroupMatch, EqGainsAreTheSolvedTargets)
{
    const StemProfile ref = profile(shaped(-30.0f, -0.6f, 4.0f, 0.0f));
    const Spectrum learned = shaped(-25.0f, -0.9f, 3.0f, 1.3f);
    const float width[3] = { -20.0f, -20.0f, -20.0f };
    Context c;
    // The smoothing has to reach eqTargets through compute as well, or the two results would come
    // from different curves.
    c.curveSmoothing = 0.8f;
    const auto out = MatchMath::compute(ref, -10.0f, learned.data(), width, -25.0f, -12.0f, c);
    EXPECT_EQ(out.eqGainDb, MatchMath::solveEqGains(*MatchMath::eqTargets(ref, learned.data(), c)));
}
