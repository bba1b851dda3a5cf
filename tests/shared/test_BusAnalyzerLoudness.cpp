// Loudness, peak, meter and crest of the bus analyzer, checked against libebur128,
// the published K-weighting coefficients and the EBU Tech 3341 test signals.

#include "test_BusAnalyzerSignals.h"

#include "shared/KWeighting.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>

using namespace busanalyzertest;

namespace
{
// Lets unique_ptr own the C handle. ebur128_destroy takes the address of the pointer and nulls it,
// so it gets the address of the by-value parameter. unique_ptr skips the deleter when it holds
// null, so a failed init needs no check here.
struct Ebur128Deleter
{
    void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
};
using Ebur128 = std::unique_ptr<ebur128_state, Ebur128Deleter>;

Ebur128 makeEbur128(int channels, double sampleRate)
{
    return Ebur128(ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(sampleRate),
                                EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I));
}

// Feeds frames start to start + n to the reference, so each channel must hold at least start + n
// samples. It returns void because ASSERT_EQ needs that, and a failed assert leaves this helper
// but not its caller.
void addFrames(ebur128_state* st, const Signal& s, int start, int n)
{
    const size_t channels = s.size();
    std::vector<float> interleaved(channels * static_cast<size_t>(n));
    // Planar to interleaved: with two channels, frame 3 of channel 1 lands at index 3 * 2 + 1 = 7.
    for (int i = 0; i < n; ++i)
        for (size_t c = 0; c < channels; ++c)
            interleaved[static_cast<size_t>(i) * channels + c] = s[c][static_cast<size_t>(start + i)];
    ASSERT_EQ(ebur128_add_frames_float(st, interleaved.data(), static_cast<size_t>(n)), EBUR128_SUCCESS);
}

// Frames in 100 ms, the step at which the loudness tests compare values: 4410 at 44.1 kHz, 4800 at
// 48 kHz, 800 at 8 kHz. The floor of 1 keeps the length usable as a block size at tiny rates.
int subBlockLength(double fs)
{
    return std::max(1, static_cast<int>(std::llround(0.1 * fs)));
}

// A "music-like" stereo programme: kick-like low bursts, a chord with slow tremolo,
// noise hats, and sections at different levels so the relative gate has work to do.
Signal musicLike(int channels, double fs, double seconds, uint32_t seed)
{
    const int frames = static_cast<int>(seconds * fs);
    Signal s = silence(channels, frames);
    // Two noise runs from neighbouring seeds. Even channels take the first and odd channels the
    // second, so a stereo signal is not simply two copies of one channel.
    const auto hats = noise(frames, 0.05f, seed);
    const auto hatsR = noise(frames, 0.05f, seed + 1);
    for (int i = 0; i < frames; ++i)
    {
        const double t = i / fs;
        // Time since the last kick, restarting every 0.5 s. The decay leaves about 17 % of the
        // kick after 0.1 s, while the frequency factor falls from 135 Hz toward 55 Hz.
        const double beat = std::fmod(t, 0.5);
        const double kick = 0.8 * std::exp(-beat * 18.0) *
                            std::sin(2.0 * M_PI * (55.0 + 80.0 * std::exp(-beat * 30.0)) * beat);
        // Swings between 0.2 and 1.0 at 0.7 Hz, so the chord level keeps moving from one 400 ms
        // window to the next.
        const double tremolo = 0.6 + 0.4 * std::sin(2.0 * M_PI * 0.7 * t);
        const double chord = 0.12 * tremolo *
                             (std::sin(2.0 * M_PI * 220.0 * t) + std::sin(2.0 * M_PI * 277.2 * t) +
                              std::sin(2.0 * M_PI * 329.6 * t));
        const double hatEnv = std::exp(-std::fmod(t, 0.125) * 60.0);
        // Quiet verse, loud chorus, a near-silent break.
        const double section = std::fmod(t, 12.0);
        // A 12 s cycle: 5 s at about -18 dB, 5 s at full level, 2 s at -40 dB. Over a whole cycle
        // the chorus pulls the ungated mean to roughly 4 dB under its own level. The relative
        // gate, 10 LU lower, then sits near -14 dB and leaves the verse and the break out.
        const double gain = section < 5.0 ? 0.12 : section < 10.0 ? 1.0 : 0.01;
        for (int c = 0; c < channels; ++c)
        {
            const double h = (c % 2 == 0 ? hats : hatsR)[static_cast<size_t>(i)] * hatEnv;
            // The chord is weaker outside the first channel, which gives the channels different
            // energies, so a mix-up in how they are summed has a chance to show.
            const double pan = c == 0 ? 1.0 : 0.8;
            s[static_cast<size_t>(c)][static_cast<size_t>(i)] =
                static_cast<float>(gain * (kick + pan * chord + h));
        }
    }
    return s;
}

