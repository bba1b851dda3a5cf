// The processor's side of the reference library: storing an import, the fine back-fill's
// worker, and the stems that follow the loaded reference.

#include "MasterProcessor.h"

#include "WorkerPriority.h"

juce::String MasterProcessor::storeImport(bool ok, const juce::String& message,
                                          LibraryStore::EntryContent content)
{
    juce::String id;
    if (ok)
    {
        const juce::String proposed =
            content.name.trim().isEmpty() ? juce::String("Reference") : content.name.trim();
        // The new id is not known before its folder exists; no listed entry can carry it.
        content.name = store->uniqueLibraryName(proposed, {});
        content.stemsFrom = juce::File(TonequillShared::appSupportDir()).getChildFile("stems");
        content.settings = juce::var();
        id = store->createEntry(content);
    }
    {
        const juce::ScopedLock lock(processorLock);
        lastJobMessage = message;
        importName.clear();
    }
    triggerAsyncUpdate();
    return id;
}

void MasterProcessor::startFineBackfill(const juce::String& libraryId)
{
    if (!LibraryIds::isUserId(libraryId) || libraryId == fineBackfillId)
        return;
    fineBackfillStop = true;
    if (fineBackfillThread.joinable())
        fineBackfillThread.join();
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
