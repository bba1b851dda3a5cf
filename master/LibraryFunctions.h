#pragma once
// The page's reference library functions: list, the page's folder file, save as, the current
// id, load, delete and rename. Ids from the page pass the library's one id check first.

#include <platform/NativeFunctionTable.h>

class MasterProcessor;

namespace LibraryFunctions
{
void add(NativeFunctionTable& table, MasterProcessor& processor);

/** Makes library entry or factory reference `id` the current reference. False, with
    nothing changed, when the id is refused or its prints cannot be read. The entry's stems
    reach the data folder later, through the stems mirror's serial worker. */
bool loadReference(MasterProcessor& processor, const juce::String& id);
} // namespace LibraryFunctions
