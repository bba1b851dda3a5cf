/*
 * Builds the list of factory references from JSON documents embedded in the binary, and writes a
 * preset back in the same format. parse() skips a document it cannot use and carries on with the
 * rest. factoryPresets() runs it once over the embedded resources, and findFactoryPreset() returns
 * pointers into that static list, which stay valid for the life of the process.
 */
#include "master/library/FactoryReferences.h"

#include "PresetData.h"

namespace
{
bool decodeBase64(const juce::var& value, juce::MemoryBlock& out)
{
    // The stream writes from the start of the block and trims it to the decoded size when it is
    // destroyed on return.
    out.reset();
    juce::MemoryOutputStream stream(out, false);
    return juce::Base64::convertFromBase64(stream, value.toString());
}

juce::String base64(const juce::MemoryBlock& block)
{
    return juce::Base64::toBase64(block.getData(), block.getSize());
}

// JSON string literal with every character outside printable ASCII escaped as \uXXXX
// (UTF-16 pairs above the basic plane), so documents stay ASCII.
juce::String quoted(const juce::String& text)
{
    juce::String out = "\"";
    for (auto p = text.getCharPointer(); !p.isEmpty(); ++p)
    {
        const auto c = static_cast<uint32_t>(*p);
        if (c == '"' || c == '\\')
            out << '\\' << juce::String::charToString(static_cast<juce::juce_wchar>(c));
        else if (c >= 0x20 && c < 0x7f)
            out << juce::String::charToString(static_cast<juce::juce_wchar>(c));
        else if (c < 0x10000)
            out << "\\u" << juce::String::toHexString(static_cast<int>(c)).paddedLeft('0', 4);
        else
        {
            // Splits the code point into a surrogate pair: U+1F600 gives v = 0xf600, whose upper
            // bits 0x3d make d83d and lower bits 0x200 make de00.
            const uint32_t v = c - 0x10000;
            out << "\\u" << juce::String::toHexString(static_cast<int>(0xd800 + (v >> 10))).paddedLeft('0', 4)
                << "\\u"
                << juce::String::toHexString(static_cast<int>(0xdc00 + (v & 0x3ff))).paddedLeft('0', 4);
        }
    }
    return out + "\"";
}
} // namespace

namespace FactoryReferences
{
std::vector<FactoryPreset> parse(const std::vector<std::pair<const char*, int>>& documents)
{
    std::vector<FactoryPreset> presets;
    for (const auto& [data, size] : documents)
    {
        if (data == nullptr || size <= 0)
            continue;
        juce::var doc;
        if (juce::JSON::parse(juce::String::fromUTF8(data, size), doc).failed() ||
            doc.getDynamicObject() == nullptr)
            continue;
        FactoryPreset p;
        p.id = doc.getProperty("id", {}).toString();
        p.name = doc.getProperty("name", {}).toString();
        p.genre = doc.getProperty("genre", {}).toString();
        if (!p.id.startsWith("factory-") || p.name.isEmpty())
            continue;
        // The profile is required, so text that does not decode drops the preset. Its size is not
        // checked here.
        if (!decodeBase64(doc.getProperty("profile", {}), p.profile))
            continue;
        // Width and fine are optional: their decode results are ignored and the preset is kept
        // either way.
        decodeBase64(doc.getProperty("width", {}), p.width);
        if (doc.getDynamicObject()->hasProperty("fine"))
            decodeBase64(doc.getProperty("fine", {}), p.fine);
        presets.push_back(std::move(p));
    }
    return presets;
}

juce::String write(const FactoryPreset& p)
{
    // The base64 alphabet has no quote or backslash, so only the text fields need quoted().
    return "{\"version\": 1, \"id\": " + quoted(p.id) + ", \"name\": " + quoted(p.name) +
           ", \"genre\": " + quoted(p.genre) + ", \"profile\": \"" + base64(p.profile) + "\", \"width\": \"" +
           base64(p.width) + "\", \"fine\": \"" + base64(p.fine) + "\"}";
}
} // namespace FactoryReferences

const std::vector<FactoryPreset>& factoryPresets()
{
    // A function-local static: built once, thread-safe, kept for the life of the process.
    static const std::vector<FactoryPreset> presets = []
    {
        std::vector<std::pair<const char*, int>> documents;
        for (int i = 0; i < PresetData::namedResourceListSize; ++i)
        {
            // A resource that yields no data is still added to the list; parse() skips null or
            // empty documents.
            int size = 0;
            const char* data = PresetData::getNamedResource(PresetData::namedResourceList[i], size);
            documents.emplace_back(data, size);
        }
        return FactoryReferences::parse(documents);
    }();
    return presets;
}

const FactoryPreset* findFactoryPreset(const juce::String& id)
{
    // A linear search on the exact id; if two presets shared one, the earlier in resource order
    // would win.
    for (const auto& p : factoryPresets())
        if (p.id == id)
            return &p;
    return nullptr;
}
