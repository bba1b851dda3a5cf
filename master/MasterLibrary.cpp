// The processor's side of the reference library: deleting entries and the fine back-fill's
// worker.

#include "MasterProcessor.h"

#include "WorkerPriority.h"

// Ids of any other kind, factory references among them, are ignored.
void MasterProcessor::deleteUserEntry(const juce::String& id)
{
    if (LibraryIds::classify(id, *library) != LibraryIds::Kind::user)
        return;
    store->deleteEntry(id);
    session.rememberedMatches().erase(id);
}

// One worker runs at a time, and a repeated request for the latest id is ignored, even after its
// run has ended.
void MasterProcessor::startFineBackfill(const juce::String& libraryId)
{
    if (!LibraryIds::isUserId(libraryId) || libraryId == fineBackfillId)
        return;
    fineBackfillStop = true;
    if (fineBackfillThread.joinable())
        fineBackfillThread.join();
    // Cleared only after the join; cleared earlier, the old worker could miss its stop and keep
    // this thread waiting.
    fineBackfillStop = false;
    fineBackfillDone = false;
    fineBackfillId = libraryId;
    fineBackfillThread = std::thread(
        [this, libraryStore = store, libraryId]
        {
            WorkerPriority::lowerToUtility();
            libraryStore->backfillFine(libraryId, fineBackfillStop);
            fineBackfillDone = true;
        });
}
