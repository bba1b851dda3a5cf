#pragma once
// Factory reference templates: synthetic six-stem arrangements (kick, snare, cymbals, bass,
// other, vocals), one family per genre, rendered from a seed and measured the way an
// imported reference is: the drum bus through the import's drum split, every group and
// the mix through the import's analysis. Nothing here is measured from a recording.

#include "master/library/FactoryReferences.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cstdint>
#include <vector>

namespace FactoryTemplates
{
inline constexpr double rate = 44100.0;
inline constexpr double seconds = 20.0;

struct Genre
{
    const char* key;     // the document's "genre"
    const char* display; // the first word of the name
};

inline constexpr std::array<Genre, 6> genres { { { "pop", "Pop" },
                                                 { "rnb", "R&B" },
                                                 { "rock", "Rock" },
                                                 { "electronic", "Electronic" },
                                                 { "hiphop", "Hip-hop" },
                                                 { "country", "Country" } } };

/** Templates per genre in the shipped set. */
inline constexpr int perGenre = 4;

/** The six stems of one template, stereo at `rate`. */
struct Arrangement
{
    juce::AudioBuffer<float> kick, snare, cymbals, bass, other, vocals;
};

/** Renders template `number` (1-based) of genre `genre` (an index into `genres`). */
Arrangement render(int genre, int number);

/** "factory-gt-" and 10 lower-case hex digits: the genre, then the number (so they sort in order). */
juce::String idOf(int genre, int number);

/** Renders and measures one template into its factory reference. */
FactoryPreset make(int genre, int number);

/** Every template of the shipped set, in (genre, number) order. */
std::vector<std::pair<int, int>> all();
} // namespace FactoryTemplates
