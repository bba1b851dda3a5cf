#pragma once
// Reference library ids as they arrive from outside (a restored plug-in state, the match
// memory, a settings file) and the few library services the state and the settings need.
//
// An id names a folder under the library, so it is checked by one function before it is
// used anywhere: a user entry's id is the decimal creation time, a factory reference's id
// is one of the compiled-in ones. Everything else ("..", paths, empty text) is refused.

#include "shared/MeasurementRecords.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

struct LibraryEntry
{
    juce::String id;
    juce::String name;
    int64_t created = 0; // milliseconds; 0 for factory references
    bool factory = false;
    juce::String genre;
};

/** The library services that a restored state and the match settings call. LibraryStore
    implements them; tests give a fake. */
class ReferenceLibrary
{
public:
    virtual ~ReferenceLibrary() = default;

    /** The folder that holds one sub-folder per user entry. */
    virtual juce::File libraryDir() const = 0;
    /** User entries newest first, then the factory references in their fixed order. */
    virtual std::vector<LibraryEntry> getLibraryEntries() const = 0;
    /** True when `id` is exactly the id of a compiled-in factory reference. */
    virtual bool isFactoryId(const juce::String& id) const;
};

namespace LibraryIds
{
enum class Kind
{
    invalid,
    user,
    factory,
};

/** Creation times a user id may carry: from 1970 to the last day of the year 9999, so
    that the page's four-digit year shows every one, in any time zone. */
constexpr int64_t maxUserIdMs = 253402214399999;

/** The decimal creation time in milliseconds that names a user entry, written exactly as
    the library writes it: ASCII digits without a leading zero ("0" alone aside), at most
    maxUserIdMs. Any other text would list or load under a time it does not round-trip to. */
bool isUserId(const juce::String& id) noexcept;

/** The one check for an id from outside: a user id, a known factory id, or invalid. */
Kind classify(const juce::String& id, const ReferenceLibrary& library);

/** The id itself when it is valid, else the empty text. */
juce::String sanitise(const juce::String& id, const ReferenceLibrary& library);

/** The folder of user entry `id`; an invalid file for any id that is not a user id. */
juce::File userEntryDir(const juce::String& id, const ReferenceLibrary& library);
} // namespace LibraryIds
