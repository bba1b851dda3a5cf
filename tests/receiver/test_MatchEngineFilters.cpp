// The block kernels against the one-sample forms they replace: every output bit and every
// state bit must agree, or the engine's output would drift from what it was.
#include <receiver/MatchEngineFilters.h>

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using MatchEngineFilters::Build;
using MatchEngineFilters::double2;

namespace
{
// Stable peaking-like sections with varied coefficients; the identity where `neutral`.
std::vector<Biquad> someBiquads(int count, unsigned seed, const std::vector<bool>& neutral = {})
{
    // Each call has its own seeded generator, so the same count, seed and flags give the same
    // coefficients again.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> pole(0.3, 0.95), angle(0.05, 3.0), zero(-0.9, 0.9);
    std::vector<Biquad> q(static_cast<size_t>(count));
    for (int k = 0; k < count; ++k)
    {
        Biquad& b = q[static_cast<size_t>(k)];
        if (k < static_cast<int>(neutral.size()) && neutral[static_cast<size_t>(k)])
        {
            // At 0 dB a peaking band's numerator and denominator coincide.
            b.a1 = b.b1 = -2.0 * 0.8 * std::cos(angle(rng));
            // The pole radius here is fixed at 0.8, so a2 is 0.8 squared, 0.64. b0 is not touched
            // and keeps the value Biquad gives it.
            b.a2 = b.b2 = 0.64;
            continue;
        }
        // A pole pair at radius r and angle w gives a1 = -2r cos w and a2 = r squared: r = 0.5 at
        // 60 degrees gives -0.5 and 0.25. The radius stays below 0.95, inside the unit circle, so
        // the section decays whatever the zeros are.
        const double r = pole(rng), w = angle(rng);
        b.a1 = -2.0 * r * std::cos(w);
        b.a2 = r * r;
        // b0 lands between 0.55 and 1.45, so the direct path through a section cannot vanish and
        // silence the rest of the chain.
        b.b0 = 1.0 + zero(rng) * 0.5;
        b.b1 = zero(rng);
        b.b2 = zero(rng) * 0.5;
    }
    return q;
}

// White noise between -1 and 1 that depends only on the length and the seed.
std::vector<double> someSignal(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> x(static_cast<size_t>(n));
    for (auto& v : x)
        v = d(rng);
    return x;
}

// One chain length, with the blocks that are run through it in turn. State carries over between
// the blocks of a case and starts from zero in the next case.
struct SeriesCase
{
    int count;
    std::vector<int> blocks; // lengths of the blocks run one after another
};

// The counts run from 1 to 9 and then 12 and 16, so they fall on and beside multiples of 2, 4 and
// 8. Some blocks are shorter than the chain, such as 8 biquads over 7 samples or 16 over 5, which
// a kernel that overlaps several biquads has to handle. A count of 0 must leave the signal as it
// came.
const SeriesCase seriesCases[] = {
    { 1, { 64, 64 } },   { 2, { 1, 64 } },   { 3, { 2, 5, 64 } }, { 4, { 3, 64, 1 } },
    { 5, { 64, 7 } },    { 6, { 4, 64 } },   { 7, { 6, 2, 64 } }, { 8, { 7, 64, 3 } },
    { 9, { 64, 8, 1 } }, { 12, { 64, 64 } }, { 16, { 5, 256 } },  { 0, { 64 } },
};
} // namespace

