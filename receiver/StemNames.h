#pragma once
// Guessing a track's stem group from the name the host gives it: the name is split into
// lower-case words (at separators, lower-to-upper case steps and letter/digit steps) and
// an ordered list of keyword rules decides. Character classes and case mapping come from
// a fixed UTF-8 locale object, so the guess never depends on the host process's locale.

#include <juce_core/juce_core.h>

#include <string>
#include <string_view>
#include <vector>

namespace StemNames
{
/** The lower-case words of `utf8Name` (a malformed byte sequence reads as U+FFFD, which
    separates words), in UTF-8. */
std::vector<std::string> splitWords(std::string_view utf8Name);

/** The stem group a track name suggests: 0..6, or -1 when no rule recognises it. */
int guessStemFromUtf8(std::string_view utf8Name);
int guessStemFromTrackName(const juce::String& name);
} // namespace StemNames
