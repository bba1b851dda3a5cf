/*
 * Sizes one segment's buffers from its sample count, padding the mix on both sides to a whole
 * number of 1024-sample steps plus 3072.
 */
#include "separator/segment_buffers.hpp"

#include <cmath>

namespace sepnet
{

// Members initialise in the header's order, so the sizes must stay declared before the tensors
// built from them. 2500 samples keep 3 frames: 1536 + 2500 + 2108 = 6144 padded.
segment_io_buffers::segment_io_buffers(int channels, int samples, int sources)
    : segment_samples(samples),
      frames_kept(static_cast<int>(std::ceil(static_cast<float>(samples) * 0x1p-10f))), pad_left(1536),
      pad_right(frames_kept * 1024 - samples + 1536), padded_samples(frames_kept * 1024 + 3072),
      stft_frames(samples / 1024 + 1), stft_bins(2049), mix(channels, samples),
      source_waves(sources, channels, samples), mix_padded(channels, padded_samples),
      z(channels, stft_bins, stft_frames), x(2 * channels, stft_bins - 1, stft_frames),
      freq_out(2 * channels * sources, stft_bins - 1, stft_frames), time_in(1, channels, samples),
      time_out(1, channels * sources, samples)
{
}

} // namespace sepnet
