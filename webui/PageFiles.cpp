/*
 * Answers page requests from the files held in BinaryData. The provider closure hands a request
 * path to the lookup, which reduces it to a base name, scans the stored names for it and pairs the
 * bytes with a MIME type. An empty result means that nothing matched.
 */
#include "PageFiles.h"

#include <BinaryData.h>

#include <map>

namespace TonequillWeb
{
juce::String getMimeForExtension(const juce::String& extension)
{
    // Built once, on the first call. Keys must be lower case, since the lookup lowers its
    // argument.
    static const std::map<juce::String, juce::String> types {
        { "html", "text/html" },     { "htm", "text/html" },         { "css", "text/css" },
        { "js", "text/javascript" }, { "json", "application/json" }, { "png", "image/png" },
        { "jpg", "image/jpeg" },     { "jpeg", "image/jpeg" },       { "svg", "image/svg+xml" },
        { "woff2", "font/woff2" },   { "ttf", "font/ttf" },          { "txt", "text/plain" },
    };
    const auto found = types.find(extension.toLowerCase());
    return found != types.end() ? found->second : juce::String("application/octet-stream");
}

std::optional<PageBridge::Resource> serve(const juce::String& path, const juce::String& rootDocument)
{
    // "/js/app.js?v=2" becomes "/js/app.js", then "js/app.js", and is searched for as "app.js".
    const auto beforeQuery = path.upToFirstOccurrenceOf("?", false, false);
    juce::String relative;
    if (beforeQuery.isEmpty() || beforeQuery == "/")
        relative = rootDocument;
    else
        relative = beforeQuery.fromFirstOccurrenceOf("/", false, false); // empty without a "/"

    const auto baseName = relative.fromLastOccurrenceOf("/", false, false);
    // A path ending in a slash, such as "/js/", names no file.
    if (baseName.isEmpty())
        return std::nullopt;

    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
    {
        // The comparison is case-sensitive, and the first match wins.
        if (baseName != BinaryData::originalFilenames[i])
            continue;
        int size = 0;
        // Both tables share the index: one holds file names, the other the identifiers this call
        // expects.
        const char* data = BinaryData::getNamedResource(BinaryData::namedResourceList[i], size);
        if (data == nullptr)
            return std::nullopt;
        PageBridge::Resource resource;
        resource.bytes.assign(data, data + size);
        const auto extension =
            relative.containsChar('.') ? relative.fromLastOccurrenceOf(".", false, false) : relative;
        resource.mimeType = getMimeForExtension(extension).toStdString();
        return resource;
    }
    return std::nullopt;
}

PageBridge::ResourceProvider providerFor(const juce::String& rootDocument)
{
    // Captured by value, so the closure can outlive the caller's string.
    return [rootDocument](const juce::String& path) { return serve(path, rootDocument); };
}

juce::StringArray fileNames()
{
    juce::StringArray names;
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
        names.add(BinaryData::originalFilenames[i]);
    return names;
}
} // namespace TonequillWeb