TEST(MatchEngineFilters, BiquadSeriesEqualsTheOneSampleFormToTheBitOnOneAndTwoChannels)
{
    for (const auto& c : seriesCases)
    {
        SCOPED_TRACE(::testing::Message() << c.count << " biquads");
        const auto q = someBiquads(c.count, 7u + static_cast<unsigned>(c.count));
        std::vector<const Biquad*> qp;
        for (const auto& b : q)
            qp.push_back(&b);

        // Reference: each channel, sample by sample, through every biquad in turn.
        std::vector<std::vector<double>> refState(2, std::vector<double>(2 * q.size() + 2, 0.0));
        // Biquad k keeps its two state values at 2k and 2k + 1. The two spare values at the end
        // keep the vectors from being empty when there are no biquads, and the checks below do not
        // read them.
        std::vector<double> monoState(2 * q.size() + 2, 0.0);
        std::vector<double2> stereoState(2 * q.size() + 2, double2 {});
        std::vector<double*> monoStates;
        std::vector<double2*> stereoStates;
        for (size_t k = 0; k < q.size(); ++k)
        {
            // These point into the state vectors, which must not be resized from here on or the
            // pointers would dangle.
            monoStates.push_back(&monoState[2 * k]);
            stereoStates.push_back(&stereoState[2 * k]);
        }

        unsigned seed = 100;
        for (const int n : c.blocks)
        {
            // The two declarators are evaluated in order, so the first block takes seeds 100 and
            // 101 and the next 102 and 103. Because left and right differ, a value that crossed
            // from one lane to the other would show.
            const auto left = someSignal(n, seed++), right = someSignal(n, seed++);
            std::vector<double> want[2] = { left, right };
            // refState lives outside the block loop, as the kernels' states do, so a mistake in
            // how a kernel hands its state over at a block's end also shows in the block after it.
            for (int chan = 0; chan < 2; ++chan)
                for (auto& v : want[chan])
                    for (size_t k = 0; k < q.size(); ++k)
                        v = q[k].run(v, &refState[static_cast<size_t>(chan)][2 * k]);

            std::vector<double> mono = left;
            MatchEngineFilters::runSeries(mono.data(), n, qp.data(), monoStates.data(), c.count);
            std::vector<double2> both(static_cast<size_t>(n));
            // Lane 0 carries the left channel and lane 1 the right, and one call filters both. The
            // one-channel overload above ran on the left signal alone, so both are checked against
            // want[0].
            for (size_t i = 0; i < both.size(); ++i)
                both[i] = double2 { left[i], right[i] };
            MatchEngineFilters::runSeries(both.data(), n, qp.data(), stereoStates.data(), c.count);

            for (size_t i = 0; i < static_cast<size_t>(n); ++i)
            {
                // The comparison has no tolerance. It stops at the first difference, since the
                // feedback would spread that one over the samples that follow.
                ASSERT_EQ(mono[i], want[0][i]) << "mono, block of " << n << ", sample " << i;
                ASSERT_EQ(both[i][0], want[0][i]) << "left, block of " << n << ", sample " << i;
                ASSERT_EQ(both[i][1], want[1][i]) << "right, block of " << n << ", sample " << i;
            }
            // Checked after each block and not just after the last, so a wrong state is caught in
            // the block that produced it.
            for (size_t k = 0; k < 2 * q.size(); ++k)
            {
                ASSERT_EQ(monoState[k], refState[0][k]) << "mono state " << k;
                ASSERT_EQ(stereoState[k][0], refState[0][k]) << "left state " << k;
                ASSERT_EQ(stereoState[k][1], refState[1][k]) << "right state " << k;
            }
        }
    }
}

