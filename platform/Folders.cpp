/*
 * Works out the suite's per-user folders from the environment and hands each out only once it
 * exists and has passed the checks. The base is an absolute XDG variable or else a default below
 * the home folder; the suite's name is appended and checkedFolder passes the path to
 * ensurePrivateFolder. An empty string means failure at every step, so callers must test for it
 * before building paths on it.
 */
#include "Folders.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tq::platform
{
namespace
{
std::string absoluteEnv(const char* name)
{
    const char* v = std::getenv(name);
    // Relative XDG paths are invalid and must be ignored.
    if (v == nullptr || v[0] != '/')
        return {};
    return v;
}

std::string baseFolder(const char* xdgVariable, const char* defaultBelowHome)
{
    std::string base = absoluteEnv(xdgVariable);
    if (!base.empty())
        return base;
    const std::string home = homeFolder();
    if (home.empty())
        return {};
    return home + defaultBelowHome;
}

std::string checkedFolder(std::string path)
{
    if (path.empty() || !ensurePrivateFolder(path))
        return {};
    return path;
}
} // namespace

std::string homeFolder()
{
    std::string home = absoluteEnv("HOME");
    if (!home.empty())
        return home;

    struct passwd pw
    {
    };
    struct passwd* result = nullptr;
    // Holds the text that pw_dir points to, so the path must be copied into the returned string
    // before this goes out of scope.
    char buffer[4096];
    if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] == '/')
        return result->pw_dir;
    return {};
}

std::string dataFolder()
{
    const std::string base = baseFolder("XDG_DATA_HOME", "/.local/share");
    // An empty base stays empty; with the name appended it would become "/Tonequill", a folder at
    // the root.
    return checkedFolder(base.empty() ? base : base + "/Tonequill");
}

const std::string& processDataFolder()
{
    // Set once, by the first call, even from several threads at once; an empty result is kept as
    // well.
    static const std::string folder = dataFolder();
    return folder;
}

std::string settingsFolder()
{
    const std::string base = baseFolder("XDG_CONFIG_HOME", "/.config");
    return checkedFolder(base.empty() ? base : base + "/Tonequill");
}

std::string helperFolder()
{
    const std::string base = baseFolder("XDG_DATA_HOME", "/.local/share");
    return checkedFolder(base.empty() ? base : base + "/Brontiva Plugins");
}

std::vector<std::string> systemModelFolders()
{
    return { "/usr/local/share/tonequill", "/usr/share/tonequill" };
}

bool ensurePrivateFolder(const std::string& path)
{
    if (path.empty() || path[0] != '/')
    {
        std::fprintf(stderr, "tonequill: refusing folder \"%s\": not an absolute path\n", path.c_str());
        return false;
    }

    // Make every missing component; existing parents are left as they are.
    for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1))
    {
        // For "/a/b" the rounds make "/a", then "/a/b": in the last one pos is npos and substr
        // gives the whole path.
        const std::string part = path.substr(0, pos);
        // EEXIST also covers a plain file or a link of that name, so the last component still
        // needs the checks below.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
        {
            std::fprintf(stderr, "tonequill: cannot create folder \"%s\": %s\n", part.c_str(),
                         std::strerror(errno));
            return false;
        }
        if (pos == std::string::npos)
            break;
    }

    struct stat st
    {
    };
    // lstat looks at the link itself; stat would follow it and report the folder behind it.
    if (::lstat(path.c_str(), &st) != 0)
    {
        std::fprintf(stderr, "tonequill: cannot inspect folder \"%s\": %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    if (S_ISLNK(st.st_mode))
    {
        std::fprintf(stderr, "tonequill: refusing folder \"%s\": it is a symbolic link\n", path.c_str());
        return false;
    }
    if (!S_ISDIR(st.st_mode))
    {
        std::fprintf(stderr, "tonequill: refusing folder \"%s\": it is not a folder\n", path.c_str());
        return false;
    }
    if (st.st_uid != ::geteuid())
    {
        std::fprintf(stderr, "tonequill: refusing folder \"%s\": it belongs to another user\n", path.c_str());
        return false;
    }
    // A folder left open to others (mode 0777 from an old copy or a careless umask) would
    // let any local user replace its files, the shared block among them: made private again.
    if ((st.st_mode & 077) != 0)
    {
        // Any group or other bit leads here, reading included: 0755 & 077 is 055. The mode is set
        // through a descriptor opened without following a link, so a path swapped after lstat
        // cannot redirect the change through a link in its last component.
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const bool done = fd >= 0 && ::fchmod(fd, 0700) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!done)
        {
            std::fprintf(
                stderr, "tonequill: refusing folder \"%s\": others may write it and its mode cannot be set\n",
                path.c_str());
            return false;
        }
    }
    return true;
}
} // namespace tq::platform
