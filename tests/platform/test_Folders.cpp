/*
 * Checks which folders are chosen for data, settings and helper files, and that they end up
 * private. Each test shapes a TempHome or the environment first, then calls a folder function,
 * which answers the path as a string and creates the folder if needed. Modes that are too open are
 * tightened, while a link, a plain file or another user's folder in the place is refused with an
 * empty string.
 */
#include "platform/Folders.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using tq::test::TempHome;

namespace
{
mode_t modeOf(const fs::path& p)
{
    // The zeroed struct makes a path that lstat cannot read give mode 0, which matches no expected
    // mode. lstat reports on a link itself, not its target.
    struct stat st
    {
    };
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}
} // namespace

TEST(Folders, DefaultsLieUnderHomeAndAreCreatedPrivate)
{
    TempHome home;
    const fs::path h = home.path();

    struct Case
    {
        std::string (*folder)();
        fs::path expected;
    } cases[] = {
        { tq::platform::dataFolder, h / ".local/share/Tonequill" },
        { tq::platform::settingsFolder, h / ".config/Tonequill" },
        { tq::platform::helperFolder, h / ".local/share/Brontiva Plugins" },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.folder(), c.expected.string());
        EXPECT_TRUE(fs::is_directory(c.expected));
        EXPECT_EQ(modeOf(c.expected), 0700u) << c.expected;
        // parents made along the way are private too
        EXPECT_EQ(modeOf(c.expected.parent_path()), 0700u) << c.expected;
    }
}

TEST(Folders, XdgVariablesWinAndRelativeOnesAreIgnored)
{
    TempHome home;
    const fs::path xdg = home.path() / "xdg-data";
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);

    EXPECT_EQ(tq::platform::dataFolder(), (xdg / "Tonequill").string());
    // The helper folder follows XDG_DATA_HOME as the data folder does.
    EXPECT_EQ(tq::platform::helperFolder(), (xdg / "Brontiva Plugins").string());
    EXPECT_EQ(tq::platform::settingsFolder(), (home.path() / ".config/Tonequill").string());
}

TEST(Folders, UnsetHomeFallsBackToThePasswordDatabaseNeverTmp)
{
    TempHome home;
    ::unsetenv("HOME");
    const std::string h = tq::platform::homeFolder();
    EXPECT_FALSE(h.empty());
    // rfind from position 0 answers 0 only when the path starts with /tmp.
    EXPECT_NE(h.rfind("/tmp", 0), 0u);
}

TEST(Folders, FoldersOpenToOthersAreMadePrivate)
{
    // 0707 opens the folder to others alone and 0770 to the group alone, so each must be noticed
    // separately.
    for (const mode_t mode : { 0777, 0755, 0707, 0770 })
    {
        TempHome home;
        const fs::path data = home.path() / ".local/share/Tonequill";
        fs::create_directories(data);
        ASSERT_EQ(::chmod(data.c_str(), mode), 0);
        EXPECT_EQ(tq::platform::dataFolder(), data.string()) << std::oct << mode;
        EXPECT_EQ(modeOf(data), 0700u) << std::oct << mode;
    }
}

TEST(Folders, SymlinkedFolderIsRefused)
{
    TempHome home;
    const fs::path target = home.path() / "elsewhere";
    fs::create_directories(target);
    fs::create_directories(home.path() / ".local/share");
    fs::create_directory_symlink(target, home.path() / ".local/share/Tonequill");

    // The target is an ordinary folder of the same user, so the link alone causes the refusal.
    EXPECT_EQ(tq::platform::dataFolder(), "");
}

TEST(Folders, FolderOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder away";
    TempHome home;
    const fs::path theirs = home.path() / ".config/Tonequill";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);

    EXPECT_EQ(tq::platform::settingsFolder(), "");
}

TEST(Folders, FileInPlaceOfFolderIsRefused)
{
    TempHome home;
    fs::create_directories(home.path() / ".config");
    {
        std::FILE* f = std::fopen((home.path() / ".config/Tonequill").c_str(), "w");
        std::fclose(f);
    }
    EXPECT_EQ(tq::platform::settingsFolder(), "");
}
