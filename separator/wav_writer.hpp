#pragma once

// Writes one audio record as a RIFF/WAVE file in a chosen sample format. Every outcome is
// a small integer code; bad input never throws.

#include "separator/audio_file_io.hpp"

namespace afr
{

struct EncoderParams
{
    int32_t channelCount = 0; // channels of the file to write (1 to 8)
    PCMFormat targetFormat =
        PCMFormat::unsigned8;             // unsigned8, signed8, signed16, signed24, signed32 or float32
    DitherType dither = DitherType::none; // integer formats only
};

// Return codes: 0 written; 1 fewer than 33 samples; 2 the file could not be opened;
// 3 the file could not be written whole (a full disk, a size limit); 4 the record's
// channel count is not 1 to 8; 5 the target format has more than 32 bits; 6 a channel
// change other than mono to stereo or stereo to mono; 7 the sample data would take fewer
// than 64 bytes or more than the 32-bit size fields can describe. The checks run in the
// order 1, 4, 6, 7, 5, 2, 3. The file is written as path + ".partial-<pid>" and renamed to
// path only when whole: after any failure nothing is left under either name.
int encode_wav_to_disk(EncoderParams params, const AudioData& data, const std::string& path);

// Makes SIGINT, SIGTERM, SIGHUP and SIGQUIT first remove the partial file of every
// encode_wav_to_disk still writing, then end the program by the same signal, so a stopped
// run leaves no cut-off file under either name. For a program's main, before it writes;
// a signal the program was started with ignored stays ignored.
void RemovePartialFilesOnStop();

// Converts count floats to an integer format (output holds count × bits / 8 bytes), rounding
// halves away from zero; out-of-range values wrap around in the integer rather than
// saturate. The triangular dither starts a new MT19937 (default seed) on every call, so
// equal input gives equal output. Other formats write nothing.
void ConvertFromFloat32(uint8_t* output, const float* input, size_t count, PCMFormat targetFormat,
                        DitherType dither);

} // namespace afr
