#pragma once
// Sound files written field by field, so that a test can give any header it likes however
// absurd: thousands of channels, a bit depth no codec has, a data chunk that claims more than
// the file holds. Made at test time; the samples are silence unless the caller adds some.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace tq::test::crafted
{
inline void le(std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline void be(std::string& out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

/** A RIFF/WAVE file: `frames` frames of silence, `channels` channels of `bits` bits (PCM, or
    IEEE float when `isFloat`). Its block alignment is channels x bits / 8, as a writer would
    make it. */
inline std::string wav(unsigned channels, unsigned bits, uint32_t frames, bool isFloat = false,
                       uint32_t rate = 44100)
{
    const uint32_t blockAlign = channels * bits / 8;
    const uint32_t dataBytes = frames * blockAlign;
    std::string out = "RIFF";
    le(out, 36 + dataBytes, 4);
    out += "WAVEfmt ";
    le(out, 16, 4);
    le(out, isFloat ? 3 : 1, 2);
    le(out, channels, 2);
    le(out, rate, 4);
    le(out, rate * blockAlign, 4);
    le(out, blockAlign, 2);
    le(out, bits, 2);
    out += "data";
    le(out, dataBytes, 4);
    out.append(dataBytes, '\0');
    return out;
}

/** An AIFF file: `frames` frames of `frameBytes` bytes of silence each, whose header states
    `channels` channels of `bits` bits at 44100 Hz, whatever the two make. */
inline std::string aiff(unsigned channels, unsigned bits, uint32_t frames, uint32_t frameBytes)
{
    const uint32_t dataBytes = frames * frameBytes;
    std::string comm = "COMM";
    be(comm, 18, 4);
    be(comm, channels, 2);
    be(comm, frames, 4);
    be(comm, bits, 2);
    const unsigned char rate44100[10] = { 0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0 };
    comm.append(reinterpret_cast<const char*>(rate44100), 10);
    std::string ssnd = "SSND";
    be(ssnd, 8 + dataBytes, 4);
    be(ssnd, 0, 4); // offset
    be(ssnd, 0, 4); // block size
    ssnd.append(dataBytes, '\0');
    std::string out = "FORM";
    be(out, 4 + comm.size() + ssnd.size(), 4);
    out += "AIFF";
    return out + comm + ssnd;
}

/** The WAV bytes `file` with its data chunk (and RIFF size) claiming `dataBytes` bytes,
    whatever it really holds: a cut-off download, or a forged header. */
inline std::string claimingData(std::string file, uint32_t dataBytes)
{
    const auto at = file.find("data", 12);
    if (at == std::string::npos || at + 8 > file.size())
        return file;
    std::string size;
    le(size, dataBytes, 4);
    file.replace(at + 4, 4, size);
    std::string riff;
    le(riff, static_cast<uint32_t>(at + 8 - 8) + dataBytes, 4);
    file.replace(4, 4, riff);
    return file;
}

inline std::string read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool write(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}
} // namespace tq::test::crafted
