#pragma once
// The hand-over from a finished import to the library: one call that turns the job's
// result and its stem files into a new library entry. LibraryStore implements it.

#include "master/reference/ReferenceJob.h"

#include <juce_core/juce_core.h>

class ReferenceStore
{
public:
    virtual ~ReferenceStore() = default;

    /** Makes a new entry from an import whose result is ok. `stemsFolder` is the job's own
        folder of the eight stem files (StemFiles); the store moves it
        into the entry, since nothing else reads or writes it. Runs on the job's worker and
        must not wait for the message thread. Returns the new entry's id; on any failure
        it leaves no entry behind, returns the empty text and sets `error` to a sentence
        the page can show. */
    virtual juce::String storeImport(const ReferenceJob::Result& result, const juce::File& stemsFolder,
                                     juce::String& error) = 0;
};
