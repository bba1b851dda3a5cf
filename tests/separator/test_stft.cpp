// STFT against torch.stft on a symmetric-padded input with a periodic Hann window, the
// inverse against torch.istft and by round trip, and the transform's fixed sizes.
#include "separator/stft.hpp"
#include "test_layers_oracle.hpp"

namespace
{

using namespace layers_test;
using Eigen::Index;

Eigen::MatrixXf random_waveform(random_source& rnd, int length)
{
    return rnd.fill(Eigen::MatrixXf(2, length));
}

stored spectrogram_part(const sepnet::tensor3d_complex& s, bool imaginary)
{
    sepnet::tensor3d part = imaginary ? sepnet::tensor3d(s.imag()) : sepnet::tensor3d(s.real());
    return store(part);
}

TEST(Stft, SizesWindowAndWindowSum)
{
    struct
    {
        int length;
        int frames;
    } const cases[] = { { 343980, 336 }, { 347136, 340 }, { 4096, 5 }, { 5000, 5 }, { 2048, 3 } };
    for (const auto& c : cases)
    {
        sepnet::stft_buffers b(c.length);
        EXPECT_EQ(b.frame_count, c.frames) << c.length;
        EXPECT_EQ(b.bin_count, 2049);
        EXPECT_EQ(b.pad_length, 2048);
        EXPECT_EQ(b.spectrogram.dimension(0), 2);
        EXPECT_EQ(b.spectrogram.dimension(1), 2049);
        EXPECT_EQ(b.spectrogram.dimension(2), c.frames);
        EXPECT_EQ(b.window_sum.size(), c.frames * 1024 + 3072);
    }

    sepnet::stft_buffers b(343980);
    EXPECT_EQ(b.window[0], 0.0f);
    EXPECT_NEAR(b.window[1024], 0.5f, 1e-7);
    EXPECT_EQ(b.window[2048], 1.0f);
    EXPECT_GT(b.window[4095], 0.0f);
    EXPECT_NEAR(b.window_sum[2048], 1.25f, 1e-6);  // first sample of the waveform
    EXPECT_NEAR(b.window_sum[100000], 1.5f, 1e-6); // covered by four frames
    EXPECT_NEAR(b.window_sum[100000 + 333], 1.5f, 1e-6);
    EXPECT_LT(b.window_sum[1000], 1.25f);
}

TEST(Stft, EdgesAreMirroredWithTheEdgeSampleRepeated)
{
    const int n = 4096;
    sepnet::stft_buffers b(n);
    for (int i = 0; i < n; ++i)
        b.waveform(1, i) = static_cast<float>(i + 1);
    sepnet::stft(b); // the scratch keeps the second channel's padding
    for (int i = 0; i < 2048; ++i)
    {
        EXPECT_EQ(b.padded_waveform[2047 - i], static_cast<float>(i + 1));
        EXPECT_EQ(b.padded_waveform[n + 2048 + i], static_cast<float>(n - i));
    }
    EXPECT_EQ(b.padded_waveform[2048], 1.0f);
}

TEST(Stft, ForwardAndInverseMatchTorch)
{
    oracle_batch batch("stft");
    random_source rnd(31);
    std::mt19937 gains_engine(32);
    std::uniform_real_distribution<float> gain(0.0f, 2.0f);
    // 1000 is shorter than the padding: mirrored again as far as needed.
    for (int length : { 4096, 5000, 1000 })
    {
        sepnet::stft_buffers b(length);
        b.waveform = random_waveform(rnd, length);
        const Eigen::MatrixXf original = b.waveform;
        sepnet::stft(b);
        EXPECT_EQ(b.waveform, original) << "the forward transform leaves the waveform alone";
        const int id = batch.job("stft", "");
        batch.input(id, "x", store(original));
        batch.expect(id, "stft re " + std::to_string(length), spectrogram_part(b.spectrogram, false), 2e-5,
                     1e-4, 0);
        batch.expect(id, "stft im " + std::to_string(length), spectrogram_part(b.spectrogram, true), 2e-5,
                     1e-4, 1);

        // A real gain per bin and frame keeps the DC and top bins real, as torch's inverse
        // needs; the result is no longer the spectrum of any frame-consistent signal.
        for (Index i = 0; i < b.spectrogram.size(); ++i)
            b.spectrogram.data()[i] *= gain(gains_engine);
        const int inv = batch.job("istft", std::to_string(length));
        batch.input(inv, "re", spectrogram_part(b.spectrogram, false));
        batch.input(inv, "im", spectrogram_part(b.spectrogram, true));
        sepnet::istft(b);
        batch.expect(inv, "istft " + std::to_string(length), store(b.waveform), 2e-5, 1e-4);
    }
    batch.run_and_compare();
}

TEST(Stft, RoundTripGivesTheWaveformBack)
{
    random_source rnd(33);
    for (int length : { 4096, 347136 })
    {
        sepnet::stft_buffers b(length);
        b.waveform = random_waveform(rnd, length);
        const Eigen::MatrixXf original = b.waveform;
        sepnet::stft(b);
        sepnet::istft(b);
        EXPECT_LT((b.waveform - original).cwiseAbs().maxCoeff(), 2e-5f) << length;
        // Both channels come back, each its own.
        EXPECT_GT((b.waveform.row(0) - original.row(1)).cwiseAbs().maxCoeff(), 0.1f);
    }
}

} // namespace
