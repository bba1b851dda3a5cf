/*
 * Keeps flags in a JSON file without caching: each read parses the file afresh, and each write
 * reads the object, changes one key and replaces the file. A missing or unparsable file counts as
 * having no values.
 */
#include "HelperDefaults.h"

#include <juce_core/juce_core.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace helper
{
namespace
{
juce::var readObject(const std::string& path)
{
    if (path.empty())
        return {};
    // O_NOFOLLOW makes a symbolic link in the file's place fail to open, which reads as no file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Bounds the memory used: reading stops once more than 65536 bytes are held.
        if (n <= 0 || text.size() > (1u << 16))
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    const juce::var v = juce::JSON::parse(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())));
    return v.isObject() ? v : juce::var();
}
} // namespace

HelperDefaults::HelperDefaults(std::string f) : folder(std::move(f)) {}

std::string HelperDefaults::path() const
{
    return folder.empty() ? std::string() : folder + "/defaults.json";
}

bool HelperDefaults::getBool(const std::string& key, bool fallback) const
{
    const juce::var object = readObject(path());
    const juce::Identifier id(key.c_str());
    if (!object.isObject() || !object.getDynamicObject()->hasProperty(id))
        return fallback;
    const juce::var v = object.getDynamicObject()->getProperty(id);
    // Integers count as booleans, so a stored 1 is true; other types give the fallback.
    return v.isBool() || v.isInt() || v.isInt64() ? static_cast<bool>(v) : fallback;
}

bool HelperDefaults::setBool(const std::string& key, bool value)
{
    const std::string target = path();
    if (target.empty())
        return false;
    juce::var object = readObject(target);
    if (!object.isObject())
        object = juce::var(new juce::DynamicObject());
    object.getDynamicObject()->setProperty(juce::Identifier(key.c_str()), value);
    const std::string text = juce::JSON::toString(object).toStdString() + "\n";

    // Made in the same folder, because rename cannot replace a file across file systems.
    std::string temp = folder + "/.defaults.json.XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as failure, so the loop cannot spin.
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // Synced before the rename, so the new name does not refer to unwritten data after a crash.
    ok = ok && ::fsync(fd) == 0;
    // close stands first so that it runs even after an earlier failure.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}
} // namespace helper
