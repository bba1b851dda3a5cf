#pragma once
// The seven stem groups a mix is matched by: their codes (as the shared block, the plug-in
// state and the separator's stem order use them) and their display names.

#include <cstdint>

namespace TonequillShared
{
inline constexpr int numStemGroups = 7;

enum StemGroup : int32_t
{
    automatic = -1,
    kick = 0,
    snare = 1,
    cymHats = 2,
    bass = 3,
    everythingElse = 4,
    vocals = 5,
    drumBus = 6,
    off = 7,
};

/** Whether `code` names one of the seven groups (not automatic, not off). */
constexpr bool isStemGroup(int code) noexcept
{
    return code >= 0 && code < numStemGroups;
}

/** Display name of a stem group code; "None" outside 0..6. */
constexpr const char* stemGroupName(int code) noexcept
{
    constexpr const char* names[numStemGroups] = { "Kick",   "Snare",   "Cym/Hats", "Bass", "Everything else",
                                                   "Vocals", "Drum bus" };
    return isStemGroup(code) ? names[code] : "None";
}
} // namespace TonequillShared
