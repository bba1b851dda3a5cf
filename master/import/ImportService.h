#pragma once
// The reference import and the library on disk: the job that turns a song into measured
// stems, the store its entries go to, the back-fill of what an entry was stored without
// (drum hit levels, fine spectra), and the data folder's copy of the current entry's stems.
// The loaded reference is not the service's: where an import or a back-fill changes it, the
// service asks its owner through the links.

#include "master/library/LibraryIds.h"
#include "master/library/LibraryStore.h"
#include "master/library/StemsMirror.h"
#include "master/reference/ReferenceJob.h"
#include "master/reference/ReferenceStore.h"

#include "shared/MeasurementRecords.h"
#include "shared/StemGroups.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class ImportService
{
public:
    using FinePrints = std::array<TonequillShared::FinePrint, TonequillShared::numStemGroups>;
    /** Kick, snare and cymbals; hitUnknown where none could be had. */
    using HitLevels = std::array<float, 3>;

    /** What the service asks of the loaded reference's owner; every call comes from the
        message thread except `importFinished`, which runs on the job's worker. */
    struct Links
    {
        /** The library id of the loaded reference; empty without one. */
        std::function<juce::String()> loadedId;
        /** The back-fill measured entry `id`: its fine spectra as stored, all invalid when
            nothing could be measured. They belong to the loaded reference only while it is
            still entry `id`. */
        std::function<void(const juce::String& id, const FinePrints& fine)> fineMeasured;
        /** An import ended, stored or not (its outcome is in importNotes()). */
        std::function<void()> importFinished;
        /** User entry `id` was deleted: nothing remembered for it may outlive it. */
        std::function<void(const juce::String& id)> entryDeleted;
        /** True once after the loaded reference turned out to lack fine spectra. */
        std::function<bool()> takeFineMissing;
        /** True once after the loaded reference turned out to lack drum hit levels. */
        std::function<bool()> takeHitsMissing;
        /** The back-fill found entry `id`'s drum hit levels. They belong to the loaded
            reference only while it is still entry `id`. */
        std::function<void(const juce::String& id, const HitLevels& hits)> hitsMeasured;
    };

    /** The library goes to `dataFolder`/library and the current entry's stems to
        `dataFolder`/stems; an invalid `dataFolder` gives no folder for either. */
    ImportService(Links links, const juce::File& dataFolder);
    /** Stops the import and the back-fill first (see stop()). */
    ~ImportService();

    ImportService(const ImportService&) = delete;
    ImportService& operator=(const ImportService&) = delete;

    /** The process's data folder; invalid when it was refused. */
    static juce::File processDataFolder();

    /** Stops the import and the back-fill and waits for both workers; the import's
        completion may still call the links while this runs. */
    void stop();

    // --- the import --------------------------------------------------------------------
    /** Starts importing `file` as `name` from `startSeconds` (negative: the whole file).
        The import's status starts clean: its name on show, no message. False when an
        import already runs (whose status stays on show), or when `file` is gone: that
        import ends at once, failed with the import's own sentence for it. */
    bool startImport(const juce::File& file, const juce::String& name, double startSeconds);
    /** Stops the import and waits for its worker. */
    void stopImport() { referenceJob.stop(); }
    /** Asks the import to stop; its worker finishes with "Cancelled" by itself. */
    void cancelImport() { referenceJob.cancel(); }
    /** The reference import: whether it runs, its stage and progress, where its tools are. */
    const ReferenceJob& importJob() const noexcept { return referenceJob; }
    /** Where the import finds its tools (tests and the session host's stubs); only while
        no import runs. */
    void setImportEnvironment(ReferenceJob::Environment environment)
    {
        referenceJob.setEnvironment(std::move(environment));
    }
    /** Called on the import's worker at each point where it honours a cancel (tests). */
    void setImportBoundaryHook(std::function<void(ReferenceJob::Boundary)> hook)
    {
        referenceJob.setBoundaryHook(std::move(hook));
    }
    struct ImportNotes
    {
        juce::String message; // the last job's outcome
        juce::String name;    // what the running import is called
    };
    ImportNotes importNotes() const;

    // --- the library -------------------------------------------------------------------
    /** The folder of the reference library. */
    juce::File libraryDir() const { return store->libraryDir(); }
    std::vector<LibraryEntry> getLibraryEntries() const { return library->getLibraryEntries(); }
    /** The library on disk. */
    LibraryStore& libraryStore() const noexcept { return *store; }
    /** What the state and the settings consult: the store itself unless a test replaces it. */
    const ReferenceLibrary& referenceLibrary() const noexcept { return *library; }
    void setReferenceLibrary(std::shared_ptr<ReferenceLibrary> l) { library = std::move(l); }
    juce::String uniqueLibraryName(const juce::String& name, const juce::String& excludeId) const
    {
        return store->uniqueLibraryName(name, excludeId);
    }
    /** Deletes user entry `id` whole and tells the links; true then. Other ids, and an
        entry that cannot be deleted whole, are left alone. */
    bool deleteUserEntry(const juce::String& id);
    /** Makes the data folder's "stems" a copy of `entryStems` (none: absent), on the one
        serial worker; the latest request wins. */
    void mirrorStems(const juce::File& entryStems) { stemsMirror.request(entryStems); }
    /** Blocks until the stems copy has caught up with every request. */
    void waitForStemsMirror() { stemsMirror.waitUntilIdle(); }

    // --- the back-fill (message thread) ---------------------------------------------------
    /** Measures on a worker what entry `libraryId` lacks: its drum hit levels (`hits`; a
        user entry's from its stems, a factory reference's from its records) and its fine
        spectra (`fine`; user entries only). A back-fill of another entry, or of less, is
        stopped first; one of the same entry that measures all of that goes on. The worker
        sees a stop between blocks of a stem, so the message thread never waits for a
        decode here. */
    void startBackfill(const juce::String& libraryId, bool hits, bool fine);
    void startFineBackfill(const juce::String& libraryId) { startBackfill(libraryId, false, true); }
    /** The timer's step: starts the back-fill the loaded reference lacks, and hands a
        finished one's results to the links. */
    void tick();
    /** The entry the back-fill measures or measured; empty once its result was handed on. */
    const juce::String& backfillEntry() const noexcept { return backfillId; }
    /** Whether the back-fill's worker has finished. */
    bool isBackfillDone() const noexcept { return backfillDone.load(); }

private:
    /** The reference job's completion, on its worker: stores an ok result through the
        store, then sets the import message and clears the import name. True when the
        result was stored. */
    bool referenceJobCompleted(const ReferenceJob::Result& result, const juce::File& jobFolder);
    void pickUpBackfill();
    void stopBackfill();

    Links links;
    // The library on disk; `library` is what the state and the settings consult.
    std::shared_ptr<LibraryStore> store;
    std::shared_ptr<ReferenceLibrary> library = store;
    StemsMirror stemsMirror;
    // Where the import's entries go.
    std::shared_ptr<ReferenceStore> referenceStore = store;
    juce::CriticalSection notesLock; // the job's worker writes the notes
    juce::String importName;
    juce::String lastJobMessage;
    std::thread backfillThread;
    std::atomic<bool> backfillStop { false };
    std::atomic<bool> backfillDone { false };
    juce::String backfillId;
    bool backfillHits = false, backfillFine = false;
    HitLevels backfilledHits {}; // written by the worker before backfillDone
    // Last: its completion runs on its worker and reads the members above, so it goes first.
    ReferenceJob referenceJob;
};
