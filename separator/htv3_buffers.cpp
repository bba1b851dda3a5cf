#include "separator/htv3_buffers.hpp"

#include <cmath>

namespace sepnet_v3
{
namespace
{

using Eigen::Index;

constexpr int freq_rows[5] = { 512, 128, 32, 8, 1 };
constexpr int time_lengths[5] = { 85995, 21499, 5375, 1344, 336 };

} // namespace

htv3_segment_buffers::htv3_segment_buffers(int channels, int samples, int sources)
    : segment_samples(samples),
      frames_kept(static_cast<int>(std::ceil(static_cast<float>(samples) * 0.0009765625f))), pad_left(1536),
      pad_right(frames_kept * 1024 - samples + 1536), padded_samples(frames_kept * 1024 + 3072),
      stft_frames(samples / 1024 + 1), stft_bins(2049), mix(channels, samples),
      source_waves(sources, channels, samples), mix_padded(channels, padded_samples),
      z(channels, stft_bins, stft_frames), x(2 * channels, stft_bins - 1, stft_frames),
      freq_out(2 * channels * sources, stft_bins - 1, stft_frames), time_in(1, channels, samples),
      time_out(1, channels * sources, samples), shared_level(1, 1536, deep_steps[1]),
      attn_decay_kernel(decay_rates, decay_distances)
{
    constexpr Index frames = deep_steps[0];
    for (int l = 0; l < 5; ++l)
    {
        const Index width = Index(48) << l;
        freq_level[l].resize(width, freq_rows[l], frames);
        freq_skip[l].resize(width, freq_rows[l], frames);
        time_level[l].resize(1, width, time_lengths[l]);
        if (l < 4)
            time_skip[l].resize(1, width, time_lengths[l]);
    }
    for (int e = 0; e < 2; ++e)
    {
        const Index T = deep_steps[e];
        const Index H = deep_hidden[e];
        for (int j = 0; j < 2; ++j)
            for (int l = 0; l < 2; ++l)
            {
                lstm_layer_output[e][j][l].setZero(T, 2 * H);
                for (int d = 0; d < 2; ++d)
                {
                    lstm_direction_output[e][j][l][d].setZero(T, H);
                    lstm_hidden_state[e][j][l][d].setZero(H, 1);
                    lstm_cell_state[e][j][l][d].setZero(H, 1);
                }
            }
    }
    for (Index n = 0; n < decay_distances; ++n)
        for (Index f = 0; f < decay_rates; ++f)
            attn_decay_kernel(f, n) = static_cast<float>(n) * static_cast<float>(f + 1) * -0.5f;
}

} // namespace sepnet_v3
