#pragma once
// The master shell's calls into the parts of the master that are built on their own:
// the corrections, the fine back-fill, the audio helper client and the
// user defaults. The processor owns one instance and calls it at the fixed points of its
// construction, destruction and timer tick; a part that is built replaces its hook with
// the real work. The defaults do the least that keeps the shell running.

#include <juce_core/juce_core.h>

class MasterProcessor;

class MasterSeams
{
public:
    virtual ~MasterSeams() = default;

    // Timer tick, in the order the timer calls them
    /** Recomputes every group's correction from the learned records and the reference. */
    virtual void recomputeCorrections(MasterProcessor&);
    /** Starts measuring the missing fine spectra of a library entry on a worker. */
    virtual void startFineBackfill(MasterProcessor&, const juce::String& /*libraryId*/) {}
    /** Writes each claimed slot's correction record. */
    virtual void pushCorrectionsToSlots(MasterProcessor&);
    /** The capture area: the master's heartbeat and process id, the helper keep-alive and
        the pick-up of a finished take. The default writes the heartbeat and process id. */
    virtual void serviceCaptureArea(MasterProcessor&);
};
