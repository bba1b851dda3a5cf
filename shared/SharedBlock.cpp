#include "SharedBlock.h"

#include "OwnFile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TonequillShared
{
int64_t heartbeatNowMs() noexcept
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() * 1000;
}

int64_t preciseNowMs() noexcept
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string blockPath(const std::string& dataFolder)
{
    return dataFolder.empty() ? std::string()
                              : dataFolder + "/shared-v" + std::to_string(blockVersion) + ".shm";
}

namespace
{
// Opens the block file for reading and writing, never through a symlink, and only when
// it is a regular file of this user: any process of another user could otherwise hand
// us a block of its making.
int openBlockFile(const std::string& path)
{
    if (path.empty())
        return -1;
    const OwnFile file = openOwnFile(path, O_RDWR | O_CREAT);
    if (file.foreign)
    {
        std::fprintf(stderr, "tonequill: refusing the shared block \"%s\": not a regular file of this user\n",
                     path.c_str());
        return -1;
    }
    if (file.fd < 0)
    {
        std::fprintf(stderr, "tonequill: cannot open the shared block \"%s\": %s\n", path.c_str(),
                     std::strerror(errno));
        return -1;
    }
    const int fd = file.fd;
    const struct stat& st = file.info;
    // A block file others may read or write (left with mode 0666) is made private again:
    // any local user could otherwise feed every plug-in of this user.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)
    {
        std::fprintf(
            stderr,
            "tonequill: refusing the shared block \"%s\": others may write it and its mode cannot be set\n",
            path.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

State* mapDescriptor(int fd, const std::string& path)
{
    if (::ftruncate(fd, static_cast<off_t>(sizeof(State))) != 0)
        return nullptr;
    // The resize alone leaves the file sparse: on a full disk the first write to a page
    // that has no block behind it then faults (SIGBUS), taking the whole host down. Every
    // block is claimed before the mapping exists, so a disk without room refuses the file.
    if (const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(sizeof(State))); rc != 0)
    {
        std::fprintf(stderr,
                     "tonequill: refusing the shared block \"%s\": its space cannot be reserved: %s\n",
                     path.c_str(), std::strerror(rc));
        return nullptr;
    }
    void* p = ::mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<State*>(p);
}
} // namespace

State* mapShared(const std::string& path)
{
    const int fd = openBlockFile(path);
    if (fd < 0)
        return nullptr;
    State* s = mapDescriptor(fd, path);
    ::close(fd);
    return s;
}

void unmap(State* block) noexcept
{
    if (block != nullptr)
        ::munmap(block, sizeof(State));
}

bool hasHeader(const void* block, uint32_t magic, uint32_t version) noexcept
{
    const auto* words = static_cast<const uint32_t*>(block);
    return load(words[0], std::memory_order_acquire) == magic && load(words[1]) == version;
}

void writeHeader(void* block, uint32_t magic, uint32_t version) noexcept
{
    std::atomic_thread_fence(std::memory_order_release);
    const uint64_t header = static_cast<uint64_t>(magic) | (static_cast<uint64_t>(version) << 32);
    std::atomic_ref<uint64_t>(*static_cast<uint64_t*>(block)).store(header, std::memory_order_release);
}

bool hasCurrentFormat(const State& s) noexcept
{
    return hasHeader(&s, blockMagic, blockVersion);
}

void initialise(State& s) noexcept
{
    auto* bytes = reinterpret_cast<unsigned char*>(&s);
    std::memset(bytes + 8, 0, sizeof(State) - 8);
    writeHeader(&s, blockMagic, blockVersion);
}

State* mapAndInitialise(const std::string& path)
{
    const int fd = openBlockFile(path);
    if (fd < 0)
        return nullptr;
    // The lock makes check-and-zero one step between processes: without it, two plug-ins
    // mapping a fresh file at once could both zero it, the second wiping a slot the first
    // had already claimed.
    ::flock(fd, LOCK_EX);
    State* s = mapDescriptor(fd, path);
    if (s != nullptr && !hasCurrentFormat(*s))
        initialise(*s);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return s;
}

// --- sequence counters ----------------------------------------------------------------

uint32_t beginWrite(uint32_t& counter) noexcept
{
    auto c = word(counter);
    const uint32_t now = c.load(std::memory_order_relaxed);
    const uint32_t s = now + (now & 1u);
    c.store(s + 1, std::memory_order_relaxed);
    // The odd value must be visible before any byte of the new record.
    std::atomic_thread_fence(std::memory_order_release);
    return s;
}

void endWrite(uint32_t& counter, uint32_t s) noexcept
{
    word(counter).store(s + 2, std::memory_order_release);
}

void writeGuarded(uint32_t& counter, void* dst, const void* src, size_t bytes) noexcept
{
    const uint32_t s = beginWrite(counter);
    std::memcpy(dst, src, bytes);
    endWrite(counter, s);
}

bool tryReadGuarded(const uint32_t& counter, const void* src, void* dst, size_t bytes) noexcept
{
    const uint32_t c1 = load(counter, std::memory_order_acquire);
    if ((c1 & 1u) != 0)
        return false;
    std::memcpy(dst, src, bytes);
    std::atomic_thread_fence(std::memory_order_acquire);
    return load(counter, std::memory_order_relaxed) == c1;
}

bool readGuarded(const uint32_t& counter, const void* src, void* dst, size_t bytes, int attempts) noexcept
{
    for (int i = 0; i < attempts; ++i)
        if (tryReadGuarded(counter, src, dst, bytes))
            return true;
    return false;
}

bool readGuardedLenient(const uint32_t& counter, const void* src, void* dst, size_t bytes) noexcept
{
    if (readGuarded(counter, src, dst, bytes, 7))
        return true;
    if ((load(counter, std::memory_order_acquire) & 1u) != 0)
        return false;
    std::memset(dst, 0, bytes);
    std::memcpy(dst, src, bytes);
    return true;
}

// --- slots and liveness ---------------------------------------------------------------
// Ages are compared as heartbeat >= now - limit: a heartbeat is another process's word, and
// now - heartbeat would overflow for one far in the past.

bool slotAlive(const ReceiverSlot& slot, int64_t nowMs) noexcept
{
    const int64_t hb = load(slot.heartbeatMs);
    return load(slot.ownerId) != 0 && hb != 0 && hb >= nowMs - slotAliveMs;
}

bool slotStale(const ReceiverSlot& slot, int64_t nowMs) noexcept
{
    const int64_t hb = load(slot.heartbeatMs);
    return hb != 0 && hb < nowMs - slotStaleMs;
}

bool masterAlive(const State& s, int64_t nowMs) noexcept
{
    const int64_t hb = load(s.masterHeartbeatMs);
    return hb != 0 && hb > nowMs - peerAliveMs;
}

bool helperAlive(const State& s, int64_t nowMs) noexcept
{
    const int64_t hb = load(s.helperHeartbeatMs);
    return hb != 0 && hb > nowMs - peerAliveMs;
}

bool pluginFresh(const State& s, int64_t nowMs) noexcept
{
    const int64_t hb = load(s.pluginHeartbeatMs);
    return hb != 0 && hb >= nowMs - pluginFreshMs;
}

int claimSlot(State& s, int32_t instanceId, int32_t assignedStem, int64_t nowMs) noexcept
{
    if (instanceId == 0)
        return -1;
    for (int j = 0; j < numSlots; ++j)
    {
        ReceiverSlot& slot = s.slots[j];
        auto owner = word(slot.ownerId);
        int32_t seen = owner.load(std::memory_order_acquire);
        if (seen != 0 && slotStale(slot, nowMs))
            owner.compare_exchange_strong(seen, 0, std::memory_order_acq_rel);

        int32_t expected = 0;
        if (owner.compare_exchange_strong(expected, instanceId, std::memory_order_acq_rel))
        {
            // A fresh heartbeat at once: the slot may still carry the stale heartbeat that
            // allowed the take-over, and a second claimant must not take it over again.
            store(slot.heartbeatMs, nowMs, std::memory_order_release);
            store(slot.assignedStem, assignedStem);
            store(slot.mute, 0);
            store(slot.correctionsPresent, 0);
            return j;
        }
    }
    return -1;
}

bool ownsSlot(const State& s, int index, int32_t instanceId) noexcept
{
    return index >= 0 && index < numSlots && instanceId != 0 &&
           load(s.slots[index].ownerId, std::memory_order_acquire) == instanceId;
}

void releaseSlot(State& s, int index, int32_t instanceId) noexcept
{
    if (index < 0 || index >= numSlots || instanceId == 0)
        return;
    ReceiverSlot& slot = s.slots[index];
    int32_t expected = instanceId;
    if (word(slot.ownerId).compare_exchange_strong(expected, 0, std::memory_order_acq_rel))
        store(slot.heartbeatMs, int64_t { 0 }, std::memory_order_release);
}

size_t utf8PrefixLength(std::string_view text, size_t maxBytes) noexcept
{
    if (text.size() <= maxBytes)
        return text.size();
    size_t n = maxBytes;
    // Step back over continuation bytes (10xxxxxx) so the cut falls before a lead byte.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0u) == 0x80u)
        --n;
    return n;
}

void writeTrackName(ReceiverSlot& slot, std::string_view name) noexcept
{
    char buffer[trackNameBytes] = {};
    const size_t n = utf8PrefixLength(name, trackNameBytes - 1);
    std::memcpy(buffer, name.data(), n);
    writeGuarded(slot.nameSeq, slot.trackName, buffer, sizeof buffer);
}

std::string readTrackName(const ReceiverSlot& slot)
{
    char buffer[trackNameBytes] = {};
    if (!readGuardedLenient(slot.nameSeq, slot.trackName, buffer, sizeof buffer))
        return {};
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

namespace
{
template <typename MuteOf> void setMutes(State& s, MuteOf muteOf) noexcept
{
    for (int i = 0; i < numSlots; ++i)
        if (load(s.slots[i].ownerId) != 0)
            store(s.slots[i].mute, muteOf(i) ? 1 : 0, std::memory_order_release);
}
} // namespace

void muteAll(State& s) noexcept
{
    setMutes(s, [](int) { return true; });
}

void unmuteAll(State& s) noexcept
{
    setMutes(s, [](int) { return false; });
}

void muteAllExcept(State& s, uint32_t keepMask) noexcept
{
    setMutes(s, [keepMask](int i) { return (keepMask & (1u << i)) == 0; });
}

void publishReference(State& s, const StemProfile& mix, const StemProfile (&stems)[numStemGroups],
                      bool referenceLoaded, std::string_view name) noexcept
{
    const uint32_t seq = beginWrite(s.referenceSeq);

    StemProfile m = mix;
    if (!referenceLoaded)
        m.valid = 0;
    std::memcpy(&s.referenceMix, &m, sizeof m);
    for (int g = 0; g < numStemGroups; ++g)
    {
        StemProfile p = stems[g];
        if (!referenceLoaded)
            p.valid = 0;
        std::memcpy(&s.referenceStems[g], &p, sizeof p);
    }
    char buffer[referenceNameBytes] = {};
    std::memcpy(buffer, name.data(), std::min(name.size(), size_t { referenceNameBytes - 1 }));
    std::memcpy(s.referenceName, buffer, sizeof buffer);

    endWrite(s.referenceSeq, seq);
    word(s.referenceGeneration).fetch_add(1, std::memory_order_acq_rel);
}
} // namespace TonequillShared
