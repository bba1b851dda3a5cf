// Fine correction curves: detail matching and EQ smoothing against the numpy reference,
// and the cases where the curve must stay flat.

#include "MatchOracle.h"
#include "master/match/FineCurves.h"

#include <gtest/gtest.h>

#include <cmath>

using MatchMath::FineCurve;
using MatchMath::FineCurveInput;
using matchtest::object;
using matchtest::runOracle;
using matchtest::toDoubles;
using matchtest::toVar;
using TonequillShared::FinePrint;

namespace
{
using Spectrum = std::array<float, 28>;

// Adds a straight slope and a sine ripple over the 224 points. Giving the two prints different
// ripple rates leaves fine detail for the curve to correct.
FinePrint fine(float level, float tilt, float ripple, float rate)
{
    FinePrint p;
    p.valid = 1;
    for (int j = 0; j < 224; ++j)
        p.fineDb[j] = level + tilt * static_cast<float>(j) + ripple * std::sin(rate * static_cast<float>(j));
    return p;
}

// The coarse 28-band counterpart of fine(), with a built-in 2 dB ripple so that these spectra are
// not plain slopes either.
Spectrum ltas(float level, float tilt)
{
    Spectrum s {};
    for (int i = 0; i < 28; ++i)
        s[i] = level + tilt * static_cast<float>(i) + 2.0f * std::sin(1.1f * static_cast<float>(i));
    return s;
}

// Holds the spectra that the inputs point to. input() stores addresses of these members, so the
// fixture must outlive every input made from it. Both fine prints stay above -56 dB, clear of the
// low values the tests write in to make points unusable.
struct Fixture
{
    FinePrint refFine = fine(-30.0f, -0.1f, 3.0f, 0.9f);
    FinePrint learnedFine = fine(-24.0f, -0.12f, 2.0f, 0.35f);
    Spectrum refLtas = ltas(-30.0f, -0.8f);
    Spectrum learnedLtas = ltas(-28.0f, -0.5f);

    FineCurveInput input(float smoothing) const
    {
        FineCurveInput in;
        in.groupValid = true;
        in.referenceValid = true;
        in.learnedFine = &learnedFine;
        in.learnedLtas = learnedLtas.data();
        in.referenceFine = &refFine;
        in.referenceLtas = refLtas.data();
        in.smoothing = smoothing;
        for (int k = 0; k < 16; ++k)
            in.eqGainDb[k] = 6.0f * std::sin(0.9f * static_cast<float>(k));
        return in;
    }
};

// The size is asserted before indexing. A failed ASSERT leaves only this helper, so the calling
// test goes on to its next case.
void expectCurve(const FineCurve& curve, const juce::var& expected, double tolerance, const char* name)
{
    const auto want = toDoubles(expected);
    ASSERT_EQ(want.size(), 224u) << name;
    for (size_t j = 0; j < 224; ++j)
        EXPECT_NEAR(curve[j], want[j], tolerance) << name << " point " << j;
}

// Compares with exact zero, not a tolerance: a flat case must give no correction at all, not
// merely a small one.
bool allZero(const FineCurve& c)
{
    return std::all_of(c.begin(), c.end(), [](float v) { return v == 0.0f; });
}
} // namespace

TEST(FineCurves, DetailMatchingMatchesReference)
{
    const Fixture f;
    FinePrint quietTop = f.refFine;
    for (int j = 150; j < 224; ++j)
        quietTop.fineDb[j] = -75.0f; // below the usable floor
    FinePrint holes = f.learnedFine;
    // Drops every ninth point from 60 to 222, 19 in all, so gaps lie between usable points, unlike
    // the solid block missing from the reference.
    for (int j = 60; j < 224; j += 9)
        holes.fineDb[j] = -71.0f;

    // Keeps the input for the C++ code beside the same case as the oracle's request, so both sides
    // work on equal data.
    struct Case
    {
        const char* name;
        FineCurveInput in;
        juce::var request;
    };
    std::vector<Case> cases;
    // Takes the input by value but copies only the pointers in it. quietTop, holes and invalid
    // must therefore live until the curves are computed in the last loop.
    const auto add = [&](const char* name, FineCurveInput in, bool fromLtas = false)
    {
        // The raw pointer is not leaked: the juce::var built from it at the end takes over the
        // reference-counted object.
        auto* o = new juce::DynamicObject();
        if (fromLtas)
        {
            o->setProperty("refLtas", toVar(in.referenceLtas, 28));
            o->setProperty("learnedLtas", toVar(in.learnedLtas, 28));
        }
        else
        {
            o->setProperty("ref", toVar(in.referenceFine->fineDb, 224));
            o->setProperty("learned", toVar(in.learnedFine->fineDb, 224));
        }
        o->setProperty("smoothing", in.smoothing);
        o->setProperty("bus", in.busSourced);
        o->setProperty("fromHz", in.eqFromHz);
        o->setProperty("toHz", in.eqToHz);
        cases.push_back({ name, in, juce::var(o) });
    };

    add("no smoothing", f.input(0.0f));
    add("smoothing 0.4: the narrow window widens", f.input(0.4f));
    auto range = f.input(0.3f);
    range.eqFromHz = 100.0f;
    range.eqToHz = 2000.0f;
    add("EQ range 100 Hz to 2 kHz", range);
    auto floors = f.input(0.0f);
    floors.referenceFine = &quietTop;
    floors.learnedFine = &holes;
    add("usable-point floors", floors);
    FinePrint invalid;
    auto fallback = f.input(0.2f);
    // Only the reference print is replaced and the learned one stays valid. One invalid side is
    // enough to move both to the 28-band spectra, which is why the request sends both of those.
    fallback.referenceFine = &invalid;
    add("no valid fine spectrum: the 28-band spectra", fallback, true);

    juce::Array<juce::var> requests;
    for (const auto& c : cases)
        requests.add(c.request);
    const auto answer = runOracle(object({ { "op", "detailfine" }, { "cases", requests } }));
    const auto* curves = answer["curves"].getArray();
    ASSERT_TRUE(curves != nullptr && curves->size() == static_cast<int>(cases.size()));
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const FineCurve curve = MatchMath::fineCorrectionCurve(cases[i].in);
        expectCurve(curve, (*curves)[static_cast<int>(i)], 1e-3, cases[i].name);
        // Guards against a case that slips into one of the flat paths, where it would no longer
        // exercise detail matching.
        EXPECT_FALSE(allZero(curve)) << cases[i].name;
    }
}

