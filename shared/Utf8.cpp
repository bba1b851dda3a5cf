/*
 * Decodes one character from its lead byte and continuation bytes. Even a broken one reports a
 * length of at least 1, so a caller stepping by it always advances.
 */
#include "Utf8.h"

namespace TonequillShared
{
Utf8Char decodeUtf8At(std::string_view text, size_t at) noexcept
{
    const auto b0 = static_cast<unsigned char>(text[at]);
    if (b0 < 0x80)
        return { b0, 1, true };
    size_t length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    if ((b0 & 0xE0) == 0xC0)
        length = 2, code = b0 & 0x1F, minimum = 0x80;
    else if ((b0 & 0xF0) == 0xE0)
        length = 3, code = b0 & 0x0F, minimum = 0x800;
    else if ((b0 & 0xF8) == 0xF0)
        length = 4, code = b0 & 0x07, minimum = 0x10000;
    else
        return { 0, 1, false };
    for (size_t taken = 1; taken < length; ++taken)
    {
        if (at + taken >= text.size())
            return { 0, taken, false };
        const auto b = static_cast<unsigned char>(text[at + taken]);
        // The offending byte is not consumed: E2 41 gives length 1, and 41 is then read as 'A'.
        if ((b & 0xC0) != 0x80)
            return { 0, taken, false };
        code = (code << 6) | (b & 0x3F);
    }
    // C0 80 decodes to 0, below the two-byte minimum 0x80, so it is refused as overlong.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return { 0, length, false };
    return { code, length, true };
}
} // namespace TonequillShared
