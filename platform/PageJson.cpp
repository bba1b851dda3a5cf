#include "PageJson.h"

#include <charconv>
#include <cmath>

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
            if (c < 0x20 || c == 0x2028 || c == 0x2029)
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
    if (depth > 64) // a cycle through shared objects would never end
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

bool parse(const std::string& text, juce::var& out)
{
    const auto result =
        juce::JSON::parse(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())), out);
    return result.wasOk();
}
} // namespace PageJson