TEST(MatchEngineFilters, BandsAtRestAndNeutralLeftOutChangeNothing)
{
    // Bands 0, 2, 3 and 6 are neutral, which leaves 1, 4 and 5 to run: the three counted further
    // down.
    const std::vector<bool> neutral = { true, false, true, true, false, false, true };
    const auto q = someBiquads(static_cast<int>(neutral.size()), 3u, neutral);
    for (size_t k = 0; k < q.size(); ++k)
    {
        // Matching coefficients are not enough for a band to count as an identity. A state of just
        // 1e-9 still has to ring out, so leaving that band out would change the output.
        const double rest[2] = { 0.0, 0.0 }, moving[2] = { 1e-9, 0.0 };
        EXPECT_EQ(MatchEngineFilters::isIdentity(q[k], rest), static_cast<bool>(neutral[k])) << k;
        EXPECT_FALSE(MatchEngineFilters::isIdentity(q[k], moving)) << k;
    }

    // Every band run, against only the bands that are not identities at rest.
    std::vector<double> allState(2 * q.size(), 0.0), someState(2 * q.size(), 0.0);
    std::vector<const Biquad*> all, some;
    std::vector<double*> allStates, someStates;
    for (size_t k = 0; k < q.size(); ++k)
    {
        all.push_back(&q[k]);
        allStates.push_back(&allState[2 * k]);
        // someState is still all zeros here, so the coefficients alone decide. Bands that are kept
        // stay in their order but close up: band 4 becomes entry 1 of the short list.
        if (!MatchEngineFilters::isIdentity(q[k], &someState[2 * k]))
        {
            some.push_back(&q[k]);
            someStates.push_back(&someState[2 * k]);
        }
    }
    ASSERT_EQ(some.size(), 3u);
    auto x = someSignal(200, 9);
    // A plain and a negative zero are planted in the noise. The two compare equal below, so a
    // neutral band may turn one into the other and still count as changing nothing.
    x[3] = 0.0;
    x[4] = -0.0;
    auto y = x;
    // The two blocks make up the 200 samples, from 0 and from 64. The list of bands to run is not
    // rebuilt between them.
    for (const int n : { 64, 136 })
    {
        const size_t at = n == 64 ? 0 : 64;
        MatchEngineFilters::runSeries(x.data() + at, n, all.data(), allStates.data(),
                                      static_cast<int>(all.size()));
        MatchEngineFilters::runSeries(y.data() + at, n, some.data(), someStates.data(),
                                      static_cast<int>(some.size()));
    }
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(x[i], y[i]) << i;
    // A neutral band must still hold exact zeros after 200 samples. That is what lets the choice
    // made before the first block stand for the second.
    for (size_t k = 0; k < q.size(); ++k)
    {
        if (neutral[k])
        {
            EXPECT_TRUE(allState[2 * k] == 0.0 && allState[2 * k + 1] == 0.0)
                << "band " << k << " left its rest";
        }
    }
}

TEST(MatchEngineFilters, TapSumKeepsTheTapOrderInEveryBuild)
{
    // Floats summed in another order round differently, so the order shows in the bits.
    constexpr int maxTaps = 40, maxN = 300;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<std::vector<float>> data(maxTaps, std::vector<float>(maxN));
    std::vector<const float*> stretch;
    std::vector<float> gains(maxTaps);
    for (int j = 0; j < maxTaps; ++j)
    {
        // The scale cycles through powers of two from 1/8 to 8: tap 0 gets 1/8, tap 6 gets 8 and
        // tap 7 is back at 1/8. Mixing large and small terms makes the rounding depend strongly on
        // the order of the sum.
        for (auto& v : data[static_cast<size_t>(j)])
            v = d(rng) * std::ldexp(1.0f, j % 7 - 3);
        gains[static_cast<size_t>(j)] = d(rng);
        stretch.push_back(data[static_cast<size_t>(j)].data());
    }
    // The lengths fall below, on and beyond multiples of 32: 67 is two runs of 32 and 3 left over.
    // With no taps the output still has to be written, as zeros.
    for (const Build build : { Build::generic, Build::avx2 })
        for (const int count : { 0, 1, 3, 17, 40 })
            for (const int n : { 0, 5, 31, 32, 64, 67, 300 })
            {
                SCOPED_TRACE(::testing::Message() << "build " << static_cast<int>(build) << ", " << count
                                                  << " taps, " << n << " samples");
                // One element more than asked for. The fill value is far from any sum here, so a
                // sample that was skipped and a write past the end both show, even when n is 0.
                std::vector<float> out(static_cast<size_t>(n) + 1, 12345.0f);
                MatchEngineFilters::sumTaps(stretch.data(), gains.data(), count, n, out.data(), build);
                for (int i = 0; i < n; ++i)
                {
                    // The running sum is a float that starts at zero and takes tap 0 first. A
                    // double sum, or partial sums joined at the end, would round at other places.
                    float want = 0.0f;
                    for (int j = 0; j < count; ++j)
                        want += stretch[static_cast<size_t>(j)][i] * gains[static_cast<size_t>(j)];
                    ASSERT_EQ(out[static_cast<size_t>(i)], want) << i;
                }
                EXPECT_EQ(out[static_cast<size_t>(n)], 12345.0f) << "wrote past the end";
            }
}

