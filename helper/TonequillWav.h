#pragma once
// The take file: a 32-bit float stereo WAV with a plain 44-byte header and nothing else.

#include <cstddef>
#include <string>

namespace TonequillWav
{
/** Writes the header and `count` interleaved samples (left, right) to the open file
    `fd`, checking every write, then syncs it to disk. False on any failure. */
bool writeStereoFloat(int fd, const float* samples, size_t count, int sampleRate);

/** Creates `path` (mode 0600, never through a symlink, replacing nothing) and writes it
    as above; the close is checked too. A failed file is removed. */
bool writeStereoFloat(const std::string& path, const float* samples, size_t count, int sampleRate);
} // namespace TonequillWav