// Builds independent noise per channel by offsetting the seed with the channel index. With pinkish
// set, each channel is also low-pass tilted in place, starting from a zero filter state.
Signal noiseSignal(int channels, double fs, double seconds, float rms, uint32_t seed, bool pinkish)
{
    const int frames = static_cast<int>(seconds * fs);
    Signal s;
    for (int c = 0; c < channels; ++c)
    {
        // Index 3 of a six-channel signal is the LFE, which libebur128 leaves out by default.
        // Doubling it makes a wrong inclusion obvious: with surround weights of 1.41 the others
        // sum to 5.82 units of power, and adding 4 more would raise the reading by about 2.3 LU,
        // far beyond the 0.1 tolerance.
        auto ch = noise(frames, rms * (c == 3 ? 2.0f : 1.0f), seed + static_cast<uint32_t>(c));
        if (pinkish)
        {
            // A gentle one-pole tilt, enough to move energy toward the low end.
            float state = 0.0f;
            for (auto& v : ch)
            {
                // The gain is 0.25 / 0.03, about 8.3, at DC and about 0.13 at Nyquist. For white
                // input the power factor is 0.0625 / (1 - 0.9409), about 1.06, so the tilt hardly
                // changes the overall rms.
                state = 0.97f * state + 0.25f * v;
                v = state;
            }
        }
        s.push_back(std::move(ch));
    }
    return s;
}
} // namespace

TEST(KWeighting, CoefficientsAt48kMatchPublishedValues)
{
    const auto k = TonequillShared::designKWeighting(48000.0);
    // The leading denominator coefficient is normalised to 1 and not stored, so shelfA[0] and
    // shelfA[1] are the a1 and a2 of the published table.
    EXPECT_NEAR(k.shelfB[0], 1.53512485958697, 1e-12);
    EXPECT_NEAR(k.shelfB[1], -2.69169618940638, 1e-12);
    EXPECT_NEAR(k.shelfB[2], 1.19839281085285, 1e-12);
    EXPECT_NEAR(k.shelfA[0], -1.69065929318241, 1e-12);
    EXPECT_NEAR(k.shelfA[1], 0.73248077421585, 1e-12);
    // The high-pass numerator is made of the whole numbers 1, -2, 1, which doubles hold exactly,
    // so these compare without a tolerance.
    EXPECT_EQ(k.highPassB[0], 1.0);
    EXPECT_EQ(k.highPassB[1], -2.0);
    EXPECT_EQ(k.highPassB[2], 1.0);
    // The published high-pass values carry single-precision digits.
    EXPECT_NEAR(k.highPassA[0], -1.99004745483398, 1e-9);
    EXPECT_NEAR(k.highPassA[1], 0.99007225036621, 1e-9);
}

// One signal for the comparison. The name becomes part of the test name, so it has to be unique in
// the suite and limited to characters gtest accepts there.
struct Ebur128Case
{
    const char* name;
    double sampleRate;
    // A function rather than a finished Signal: parameters are created when tests are registered,
    // and building there would hold many seconds of audio for each case even when it is filtered
    // out.
    std::function<Signal()> make;
};

class LoudnessVsEbur128 : public ::testing::TestWithParam<Ebur128Case>
{
};

