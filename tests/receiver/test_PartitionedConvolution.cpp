#include "EngineRig.h"

#include <receiver/PartitionedConvolution.h>

#include <gtest/gtest.h>

#include <vector>

namespace
{
// Direct-form convolution in double precision: the oracle.
std::vector<double> directConvolution(const std::vector<float>& x, const std::vector<float>& h)
{
    std::vector<double> y(x.size(), 0.0);
    for (size_t n = 0; n < x.size(); ++n)
        for (size_t k = 0; k < h.size() && k <= n; ++k)
            y[n] += static_cast<double>(h[k]) * x[n - k];
    return y;
}

// Feeds the channels through in pieces of the given sizes, cycling.
void feed(PartitionedConvolution& conv, std::vector<std::vector<float>>& channels, const std::vector<int>& pieces,
          size_t from = 0, size_t to = SIZE_MAX)
{
    to = std::min(to, channels[0].size());
    size_t i = 0;
    for (size_t start = from; start < to; ++i)
    {
        const int n = std::min(pieces[i % pieces.size()], static_cast<int>(to - start));
        float* ptrs[2] = { channels[0].data() + start, channels.size() > 1 ? channels[1].data() + start : nullptr };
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
        conv.prepare(c.maxBlock, 16384, 64);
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

TEST(PartitionedConvolution, NewKernelCrossfadesLinearlyAndResetForgetsTheInput)
{
    PartitionedConvolution conv;
    conv.prepare(64, 4096, 500);
    const auto h1 = tq::test::noise(300, 1, 0.2f);
    const auto h2 = tq::test::noise(700, 2, 0.2f);
    conv.install(buildConvolutionKernel(h1.data(), 300, conv.partitionSize()));
    const int length = 6000, switchAt = 2010;
    std::vector<std::vector<float>> y { tq::test::noise(length, 7) };
    const auto x = y[0];
    feed(conv, y, { 50 }, 0, switchAt);
    EXPECT_FALSE(conv.fading());
    EXPECT_EQ(conv.install(buildConvolutionKernel(h2.data(), 700, conv.partitionSize())), nullptr);
    EXPECT_TRUE(conv.fading());
    feed(conv, y, { 50 }, switchAt, 4000);
    EXPECT_FALSE(conv.fading());
    const auto y1 = directConvolution(x, h1);
    const auto y2 = directConvolution(x, h2);
    for (int n = switchAt; n < 4000; ++n)
    {
        const double a = std::min(1.0, (n - switchAt) / 500.0);
        ASSERT_NEAR(y[0][size_t(n)], y1[size_t(n)] + a * (y2[size_t(n)] - y1[size_t(n)]), 2e-4) << n;
    }
    // The next kernel hands back the one before last, for freeing off the render thread.
    auto released = conv.install(buildConvolutionKernel(h1.data(), 300, conv.partitionSize()));
    ASSERT_NE(released, nullptr);
    EXPECT_EQ(released->numPartitions, 300 / conv.partitionSize() + 1);

    conv.reset();
    EXPECT_FALSE(conv.fading());
    std::vector<std::vector<float>> z { std::vector<float>(x.begin() + 4000, x.end()) };
    const auto fresh = directConvolution(z[0], h1);
    feed(conv, z, { 64 });
    for (size_t n = 0; n < fresh.size(); ++n)
        ASSERT_NEAR(z[0][n], fresh[n], 2e-4) << n;
}

TEST(PartitionedConvolution, RefusesKernelsOfAnotherPreparation)
{
    PartitionedConvolution conv;
    conv.prepare(100, 2048, 10);
    EXPECT_EQ(conv.partitionSize(), 128);
    const std::vector<float> h(4096, 0.01f);
    EXPECT_TRUE(conv.accepts(*buildConvolutionKernel(h.data(), 2048, 128)));
    EXPECT_FALSE(conv.accepts(*buildConvolutionKernel(h.data(), 2048, 64)));
    EXPECT_FALSE(conv.accepts(*buildConvolutionKernel(h.data(), 4096, 128))); // longer than prepared
}
} // namespace
