/*
 * Runs reference imports and fills in measurements that stored entries lack, each on a thread of
 * its own. An import's worker ends in referenceJobCompleted, which stores the result, updates the
 * notes under notesLock and then signals through the links. A back-fill is started by tick from
 * the links' missing flags; a later tick sees backfillDone, joins the thread and hands the results
 * on. The back-fill's id and flags belong to the calling side, so startBackfill, tick and stop
 * must not run at the same time.
 */
#include "master/import/ImportService.h"

#include "master/library/WorkerPriority.h"
#include "master/reference/ImportMessages.h"

#include "platform/Folders.h"

#include <utility>

namespace
{
// No folder at all below an invalid data folder, never one below "/".
juce::File childOf(const juce::File& dataFolder, const char* name)
{
    return dataFolder == juce::File() ? juce::File() : dataFolder.getChildFile(name);
}
} // namespace

ImportService::ImportService(Links l, const juce::File& dataFolder)
    : links(std::move(l)),
      store(std::make_shared<LibraryStore>(childOf(dataFolder, "library"), StemMeasure::standard())),
      stemsMirror(childOf(dataFolder, "stems"))
{
    referenceJob.setCompletion([this](const ReferenceJob::Result& r, const juce::File& jobFolder)
                               { return referenceJobCompleted(r, jobFolder); });
}

ImportService::~ImportService()
{
    // Both threads use `this`, so they must have ended before the members are destroyed.
    stop();
}

juce::File ImportService::processDataFolder()
{
    const auto& data = tq::platform::processDataFolder();
    return data.empty() ? juce::File() : juce::File(juce::String::fromUTF8(data.c_str()));
}

void ImportService::stop()
{
    referenceJob.stop();
    stopBackfill();
}

// --- the import ------------------------------------------------------------------------------

bool ImportService::startImport(const juce::File& file, const juce::String& name, double startSeconds)
{
    if (referenceJob.isRunning())
        return false;
    if (!file.existsAsFile())
    {
        // Refused before a job exists: it ends here, as a job that could not read it would.
        {
            // The lock ends with this block, before the job is told of the refusal.
            const juce::ScopedLock lock(notesLock);
            lastJobMessage = ImportMessages::unreadable;
            importName.clear();
        }
        referenceJob.refuse();
        return false;
    }
    // The notes are set before the worker exists, so one that ends at once clears this
    // import's name, never finds it still to come. The lock is not held across the start,
    // which joins the previous worker, whose completion takes it.
    return referenceJob.start(file, name, startSeconds,
                              [this, name]
                              {
                                  const juce::ScopedLock lock(notesLock);
                                  importName = name;
                                  lastJobMessage.clear();
                              });
}

ImportService::ImportNotes ImportService::importNotes() const
{
    const juce::ScopedLock lock(notesLock);
    return { lastJobMessage, importName };
}

// Runs on the job's worker. When the import succeeded but storing it failed, the store's error
// replaces the job's own message; the return value tells the job whether an entry now exists.
bool ImportService::referenceJobCompleted(const ReferenceJob::Result& result, const juce::File& jobFolder)
{
    juce::String message = result.message;
    bool stored = false;
    if (result.ok)
    {
        juce::String error;
        stored = referenceStore->storeImport(result, jobFolder.getChildFile("stems"), error).isNotEmpty();
        if (!stored)
            message = error;
    }
    {
        // The notes are complete and the lock released before importFinished, so whoever reacts to
        // it can read this import's final message.
        const juce::ScopedLock lock(notesLock);
        lastJobMessage = message;
        importName.clear();
    }
    links.importFinished();
    return stored;
}

// --- the library -----------------------------------------------------------------------------

bool ImportService::deleteUserEntry(const juce::String& id)
{
    if (LibraryIds::classify(id, *library) != LibraryIds::Kind::user || !store->deleteEntry(id))
        return false;
    links.entryDeleted(id);
    return true;
}

// --- the back-fill ---------------------------------------------------------------------------

void ImportService::stopBackfill()
{
    // The flag stays up until the join returns; lowered earlier, the worker could miss it and run
    // to its end.
    backfillStop = true;
    if (backfillThread.joinable())
        backfillThread.join();
    backfillStop = false;
}

// One back-fill exists at a time. A request for another entry stops the running one and drops its
// undelivered results.
void ImportService::startBackfill(const juce::String& libraryId, bool hits, bool fine)
{
    const auto kind = LibraryIds::classify(libraryId, *library);
    fine = fine && kind == LibraryIds::Kind::user; // factory references have no stems
    hits = hits && kind != LibraryIds::Kind::invalid;
    if (!hits && !fine)
        return;
    if (libraryId == backfillId)
    {
        // A request already covered is left to run. If hits are being measured and fine is asked
        // for, the work restarts with both, so the hits are not lost.
        if ((!hits || backfillHits) && (!fine || backfillFine))
            return;
        hits = hits || backfillHits;
        fine = fine || backfillFine;
    }
    // Joining comes first: assigning to a joinable std::thread terminates the program, and the old
    // worker's last step could otherwise mark the new back-fill as done.
    stopBackfill();
    backfillDone = false;
    backfillId = libraryId;
    backfillHits = hits;
    backfillFine = fine;
    backfillThread = std::thread(
        [this, libraryStore = store, libraryId, hits, fine]
        {
            WorkerPriority::lowerToUtility();
            if (hits)
                backfilledHits = libraryStore->hitLevels(libraryId, backfillStop);
            if (fine)
                libraryStore->backfillFine(libraryId, backfillStop);
            // Set last, so backfilledHits is complete by the time pickUpBackfill reads it.
            backfillDone = true;
        });
}

void ImportService::tick()
{
    // Both flags are taken before either is tested, so one back-fill serves both.
    const bool hits = links.takeHitsMissing();
    const bool fine = links.takeFineMissing();
    if (hits || fine)
        startBackfill(links.loadedId(), hits, fine);
    pickUpBackfill();
}

void ImportService::pickUpBackfill()
{
    if (backfillId.isEmpty() || !backfillDone.load())
        return;
    if (backfillThread.joinable())
        backfillThread.join();
    // Emptying the id makes later ticks return early, so results are delivered once, and a new
    // request for the same entry starts afresh.
    const juce::String id = std::exchange(backfillId, juce::String());
    if (std::exchange(backfillHits, false))
        links.hitsMeasured(id, backfilledHits);
    // The fine prints are read back from the store, while the hit levels come straight from the
    // worker's member.
    if (std::exchange(backfillFine, false))
        links.fineMeasured(id, store->readFine(id));
}
