/*
 * Gives one segment's work record its shapes, zeroes the LSTM matrices and fills the attention's
 * decay table. The constructor's arguments go to the base class alone; the sizes set here come
 * from constants and do not follow them.
 */
#include "separator/htv3_buffers.hpp"

namespace sepnet_v3
{
namespace
{

using Eigen::Index;

constexpr int freq_rows[5] = { 512, 128, 32, 8, 1 };
constexpr int time_lengths[5] = { 85995, 21499, 5375, 1344, 336 };

} // namespace

htv3_segment_buffers::htv3_segment_buffers(int channels, int samples, int sources)
    : segment_io_buffers(channels, samples, sources), shared_level(1, 1536, deep_steps[1]),
      attn_decay_kernel(decay_rates, decay_distances)
{
    constexpr Index frames = deep_steps[0];
    for (int l = 0; l < 5; ++l)
    {
        const Index width = Index(48) << l;
        freq_level[l].resize(width, freq_rows[l], frames);
        freq_skip[l].resize(width, freq_rows[l], frames);
        time_level[l].resize(1, width, time_lengths[l]);
        // The deepest time level has no skip: time_skip has four entries, so l = 4 would run past
        // its end.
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
    // For f = 2 and n = 10 the term is 10 * 3 * -0.5 = -15. Distance 0 costs nothing at any rate.
    for (Index n = 0; n < decay_distances; ++n)
        for (Index f = 0; f < decay_rates; ++f)
            attn_decay_kernel(f, n) = static_cast<float>(n) * static_cast<float>(f + 1) * -0.5f;
}

} // namespace sepnet_v3
