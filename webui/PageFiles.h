#pragma once
// The resource provider of both pages: the fourteen page files compiled into the binary,
// found by base name and served with their MIME type. Both plug-ins hold the same files;
// only the root document differs ("index.html" for the master, "receiver.html" for the
// receiver).

#include <platform/PageBridge.h>

#include <optional>

namespace TonequillWeb
{
/** The MIME type for a file extension (any letter case); "application/octet-stream" for
    extensions outside the map. */
juce::String getMimeForExtension(const juce::String& extension);

/** The page file a request's path names ("/" or "" is `rootDocument`; folders and the
    query are ignored), or nothing. */
std::optional<PageBridge::Resource> serve(const juce::String& path, const juce::String& rootDocument);

/** The provider of one page, for the bridge. */
PageBridge::ResourceProvider providerFor(const juce::String& rootDocument);

/** The file names of the compiled-in page files, in their stored order. */
juce::StringArray fileNames();
} // namespace TonequillWeb
