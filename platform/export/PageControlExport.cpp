// Each plug-in binary's export for the session host's page tests (see PageSeam.h): compiled
// into every format's binary, since the linker keeps the libraries' symbols private.

#include "platform/PageSeam.h"

#include <algorithm>
#include <cstring>

/** Runs `command` with `argument` and `text` (may be null) on this binary's processors and
    copies the JSON answer, terminated, into `reply` (cut to `replySize` bytes). Returns the
    answer's full length. Call it on the message thread. */
extern "C" __attribute__((visibility("default"))) int
tonequillPageSeam(const char* command, int argument, const char* text, char* reply, int replySize)
{
    const auto answer = PageSeam::call(juce::String::fromUTF8(command != nullptr ? command : ""), argument,
                                       juce::String::fromUTF8(text != nullptr ? text : ""))
                            .toStdString();
    if (reply != nullptr && replySize > 0)
    {
        const auto n = std::min(answer.size(), static_cast<size_t>(replySize - 1));
        std::memcpy(reply, answer.data(), n);
        reply[n] = '\0';
    }
    return static_cast<int>(answer.size());
}