// Momentary after every 100 ms, short-term once 3 s are in, integrated every second
// and at the end, all within 0.1 LU of libebur128 fed the same blocks.
TEST_P(LoudnessVsEbur128, MomentaryShortTermAndIntegratedAgree)
{
    const auto& param = GetParam();
    const Signal s = param.make();
    const int channels = static_cast<int>(s.size());
    // Feeding blocks of exactly one sub-block makes each callback fall on a 100 ms boundary, where
    // both meters have just updated. The signals are whole multiples of this length, for example 8
    // s at 44.1 kHz is 80 blocks, so end - l below is the true start of the block.
    const int l = subBlockLength(param.sampleRate);

    BusAnalyzer analyzer(false, false);
    analyzer.prepare(param.sampleRate, l);
    auto ref = makeEbur128(channels, param.sampleRate);
    ASSERT_NE(ref, nullptr);

    int subBlocks = 0, compared = 0;
    feed(analyzer, s, l,
         [&](int end)
         {
             addFrames(ref.get(), s, end - l, l);
             ++subBlocks;
             double m = 0.0, st = 0.0, in = 0.0;
             ASSERT_EQ(ebur128_loudness_momentary(ref.get(), &m), EBUR128_SUCCESS);
             // The 400 ms window is full after four sub-blocks. Readings near -70 are skipped
             // because the analyzer has its floor there while libebur128 goes on reporting lower
             // values; the half LU keeps rounding at that edge out of the comparison.
             if (subBlocks >= 4 && m > -69.5)
             {
                 EXPECT_NEAR(analyzer.momentaryLufs.load(), m, 0.1) << "sub-block " << subBlocks;
                 ++compared;
             }
             ASSERT_EQ(ebur128_loudness_shortterm(ref.get(), &st), EBUR128_SUCCESS);
             // Thirty sub-blocks fill the 3 s window. Before that libebur128 averages over a
             // partly empty window, while the analyzer still holds its floor.
             if (subBlocks >= 30 && st > -69.5)
             {
                 EXPECT_NEAR(analyzer.shortTermLufs.load(), st, 0.1) << "sub-block " << subBlocks;
             }
             // The order matters: in is read after the query has succeeded. While nothing has
             // passed the gate libebur128 reports minus infinity, which the last condition
             // rejects.
             if (subBlocks % 10 == 0 && ebur128_loudness_global(ref.get(), &in) == EBUR128_SUCCESS &&
                 in > -69.5)
             {
                 EXPECT_NEAR(analyzer.integratedLufs.load(), in, 0.1) << "sub-block " << subBlocks;
             }
         });
    double integrated = 0.0;
    ASSERT_EQ(ebur128_loudness_global(ref.get(), &integrated), EBUR128_SUCCESS);
    EXPECT_NEAR(analyzer.integratedLufs.load(), integrated, 0.1);
    // Guards against passing without comparing anything. The level condition above can skip
    // sub-blocks, so more than half must really have been checked, for example over 40 of 80.
    EXPECT_GT(compared, subBlocks / 2);
}

// The cases vary rate, channel count and level changes. The 30 s programme runs through two and a
// half of the 12 s level cycles, and the 14 s mono one through one cycle and the start of the
// next.
INSTANTIATE_TEST_SUITE_P(
    Signals, LoudnessVsEbur128,
    ::testing::Values(
        Ebur128Case { "WhiteNoiseStereo48k", 48000.0,
                      [] { return noiseSignal(2, 48000.0, 8.0, 0.1f, 11, false); } },
        Ebur128Case { "TiltedNoiseStereo44k", 44100.0,
                      [] { return noiseSignal(2, 44100.0, 8.0, 0.1f, 21, true); } },
        Ebur128Case { "NoiseFiveOne48k", 48000.0,
                      [] { return noiseSignal(6, 48000.0, 6.0, 0.05f, 31, false); } },
        Ebur128Case { "MusicLikeStereo48k", 48000.0, [] { return musicLike(2, 48000.0, 30.0, 41); } },
        Ebur128Case { "MusicLikeMono96k", 96000.0, [] { return musicLike(1, 96000.0, 14.0, 51); } }),
    [](const auto& info) { return std::string(info.param.name); });

// The same sine goes to both channels, so its level in dBFS is also its loudness in LUFS: summing
// two channels adds the 3 dB that a sine's mean power lies under its peak, and the K-weighting
// gain near 1 kHz cancels the -0.691 offset.
struct Tech3341Case
{
    const char* name;
    std::vector<std::pair<double, double>> segments; // sine level dBFS, seconds
    double expectedIntegrated;
    bool steady; // momentary and short-term are checked too
};

class Tech3341 : public ::testing::TestWithParam<Tech3341Case>
{
};

