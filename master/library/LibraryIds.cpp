/*
 * Decides which ids may name a library entry and maps user ids to folders. The digit form is
 * tested first, and the library is asked only about the rest. A factory id passes classify and
 * sanitise but gets no folder.
 */
#include "master/library/LibraryIds.h"

#include "shared/SharedBlock.h"

bool ReferenceLibrary::isFactoryId(const juce::String& id) const
{
    // Ids without the prefix are turned away before the listing is built.
    if (!id.startsWith("factory-"))
        return false;
    for (const auto& entry : getLibraryEntries())
        if (entry.factory && entry.id == id)
            return true;
    return false;
}

namespace LibraryIds
{
bool isUserId(const juce::String& id) noexcept
{
    const int n = id.length();
    // Fifteen digits reach at most 999999999999999, so the sum below cannot overflow; "0" passes,
    // "007" does not.
    if (n < 1 || n > 15 || (n > 1 && id[0] == '0'))
        return false;
    int64_t value = 0;
    for (auto p = id.getCharPointer(); !p.isEmpty(); ++p)
    {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<int64_t>(*p - '0');
    }
    return value <= maxUserIdMs;
}

Kind classify(const juce::String& id, const ReferenceLibrary& library)
{
    if (isUserId(id))
        return Kind::user;
    if (library.isFactoryId(id))
        return Kind::factory;
    return Kind::invalid;
}

juce::String sanitise(const juce::String& id, const ReferenceLibrary& library)
{
    return classify(id, library) == Kind::invalid ? juce::String() : id;
}

juce::File userEntryDir(const juce::String& id, const ReferenceLibrary& library)
{
    if (!isUserId(id))
        return {};
    const juce::File dir = library.libraryDir();
    if (dir == juce::File())
        return {};
    return dir.getChildFile(id);
}
} // namespace LibraryIds
