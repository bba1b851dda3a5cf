#pragma once
// The files of a "stems" folder, as a finished import writes it and a library entry keeps
// it: the excerpt of the mix and one file per stem group, each 16-bit stereo 44100 Hz.

#include "shared/StemGroups.h"

#include <array>
#include <cstdint>

namespace StemFiles
{
/** The largest stem file taken from a stems folder: twenty minutes (the longest song the
    import takes) of its audio, and room for the header. A larger one is no stem of ours. */
inline constexpr uint64_t maxBytes = uint64_t { 20 * 60 } * 44100 * 2 * 2 + 64 * 1024;

/** The number of files: the seven groups and the mix. */
inline constexpr int count = TonequillShared::numStemGroups + 1;
/** The mix's stem index; the groups take their codes, 0..6. */
inline constexpr int mix = TonequillShared::numStemGroups;

/** File names by stem index. */
inline constexpr std::array<const char*, count> names = { "kick.wav",  "snare.wav", "cymbals.wav",
                                                          "bass.wav",  "other.wav", "vocals.wav",
                                                          "drums.wav", "mix.wav" };

/** The file name of stem index `stem`; empty outside 0..count-1 (the page sends these). */
constexpr const char* name(int stem) noexcept
{
    return stem >= 0 && stem < count ? names[static_cast<size_t>(stem)] : "";
}
} // namespace StemFiles