TEST_P(Tech3341, StereoSineSequencesReadTheirTargets)
{
    const auto& param = GetParam();
    const double fs = 48000.0;
    Signal s;
    double phase = 0.0;
    for (const auto& [db, seconds] : param.segments)
    {
        const int frames = static_cast<int>(std::llround(seconds * fs));
        const auto tone = sine(frames, 1000.0, fs, dbToGain(db), phase);
        // Carries the phase over so the next segment continues the sine. A jump at the joint would
        // be a click with broadband energy that belongs to neither level.
        phase += 2.0 * M_PI * 1000.0 * frames / fs;
        append(s, Signal { tone, tone });
    }

    BusAnalyzer analyzer(false, false);
    analyzer.prepare(fs, 4800);
    auto ref = makeEbur128(2, fs);
    // The reference gets the frames that end at the block just measured, so both meters have seen
    // the same audio when they are compared.
    feed(analyzer, s, 4800,
         [&](int end) { addFrames(ref.get(), s, end - std::min(end, 4800), std::min(end, 4800)); });

    double integrated = 0.0;
    ASSERT_EQ(ebur128_loudness_global(ref.get(), &integrated), EBUR128_SUCCESS);
    EXPECT_NEAR(analyzer.integratedLufs.load(), param.expectedIntegrated, 0.1);
    EXPECT_NEAR(analyzer.integratedLufs.load(), integrated, 0.1);
    // Momentary and short-term describe just the end of the signal. A sequence that ends at -36
    // reads -36 there whatever its integrated value, so these checks need a single level.
    if (param.steady)
    {
        EXPECT_NEAR(analyzer.momentaryLufs.load(), param.expectedIntegrated, 0.1);
        EXPECT_NEAR(analyzer.shortTermLufs.load(), param.expectedIntegrated, 0.1);
    }
}

