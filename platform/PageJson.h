#pragma once
// JSON text for what travels to a page. JUCE 7's own writer prints an undefined value as a
// bare `undefined` and non-finite numbers as words, neither of which a page can parse; here
// both become null, wherever they sit (top level, arrays, objects).

#include <juce_core/juce_core.h>

#include <string>

namespace PageJson
{
/** Compact JSON text of `value`. Undefined, void, methods and non-finite numbers are
    written as null; binary data as its Base64 text. */
std::string write(const juce::var& value);

/** Deepest nesting of arrays and objects that parse() takes (and write() writes). */
constexpr int maxDepth = 64;

/** Parses JSON text; false when it is not valid JSON, not valid UTF-8, or nested deeper
    than maxDepth, with the reason in `error` when one is given. An escaped lone surrogate
    reads as U+FFFD. Nothing here recurses, so no text can run the caller off its stack. */
bool parse(const std::string& text, juce::var& out, std::string* error = nullptr);
} // namespace PageJson
