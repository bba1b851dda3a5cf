#pragma once
// Opening a file that is outside input: anyone may put a device, a fifo, a link or a file of
// any size under a name we read. The folder and the file are never taken through a link; the
// file is opened without blocking (a fifo would stall the caller in open() for good) and kept
// only when it is a regular file no larger than what we ever write there. Everything after
// the check reads from the descriptor that was checked.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <string>

namespace tq::platform
{
enum class CheckedOpen
{
    ok,
    missing, // nothing of that name, or no such folder (or none named)
    refused, // present but a link, no regular file, larger than the cap, or unreadable
};

/** Opens `name` (one path component) in `folder` for reading. When ok, `fd` is the open
    descriptor (the caller's to close) and `size` the file's size. */
CheckedOpen openChecked(const std::string& folder, const std::string& name, uint64_t cap, int& fd,
                        uint64_t& size);

/** A seekable stream over a descriptor it owns, for the readers of a checked file. */
class DescriptorInputStream : public juce::InputStream
{
public:
    DescriptorInputStream(int fd, uint64_t size);
    ~DescriptorInputStream() override;

    juce::int64 getTotalLength() override;
    bool isExhausted() override;
    int read(void* destBuffer, int maxBytesToRead) override;
    juce::int64 getPosition() override;
    bool setPosition(juce::int64 newPosition) override;

private:
    int fd;
    juce::int64 size, position = 0;
    bool failed = false;
};
} // namespace tq::platform
