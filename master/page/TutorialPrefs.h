#pragma once
// The first-run tour: shown once per user account, and by one window at a time across
// editors and processes, through an advisory lock on a file of the user settings folder.

#include <juce_core/juce_core.h>

namespace TutorialPrefs
{
/** One editor's hold on the tour. Not copyable; its destructor lets the tour go. */
class Session
{
public:
    explicit Session(juce::File folder);
    ~Session();

    /** "main" (this window shows the tour and holds the lock), "none" (already seen),
        "busy" (another window shows it) or "unavailable" (no folder or lock file). */
    juce::String begin(bool force);
    /** Records the tour as seen when this window holds it; true when recorded. Lets go. */
    bool visible();
    /** Lets go without recording anything. */
    void cancel();

private:
    void release();

    juce::File folder;
    bool held = false;
    int lockDescriptor = -1;

    JUCE_DECLARE_NON_COPYABLE(Session)
};
} // namespace TutorialPrefs