// Worked targets: in the -36, -23, -36 case the ungated mean is about -24.2, the relative gate
// lands at -34.2, and dropping the -36 parts gives -23. The -72 parts already fail the absolute
// gate at -70. In the last case the gate near -33 keeps all three parts, and their power mean is
// -23.0.
INSTANTIATE_TEST_SUITE_P(
    Ebu, Tech3341,
    ::testing::Values(
        Tech3341Case { "Minus23", { { -23.0, 20.0 } }, -23.0, true },
        Tech3341Case { "Minus33", { { -33.0, 20.0 } }, -33.0, true },
        Tech3341Case { "Gated36_23_36", { { -36.0, 10.0 }, { -23.0, 60.0 }, { -36.0, 10.0 } }, -23.0, false },
        Tech3341Case {
            "Gated72_36_23_36_72",
            { { -72.0, 10.0 }, { -36.0, 10.0 }, { -23.0, 60.0 }, { -36.0, 10.0 }, { -72.0, 10.0 } },
            -23.0,
            false },
        Tech3341Case {
            "Relative26_20_26", { { -26.0, 20.0 }, { -20.0, 20.1 }, { -26.0, 20.0 } }, -23.0, false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BusAnalyzerLoudness, FullScale997HzSineReadsZeroAndMinus3InOneChannel)
{
    const double fs = 48000.0;
    // Four seconds fill the 3 s short-term window, so all three readings describe the steady tone.
    const auto tone = sine(static_cast<int>(4 * fs), 997.0, fs, 1.0f);
    const std::vector<float> quiet(tone.size(), 0.0f);
    // Silence in one channel halves the summed power, and 10 * log10(0.5) is -3.01.
    struct Case
    {
        Signal signal;
        float expected;
    } cases[] = { { { tone, tone }, 0.0f }, { { tone, quiet }, -3.01f } };
    for (const auto& c : cases)
    {
        BusAnalyzer analyzer(true, true);
        analyzer.prepare(fs, 480);
        feed(analyzer, c.signal, 480);
        EXPECT_NEAR(analyzer.momentaryLufs.load(), c.expected, 0.01);
        EXPECT_NEAR(analyzer.shortTermLufs.load(), c.expected, 0.01);
        EXPECT_NEAR(analyzer.integratedLufs.load(), c.expected, 0.01);
    }
}

// A second channel that drops out (one-channel blocks) and comes back silent: while away it
// was silent, so the loudness is the first channel's alone, as libebur128 reads the same
// audio with the second channel's zeros written out.
TEST(BusAnalyzerLoudness, AChannelThatComesBackWasSilentWhileAway)
{
    const double fs = 48000.0;
    const int second = static_cast<int>(fs);
    const auto left = noise(9 * second, 0.1f, 71), right = noise(4 * second, 0.3f, 72);
    const std::vector<float> zeros(static_cast<size_t>(5 * second), 0.0f);
    // Copies whole seconds from up to but not including to out of the left channel, so the three
    // feeds below join without a gap.
    const auto part = [&](int from, int to)
    { return std::vector<float>(left.begin() + from * second, left.begin() + to * second); };

    BusAnalyzer analyzer(true, false);
    analyzer.prepare(fs, 480);
    // No prepare between the three feeds: the filters and windows must run on through both changes
    // of channel count.
    feed(analyzer, Signal { part(0, 4), right }, 480);
    feed(analyzer, Signal { part(4, 8) }, 480);
    feed(analyzer, Signal { part(8, 9), std::vector<float>(zeros.begin(), zeros.begin() + second) }, 480);

    // The same nine seconds with the gap spelled out: 4 s of right-channel noise plus 5 s of zeros
    // match the length of left.
    Signal written { left, right };
    written[1].insert(written[1].end(), zeros.begin(), zeros.end());
    auto reference = makeEbur128(2, fs);
    addFrames(reference.get(), written, 0, 9 * second);
    double momentary = 0.0, shortTerm = 0.0;
    ASSERT_EQ(ebur128_loudness_momentary(reference.get(), &momentary), EBUR128_SUCCESS);
    ASSERT_EQ(ebur128_loudness_shortterm(reference.get(), &shortTerm), EBUR128_SUCCESS);
    // At 9 s the short-term window starts at 6 s, two seconds after the right channel stopped, and
    // spans both the one-channel part and the silent return. That noise was about 9.5 dB louder
    // than the left, so any of it left in the window would show clearly.
    EXPECT_NEAR(analyzer.momentaryLufs.load(), momentary, 0.05);
    EXPECT_NEAR(analyzer.shortTermLufs.load(), shortTerm, 0.05);
}

TEST(BusAnalyzerLoudness, MomentaryAndShortTermStartAfterFourAndThirtySubBlocks)
{
    const double fs = 8000.0;
    const int l = subBlockLength(fs);
    const auto tone = sine(31 * l, 500.0, fs, 0.5f);
    BusAnalyzer analyzer(true, false);
    // Blocks of one sample let the callback see the exact sample at which a reading first leaves
    // the -70 floor. The low rate keeps the run short: the expected positions are 3200 and 24000.
    analyzer.prepare(fs, 1);
    int firstMomentary = -1, firstShortTerm = -1;
    feed(analyzer, Signal { tone, tone }, 1,
         [&](int end)
         {
             if (firstMomentary < 0 && analyzer.momentaryLufs.load() > -70.0f)
                 firstMomentary = end;
             if (firstShortTerm < 0 && analyzer.shortTermLufs.load() > -70.0f)
                 firstShortTerm = end;
         });
    EXPECT_EQ(firstMomentary, 4 * l);
    EXPECT_EQ(firstShortTerm, 30 * l);
}

TEST(BusAnalyzerLoudness, CrestPoolsChannelsOfSteadySines)
{
    const double fs = 44100.0;
    // One cycle is exactly 100 samples, so the sampled sine repeats identically and its sampled
    // peak does not drift from cycle to cycle.
    const auto tone = sine(static_cast<int>(3 * fs), 441.0, fs, 0.5f);
    const std::vector<float> quiet(tone.size(), 0.0f);
    // Peak 0.5 against mean power 0.125 gives a ratio of 2, or 3.01 dB. Power is averaged over the
    // channels while the peak is not, so a silent second channel doubles the ratio to 4, or 6.02
    // dB. Mono has nothing to average and stays at 3.01.
    struct Case
    {
        Signal signal;
        float expected;
    } cases[] = { { { tone, tone }, 3.01f }, { { tone, quiet }, 6.02f }, { { tone }, 3.01f } };
    for (const auto& c : cases)
    {
        BusAnalyzer analyzer(false, false);
        analyzer.prepare(fs, 512);
        feed(analyzer, c.signal, 512);
        EXPECT_NEAR(analyzer.crestDb.load(), c.expected, 0.02);
    }
}

// Hit loudness and both spreads recomputed here from the exact 400 ms values by
// sorting, independent of the analyzer's 0.1 LU histogram.
TEST(BusAnalyzerLoudness, HitAndSpreadsFollowTheFourHundredMsValues)
{
    const double fs = 48000.0;
    // One block per sub-block, so each callback sees exactly one new 400 ms value. Smaller blocks
    // would collect repeats and larger ones would skip values.
    const int l = subBlockLength(fs);
    // Noise rising smoothly by 1 dB a second over 30 s.
    auto ramp = noise(static_cast<int>(30 * fs), 0.01f, 100);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] *= dbToGain(static_cast<double>(i) / fs);
    const Signal s { ramp, ramp };

    BusAnalyzer analyzer(false, false);
    analyzer.prepare(fs, l);
    std::vector<double> values;
    float lastRecent = -1.0f;
    std::vector<double> recentExpected;
    feed(analyzer, s, l,
         [&](int)
         {
             const float m = analyzer.momentaryLufs.load();
             // Drops the floor readings of the first three sub-blocks, before a 400 ms window is
             // full. The 300 sub-blocks leave 297 values.
             if (m > -70.0f)
                 values.push_back(m);
             lastRecent = analyzer.recentSpread.load();
         });
    // The window of the last 100 values further down would start before the vector if fewer had
    // been collected, so the test stops here.
    ASSERT_GT(values.size(), 100u);

    // Loudness averages as power, not in dB: -20 and -30 LUFS average to about -22.6, not -25. The
    // 0.691 offset is removed before the mean and put back after it. The range must not be empty.
    auto powerMean = [](auto begin, auto end)
    {
        double acc = 0.0;
        for (auto it = begin; it != end; ++it)
            acc += std::pow(10.0, (*it + 0.691) / 10.0);
        return 10.0 * std::log10(acc / static_cast<double>(end - begin)) - 0.691;
    };
    const double absolute = powerMean(values.begin(), values.end());

    // Sorted as a copy, because values has to stay in time order for the recent window below.
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    // Hit loudness is the power mean of the loudest tenth: 297 values give the top 29.
    const size_t tenth = sorted.size() / 10;
    const double hit = powerMean(sorted.end() - static_cast<long>(tenth), sorted.end());
    EXPECT_NEAR(analyzer.hitLufs.load(), hit, 0.1);

    // The gate for the spread lies 20 LU under the mean, not 10 as for integrated loudness. The
    // ramp's power mean is about 21.6 dB above its start, so roughly the first 1.6 dB drop out.
    std::vector<double> gated;
    for (double v : sorted)
        if (v > absolute - 20.0)
            gated.push_back(v);
    // Nearest-rank percentile: with 250 values q = 0.95 gives rank 238, index 237. q must be above
    // 0, or the index would fall below the start.
    const auto at = [&](double q) { return gated[static_cast<size_t>(std::ceil(q * gated.size())) - 1]; };
    EXPECT_NEAR(analyzer.loudnessSpread.load(), at(0.95) - at(0.1), 0.15);
    // Roughly 28 of the 30 one-dB steps lie between the percentiles.
    EXPECT_GT(analyzer.loudnessSpread.load(), 20.0f);

    // The recent spread covers the last 100 values (10 s, about 10 dB of steps).
    std::vector<double> recent(values.end() - 100, values.end());
    std::sort(recent.begin(), recent.end());
    // Ranks 95 and 10 of 100 are indices 94 and 9. They lie 85 steps of about 0.1 dB apart, so the
    // result is near 8.5 LU.
    const double recentSpread = recent[static_cast<size_t>(std::ceil(0.95 * 100)) - 1] -
                                recent[static_cast<size_t>(std::ceil(0.1 * 100)) - 1];
    EXPECT_NEAR(lastRecent, recentSpread, 0.6); // updated every 500 ms: up to 5 values behind
    EXPECT_GT(lastRecent, 7.0f);
}

TEST(BusAnalyzerLoudness, SteadySignalHasNoSpreadAndHitEqualsIntegrated)
{
    const double fs = 44100.0;
    const auto tone = sine(static_cast<int>(6 * fs), 1000.0, fs, 0.3f);
    BusAnalyzer analyzer(true, false);
    // 256 does not divide the 4410 frames of a sub-block, so sub-blocks end in the middle of
    // blocks here.
    analyzer.prepare(fs, 256);
    feed(analyzer, Signal { tone, tone }, 256);
    EXPECT_FLOAT_EQ(analyzer.loudnessSpread.load(), 0.0f);
    EXPECT_FLOAT_EQ(analyzer.recentSpread.load(), 0.0f);
    // With equal 400 ms values the loudest tenth has the same mean as the whole, and both
    // percentiles fall on the same value.
    EXPECT_NEAR(analyzer.hitLufs.load(), analyzer.integratedLufs.load(), 1e-4);
}

TEST(BusAnalyzerLoudness, ResetsRestartOnlyWhatTheySay)
{
    const double fs = 48000.0;
    const int l = subBlockLength(fs);
    const auto loud = sine(static_cast<int>(4 * fs), 1000.0, fs, dbToGain(-20.0));
    const Signal s { loud, loud };
    BusAnalyzer analyzer(true, true);
    analyzer.prepare(fs, l);
    feed(analyzer, s, l);
    const float shortTerm = analyzer.shortTermLufs.load();
    const float integrated = analyzer.integratedLufs.load();
    const float crest = analyzer.crestDb.load();
    // The stereo tone reads about -20 LUFS. Without a real reading here, the comparisons after the
    // resets could pass on floors alone.
    ASSERT_GT(integrated, -25.0f);

    // Averages: loudness untouched, crest and spectra restarted.
    analyzer.resetAverages();
    EXPECT_EQ(analyzer.integratedLufs.load(), integrated);
    EXPECT_EQ(analyzer.shortTermLufs.load(), shortTerm);
    // -1 marks a crest that has not been measured. A real one cannot be negative, since a peak is
    // never below the rms.
    EXPECT_EQ(analyzer.crestDb.load(), -1.0f);
    EXPECT_EQ(analyzer.ltasDb[20].load(), -80.0f);

    // Loudness: floors now, and the 3 s ring brings short-term back one sub-block later.
    analyzer.resetLoudness();
    EXPECT_EQ(analyzer.integratedLufs.load(), -70.0f);
    EXPECT_EQ(analyzer.shortTermLufs.load(), -70.0f);
    // The held maximum peak restarts together with loudness.
    EXPECT_EQ(analyzer.maxPeak.load(), 0.0f);
    // The first 100 ms of the tone are 100 whole cycles and the 4 s before them 4000, so this
    // block continues the sine without a jump that would disturb the 0.01 comparison.
    const Signal one { std::vector<float>(loud.begin(), loud.begin() + l),
                       std::vector<float>(loud.begin(), loud.begin() + l) };
    feed(analyzer, one, l);
    EXPECT_NEAR(analyzer.shortTermLufs.load(), shortTerm, 0.01);
    // The sub-blocks kept from before the reset complete a 400 ms window at once, and for a steady
    // tone that single value equals the old integrated loudness.
    EXPECT_NEAR(analyzer.integratedLufs.load(), integrated, 0.01);
    EXPECT_GT(crest, 2.9f);
}

TEST(BusAnalyzerLoudness, RequestsTakeEffectAtTheNextBlock)
{
    const double fs = 44100.0;
    const auto tone = sine(static_cast<int>(2 * fs), 1000.0, fs, 0.25f);
    BusAnalyzer analyzer(true, true);
    analyzer.prepare(fs, 512);
    feed(analyzer, Signal { tone, tone }, 512);
    const float integrated = analyzer.integratedLufs.load();
    ASSERT_GT(integrated, -70.0f);
    ASSERT_GT(analyzer.ltasDb[17].load(), -80.0f);

    // These flags just ask for a reset. processBlockAudio carries it out and clears them, so
    // nothing changes until a block arrives.
    analyzer.averagesResetRequested = true;
    analyzer.loudnessResetRequested = true;
    // Outputs read before the next block still show the old measurement.
    EXPECT_EQ(analyzer.integratedLufs.load(), integrated);

    // Even a block much shorter than a sub-block is enough to act on the requests.
    feed(analyzer, silence(2, 64));
    EXPECT_FALSE(analyzer.averagesResetRequested.load());
    EXPECT_FALSE(analyzer.loudnessResetRequested.load());
    EXPECT_EQ(analyzer.integratedLufs.load(), -70.0f);
    EXPECT_EQ(analyzer.maxPeak.load(), 0.0f);
    EXPECT_EQ(analyzer.ltasDb[17].load(), -80.0f);
    EXPECT_EQ(analyzer.crestDb.load(), -1.0f);

    // The frames being filled at the request still hold the tone: whatever their random
    // start, they are not measured once they complete in the silence that follows.
    feed(analyzer, silence(2, static_cast<int>(fs)), 512);
    EXPECT_EQ(analyzer.ltasDb[17].load(), -80.0f);
    // Stops at the first bin off the floor instead of reporting each one.
    for (const auto& v : analyzer.fineDb)
        ASSERT_EQ(v.load(), TonequillShared::fineFloorDb);
}

TEST(BusAnalyzerLoudness, PrepareRestartsLoudnessButKeepsTheMeter)
{
    const double fs = 44100.0;
    const auto tone = sine(static_cast<int>(fs), 1000.0, fs, 0.5f);
    BusAnalyzer analyzer(true, true);
    analyzer.prepare(fs, 512);
    feed(analyzer, Signal { tone, tone }, 512);
    const float meter = analyzer.meterLevel.load();
    // Makes sure the meter holds a real level, so that the equality after prepare is not 0 against
    // 0.
    ASSERT_GT(meter, 0.4f);
    analyzer.prepare(96000.0, 512);
    EXPECT_EQ(analyzer.meterLevel.load(), meter);
    EXPECT_EQ(analyzer.momentaryLufs.load(), -70.0f);
    EXPECT_EQ(analyzer.integratedLufs.load(), -70.0f);
    EXPECT_EQ(analyzer.maxPeak.load(), 0.0f);
    EXPECT_EQ(analyzer.ltasDb[17].load(), -80.0f);
    // The fine transform size follows the rate given to prepare; 16384 points at 96 kHz are bins
    // of about 5.9 Hz.
    EXPECT_EQ(analyzer.getFineFftSize(), 16384);
}

TEST(BusAnalyzerLoudness, PeakMeterClearedBlocksAndNonFiniteSamples)
{
    const double fs = 48000.0;
    const int n = 480;
    BusAnalyzer analyzer(true, false);
    analyzer.prepare(fs, n);

    // Ten channels: the peak of channel 9 counts although loudness stops at 8.
    juce::AudioBuffer<float> block(10, n);
    block.clear();
    // Negative, and larger than the sample in channel 0: the expected 0.75 appears only if the
    // peak uses absolute values and looks past the eighth channel.
    block.setSample(9, 10, -0.75f);
    block.setSample(0, 20, 0.5f);
    analyzer.processBlockAudio(block);
    EXPECT_FLOAT_EQ(analyzer.blockPeak.load(), 0.75f);
    EXPECT_FLOAT_EQ(analyzer.meterLevel.load(), 0.75f);
    EXPECT_NEAR(analyzer.meterDb.load(), 20.0f * std::log10(0.75f), 1e-4);

    // A cleared block reads 0; the meter decays by exp(-n / (0.22 fs)) per block.
    block.clear();
    analyzer.processBlockAudio(block);
    EXPECT_EQ(analyzer.blockPeak.load(), 0.0f);
    EXPECT_FLOAT_EQ(analyzer.maxPeak.load(), 0.75f);
    // Here n / (0.22 fs) is 480 / 10560, about 0.045, so one silent block takes the meter from
    // 0.75 to about 0.717.
    EXPECT_NEAR(analyzer.meterLevel.load(), 0.75f * std::exp(-n / (0.22 * fs)), 1e-6);

    // Non-finite samples count as silence for loudness and peak.
    const auto tone = sine(static_cast<int>(fs), 1000.0, fs, 0.25f);
    Signal clean { tone, tone };
    Signal dirty = clean;
    dirty[0][1000] = std::numeric_limits<float>::quiet_NaN();
    dirty[1][2000] = std::numeric_limits<float>::infinity();
    BusAnalyzer a(false, true), b(false, true);
    a.prepare(fs, n);
    b.prepare(fs, n);
    // The reference has zeros exactly where the other signal has NaN and infinity, so equal
    // results mean those samples were replaced, not that their whole block was dropped.
    Signal cleanWithGaps = clean;
    cleanWithGaps[0][1000] = 0.0f;
    cleanWithGaps[1][2000] = 0.0f;
    feed(a, cleanWithGaps, n);
    feed(b, dirty, n);
    EXPECT_FLOAT_EQ(b.integratedLufs.load(), a.integratedLufs.load());
    EXPECT_FLOAT_EQ(b.maxPeak.load(), a.maxPeak.load());
    EXPECT_FLOAT_EQ(b.crestDb.load(), a.crestDb.load());
    for (int i = 0; i < TonequillShared::numLtasBands; ++i)
    {
        // A single NaN that reached a transform would spread to all its bins, so each band is
        // checked.
        EXPECT_TRUE(std::isfinite(b.ltasDb[static_cast<size_t>(i)].load()));
    }
}
