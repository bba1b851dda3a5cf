/*
 * Feeds noise through a partitioned convolution and compares the output with the sum worked out
 * directly, so neither the partitions nor the caller's block sizes may show in the sound. Where
 * audio is fed, the convolution is prepared first, then given a kernel built for the partition
 * size it reports, and then run in place. Further tests follow a change of kernel through its
 * warm-up and crossfade, the clearing by reset, the layout of the levels and the kernels that are
 * refused.
 */
#include "EngineRig.h"

#include <receiver/PartitionedConvolution.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace
{
// Direct-form convolution in double precision: the oracle.
std::vector<double> directConvolution(const std::vector<float>& x, const std::vector<float>& h)
{
    std::vector<double> y(x.size(), 0.0);
    // The bound k <= n treats the input before the first sample as silence: y[2] is h[0]x[2] +
    // h[1]x[1] + h[2]x[0]. The tail beyond the input's length is dropped, to match what the
    // streaming side returns.
    for (size_t n = 0; n < x.size(); ++n)
        for (size_t k = 0; k < h.size() && k <= n; ++k)
            y[n] += static_cast<double>(h[k]) * x[n - k];
    return y;
}

// Feeds the channels through in pieces of the given sizes, cycling.
void feed(PartitionedConvolution& conv, std::vector<std::vector<float>>& channels,
          const std::vector<int>& pieces, size_t from = 0, size_t to = SIZE_MAX)
{
    // The default SIZE_MAX means up to the end. The length is taken from the first channel, so the
    // others must be at least as long.
    to = std::min(to, channels[0].size());
    size_t i = 0;
    for (size_t start = from; start < to; ++i)
    {
        // The last piece is cut to what is left. The cycle starts again at the first size in each
        // call.
        const int n = std::min(pieces[i % pieces.size()], static_cast<int>(to - start));
        // process writes its output over the input, so a caller that needs the input later must
        // copy it first. A mono signal passes a null second pointer.
        float* ptrs[2] = { channels[0].data() + start,
                           channels.size() > 1 ? channels[1].data() + start : nullptr };
        conv.process(ptrs, static_cast<int>(channels.size()), n);
        start += static_cast<size_t>(n);
    }
}

TEST(PartitionedConvolution, MatchesDirectConvolutionForAnyPieceSizes)
{
    struct Case
    {
        const char* name;
        int maxBlock;
        int irLength;
        int channels;
        std::vector<int> pieces;
    };
    // No piece is longer than its case's maxBlock. The cases include a response of 5 samples,
    // shorter than a single partition, and one that fills the prepared 16384.
    const Case cases[] = {
        { "stereo, uneven pieces", 100, 1000, 2, { 37, 100, 1, 64, 99 } },
        { "mono, whole blocks", 64, 640, 1, { 64 } },
        { "stereo, one-sample pieces, short response", 16, 5, 2, { 1 } },
        { "stereo, response of a full preparation", 512, 16384, 2, { 512, 300 } },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto h = tq::test::noise(c.irLength, 4, 0.1f);
        PartitionedConvolution conv;
        // The third argument is the crossfade length in samples, which is why the comparison below
        // starts at sample 64.
        conv.prepare(c.maxBlock, 16384, 64);
        // The partition size is asked for and not assumed to be maxBlock: a maxBlock of 100 gives
        // partitions of 128.
        conv.install(buildConvolutionKernel(h.data(), c.irLength, conv.partitionSize()));
        const int length = 20000;
        std::vector<std::vector<float>> x;
        for (int ch = 0; ch < c.channels; ++ch)
            x.push_back(tq::test::noise(length, 30 + ch));
        auto y = x;
        feed(conv, y, c.pieces);
        for (int ch = 0; ch < c.channels; ++ch)
        {
            const auto want = directConvolution(x[size_t(ch)], h);
            for (size_t n = 64; n < want.size(); ++n) // after the crossfade from the unit impulse
                ASSERT_NEAR(y[size_t(ch)][n], want[n], 2e-4) << "channel " << ch << " sample " << n;
        }
    }
}

TEST(PartitionedConvolution, NewKernelWarmsUpThenCrossfadesLinearlyAndResetForgetsTheInput)
{
    PartitionedConvolution conv;
    conv.prepare(64, 4096, 500); // head of 64, levels of 256 and 1024
    const auto h1 = tq::test::noise(300, 1, 0.2f);
    const auto h2 = tq::test::noise(3000, 2, 0.2f); // reaches into both delayed levels
    conv.install(buildConvolutionKernel(h1.data(), 300, conv.partitionSize()));
    // 2010 is 31 partitions of 64 and 26 samples more, so the switch comes in the middle of a
    // partition.
    const int length = 12000, switchAt = 2010;
    std::vector<std::vector<float>> y { tq::test::noise(length, 7) };
    const auto x = y[0];
    feed(conv, y, { 50 }, 0, switchAt);
    EXPECT_FALSE(conv.fading());
    // The old kernel is still sounding, so there is nothing to hand back yet.
    EXPECT_EQ(conv.install(buildConvolutionKernel(h2.data(), 3000, conv.partitionSize())), nullptr);
    EXPECT_TRUE(conv.warmingUp());
    // The old response stays in the output until the new one's levels are whole (at most
    // two periods of the largest level), then a linear crossfade.
    int fadeStart = switchAt;
    // Feeding one sample at a time finds the exact sample at which the crossfade begins. The
    // second condition ends the loop if the warm-up never does.
    while (conv.warmingUp() && fadeStart < length)
    {
        feed(conv, y, { 1 }, size_t(fadeStart), size_t(fadeStart + 1));
        ++fadeStart;
    }
    EXPECT_LE(fadeStart - switchAt, 2 * 1024);
    feed(conv, y, { 50 }, size_t(fadeStart), 8000);
    EXPECT_FALSE(conv.fading());
    const auto y1 = directConvolution(x, h1);
    const auto y2 = directConvolution(x, h2);
    for (int n = switchAt; n < 8000; ++n)
    {
        // The new response's share is 0 up to fadeStart, 0.5 after 250 samples and 1 from 500 on.
        // The same line therefore checks the old response during the warm-up and the new one after
        // the fade.
        const double a = std::clamp((n - fadeStart) / 500.0, 0.0, 1.0);
        ASSERT_NEAR(y[0][size_t(n)], y1[size_t(n)] + a * (y2[size_t(n)] - y1[size_t(n)]), 2e-4) << n;
    }
    // The next kernel hands back the one before last, for freeing off the render thread.
    auto released = conv.install(buildConvolutionKernel(h1.data(), 300, conv.partitionSize()));
    ASSERT_NE(released, nullptr);
    // 300 samples in partitions of 64 need 4.7, rounded up to 5, so this is the kernel of h1. The
    // one for h2 reaches beyond the first level.
    EXPECT_EQ(released->levels[0].layout.numPartitions, 5);

    conv.reset();
    EXPECT_FALSE(conv.fading());
    std::vector<std::vector<float>> z { std::vector<float>(x.begin() + 8000, x.end()) };
    // Worked out before feed overwrites z. It knows nothing of the input before sample 8000 and is
    // checked from its first sample, so reset must also leave the newly installed kernel in full
    // effect, without a fade.
    const auto fresh = directConvolution(z[0], h1);
    feed(conv, z, { 64 });
    for (size_t n = 0; n < fresh.size(); ++n)
        ASSERT_NEAR(z[0][n], fresh[n], 2e-4) << n;
}

TEST(PartitionedConvolution, LayoutCoversTheResponseWithLevelsStartingAtTwiceTheirSize)
{
    struct Case
    {
        int head, length;
        std::vector<ConvolutionLevel> want;
    };
    // Each level is given as partition size, offset and number of partitions. In the first case 8
    // x 64 reaches 512, 6 x 256 goes on to 2048 and 14 x 1024 ends at 16384, with no gap or
    // overlap.
    const Case cases[] = {
        { 64, 16384, { { 64, 0, 8 }, { 256, 512, 6 }, { 1024, 2048, 14 } } },
        { 1024, 16384, { { 1024, 0, 8 }, { 4096, 8192, 2 } } },
        { 32, 65536, { { 32, 0, 8 }, { 128, 256, 6 }, { 512, 1024, 126 } } },
        { 2048, 16384, { { 2048, 0, 8 } } },
        { 16, 5, { { 16, 0, 1 } } },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.length);
        const auto got = convolutionLayout(c.head, c.length);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t l = 0; l < got.size(); ++l)
        {
            EXPECT_EQ(got[l].partitionSize, c.want[l].partitionSize) << l;
            EXPECT_EQ(got[l].offset, c.want[l].offset) << l;
            EXPECT_EQ(got[l].numPartitions, c.want[l].numPartitions) << l;
        }
    }
}

TEST(PartitionedConvolution, RefusesKernelsOfAnotherPreparation)
{
    PartitionedConvolution conv;
    conv.prepare(100, 2048, 10);
    EXPECT_EQ(conv.partitionSize(), 128);
    const std::vector<float> h(4096, 0.01f);
    EXPECT_TRUE(conv.accepts(*buildConvolutionKernel(h.data(), 2048, 128)));
    // A response shorter than the prepared 2048 is accepted. The partition size, in contrast, has
    // to match exactly.
    EXPECT_TRUE(conv.accepts(*buildConvolutionKernel(h.data(), 700, 128)));
    EXPECT_FALSE(conv.accepts(*buildConvolutionKernel(h.data(), 2048, 64)));
    EXPECT_FALSE(conv.accepts(*buildConvolutionKernel(h.data(), 4096, 128))); // longer than prepared
}
} // namespace
