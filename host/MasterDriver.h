#pragma once
// The session host's commands to the master, carried out on the master's own page: its
// native functions called over the page's bridge (PageCall.h), as a click on the page calls
// them. The page is opened through the page seam when none is open, and one that a browser
// under test has open is shared with it.
//
// Commands, each answered with a JSON object (see status() for its fields):
// - "startLearn" (`argument`: a group, -1 for every group): the Learn button, or the group
//   menu's relearn; "cancelLearn"; "learnStatus";
// - "startCapture" (`argument`: the take's length in seconds), "captureStatus";
// - "chooseFile" (`text`: a file): the page's next file chooser answers with that file;
// - "importReference" (`text`: the song file, `argument`: the excerpt start in seconds, -1
//   for the preview's own choice): chooses the file, waits for its preview and confirms
//   it, as the user does; "started" says whether the import began; "cancelImport",
//   "importStatus";
// - "loadReference" (`text`: a library entry's id), as the library list loads it;
// - "auditionStem" (`argument`: 0..6 a group's stem, 7 the mix), as the stem buttons
//   audition; "auditionStarted" says whether the master took the stem; "stopAudition".
// A failure, an unknown command included, sets "error".
//
// Never call it on the message thread: the page's functions run there, and the seam's
// commands are handed to it.

#include "PageControl.h"

#include <juce_core/juce_core.h>

namespace host
{
class MasterDriver
{
public:
    /** True when a loaded plug-in is a master whose page the seam can open. Message thread. */
    static bool masterLoaded();

    juce::var command(const juce::String& name, int argument = 0, const juce::String& text = {});

    /** Calls the page function `name`; void with `error` set when the page could not be
        reached or refused the call. */
    juce::var call(const juce::String& name, const juce::Array<juce::var>& args, juce::String& error);

    /** Presses the page's Learn button (`group` < 0) or relearns one group from its menu;
        the page's answer, as call(). */
    juce::var startLearn(int group, juce::String& error);

    /** How the master stands, read from the page's getStatus: "masters" (1 when the page
        answered, else 0), "phase", "learned", "message" and "notice" of Learn, "helperAlive"
        and "recordState" of the audio helper, "name" of a take on offer, and "groups" (per
        stem group: "valid"); from the seam, what the page does not show: "correctionsActive",
        "path" of the take on offer, "outputMode" and each group's "carrierGroups" and
        "includedGroups". With `import`, also "import" {"running", "phase", "progress",
        "error", "jobName"} and "entries" (the library's user entries, newest first). */
    juce::var status(bool import = false);

private:
    juce::String pageUrl(juce::String& error);
    juce::var seam(const juce::String& command, const juce::String& text = {});
    /** Has the page's next file chooser answer with `file`; false with `error` set when
        the seam would not. */
    bool answerChooser(const juce::File& file, juce::String& error);
    bool importReference(const juce::File& file, int startSeconds, juce::String& error);

    juce::String url;
};
} // namespace host
