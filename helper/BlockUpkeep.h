#pragma once
// What the helper's two block services share: attaching to the block file a plug-in made
// (or, for a while after a live block was lost, making one as a relaunched helper would),
// noticing when the file is replaced or its format changes, beating the helper's heartbeat
// and following the plug-in's. Each service says what its block is through the hooks.

#include <cstddef>
#include <cstdint>
#include <string>

namespace helper
{
/** A mapped block and the file it came from. */
struct BlockFile
{
    void* block = nullptr;
    bool identityValid = false;
    uint64_t device = 0;
    uint64_t inode = 0;
};

class BlockUpkeep
{
public:
    /** What tells one service's block from the other's. */
    struct Kind
    {
        const char* tag;       // the log's prefix, "[tonequill]"
        const char* olderBusy; // logged once while an older helper holds the block's lock
        std::size_t size;      // bytes mapped
        unsigned version;      // the block format this helper serves
    };

    virtual ~BlockUpkeep() = default;
    BlockUpkeep(const BlockUpkeep&) = delete;
    BlockUpkeep& operator=(const BlockUpkeep&) = delete;

    /** The block file; empty when the service has no folder. */
    const std::string& path() const { return blockFile; }
    /** The lock file an older helper held beside the block. */
    std::string lockPath() const { return blockFile.empty() ? std::string() : blockFile + ".helper-lock"; }

    // Main thread.
    void tryAttach(int64_t now);
    /** Attach, replacement of the file, its format, the heartbeats and the plug-in's liveness. */
    void upkeep(int64_t now);
    void detach(const char* reason, int64_t now, bool recreate);
    bool recovering(int64_t now) const { return now < recoverUntilMs; }

    bool attached = false;
    bool live = false;
    bool fresh = false;
    int64_t attachedAtMs = 0;
    int64_t recoverUntilMs = 0;

protected:
    BlockUpkeep(Kind kind, std::string blockPath) : kind(kind), blockFile(std::move(blockPath)) {}

    void* mappedBlock() const { return file.block; }

    /** Magic and version are this helper's. */
    virtual bool current(const void* block) const = 0;
    /** The block made or taken over while recovering: mapped, and initialised when foreign. */
    virtual void* mapForRecovery() = 0;
    /** A block was attached: mend what a dead writer left, and hand it to the capture queue. */
    virtual void attachedTo(void* block) = 0;
    /** The block the capture queue uses is dropped (before a detach). */
    virtual void releaseBlock() = 0;
    /** A live block's format changed under us: initialise it again. */
    virtual void reinitialise(void* block) = 0;
    virtual void beat(void* block, int64_t now) = 0;
    virtual int64_t pluginHeartbeat(const void* block) const = 0;
    virtual void liveStarted(void* block, int64_t now, bool fresh) = 0;
    /** The plug-in stopped beating: what the service was doing for it ends. */
    virtual void wentDormant(void* block) = 0;
    virtual void forgetWants() = 0;

private:
    void* mapExisting(BlockFile& out) const;

    const Kind kind;
    const std::string blockFile;
    BlockFile file;
    bool loggedWaiting = false;
    bool loggedOlderBusy = false;
    int olderLockFd = -1;
};
} // namespace helper