TEST(FineCurves, StrongSmoothingSmoothsTheEq)
{
    // EQ response plus curve is the Gaussian-smoothed EQ response.
    const Fixture f;
    // These amounts all lie above 0.5, where the curve smooths the EQ instead of matching detail.
    const float amounts[] = { 0.75f, 1.0f, 0.55f };
    juce::Array<juce::var> requests;
    // Only gains and smoothing are sent, so the expected curve cannot depend on the spectra that
    // the input also carries.
    for (const float s : amounts)
        requests.add(object({ { "gains", toVar(f.input(s).eqGainDb) }, { "smoothing", s } }));
    const auto answer = runOracle(object({ { "op", "smoothfine" }, { "cases", requests } }));
    const auto* curves = answer["curves"].getArray();
    ASSERT_TRUE(curves != nullptr && curves->size() == 3);
    for (int i = 0; i < 3; ++i)
        expectCurve(MatchMath::fineCorrectionCurve(f.input(amounts[i])), (*curves)[i], 2e-4,
                    "strong smoothing");
}

TEST(FineCurves, FlatCases)
{
    const Fixture f;
    FinePrint sparse = f.refFine;
    // Leaves points 100 to 119 usable, 20 in number and so below the 32 that the case needs to
    // miss.
    for (int j = 0; j < 224; ++j)
        if (j < 100 || j >= 120)
            sparse.fineDb[j] = -90.0f; // 20 usable points
    // An equal copy of the learned print, so the difference to be corrected is zero at each point.
    FinePrint same = f.learnedFine;

    struct Case
    {
        const char* name;
        std::function<void(FineCurveInput&)> setup;
    };
    // Covers both sides of the smoothing switch: exactly 0.5 gives neither detail matching nor EQ
    // smoothing, and strong smoothing of zero gains has nothing to smooth. The last case puts the
    // lower edge above the upper one.
    const Case cases[] = {
        { "smoothing exactly 0.5", [](FineCurveInput& in) { in.smoothing = 0.5f; } },
        { "identical spectra", [&](FineCurveInput& in) { in.referenceFine = &same; } },
        { "fewer than 32 usable points", [&](FineCurveInput& in) { in.referenceFine = &sparse; } },
        { "a bus with nested groups", [](FineCurveInput& in) { in.hasNestedGroups = true; } },
        { "group not learned", [](FineCurveInput& in) { in.groupValid = false; } },
        { "reference stem missing", [](FineCurveInput& in) { in.referenceValid = false; } },
        { "strong smoothing of a flat EQ",
          [](FineCurveInput& in)
          {
              in.smoothing = 0.9f;
              in.eqGainDb.fill(0.0f);
          } },
        { "EQ range closed", [](FineCurveInput& in) { in.eqFromHz = 5000.0f, in.eqToHz = 4000.0f; } },
    };
    for (const auto& c : cases)
    {
        // Starts from the input that the detail test shows to give a curve that is not flat, so a
        // zero result comes from the setup alone.
        auto in = f.input(0.0f);
        c.setup(in);
        EXPECT_TRUE(allZero(MatchMath::fineCorrectionCurve(in))) << c.name;
    }
}

TEST(FineCurves, RangeEdgesFadeAndCut)
{
    const Fixture f;
    auto in = f.input(0.0f);
    // Only the upper edge is moved, so any difference between the two curves comes from it.
    in.eqToHz = 2000.0f;
    const FineCurve cut = MatchMath::fineCorrectionCurve(in);
    const FineCurve open = MatchMath::fineCorrectionCurve(f.input(0.0f));
    for (int j = 0; j < 224; ++j)
    {
        const float hz = MatchMath::fineBandCentreHz(j);
        if (hz >= 2000.0f)
            EXPECT_EQ(cut[j], 0.0f) << j;
        else if (hz < 2000.0f / std::sqrt(2.0f))
            EXPECT_EQ(cut[j], open[j]) << j;
        else
            EXPECT_LE(std::abs(cut[j]), std::abs(open[j]) + 1e-6f) << j;
    }
}
