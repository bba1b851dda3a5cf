// A corrected group ends at the level its correction asks for, whatever its EQ, detail
// filter and width stage do to its loudness: real material through the receiver's own
// analyzer, target computation and engine, measured before and after with libebur128.

#include "EngineRig.h"

#include <receiver/CorrectionTargets.h>
#include <receiver/DetailFilter.h>
#include <receiver/MatchEngine.h>
#include <shared/BusAnalyzer.h>

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace
{
using TonequillShared::SlotAnalysis;
using TonequillShared::SlotCorrection;
using Stereo = std::vector<std::vector<float>>;

constexpr double rate = 48000.0;
constexpr int blockSize = 512;
constexpr double pi = 3.14159265358979323846;

// Loudness of `x` from sample `from` on. The library's integrated measure is gated, so the
// near-silent rests in the material do not pull the result down.
double integratedLufs(const Stereo& x, int from)
{
    ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(rate), EBUR128_MODE_I);
    std::vector<float> frames;
    for (size_t i = static_cast<size_t>(from); i < x[0].size(); ++i)
    {
        // The library wants the two channels interleaved, and its length argument counts frames,
        // hence half the number of floats.
        frames.push_back(x[0][i]);
        frames.push_back(x[1][i]);
    }
    ebur128_add_frames_float(st, frames.data(), frames.size() / 2);
    double lufs = -100.0;
    ebur128_loudness_global(st, &lufs);
    ebur128_destroy(&st);
    return lufs;
}

// The analysis a receiver publishes once it has heard `x` for a while: its averages have
// reached their steady forgetting, so the material plays three times over (right after a
// restart they are a plain mean of fewer seconds, and a sparse snare reads less steadily).
SlotAnalysis analyse(const Stereo& x)
{
    // One analyzer lives through all three passes, so its averages carry on from one to the next.
    BusAnalyzer a(true, true);
    a.prepare(rate, blockSize);
    juce::AudioBuffer<float> block(2, blockSize);
    // Only whole blocks are played. Eight seconds at 48 kHz are 384000 samples, exactly 750
    // blocks, so this test's material loses no tail.
    for (int pass = 0; pass < 3; ++pass)
        for (size_t start = 0; start + blockSize <= x[0].size(); start += blockSize)
        {
            for (int c = 0; c < 2; ++c)
                block.copyFrom(c, 0, x[static_cast<size_t>(c)].data() + start, blockSize);
            a.processBlockAudio(block);
        }
    // The results are read once playing is over and copied into the plain struct that the target
    // computation takes.
    SlotAnalysis s {};
    for (int k = 0; k < TonequillShared::numLtasBands; ++k)
        s.ltas[k] = a.ltasDb[static_cast<size_t>(k)].load();
    for (int k = 0; k < TonequillShared::numWidthBands; ++k)
        s.width[k] = a.widthDb[static_cast<size_t>(k)].load();
    a.fillWidthPrint(s.widthPrint);
    for (int k = 0; k < TonequillShared::numFineBands; ++k)
        s.fineDb[k] = a.fineDb[static_cast<size_t>(k)].load();
    return s;
}

SlotCorrection neutral()
{
    // The memset gives every field a defined value; the amounts and synth levels are then set
    // because zero is not neutral for them.
    SlotCorrection c;
    std::memset(&c, 0, sizeof c);
    c.eqAmount = c.balanceAmount = c.widthAmount = c.dynamicsAmount = 1.0f;
    for (int b = 0; b < 3; ++b)
        c.corrSynthDb[b] = c.autoSynthDb[b] = -60.0f;
    return c;
}

// Three detuned saws per ear, struck every two seconds and decaying: a stereo keys part.
Stereo stereoKeys(int n)
{
    // Detuning the ears in opposite directions makes left and right drift apart, which gives the
    // width stage a side signal to scale. The envelope falls to exp(-3), about 0.05, before the
    // next strike.
    Stereo x(2, std::vector<float>(static_cast<size_t>(n)));
    const double notes[] = { 220.0, 277.18, 329.63 };
    for (int i = 0; i < n; ++i)
    {
        const double t = i / rate;
        const double env = std::exp(-std::fmod(t, 2.0) * 1.5);
        for (int c = 0; c < 2; ++c)
        {
            double v = 0.0;
            for (double f : notes)
            {
                const double detuned = f * (c == 0 ? 1.003 : 0.997);
                // The fractional part of the cycle count runs from 0 to 1 and is stretched to -1
                // to 1. The 0.3 offset keeps the ears apart from the first sample.
                v += 2.0 * std::fmod(detuned * t + 0.3 * c, 1.0) - 1.0;
            }
            x[static_cast<size_t>(c)][static_cast<size_t>(i)] = static_cast<float>(0.08 * env * v);
        }
    }
    return x;
}

// A sung line with rests: harmonics of a vibrato tone, one and a half seconds of every two.
Stereo voiceWithRests(int n)
{
    Stereo x(2, std::vector<float>(static_cast<size_t>(n)));
    double phase = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double t = i / rate;
        // The phase is accumulated because the pitch moves; multiplying the momentary frequency by
        // t would swing the pitch further and further as t grows.
        phase += 2.0 * pi * (220.0 + 6.0 * std::sin(2.0 * pi * 5.5 * t)) / rate;
        const double inBar = std::fmod(t, 2.0);
        // Each phrase fades in and out over 50 ms, so at 0.025 s the gate is 0.5. Without the
        // ramps the edges would click and add broadband energy.
        const double gate = inBar < 1.5 ? std::min(1.0, std::min(inBar, 1.5 - inBar) / 0.05) : 0.0;
        double v = 0.0;
        // The top harmonic, 29 * 226 Hz, is about 6.6 kHz, well below half the sample rate, so
        // nothing aliases.
        for (int k = 1; k < 30; ++k)
            v += std::sin(k * phase) / k;
        x[0][static_cast<size_t>(i)] = x[1][static_cast<size_t>(i)] = static_cast<float>(0.15 * gate * v);
    }
    return x;
}

