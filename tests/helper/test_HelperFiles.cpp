// The helper's own files: the log, the locks and the defaults.

#include "HelperTestSupport.h"
#include "helper/HelperDefaults.h"
#include "helper/InstanceLock.h"
#include "helper/KsrService.h"
#include "tests/support/Deadline.h"
#include "tests/support/TinyDisk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;

// A file that is missing or can't be opened reads as empty text, so a check for content fails
// rather than throws.
std::string readFile(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(HelperLog, AppendsPrivateLinesAndNeverFollowsALinkPlantedAtItsPath)
{
    tq::test::TempHome home;
    const fs::path folder = home.path();
    const fs::path victim = folder / "victim";
    {
        std::ofstream(victim) << "precious\n";
    }
    // The link points at a file with known text, so a log that followed it would show up as a
    // change there.
    fs::create_symlink(victim, folder / helper::HelperLog::fileName);

    helper::HelperLog log(folder.string());
    log.line("first");
    EXPECT_EQ(readFile(victim), "precious\n");

    // The same log object must write once the link is gone, so one refusal does not silence it for
    // good.
    fs::remove(folder / helper::HelperLog::fileName);
    log.line("one");
    log.line("two");
    const std::string text = readFile(log.path());
    // Only the end of each line is compared; what the log puts before the two spaces is left open.
    EXPECT_NE(text.find("  one\n"), std::string::npos);
    EXPECT_LT(text.find("  one\n"), text.find("  two\n"));
    EXPECT_EQ(fs::status(log.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(HelperLog, AFullLogMovesAsideAndTheNewOneStartsEmpty)
{
    tq::test::TempHome home;
    // The limit is 200 bytes. Each line's text is 21 characters and a line break, so ten lines
    // need at least 220 and the log must move aside at least once.
    helper::HelperLog log(home.path().string(), 200);
    for (int i = 0; i < 10; ++i)
        log.line("line " + std::to_string(i) + " with some text");
    EXPECT_LE(fs::file_size(log.path()), 200u);
    // file_size throws when the file is missing, so this also proves that an old log was kept.
    EXPECT_LE(fs::file_size(log.path() + ".1"), 200u);
    EXPECT_NE(readFile(log.path()).find("line 9"), std::string::npos);
}

TEST(HelperLog, WithoutAFolderLinesAreLostAndNothingIsWrittenElsewhere)
{
    helper::HelperLog log("");
    log.line("nowhere");
    // An empty folder gives an empty path, not a bare file name that would land in the working
    // directory.
    EXPECT_EQ(log.path(), "");
}

TEST(FileLock, TheHolderNamesItsPidAndASecondTakerIsTurnedAway)
{
    tq::test::TempHome home;
    const std::string path = helper::instanceLockPath(home.path().string());
    {
        // Longer than a pid and a line break, so the next check shows that the old text is cut off
        // and not just overwritten at its start.
        std::ofstream(path) << "99999999 stale text\n";
    }
    helper::FileLock first;
    ASSERT_EQ(first.take(path, true), helper::LockResult::taken);
    EXPECT_EQ(readFile(path), std::to_string(::getpid()) + "\n");
    // Both takers live in one process, so a lock that is counted per process would let the second
    // one in.
    helper::FileLock second;
    EXPECT_EQ(second.take(path, true), helper::LockResult::heldByOther);
    // The taker that was turned away must not have emptied or rewritten the holder's pid.
    EXPECT_EQ(readFile(path), std::to_string(::getpid()) + "\n");
}

TEST(HelperLog, AFifoAtItsPathLosesTheLinesWithoutWaitingForAReader)
{
    tq::test::TempHome home;
    helper::HelperLog log(home.path().string());
    ASSERT_EQ(::mkfifo(log.path().c_str(), 0600), 0);
    {
        // Opening a fifo for writing normally blocks until someone opens it for reading; the
        // deadline catches a log that waits like that.
        const tq::test::Deadline deadline("a log line into a fifo");
        log.line("lost");
    }
    // A reader on the other end gets nothing either: a fifo is not a log.
    const int reader = ::open(log.path().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    {
        const tq::test::Deadline deadline("a log line into a fifo with a reader");
        log.line("lost too");
    }
    char byte;
    // read gives 0 when no writer has the fifo open and -1 when one has but sent nothing. Either
    // way no byte arrived.
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
}

// Every path at which no lock can be had: the helper then refuses to run.
TEST(FileLock, NoLockIsHadThroughALinkAFifoAFolderOrWithoutAFolder)
{
    struct Row
    {
        const char* name;
        std::function<void(const fs::path& lockPath)> craft;
    };
    // The link to a missing file matters by itself: an open that creates files and follows links
    // would make the target.
    const Row rows[] = {
        { "a link to a missing file",
          [](const fs::path& p) { fs::create_symlink(p.parent_path() / "target", p); } },
        { "a link to a file of ours",
          [](const fs::path& p)
          {
              std::ofstream(p.parent_path() / "target") << "x";
              fs::create_symlink(p.parent_path() / "target", p);
          } },
        { "a fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); } },
        { "a folder", [](const fs::path& p) { fs::create_directory(p); } },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        tq::test::TempHome home;
        const fs::path path = helper::instanceLockPath(home.path().string());
        row.craft(path);
        helper::FileLock lock;
        // Covers the fifo row, where a plain open could wait for the other end forever.
        const tq::test::Deadline deadline(row.name);
        EXPECT_EQ(lock.take(path, true), helper::LockResult::unavailable);
        EXPECT_FALSE(lock.held());
        // The target may exist only in the row that made it itself. Comparing pointers is enough,
        // because `row` refers to an element of `rows`.
        EXPECT_EQ(fs::exists(home.path() / "target"), row.name == rows[1].name)
            << "nothing made through the link";
    }
    helper::FileLock lock;
    EXPECT_EQ(lock.take(helper::instanceLockPath(""), true), helper::LockResult::unavailable);
}

TEST(HelperDefaults, ValuesSurviveAndTheFileIsReplacedWhole)
{
    tq::test::TempHome home;
    helper::HelperDefaults defaults(home.path().string());
    EXPECT_FALSE(defaults.getBool("ScreenRecordingPermissionRequested"));
    ASSERT_TRUE(defaults.setBool("ScreenRecordingPermissionRequested", true));
    ASSERT_TRUE(defaults.setBool("Other", false));
    // A new object has read nothing yet, so the value must come from the file, and storing the
    // second key must have kept the first.
    EXPECT_TRUE(helper::HelperDefaults(home.path().string()).getBool("ScreenRecordingPermissionRequested"));
    EXPECT_EQ(fs::status(defaults.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(home.path()))
        ++files;
    EXPECT_EQ(files, 1) << "no temporary file left";

    {
        // Broken text must not make the file useless: a read still answers, with true as its
        // fallback, and a write goes through.
        std::ofstream(defaults.path()) << "{ not json";
    }
    EXPECT_TRUE(defaults.getBool("ScreenRecordingPermissionRequested", true));
    EXPECT_TRUE(defaults.setBool("ScreenRecordingPermissionRequested", true));
}
} // namespace

TEST(KestrunBlocks, AFullDiskRefusesTheBlocksInsteadOfFaulting)
{
    struct Row
    {
        const char* what;
        std::function<bool(const std::string& folder)> map; // false: refused
    };
    const Row rows[] = {
        { "the meters' block", [](const std::string& folder)
          { return KestrunShared::mapShared(folder + "/kestrun.shm", true) != nullptr; } },
        { "the stereo block", [](const std::string& folder)
          { return KestrunStereoShared::map(folder + "/stereo.shm") != nullptr; } },
    };
    for (const auto& row : rows)
    {
        // The run with room is the control: it shows that the block fits on this disk, so the
        // refusal comes from the missing space.
        for (const bool full : { true, false })
        {
            SCOPED_TRACE(std::string(row.what) + (full ? " on a full disk" : " with room"));
            const tq::test::TempHome home;
            const fs::path folder = home.path() / "disk";
            fs::create_directory(folder);
            const auto run =
                tq::test::runOnTinyDisk(folder.string(), 64 * 1024,
                                        [&]
                                        {
                                            if (full)
                                            {
                                                // Writes 4 KiB at a time until the disk takes no
                                                // more. Each flush pushes the chunk out of the
                                                // stream's buffer, so the failure shows and ends the
                                                // loop.
                                                std::ofstream filler(folder / "filler", std::ios::binary);
                                                const std::string chunk(4096, 'x');
                                                while (filler.write(chunk.data(), chunk.size()))
                                                    filler.flush();
                                            }
                                            // The child reports through its exit status: 11 for a
                                            // mapped block, 10 for a refused one.
                                            return row.map(folder.string()) ? 11 : 10;
                                        });
            if (!run.unavailable.empty())
                GTEST_SKIP() << run.unavailable;
            // A file can be given a size the disk has no room for, and touching such a page
            // through a mapping raises SIGBUS. The signal is therefore ruled out before the exit
            // code is read.
            ASSERT_TRUE(WIFEXITED(run.status))
                << "ended by signal " << (WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0);
            EXPECT_EQ(WEXITSTATUS(run.status), full ? 10 : 11);
        }
    }
}
