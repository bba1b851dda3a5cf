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
    referenceJob.onComplete = [this](const ReferenceJob::Result& r, const juce::File& jobFolder)
    { return referenceJobCompleted(r, jobFolder); };
}

ImportService::~ImportService()
{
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
    fineBackfillStop = true;
    if (fineBackfillThread.joinable())
        fineBackfillThread.join();
}

// --- the import ------------------------------------------------------------------------------

bool ImportService::startImport(const juce::File& file, const juce::String& name, double startSeconds)
{
    if (referenceJob.running.load())
        return false;
    if (!file.existsAsFile())
    {
        // Refused before a job exists: it ends here, as a job that could not read it would.
        {
            const juce::ScopedLock lock(notesLock);
            lastJobMessage = ImportMessages::unreadable;
            importName.clear();
        }
        referenceJob.stage = ReferenceJob::failed;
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
        const juce::ScopedLock lock(notesLock);
        lastJobMessage = message;
        importName.clear();
    }
    links.importFinished();
    return stored;
}

// --- the library -----------------------------------------------------------------------------

void ImportService::deleteUserEntry(const juce::String& id)
{
    if (LibraryIds::classify(id, *library) != LibraryIds::Kind::user)
        return;
    store->deleteEntry(id);
    links.entryDeleted(id);
}

// --- the fine back-fill ----------------------------------------------------------------------

void ImportService::startFineBackfill(const juce::String& libraryId)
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

void ImportService::tick()
{
    if (links.takeFineMissing())
        startFineBackfill(links.loadedId());
    pickUpFineBackfill();
}

void ImportService::pickUpFineBackfill()
{
    if (fineBackfillId.isEmpty() || !fineBackfillDone.load())
        return;
    if (fineBackfillThread.joinable())
        fineBackfillThread.join();
    const juce::String id = std::exchange(fineBackfillId, juce::String());
    links.fineMeasured(id, store->readFine(id));
}
