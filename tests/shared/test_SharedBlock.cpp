/*
 * Exercises the memory block that several processes map from one file: its byte layout, how it is
 * created or refused, how slots are claimed and lost, and how records are copied under sequence
 * counters. Most tests map a fresh block in a temporary folder, write through the shared helpers
 * and read the fields back. Others fork, because races between processes, torn reads and a full
 * disk only show with real processes and real mappings. A counter is odd while a write is under
 * way and even once it is done, and heartbeats in milliseconds decide who still holds a slot.
 */
#include "platform/Folders.h"
#include "shared/SharedBlock.h"
#include "tests/support/TempHome.h"
#include "tests/support/TinyDisk.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace TonequillShared;
using tq::test::TempHome;

namespace
{
// Reads until the pipe closes, so output longer than the buffer arrives whole. If the command
// can't be started the result is an empty string.
std::string runCapture(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r"))
    {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Splits each output line at its first space only, so a value such as "Reference Song" keeps its
// own spaces. Lines without a space are dropped.
std::map<std::string, std::string> decodeWithPython(const fs::path& file, int slot)
{
    const std::string out = runCapture("/usr/bin/python3 " TQ_TEST_DIR "/decode_block.py '" + file.string() +
                                       "' " + std::to_string(slot));
    std::map<std::string, std::string> fields;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
    {
        const auto space = line.find(' ');
        if (space != std::string::npos)
            fields[line.substr(0, space)] = line.substr(space + 1);
    }
    return fields;
}

// Prints bytes in memory order, so a little-endian integer appears with its low byte first.
std::string hexOf(const void* p, size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i)
    {
        const auto b = static_cast<const unsigned char*>(p)[i];
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

void writeFile(const fs::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary) << bytes;
}

// A fresh, initialised block in a temporary file.
struct Block
{
    // The order of these members matters: the path is built from home, and the mapping from the
    // path. The folder has to exist before either.
    TempHome home;
    fs::path file = home.path() / "block.shm";
    State* s = mapAndInitialise(file.string());
};
} // namespace

TEST(SharedBlock, DefaultPathIsInTheDataFolder)
{
    // The data folder is cached per process, so only the path's shape is checked here.
    const std::string defaultPath = blockPath(tq::platform::processDataFolder());
    EXPECT_TRUE(defaultPath.ends_with("/Tonequill/shared-v14.shm")) << defaultPath;
}

// Writes one value into many parts of the block and has a separate Python script read the file. A
// test that read back through the same C++ structs would still pass if a field moved, whereas the
// script would then find other bytes.
TEST(SharedBlock, IndependentDecoderReadsWhatWeWrote)
{
    Block b;
    ASSERT_NE(b.s, nullptr);
    State& s = *b.s;

    // The floating-point values in this test are exact binary fractions, so they can be compared
    // as text without rounding.
    store(s.masterHeartbeatMs, int64_t { 1700000000000 });
    store(s.correctionsActive, 1);
    word(s.learnGeneration).fetch_add(3);

    StemProfile mix;
    mix.valid = 1;
    mix.lufs = -14.25f;
    mix.peak = 0.875f;
    mix.crest = 11.5f;
    mix.ltas[0] = -42.5f;
    mix.ltas[27] = -61.75f;
    mix.width[2] = -7.5f;
    mix.spread = 6.25f;
    mix.hit = -9.5f;
    StemProfile stems[numStemGroups];
    // A copy that differs in lufs alone: reading the mix where stem 6 belongs would give -14.25
    // instead of -20.5.
    stems[6] = mix;
    stems[6].lufs = -20.5f;
    publishReference(s, mix, stems, true, "Reference Song");

    ReceiverSlot& slot = s.slots[3];
    ASSERT_EQ(claimSlot(s, 0, 0, 0), -1) << "an instance id of 0 would read as a free slot";
    // Three other owners fill slots 0 to 2, so the slot under test is number 3 and the distance
    // between slots is checked along with the offsets inside one.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(claimSlot(s, 100 + i, -1, 1700000000000), i);
    ASSERT_EQ(claimSlot(s, 4242, 5, 1700000000000), 3);
    store(slot.resolvedStem, 5);
    store(slot.guessedStem, 5);
    writeTrackName(slot, "Lead Vox");
    store(slot.meterDb, -12.5f);
    store(slot.appliedGainDb, 1.5f);
    SlotAnalysis a {};
    a.ltas[5] = -33.25f;
    a.widthPrint.valid = 1;
    a.widthPrint.delayMs = 4.75f;
    a.fineDb[223] = -70.5f;
    // One guarded write takes the counter from 0 to 1 and on to 2, which is why the decoder should
    // see 2 for each record written once.
    writeGuarded(slot.analysisSeq, &slot.analysis, &a, sizeof a);
    SlotCorrection c {};
    c.corrEqDb[15] = 2.5f;
    c.corrGainDb = -3.25f;
    c.widthAlgo = 3;
    c.autoSideEqDb[7] = 1.25f;
    c.sideEq = 1;
    writeGuarded(slot.correctionSeq, &slot.correction, &c, sizeof c);
    store(slot.correctionsPresent, 1);
    store(s.slots[3].mute, 1);

    store(s.helperHeartbeatMs, int64_t { 1700000001000 });
    store(s.pluginHeartbeatMs, int64_t { 1700000002000 });
    store(s.recordMaxSeconds, 30);
    store(s.pendingRequestMs, int64_t { 1700000002345 });
    const char path[] = "/home/user/.local/share/Tonequill/captures/capture.wav";
    // sizeof counts the closing zero byte, so the stored path is terminated.
    writeGuarded(s.recordSeq, s.lastRecordingPath, path, sizeof path);

    auto f = decodeWithPython(b.file, 3);
    // The head is the magic 0x54514C31 with its low byte first, 31 4c 51 54, followed by version
    // 14 as 0e 00 00 00. The size is the whole block, so a field added or widened shows up here
    // even if no listed offset moves.
    const std::map<std::string, std::string> expected = {
        { "size", "58120" },
        { "head", "314c51540e000000" },
        { "magic", std::to_string(0x54514C31u) },
        { "version", "14" },
        { "masterHeartbeatMs", "1700000000000" },
        { "correctionsActive", "1" },
        { "learnGeneration", "3" },
        { "referenceSeq", "2" },
        { "referenceGeneration", "1" },
        { "referenceMix.valid", "1" },
        { "referenceMix.lufs", "-14.25" },
        { "referenceMix.peak", "0.875" },
        { "referenceMix.crest", "11.5" },
        { "referenceMix.ltas0", "-42.5" },
        { "referenceMix.ltas27", "-61.75" },
        { "referenceMix.width2", "-7.5" },
        { "referenceMix.spread", "6.25" },
        { "referenceMix.hit", "-9.5" },
        { "referenceStems6.lufs", "-20.5" },
        { "referenceName", "Reference Song" },
        { "referenceNameLastByte", "0" },
        { "slot.ownerId", "4242" },
        { "slot.heartbeatMs", "1700000000000" },
        { "slot.resolvedStem", "5" },
        { "slot.guessedStem", "5" },
        { "slot.nameSeq", "2" },
        { "slot.trackName", "Lead Vox" },
        { "slot.meterDb", "-12.5" },
        { "slot.appliedGainDb", "1.5" },
        { "slot.ltas5", "-33.25" },
        { "slot.widthPrint.valid", "1" },
        { "slot.widthPrint.delayMs", "4.75" },
        { "slot.fineDb223", "-70.5" },
        { "slot.assignedStem", "5" },
        { "slot.mute", "1" },
        { "slot.correctionSeq", "2" },
        { "slot.corrEqDb15", "2.5" },
        { "slot.corrGainDb", "-3.25" },
        { "slot.widthAlgo", "3" },
        { "slot.autoSideEqDb7", "1.25" },
        { "slot.sideEq", "1" },
        { "slot.correctionsPresent", "1" },
        { "helperHeartbeatMs", "1700000001000" },
        { "pluginHeartbeatMs", "1700000002000" },
        { "recordMaxSeconds", "30" },
        { "pendingRequestMs", "1700000002345" },
        { "lastRecordingPath", path },
    };
    // A field the script didn't print comes back as an empty string and fails the comparison, so a
    // script that never ran can't pass.
    for (const auto& [name, value] : expected)
        EXPECT_EQ(f[name], value) << name;
}

// Content survives only if both magic and version match. In the other cases the file is brought to
// full size and everything after the eight header bytes is zero.
TEST(SharedBlock, MappingInitialisesOnlyForeignContent)
{
    struct Case
    {
        const char* what;
        std::string initialBytes; // empty string: no file at all
        bool keepsContent;
    };
    std::string current(sizeof(State), '\0');
    // Magic in the low half and version in the high half give, on a little-endian machine, the
    // same eight bytes as the two fields in a row. Byte 4 is therefore the low byte of the
    // version, which the older block below changes to 13.
    const uint64_t head = uint64_t { blockMagic } | (uint64_t { blockVersion } << 32);
    std::memcpy(current.data(), &head, 8);
    current[1400] = 7; // slot 0 owned by 7
    std::string older = current;
    older[4] = 13;
    std::string foreignMagic = current;
    foreignMagic[0] = 'X';
    const Case cases[] = {
        { "no file", "", false },           { "garbage, short", std::string(100, '\xAB'), false },
        { "older version", older, false },  { "other magic", foreignMagic, false },
        { "current block", current, true },
    };
    for (const auto& c : cases)
    {
        TempHome home;
        const fs::path file = home.path() / "block.shm";
        if (!c.initialBytes.empty())
            writeFile(file, c.initialBytes);
        State* s = mapAndInitialise(file.string());
        ASSERT_NE(s, nullptr) << c.what;
        EXPECT_EQ(fs::file_size(file), 58120u) << c.what;
        EXPECT_EQ(hexOf(s, 8), "314c51540e000000") << c.what;
        // Owner 7 is the mark that tells a kept block from a wiped one.
        EXPECT_EQ(load(s->slots[0].ownerId), c.keepsContent ? 7 : 0) << c.what;
        if (!c.keepsContent)
        {
            const auto* bytes = reinterpret_cast<const unsigned char*>(s);
            // The first eight bytes are left out because they hold the magic and version just
            // written.
            EXPECT_TRUE(std::all_of(bytes + 8, bytes + sizeof(State), [](unsigned char v) { return v == 0; }))
                << c.what;
        }
        if (c.initialBytes.empty())
        {
            struct stat st
            {
            };
            ::stat(file.c_str(), &st);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new block is private to its user";
        }
    }
}

TEST(SharedBlock, MappingEndsWithItsHolder)
{
    TempHome home;
    const fs::path file = home.path() / "block.shm";
    // Counts the lines of the kernel's list of this process's mappings that end in the block's
    // path. It sees a mapping that was left behind even when no pointer to it remains.
    auto mappingsOfFile = [&]
    {
        std::ifstream maps("/proc/self/maps");
        int count = 0;
        for (std::string line; std::getline(maps, line);)
            count += line.ends_with(file.string());
        return count;
    };
    {
        MappedBlock first(mapAndInitialise(file.string()));
        MappedBlock second(mapShared(file.string()));
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        store(first->slots[3].ownerId, 42);
        EXPECT_EQ(load(second->slots[3].ownerId), 42) << "both map the same file";
        EXPECT_EQ(mappingsOfFile(), 2);
        first.reset();
        EXPECT_EQ(mappingsOfFile(), 1);
        EXPECT_EQ(load(second->slots[3].ownerId), 42) << "one holder's end leaves the other's mapping whole";
    }
    EXPECT_EQ(mappingsOfFile(), 0);
}

// Following the link would resize and overwrite a file that isn't a block. The seven bytes of
// "keep me" must still be there, where a block would measure 58120.
TEST(SharedBlock, SymlinkAtTheBlockPathIsRefused)
{
    TempHome home;
    const fs::path victim = home.path() / "victim.txt";
    writeFile(victim, "keep me");
    const fs::path file = home.path() / "block.shm";
    fs::create_symlink(victim, file);

    EXPECT_EQ(mapAndInitialise(file.string()), nullptr);
    EXPECT_EQ(fs::file_size(victim), 7u);
}

// A file that others may read or write is still mapped, but its mode is first brought down to
// 0600, whichever of the group or other bits was set.
TEST(SharedBlock, BlockOpenToOthersIsMadePrivate)
{
    for (const mode_t mode : { 0666, 0644, 0606, 0660 })
    {
        TempHome home;
        const fs::path file = home.path() / "block.shm";
        writeFile(file, std::string(sizeof(State), '\0'));
        // The mode is set in a separate step because the umask would strip bits from one given at
        // creation.
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        EXPECT_NE(mapAndInitialise(file.string()), nullptr) << std::oct << mode;
        struct stat st
        {
        };
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << mode;
    }
}

TEST(SharedBlock, BlockOwnedByAnotherUserIsRefused)
{
    // Only root can hand a file to another user, so the ownership check can't be set up in an
    // ordinary run.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file away";
    TempHome home;
    const fs::path file = home.path() / "block.shm";
    writeFile(file, std::string(sizeof(State), '\0'));
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(mapAndInitialise(file.string()), nullptr);
}

// Storing to a mapped page that the disk has no room for kills the process with SIGBUS, long after
// mmap itself succeeded. Room must therefore be secured while mapping, where failure can still be
// reported as nullptr.
TEST(SharedBlock, ADiskWithoutRoomRefusesTheBlockInsteadOfFaulting)
{
    enum Outcome
    {
        // These exit codes differ from 0 and from the 1 that stands for a failed setup or a wrong
        // format, so the parent can tell the outcomes apart.
        refused = 10,
        mapped = 11,
    };
    struct Case
    {
        const char* what;
        size_t diskBytes;
        bool sparseBlockFirst; // a block an older version resized but never wrote, the disk then filled
        Outcome expected;
    };
    // The block needs 58120 bytes, 15 pages of 4096. One page, 12 KiB and 32 KiB are all too
    // little, while 1 MiB leaves plenty.
    const Case cases[] = {
        { "one page free", 4096, false, refused },
        { "12 KiB free", 12 * 1024, false, refused },
        { "a sparse block on a disk that filled up", 32 * 1024, true, refused },
        { "room enough", 1024 * 1024, false, mapped },
    };
    for (const auto& c : cases)
    {
        TempHome home;
        const fs::path disk = home.path() / "disk";
        fs::create_directory(disk);
        const std::string file = (disk / "shared-v14.shm").string();
        const auto run =
            tq::test::runOnTinyDisk(disk.string(), c.diskBytes,
                                    [&]
                                    {
                                        if (c.sparseBlockFirst)
                                        {
                                            // Growing an empty file by truncate gives it its full
                                            // length without any disk blocks behind it. The size
                                            // alone then looks right although the pages can't be
                                            // written.
                                            writeFile(file, "");
                                            if (::truncate(file.c_str(), sizeof(State)) != 0)
                                                return 1;
                                            std::ofstream filler(disk / "filler", std::ios::binary);
                                            const std::string chunk(4096, 'x');
                                            // Flushing after each chunk brings the full disk to
                                            // light at once: the failed flush marks the stream bad
                                            // and the next write ends the loop.
                                            while (filler.write(chunk.data(), chunk.size()))
                                                filler.flush();
                                        }
                                        // Both calls run before the loop body starts, so the
                                        // second finds whatever the first left behind. A nullptr
                                        // from either one counts as refused.
                                        for (State* s : { mapShared(file), mapAndInitialise(file) })
                                        {
                                            if (s == nullptr)
                                                return static_cast<int>(refused);
                                            initialise(*s); // every page written
                                            if (!hasCurrentFormat(*s))
                                                return 1;
                                        }
                                        return static_cast<int>(mapped);
                                    });
        if (!run.unavailable.empty())
            GTEST_SKIP() << run.unavailable;
        // A child ended by a signal is the very fault this test is about, so it's checked before
        // the exit code is read.
        ASSERT_TRUE(WIFEXITED(run.status))
            << c.what << ": ended by signal " << (WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0);
        EXPECT_EQ(WEXITSTATUS(run.status), c.expected) << c.what;
    }
}

// Twelve processes race to create, initialise and claim in the same file. If one initialised after
// another had claimed, that claim would be erased; if two took the same slot, one owner would be
// overwritten. Either way fewer than twelve owners would remain.
TEST(SharedBlock, ProcessesMappingAFreshFileAtOnceNeverWipeEachOther)
{
    TempHome home;
    const fs::path file = home.path() / "block.shm";
    constexpr int processes = 12;
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i)
    {
        const pid_t pid = ::fork();
        // The child leaves through _exit, so it runs no destructors: the temporary folder it
        // shares with its parent stays in place for the other processes.
        if (pid == 0)
        {
            State* s = mapAndInitialise(file.string());
            const bool ok = s != nullptr && claimSlot(*s, 1000 + i, -1, heartbeatNowMs()) >= 0;
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children)
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    State* s = mapAndInitialise(file.string());
    ASSERT_NE(s, nullptr);
    int owned = 0;
    for (const auto& slot : s->slots)
        owned += load(slot.ownerId) != 0;
    EXPECT_EQ(owned, processes);
}

// The limits differ in how they treat the exact value. A slot is still alive at 5000 ms, but
// master and helper are not; the plugin is fresh up to and including 10000 ms. A slot is not yet
// stale at 15000 ms, so between 5001 and 15000 ms it is neither alive nor stale.
TEST(SharedBlock, LivenessBoundaries)
{
    constexpr int64_t now = 1'700'000'000'000;
    struct Case
    {
        const char* what;
        int32_t owner;
        // Zero makes a slot neither alive nor stale, so an owner that has yet to write its first
        // heartbeat isn't mistaken for one that died long ago.
        int64_t heartbeat; // 0 = never written
        bool slotAlive, slotStale, peerAlive, pluginFresh;
    } cases[] = {
        { "fresh", 5, now, true, false, true, true },
        { "4999 ms", 5, now - 4999, true, false, true, true },
        { "5000 ms", 5, now - 5000, true, false, false, true },
        { "5001 ms", 5, now - 5001, false, false, false, true },
        { "10000 ms", 5, now - 10000, false, false, false, true },
        { "10001 ms", 5, now - 10001, false, false, false, false },
        { "15000 ms", 5, now - 15000, false, false, false, false },
        { "16000 ms", 5, now - 16000, false, true, false, false },
        { "no heartbeat", 5, 0, false, false, false, false },
        { "free slot", 0, now, false, false, true, true },
    };
    for (const auto& c : cases)
    {
        Block b;
        State& s = *b.s;
        s.slots[0].ownerId = c.owner;
        s.slots[0].heartbeatMs = c.heartbeat;
        s.masterHeartbeatMs = c.heartbeat;
        s.helperHeartbeatMs = c.heartbeat;
        s.pluginHeartbeatMs = c.heartbeat;
        EXPECT_EQ(slotAlive(s.slots[0], now), c.slotAlive) << c.what;
        EXPECT_EQ(slotStale(s.slots[0], now), c.slotStale) << c.what;
        EXPECT_EQ(masterAlive(s, now), c.peerAlive) << c.what;
        EXPECT_EQ(helperAlive(s, now), c.peerAlive) << c.what;
        EXPECT_EQ(pluginFresh(s, now), c.pluginFresh) << c.what;
    }
}

// Slot 1 is free in every case, so the result shows whether slot 0 was judged free for the taking:
// 0 if it was, 1 if the claim had to pass it by.
TEST(SharedBlock, ClaimTakesOverOnlyStaleSlots)
{
    constexpr int64_t now = 1'700'000'000'000;
    struct Case
    {
        const char* what;
        int32_t owner;
        int64_t heartbeat;
        int expectedSlot;
    } cases[] = {
        { "free", 0, 0, 0 },
        { "stale 16000 ms", 11, now - 16000, 0 },
        { "15000 ms is not stale", 11, now - 15000, 1 },
        { "owned without heartbeat is never taken", 11, 0, 1 },
        { "live", 11, now - 1000, 1 },
    };
    for (const auto& c : cases)
    {
        Block b;
        State& s = *b.s;
        s.slots[0].ownerId = c.owner;
        s.slots[0].heartbeatMs = c.heartbeat;
        // Leftovers of an earlier owner, planted in the slot about to be claimed. Without clearing
        // them, a new receiver would start out muted or with corrections meant for another track.
        s.slots[c.expectedSlot].mute = 1;
        s.slots[c.expectedSlot].correctionsPresent = 1;

        EXPECT_EQ(claimSlot(s, 22, 3, now), c.expectedSlot) << c.what;
        const ReceiverSlot& got = s.slots[c.expectedSlot];
        EXPECT_EQ(got.ownerId, 22) << c.what;
        EXPECT_EQ(got.heartbeatMs, now) << c.what;
        EXPECT_EQ(got.assignedStem, 3) << c.what;
        EXPECT_EQ(got.mute, 0) << c.what;
        EXPECT_EQ(got.correctionsPresent, 0) << c.what;
    }
}

TEST(SharedBlock, TakenOverSlotIsNotTakenAgainAndOldOwnerNoticesTheLoss)
{
    constexpr int64_t now = 1'700'000'000'000;
    Block b;
    State& s = *b.s;
    // A claim stamps the time it is given as the first heartbeat, so this owner is 20000 ms old at
    // now, past the 15000 ms limit.
    ASSERT_EQ(claimSlot(s, 11, -1, now - 20000), 0);
    ASSERT_EQ(claimSlot(s, 22, -1, now), 0); // 11 went quiet: taken over
    EXPECT_EQ(claimSlot(s, 33, -1, now), 1); // the fresh heartbeat protects 22
    // The slot number alone proves nothing after a takeover; an owner has to compare its id with
    // the one stored there.
    EXPECT_FALSE(ownsSlot(s, 0, 11));
    EXPECT_TRUE(ownsSlot(s, 0, 22));

    releaseSlot(s, 0, 11); // the old owner's release must not free 22's slot
    EXPECT_EQ(s.slots[0].ownerId, 22);
    EXPECT_EQ(s.slots[0].heartbeatMs, now);
    releaseSlot(s, 0, 22);
    EXPECT_EQ(s.slots[0].ownerId, 0);
    EXPECT_EQ(s.slots[0].heartbeatMs, 0);
}

// Claims fill the slots in ascending order, and a full block answers -1 instead of pushing out a
// live owner.
TEST(SharedBlock, TwentyFifthReceiverFindsNoSlot)
{
    constexpr int64_t now = 1'700'000'000'000;
    Block b;
    for (int i = 0; i < numSlots; ++i)
        ASSERT_EQ(claimSlot(*b.s, 1 + i, -1, now), i);
    EXPECT_EQ(claimSlot(*b.s, 99, -1, now), -1);
    // One second later the heartbeats are 1000 ms old, still far from stale, so trying again
    // doesn't help.
    EXPECT_EQ(claimSlot(*b.s, 99, -1, now + 1000), -1);
}

// A writer that died halfway leaves 3. Adding one would give 4, which readers take for a finished
// record in the middle of the new write. beginWrite therefore goes on to the next odd number, 5,
// and endWrite closes with 6.
TEST(SharedBlock, OddCounterLeftByADeadWriterIsAbsorbed)
{
    uint32_t counter = 3;
    const uint32_t s = beginWrite(counter);
    EXPECT_EQ(counter, 5u);
    endWrite(counter, s);
    EXPECT_EQ(counter, 6u);

    // From an even counter the usual two steps apply: 6 becomes 7 during the copy and 8 after it.
    uint32_t even = 6;
    float src[2] = { 1, 2 }, dst[2] = {};
    writeGuarded(even, dst, src, sizeof src);
    EXPECT_EQ(even, 8u);
}

// An odd counter means a write is under way, and the lenient reader makes no exception for it.
// With 8 the same bytes are accepted.
TEST(SharedBlock, ReadersRefuseAnOddCounter)
{
    uint32_t counter = 7;
    const float src[4] = { 1, 2, 3, 4 };
    float dst[4] = {};
    EXPECT_FALSE(readGuarded(counter, src, dst, sizeof src));
    EXPECT_FALSE(readGuardedLenient(counter, src, dst, sizeof src));
    counter = 8;
    EXPECT_TRUE(readGuarded(counter, src, dst, sizeof src));
    EXPECT_EQ(dst[3], 4.0f);
}

// The child rewrites one record as fast as it can while the parent reads it. Each write puts the
// same k into all the fields it checks, so a copy mixing two writes contains two different
// numbers.
TEST(SharedBlock, ReaderInAnotherProcessNeverAcceptsATornRecord)
{
    Block b;
    ReceiverSlot& slot = b.s->slots[0];
    const pid_t writer = ::fork();
    if (writer == 0)
    {
        // The child maps the file anew, so the writes reach the reader through a second mapping,
        // as they would from another program.
        State* s = mapShared(b.file.string());
        if (s == nullptr)
            ::_exit(1);
        SlotCorrection c {};
        // k stays far below 2^24, up to which a float holds every whole number exactly, so the
        // float and integer fields can be compared without rounding.
        for (int k = 1; k < 400000; ++k)
        {
            std::fill(std::begin(c.corrFineDb), std::end(c.corrFineDb), static_cast<float>(k));
            std::fill(std::begin(c.corrEqDb), std::end(c.corrEqDb), static_cast<float>(k));
            c.widthAlgo = k;
            c.sideEq = k;
            writeGuarded(s->slots[0].correctionSeq, &s->slots[0].correction, &c, sizeof c);
        }
        ::_exit(0);
    }

    // Read for as long as the writer writes, however slowly it starts (sanitizer builds).
    int accepted = 0, torn = 0, status = 0;
    // A refused read is no error, merely a collision with the writer, and isn't counted. A read
    // before the first write finds zeros throughout, which also pass as consistent.
    const auto readOnce = [&]
    {
        SlotCorrection c;
        if (!readGuarded(slot.correctionSeq, &slot.correction, &c, sizeof c))
            return;
        ++accepted;
        const float k = c.corrEqDb[0];
        const bool consistent =
            std::all_of(std::begin(c.corrFineDb), std::end(c.corrFineDb), [k](float v) { return v == k; }) &&
            std::all_of(std::begin(c.corrEqDb), std::end(c.corrEqDb), [k](float v) { return v == k; }) &&
            c.widthAlgo == static_cast<int32_t>(k) && c.sideEq == c.widthAlgo;
        torn += !consistent;
    };
    for (bool writing = true; writing;)
    {
        for (int i = 0; i < 1000; ++i)
            readOnce();
        // With WNOHANG, waitpid returns 0 while the child still runs, and its id once it has
        // ended. Checking after every 1000 reads keeps most of the time for reading.
        writing = ::waitpid(writer, &status, WNOHANG) == 0;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Without this, a reader that refused everything would pass with no torn records.
    EXPECT_GT(accepted, 0);
    EXPECT_EQ(torn, 0);
}

TEST(SharedBlock, TrackNamesAreCutToSixtyThreeBytesOnCharacterBoundaries)
{
    // The field has 64 bytes, the last kept for the closing zero. After 62 letters a two-byte
    // character would need 64 and is dropped; after 61 it ends exactly at 63 and stays. Sixty
    // letters and a four-byte character make 64, so just the letters remain.
    struct Case
    {
        std::string name, stored;
    } cases[] = {
        { "Kick In", "Kick In" },
        { std::string(70, 'a'), std::string(63, 'a') },
        // a two-byte character straddling byte 63 is left out whole
        { std::string(62, 'a') + "\xC3\xA9" + "zz", std::string(62, 'a') },
        { std::string(61, 'a') + "\xC3\xA9" + "zz", std::string(61, 'a') + "\xC3\xA9" },
        // a four-byte character cut after its first byte
        { std::string(60, 'a') + "\xF0\x9F\x8E\xB8", std::string(60, 'a') },
    };
    for (const auto& c : cases)
    {
        Block b;
        writeTrackName(b.s->slots[2], c.name);
        EXPECT_EQ(readTrackName(b.s->slots[2]), c.stored);
        EXPECT_EQ(b.s->slots[2].trackName[63], '\0');
    }
}

// The flag decides the valid words, not the profiles passed in: all of them arrive with valid set
// to 1 and must be stored as 0.
TEST(SharedBlock, PublishingWithoutAReferenceClearsEveryValidWord)
{
    Block b;
    State& s = *b.s;
    StemProfile mix;
    mix.valid = 1;
    mix.lufs = -10.0f;
    StemProfile stems[numStemGroups];
    for (auto& p : stems)
        p.valid = 1;

    publishReference(s, mix, stems, false, std::string(200, 'n'));
    EXPECT_EQ(s.referenceMix.valid, 0u);
    EXPECT_EQ(s.referenceMix.lufs, -10.0f) << "the stored profile is still copied";
    for (const auto& p : s.referenceStems)
        EXPECT_EQ(p.valid, 0u);
    // The name is cut to 159 bytes plus a closing zero. The second call below passes exactly 159,
    // which fits uncut.
    EXPECT_EQ(std::string(s.referenceName), std::string(159, 'n'));
    EXPECT_EQ(s.referenceName[159], '\0');
    // Each publication moves the sequence by two, for its start and end, and the generation by
    // one, even when there is no reference.
    EXPECT_EQ(s.referenceSeq, 2u);
    EXPECT_EQ(s.referenceGeneration, 1u);

    publishReference(s, mix, stems, true, std::string(159, 'm'));
    EXPECT_EQ(s.referenceMix.valid, 1u);
    EXPECT_EQ(std::string(s.referenceName), std::string(159, 'm'));
    EXPECT_EQ(s.referenceSeq, 4u);
    EXPECT_EQ(s.referenceGeneration, 2u);
}

// Owners are set by hand in slots 0, 1 and 5, leaving gaps to show that the mute calls skip slots
// without an owner.
TEST(SharedBlock, MutesTouchOnlyClaimedSlots)
{
    Block b;
    State& s = *b.s;
    for (int i : { 0, 1, 5 })
        s.slots[i].ownerId = 100 + i;

    muteAll(s);
    EXPECT_EQ(s.slots[0].mute + s.slots[1].mute + s.slots[5].mute, 3);
    EXPECT_EQ(s.slots[2].mute, 0);

    // Bit i of the mask spares slot i. Slot 1 was muted just before and must be unmuted, so the
    // call sets both states; bit 2 names a free slot, which stays as it was.
    muteAllExcept(s, (1u << 1) | (1u << 2));
    EXPECT_EQ(s.slots[0].mute, 1);
    EXPECT_EQ(s.slots[1].mute, 0);
    EXPECT_EQ(s.slots[5].mute, 1);
    EXPECT_EQ(s.slots[2].mute, 0);

    unmuteAll(s);
    EXPECT_EQ(s.slots[0].mute + s.slots[1].mute + s.slots[5].mute, 0);
}
