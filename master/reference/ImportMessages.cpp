#include "master/reference/ImportMessages.h"

namespace ImportMessages
{
juce::String forDecoderExit(int exitStatus)
{
    // The decoder's exit statuses (decode_main.cpp): 2 unreadable, 3 two seconds or
    // shorter, 4 too long, 5 out of memory, 6 the output could not be written, 7 silence;
    // -1 for one that a signal ended (a codec library that crashed on the file).
    switch (exitStatus)
    {
    case 3:
        return tooShort;
    case 4:
        return tooLong;
    case 5:
        return outOfMemory;
    case 6:
        return workFileFailed;
    case 7:
        return silent;
    default:
        return unreadable;
    }
}
} // namespace ImportMessages
