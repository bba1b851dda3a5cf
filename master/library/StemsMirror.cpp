#include "master/library/StemsMirror.h"

#include "master/library/LibraryFileRead.h"
#include "master/library/StemCopy.h"
#include "master/library/WorkerPriority.h"

StemsMirror::StemsMirror(juce::File t) : target(std::move(t))
{
    worker = std::thread([this] { run(); });
}

StemsMirror::~StemsMirror()
{
    {
        const std::lock_guard guard(lock);
        stopping = true;
    }
    wake.notify_all();
    worker.join();
}

void StemsMirror::request(const juce::File& source)
{
    {
        const std::lock_guard guard(lock);
        pending = source;
        ++requested;
    }
    wake.notify_all();
}

void StemsMirror::waitUntilIdle()
{
    std::unique_lock guard(lock);
    wake.wait(guard, [this] { return finished == requested || stopping; });
}

bool StemsMirror::superseded()
{
    const std::lock_guard guard(lock);
    return pending.has_value() || stopping;
}

void StemsMirror::run()
{
    WorkerPriority::lowerToUtility();
    for (;;)
    {
        juce::File source;
        uint64_t upTo = 0;
        {
            std::unique_lock guard(lock);
            wake.wait(guard, [this] { return pending.has_value() || stopping; });
            if (stopping)
                return;
            source = *std::exchange(pending, std::nullopt);
            upTo = requested;
        }

        // Without a data folder there is no target, and nothing is touched.
        if (target != juce::File())
        {
            // The target is removed as it stands; a link is removed, never followed.
            if (target.isSymbolicLink())
                target.deleteFile();
            else if (target.exists())
                target.deleteRecursively(false);
            // Only the stem files, within their caps, private to the user; a newer request
            // stops the copy between chunks.
            if (LibraryFiles::isRealFolder(source))
                StemCopy::copy(source, target, [this] { return superseded(); });
        }

        {
            const std::lock_guard guard(lock);
            finished = upTo;
        }
        wake.notify_all();
    }
}
