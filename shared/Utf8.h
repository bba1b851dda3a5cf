#pragma once
// Reading UTF-8 that comes from outside (host track names, the shared block) one
// character at a time.

#include <cstddef>
#include <string_view>

namespace TonequillShared
{
struct Utf8Char
{
    char32_t code = 0;  // the character, when valid
    size_t length = 0;  // bytes to step over: the whole character, or the broken part of one
    bool valid = false; // a whole, shortest-form sequence of a code point outside the surrogates
};

/** The UTF-8 character that begins at `text[at]` (at < text.size()). A broken one steps
    over its lead byte and the continuation bytes that follow it, or, when the sequence is
    whole but overlong, a surrogate or above U+10FFFF, over all of it. */
Utf8Char decodeUtf8At(std::string_view text, size_t at) noexcept;
} // namespace TonequillShared
