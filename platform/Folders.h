#pragma once
// Where the suite keeps its files on Linux. Every deliverable asks these functions and
// nothing else, so the folders and their checks are the same everywhere.

#include <string>
#include <vector>

namespace tq::platform
{
/** The user's home folder: HOME, or the password database when HOME is unset or empty.
    Never /tmp. Empty when neither gives an absolute path. */
std::string homeFolder();

/** $XDG_DATA_HOME/Tonequill, default ~/.local/share/Tonequill: the shared block, the
    library, working folders and captures. */
std::string dataFolder();
/** dataFolder() as this process first found it: a process meets the others through one
    block and keeps one library, so its folder stays put when the environment changes. */
const std::string& processDataFolder();
/** $XDG_CONFIG_HOME/Tonequill, default ~/.config/Tonequill: defaults.json, logs, editor
    files. */
std::string settingsFolder();
/** $XDG_DATA_HOME/Brontiva Plugins: the audio helper's lock file, log and defaults. */
std::string helperFolder();
/** System-wide model folders, in the order they are searched. */
std::vector<std::string> systemModelFolders();

/** Creates `path` and any missing parents with mode 0700 and checks the folder itself:
    it must be a real folder (not a symlink) owned by this user. Returns false, with one
    line on standard error naming the reason, when it is refused or cannot be made. */
bool ensurePrivateFolder(const std::string& path);
} // namespace tq::platform