// Noise bursts on beats two and four: a snare.
Stereo snare(int n)
{
    Stereo x(2, std::vector<float>(static_cast<size_t>(n)));
    juce::Random rng(9);
    for (int i = 0; i < n; ++i)
    {
        // The half-second offset puts the hits at 0.5 s, 1.5 s and so on; 0.1 s after a hit the
        // burst is down to exp(-2), about 0.14.
        const double since = std::fmod(i / rate + 0.5, 1.0);
        const float v = static_cast<float>((rng.nextFloat() * 2.0 - 1.0) * 0.4 * std::exp(-since * 20.0));
        x[0][static_cast<size_t>(i)] = x[1][static_cast<size_t>(i)] = v;
    }
    return x;
}

// The material is built for a given number of samples, and the correction is applied on top of a
// neutral one that already holds the level request.
struct Case
{
    const char* name;
    std::function<Stereo(int)> material;
    std::function<void(SlotCorrection&)> correction;
};

TEST(LoudnessCompensation, GroupEndsAtItsLevelCorrectionWhateverItsStagesDo)
{
    const auto presence = [](SlotCorrection& c, float db)
    {
        // The bands from 1.9 kHz to 5.9 kHz.
        for (int k = 9; k <= 12; ++k)
            c.corrEqDb[k] = db;
    };
    // Each case loads a different stage: side gain, EQ, EQ with detail filter, decorrelation, and
    // automatic width with side EQ.
    const Case cases[] = {
        { "stereo keys widened 1.8 times", stereoKeys,
          [](SlotCorrection& c)
          {
              // 5.1 dB is a factor of 10^(5.1 / 20), about 1.8.
              for (float& v : c.corrSideDb)
                  v = 5.1f;
          } },
        { "voice with rests, presence boost", voiceWithRests, [&](SlotCorrection& c) { presence(c, 9.0f); } },
        { "snare, presence boost and a brighter detail curve", snare,
          [&](SlotCorrection& c)
          {
              presence(c, 8.0f);
              for (int m = 150; m < 224; ++m)
                  c.corrFineDb[m] = 3.0f;
          } },
        { "mono voice decorrelated into width", voiceWithRests,
          [](SlotCorrection& c)
          {
              // Both channels of the voice are equal, so there is no side signal for a gain to
              // widen; the width has to come from the synthesised part.
              c.corrSynthDb[1] = c.corrSynthDb[2] = -4.0f;
              c.widthAlgo = 1;
          } },
        { "stereo keys, automatic width with side EQ", stereoKeys,
          [](SlotCorrection& c)
          {
              // Algorithm 3 reads the automatic words, so the side gain is given there; the synth
              // levels stay at -60 to keep decorrelation out of this case.
              c.widthAlgo = 3;
              c.sideEq = 1;
              c.autoTech = 2;
              c.autoParamMs = 4.0f;
              for (int b = 0; b < 3; ++b)
              {
                  c.autoSideDb[b] = 3.0f;
                  c.autoSynthDb[b] = -60.0f;
              }
              for (int k = 3; k < 6; ++k)
                  c.autoSideEqDb[k] = 5.0f;
          } },
    };
    const int n = static_cast<int>(8.0 * rate);
    // Two seconds is a whole number of periods for each material, so the measurement starts at the
    // same point of the pattern in input and output.
    const int settled = static_cast<int>(2.0 * rate);
    constexpr float levelDb = -2.0f;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Stereo in = c.material(n);
        SlotCorrection corr = neutral();
        corr.corrGainDb = levelDb;
        c.correction(corr);
        // The targets are computed from the analysis of the uncorrected input, so the compensation
        // is a prediction that the measurement below puts to the test.
        const CorrectionTargets t = computeCorrectionTargets(corr, 1.0f, analyse(in), rate);

        MatchEngine engine;
        engine.prepare(rate, blockSize, 2);
        storeTargets(t, engine);
        DetailFilter detail;
        bool curve = false;
        // The detail filter is needed only if some band exceeds 0.05 dB; otherwise no impulse
        // response is handed over and the stage stays inactive.
        for (float v : t.fineCurveDb)
            curve = curve || std::abs(v) > 0.05f;
        if (curve)
            engine.handOverImpulseResponse(detail.design(t.fineCurveDb, rate));
        engine.detailActive = curve;
        // Targets, impulse response and the active flag are all in place before the engine
        // settles, so the measured run begins with the correction already set.
        tq::test::settle(engine, 2, 2.0, blockSize);
        const Stereo out = tq::test::runEngine(engine, in, blockSize);

        // Both ends skip the same first two seconds. If the stages add 3 LU, the trim must have
        // taken back 3 for the change to land within 0.5 of -2.
        const double change = integratedLufs(out, settled) - integratedLufs(in, settled);
        EXPECT_NEAR(change, levelDb, 0.5) << "the stages change the loudness by " << change - levelDb
                                          << " LU more than the trim takes back";
    }
}
} // namespace
