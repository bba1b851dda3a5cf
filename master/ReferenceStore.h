#pragma once
// The hand-over from a finished import to the library: one call that turns the job's
// result and its stem files into a new library entry. The library implements it; until it
// does, EntryFolderStore writes the entry's files itself.

#include "ReferenceJob.h"

#include <juce_core/juce_core.h>

class ReferenceStore
{
public:
    virtual ~ReferenceStore() = default;

    /** Makes a new entry from an import whose result is ok. `stemsFolder` is the job's own
        folder of the eight stem files (ReferenceJob::stemFileNames); the store moves it
        into the entry, since nothing else reads or writes it. Runs on the job's worker and
        must not wait for the message thread. Returns the new entry's id; on any failure
        it leaves no entry behind, returns the empty text and sets `error` to a sentence
        the page can show. */
    virtual juce::String storeImport(const ReferenceJob::Result& result, const juce::File& stemsFolder,
                                     juce::String& error) = 0;
};

/** Writes an entry into `libraryFolder`/id: "name.txt", "profile.bin" (mix then groups,
    1184 bytes), "width.bin" (544 bytes), "fine.bin" (6300 bytes), each replaced whole,
    and "stems" moved in. The id is the creation time in milliseconds (one more while that
    folder exists); the name is trimmed, "Reference" when blank, and made unique, without
    regard to case, against the entries in the folder and `takenNames`. */
class EntryFolderStore : public ReferenceStore
{
public:
    /** `takenNames` lists the names in use besides the folder's entries (the factory
        references). */
    EntryFolderStore(juce::File libraryFolder, std::function<juce::StringArray()> takenNames);

    juce::String storeImport(const ReferenceJob::Result& result, const juce::File& stemsFolder,
                             juce::String& error) override;

    /** base, or base + " (n)" with the first n = 1, 2, ... whose lower-case form is not
        among the lower-case `taken`. */
    static juce::String uniqueName(const juce::String& proposed, const juce::StringArray& taken);

private:
    juce::File libraryFolder;
    std::function<juce::StringArray()> takenNames;
};