TEST(MatchEngineFilters, CrossoverEqualsTheLinkwitzRileyFiltersItReplaces)
{
    constexpr float lowHz = 180.0f, highHz = 2600.0f;
    for (const double rate : { 44100.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        using Type = juce::dsp::LinkwitzRileyFilterType;
        // Five filters make three bands: one pair splits at lowHz, a second pair splits the upper
        // part at highHz, and the all-pass is for the low band.
        juce::dsp::LinkwitzRileyFilter<float> lowSplit, lowSplitHigh, midSplit, highSplit, lowAllPass;
        const juce::dsp::ProcessSpec spec { rate, 512, 2 };
        // prepare comes last because it computes the coefficients for the rate in the spec and
        // clears the state. The type and cutoff set before it are kept.
        const auto setUp = [&](juce::dsp::LinkwitzRileyFilter<float>& f, Type type, float hz)
        {
            f.setType(type);
            f.setCutoffFrequency(hz);
            f.prepare(spec);
        };
        setUp(lowSplit, Type::lowpass, lowHz);
        setUp(lowSplitHigh, Type::highpass, lowHz);
        setUp(midSplit, Type::lowpass, highHz);
        setUp(highSplit, Type::highpass, highHz);
        setUp(lowAllPass, Type::allpass, highHz);

        MatchEngineFilters::Crossover crossover;
        crossover.prepare(rate, lowHz, highHz);

        std::mt19937 rng(2);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        // Neither side is reset between these blocks, so the 268 samples are one continuous signal
        // and the crossover's state must survive blocks of 1 and 3.
        for (const int n : { 1, 3, 64, 200 })
        {
            std::vector<float> in[2] = { std::vector<float>(static_cast<size_t>(n)),
                                         std::vector<float>(static_cast<size_t>(n)) };
            for (auto& chan : in)
                for (auto& v : chan)
                    v = d(rng);
            std::vector<float> bands[3][2];
            // Indexed by band first and channel second, with band 0 low, 1 mid and 2 high.
            float* bandPtr[3][2];
            for (int b = 0; b < 3; ++b)
                for (int chan = 0; chan < 2; ++chan)
                {
                    bands[b][chan].assign(static_cast<size_t>(n), 0.0f);
                    bandPtr[b][chan] = bands[b][chan].data();
                }
            crossover.process(in[0].data(), in[1].data(), bandPtr, n);
            for (int chan = 0; chan < 2; ++chan)
                for (size_t i = 0; i < static_cast<size_t>(n); ++i)
                {
                    const float x = in[chan][i];
                    // The mid and high bands pass a second split at highHz, which turns their
                    // phase. The all-pass at the same frequency turns the low band alike, so that
                    // the three bands add up without a dip.
                    const float lo = lowAllPass.processSample(chan, lowSplit.processSample(chan, x));
                    // Computed once and handed to both filters of the second split. Running
                    // lowSplitHigh again for the other band would advance its state twice for one
                    // sample.
                    const float upper = lowSplitHigh.processSample(chan, x);
                    const float hi = highSplit.processSample(chan, upper);
                    const float mid = midSplit.processSample(chan, upper);
                    ASSERT_EQ(bands[0][chan][i], lo) << "low, channel " << chan << ", sample " << i;
                    ASSERT_EQ(bands[1][chan][i], mid) << "mid, channel " << chan << ", sample " << i;
                    ASSERT_EQ(bands[2][chan][i], hi) << "high, channel " << chan << ", sample " << i;
                }
        }
    }
}
