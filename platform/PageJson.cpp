#include "PageJson.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace PageJson
{
namespace
{
void writeString(std::string& out, const juce::String& text)
{
    out += '"';
    for (auto p = text.getCharPointer(); !p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        switch (c)
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            {
                // A surrogate or a value past Unicode has no UTF-8 form: the page gets U+FFFD.
                out += "\xEF\xBF\xBD";
            }
            else if (c < 0x20 || c == 0x2028 || c == 0x2029)
            {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
                out += buffer;
            }
            else
            {
                char utf8[4];
                const auto n = juce::CharPointer_UTF8::getBytesRequiredFor(c);
                juce::CharPointer_UTF8 w(utf8);
                w.write(c);
                out.append(utf8, n);
            }
        }
    }
    out += '"';
}

/** Length of the valid UTF-8 sequence at `at`, or 0: no overlong forms, no surrogates,
    nothing past U+10FFFF. */
size_t utf8SequenceLength(const std::string& text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF; // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        lo = lead == 0xE0 ? 0xA0 : 0x80;
        hi = lead == 0xED ? 0x9F : 0xBF;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        lo = lead == 0xF0 ? 0x90 : 0x80;
        hi = lead == 0xF4 ? 0x8F : 0xBF;
    }
    else
        return 0;
    if (at + length > text.size() || byte(at + 1) < lo || byte(at + 1) > hi)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    return length;
}

int hexValue(const std::string& text, size_t at)
{
    if (at + 4 > text.size())
        return -1;
    int value = 0;
    for (size_t i = at; i < at + 4; ++i)
    {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

void appendUtf8(std::string& out, uint32_t c)
{
    char utf8[4];
    const auto n = juce::CharPointer_UTF8::getBytesRequiredFor(static_cast<juce::juce_wchar>(c));
    juce::CharPointer_UTF8 w(utf8);
    w.write(static_cast<juce::juce_wchar>(c));
    out.append(utf8, n);
}

/** Copies `text` to `out` when it is valid UTF-8 nested no deeper than maxDepth, with every
    escaped surrogate written out as its character: a pair as the one it encodes, a
    lone one as U+FFFD; else gives why not. Nothing here recurses. */
const char* screen(const std::string& text, std::string& out)
{
    out.clear();
    out.reserve(text.size());
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size();)
    {
        const char c = text[i];
        const auto length = utf8SequenceLength(text, i);
        if (length == 0)
            return "not valid UTF-8";
        if (length > 1)
        {
            out.append(text, i, length);
            i += length;
            continue;
        }
        if (inString)
        {
            if (c == '"')
                inString = false;
            else if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'u')
            {
                const int unit = hexValue(text, i + 2);
                if (unit >= 0xD800 && unit <= 0xDFFF)
                {
                    const bool high = unit < 0xDC00;
                    const int next = high && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u'
                                         ? hexValue(text, i + 8)
                                         : -1;
                    if (next >= 0xDC00 && next <= 0xDFFF)
                    {
                        appendUtf8(out, 0x10000u + ((static_cast<uint32_t>(unit) - 0xD800u) << 10) +
                                            (static_cast<uint32_t>(next) - 0xDC00u));
                        i += 12;
                    }
                    else
                    {
                        appendUtf8(out, 0xFFFD);
                        i += 6;
                    }
                    continue;
                }
            }
            else if (c == '\\' && i + 1 < text.size())
            {
                out.append(text, i, 2); // an escaped quote must not end the string
                i += 2;
                continue;
            }
        }
        else if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
        {
            if (++depth > maxDepth)
            {
                static const std::string tooDeep =
                    "nested deeper than " + std::to_string(maxDepth) + " levels";
                return tooDeep.c_str();
            }
        }
        else if (c == ']' || c == '}')
            --depth;
        out += c;
        ++i;
    }
    return nullptr;
}

void writeNumber(std::string& out, double v)
{
    if (!std::isfinite(v))
    {
        out += "null";
        return;
    }
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, result.ptr);
}

void writeValue(std::string& out, const juce::var& v, int depth)
{
    if (depth > maxDepth) // a cycle through shared objects would never end
    {
        out += "null";
        return;
    }
    if (v.isBool())
        out += static_cast<bool>(v) ? "true" : "false";
    else if (v.isInt() || v.isInt64())
        out += std::to_string(static_cast<juce::int64>(v));
    else if (v.isDouble())
        writeNumber(out, static_cast<double>(v));
    else if (v.isString())
        writeString(out, v.toString());
    else if (v.isBinaryData())
        writeString(out, v.getBinaryData()->toBase64Encoding());
    else if (const auto* array = v.getArray())
    {
        out += '[';
        for (int i = 0; i < array->size(); ++i)
        {
            if (i > 0)
                out += ',';
            writeValue(out, array->getReference(i), depth + 1);
        }
        out += ']';
    }
    else if (auto* object = v.getDynamicObject())
    {
        out += '{';
        bool first = true;
        for (const auto& property : object->getProperties())
        {
            if (!first)
                out += ',';
            first = false;
            writeString(out, property.name.toString());
            out += ':';
            writeValue(out, property.value, depth + 1);
        }
        out += '}';
    }
    else
        out += "null"; // undefined, void, methods, other objects
}
} // namespace

std::string write(const juce::var& value)
{
    std::string out;
    writeValue(out, value, 0);
    return out;
}

bool parse(const std::string& text, juce::var& out, std::string* error)
{
    // JUCE's parser recurses once per level and would run off a worker's stack on a body of
    // brackets; its strings take any bytes and keep a lone surrogate escape as it is. So the
    // text is screened (and its escapes made whole) before it gets there.
    std::string screened;
    if (const char* why = screen(text, screened))
    {
        if (error != nullptr)
            *error = why;
        return false;
    }
    const auto result =
        juce::JSON::parse(juce::String::fromUTF8(screened.data(), static_cast<int>(screened.size())), out);
    if (result.failed() && error != nullptr)
        *error = result.getErrorMessage().toStdString();
    return result.wasOk();
}
} // namespace PageJson
