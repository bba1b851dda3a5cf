/*
 * Writes interleaved stereo floats as a WAV file by building the header in memory and sending
 * header and samples through one checked write loop. The path overload creates the file, delegates
 * to the descriptor overload and cleans up; the descriptor overload leaves closing to its caller.
 */
#include "TonequillWav.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace TonequillWav
{
namespace
{
// write may accept only part of the data, so the loop advances by what was taken and retries after
// a signal.
bool writeAll(int fd, const void* data, size_t size)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0)
    {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false; // a short write with no error is a full disk or a size limit
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void put16(unsigned char* p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// Lowest byte first, as WAV requires: 44100 becomes 44 AC 00 00 in hex.
void put32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
} // namespace

// count is the number of floats, not frames. One second at 48000 Hz is 96000 floats, giving a data
// size of 384000 and a RIFF size of 384036. Sizes that do not fit the 32-bit fields are refused
// before anything is written.
bool writeStereoFloat(int fd, const float* samples, size_t count, int sampleRate)
{
    static_assert(sizeof(float) == 4);
    const uint64_t dataBytes = static_cast<uint64_t>(count) * 4;
    if (fd < 0 || sampleRate <= 0 || dataBytes + 36 > UINT32_MAX)
        return false;
    const uint32_t length = static_cast<uint32_t>(dataBytes);
    const uint32_t rate = static_cast<uint32_t>(sampleRate);

    unsigned char header[44];
    std::memcpy(header, "RIFF", 4);
    put32(header + 4, length + 36);
    std::memcpy(header + 8, "WAVE", 4);
    std::memcpy(header + 12, "fmt ", 4);
    put32(header + 16, 16);
    put16(header + 20, 3); // IEEE float
    put16(header + 22, 2);
    put32(header + 24, rate);
    put32(header + 28, rate * 8);
    put16(header + 32, 8);
    put16(header + 34, 32);
    std::memcpy(header + 36, "data", 4);
    put32(header + 40, length);

    if (!writeAll(fd, header, sizeof header))
        return false;
    // Little-endian floats are the file's byte order on every machine this builds for.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    if (count > 0 && !writeAll(fd, samples, dataBytes))
        return false;
    return ::fsync(fd) == 0;
}

bool writeStereoFloat(const std::string& path, const float* samples, size_t count, int sampleRate)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = writeStereoFloat(fd, samples, count, sampleRate);
    // close comes first in the expression so that it runs even after a failed write.
    ok = (::close(fd) == 0) && ok;
    // O_EXCL guarantees the file was created here, so removing it cannot delete an earlier one.
    if (!ok)
        ::unlink(path.c_str());
    return ok;
}
} // namespace TonequillWav
