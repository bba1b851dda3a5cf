#pragma once
// The helper's user defaults: a small JSON object in "defaults.json" of the helper's
// folder, replaced whole and atomically on every change.

#include <string>

namespace helper
{
class HelperDefaults
{
public:
    /** `folder` empty: nothing is read or written, every value is its default. */
    explicit HelperDefaults(std::string folder);

    bool getBool(const std::string& key, bool fallback = false) const;
    /** Writes the whole object to a temporary file, syncs it and renames it over the old
        one. False when any step failed (the old file is then untouched). */
    bool setBool(const std::string& key, bool value);

    std::string path() const;

private:
    std::string folder;
};
} // namespace helper
