// The one writer of library and settings files: whole or not at all, and never "done" when
// it was not.

#include "platform/FileReplace.h"

#include "tests/support/FileFaults.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using tq::test::TempHome;

namespace
{
std::string contentOf(const fs::path& p)
{
    // A path that cannot be opened gives an empty string, so a missing file and an empty one look
    // the same to the checks.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writePlain(const fs::path& p, const std::string& bytes)
{
    // The unnamed stream is closed at the end of the statement, so the bytes are in the file when
    // the function returns.
    std::ofstream(p, std::ios::binary) << bytes;
}

// Everything in `folder` but the names given.
std::vector<std::string> strays(const fs::path& folder, std::initializer_list<const char*> known)
{
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(folder))
        if (std::find_if(known.begin(), known.end(),
                         [&](const char* k) { return e.path().filename() == k; }) == known.end())
            found.push_back(e.path().filename().string());
    return found;
}
} // namespace

TEST(FileReplace, TheNewContentIsThereWholeOrTheOldOneStays)
{
    const std::string fresh = "{\"folders\": [\"a\", \"b\"]}";
    struct Case
    {
        const char* what;
        std::function<void(const fs::path& folder)> before; // shapes the folder
        bool written;
    };
    const Case cases[] = {
        { "no file yet", [](const fs::path&) {}, true },
        { "an old file", [](const fs::path& f) { writePlain(f / "settings.json", "old"); }, true },
        { "a full disk", [](const fs::path& f) { writePlain(f / "settings.json", "old"); }, false },
        { "a folder that refuses writes",
          [](const fs::path& f)
          {
              writePlain(f / "settings.json", "old");
              // Read and execute without write: names can still be looked up, but no entry can be
              // created, renamed or removed.
              fs::permissions(f, fs::perms::owner_read | fs::perms::owner_exec);
          },
          false },
        { "a folder in the target's place",
          [](const fs::path& f) { fs::create_directories(f / "settings.json" / "inside"); }, false },
        { "no folder at all", [](const fs::path& f) { fs::remove_all(f); }, false },
    };
    for (const auto& c : cases)
    {
        TempHome home;
        const fs::path folder = home.path() / "settings";
        fs::create_directories(folder);
        c.before(folder);
        // Taken after the row has shaped the folder and before the call, because what must survive
        // depends on what was there. Both are false for a missing path.
        const bool hadOld = fs::is_regular_file(folder / "settings.json");
        const bool hadFolder = fs::is_directory(folder / "settings.json");
        bool answer;
        {
            tq::test::ModesBind modes;
            // The row is picked by its text, so "a full disk" must read the same here and in the
            // table to get its limit of 0 bytes.
            tq::test::FileSizeLimit limit(std::string_view(c.what) == "a full disk" ? 0 : RLIM_INFINITY);
            answer = tq::platform::replaceFile((folder / "settings.json").string(), fresh);
        }
        // Entries cannot be deleted from a folder without write permission, so the owner gets full
        // access back first.
        if (fs::exists(folder))
            fs::permissions(folder, fs::perms::owner_all);
        EXPECT_EQ(answer, c.written) << c.what;
        // For "a full disk" written is false and hadOld true, so "old" is expected. For "no folder
        // at all" both are false and the content is not compared.
        const std::string expected = c.written ? fresh : hadOld ? "old" : "";
        if (c.written || hadOld)
        {
            EXPECT_EQ(contentOf(folder / "settings.json"), expected) << c.what;
        }
        if (hadFolder)
        {
            EXPECT_TRUE(fs::is_directory(folder / "settings.json" / "inside")) << c.what;
        }
        if (fs::exists(folder))
        {
            // Any name but the target's is a leftover. The exists test is needed because
            // directory_iterator throws on a missing folder.
            EXPECT_EQ(strays(folder, { "settings.json" }), std::vector<std::string> {})
                << c.what << ": a temporary file was left";
        }
    }
}

TEST(FileReplace, ANewFileIsPrivateAndALinkInItsPlaceIsReplacedNotFollowed)
{
    TempHome home;
    const fs::path victim = home.path() / "victim.txt";
    writePlain(victim, "keep me");
    const fs::path target = home.path() / "name.txt";
    fs::create_symlink(victim, target);

    ASSERT_TRUE(tq::platform::replaceFile(target.string(), "Song"));
    // is_symlink looks at the entry itself, which tells a new file from a link that was written
    // through.
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(contentOf(target), "Song");
    EXPECT_EQ(contentOf(victim), "keep me");
    struct stat st
    {
    };
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileReplace, TextLineEndsAreThoseOfJuceOwnTextWriter)
{
    TempHome home;
    const juce::String text = "one\ntwo\r\nthree\rfour\n";
    for (const char* lineEnds : { static_cast<const char*>(nullptr), "\n", "\r\n" })
    {
        const juce::File folder(juce::String(home.path().string()));
        ASSERT_TRUE(tq::platform::replaceFileText(folder.getChildFile("ours.txt"), text, lineEnds));
        ASSERT_TRUE(folder.getChildFile("theirs.txt").replaceWithText(text, false, false, lineEnds));
        // Both files are read as raw bytes, so JUCE's writer sets the expectation for the mixed
        // \n, \r\n and \r.
        EXPECT_EQ(contentOf(home.path() / "ours.txt"), contentOf(home.path() / "theirs.txt"))
            << (lineEnds == nullptr   ? "kept"
                : lineEnds[0] == '\n' ? "\\n"
                                      : "\\r\\n");
    }
}
