#pragma once
// The factory references compiled into the master: small JSON documents, parsed once and
// listed after the user's library entries. They have no folder, no stems and no settings.

#include <juce_core/juce_core.h>

#include <utility>
#include <vector>

struct FactoryPreset
{
    juce::String id, name, genre;
    juce::MemoryBlock profile, width, fine; // decoded blocks, sizes as stored
};

/** Every compiled-in reference, in the order of the resource table (ascending code);
    built on first use and shared by every master of the process. */
const std::vector<FactoryPreset>& factoryPresets();

/** The preset whose id equals `id` exactly, or null. */
const FactoryPreset* findFactoryPreset(const juce::String& id);

namespace FactoryReferences
{
/** Parses documents in the given order. A document that is not JSON, whose id lacks the
    "factory-" prefix, whose name is empty or whose profile is not Base64 is left out. */
std::vector<FactoryPreset> parse(const std::vector<std::pair<const char*, int>>& documents);

/** One document in the stored form: keys in their fixed order, ", " and ": " between
    them, ASCII only. */
juce::String write(const FactoryPreset& preset);
} // namespace FactoryReferences
