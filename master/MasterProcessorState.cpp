// The processor's side of the plug-in state: thin wrappers that hand the records of the
// match, Learn and monitoring to MasterState.

#include "MasterProcessor.h"

// --- plug-in state --------------------------------------------------------------------------

void MasterProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    // copyState returns a copy, so the record's attributes go into the saved tree only and the
    // live parameter state stays as it was.
    auto tree = parameters.copyState();
    MasterState::writeAttributes(stateRecord(), tree);
    MasterState::writeBinary(tree, destData);
}

void MasterProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    // Both early returns come before any change, so data that does not parse leaves the present
    // state untouched.
    const auto xml = MasterState::parseBinary(data, sizeInBytes);
    if (xml == nullptr)
        return;
    auto tree = juce::ValueTree::fromXml(*xml);
    if (!tree.isValid())
        return;
    MasterState::sanitiseParameterValues(tree);
    parameters.replaceState(tree);

    // Read before the record is adopted, because stateRestored is told what was loaded before the
    // restore.
    const bool hadReference = session.isReferenceLoaded();
    {
        const juce::ScopedLock lock(session.referenceLock());
        // The record starts from the present values, so whatever readAttributes leaves alone is
        // adopted unchanged. The lock spans reading and adopting, so a worker waiting for it
        // cannot get in between.
        auto record = stateRecord();
        MasterState::readAttributes(parameters.state, session.parameterValues(), imports.referenceLibrary(),
                                    record);
        adoptStateRecord(record);
    }

    monitor.leaveComparison();
    monitor.restartLevelMatch();
    learn.restored();
    session.stateRestored(hadReference);
}

MasterState::Record MasterProcessor::stateRecord() const
{
    MasterState::Record r;
    r.setupDrums = learn.setupDrumMode();
    r.setupAbsent = learn.setupAbsentMask();
    r.setupAccepted = learn.isSetupConfirmed();
    r.levelMatch = monitor.isLevelMatchOn();
    session.writeState(r);
    return r;
}

void MasterProcessor::adoptStateRecord(const MasterState::Record& r)
{
    learn.restoreSetup(r.setupDrums, r.setupAbsent, r.setupAccepted);
    monitor.words().levelMatchOn = r.levelMatch;
    session.adoptState(r);
}
