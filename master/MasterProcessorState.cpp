// The processor's side of the plug-in state, the match settings and the user defaults:
// thin wrappers that hand the processor's records to MasterState and MatchSettings.

#include "MasterProcessor.h"

#include "shared/ParameterIds.h"

#include <cmath>

namespace
{
constexpr const auto& parameterIds = TonequillShared::ParameterIds::master;
}

// --- plug-in state --------------------------------------------------------------------------

void MasterProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    auto tree = parameters.copyState();
    MasterState::writeAttributes(stateRecord(), tree);
    MasterState::writeBinary(tree, destData);
}

void MasterProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    const auto xml = MasterState::parseBinary(data, sizeInBytes);
    if (xml == nullptr)
        return;
    auto tree = juce::ValueTree::fromXml(*xml);
    if (!tree.isValid())
        return;
    MasterState::sanitiseParameterValues(tree);
    parameters.replaceState(tree);

    const bool hadReference = reference.loaded;
    {
        const juce::ScopedLock lock(processorLock);
        auto record = stateRecord();
        MasterState::readAttributes(parameters.state, parameterValues(), imports.referenceLibrary(), record);
        adoptStateRecord(record);
    }

    monitor.leaveComparison();
    monitor.restartLevelMatch();
    learn.restored();
    // The block still shows the reference of the previous state until it is published again.
    if (reference.loaded || hadReference)
        profileDirty = true;
    savedSettings = loadSavedSettings(memoryOwner);
    ++settingsVersion;
}

MasterState::Record MasterProcessor::stateRecord() const
{
    MasterState::Record r;
    r.setupDrums = learn.setupDrumMode();
    r.setupAbsent = learn.setupAbsentMask();
    r.setupAccepted = learn.isSetupConfirmed();
    r.levelMatch = monitor.isLevelMatchOn();
    {
        const juce::ScopedLock lock(processorLock);
        r.reference = reference;
        r.reference.fineMissing = imports.isFineMissing();
    }
    r.learned = learnedRecords;
    r.settings = matchSettings;
    r.lowEndBalance = lowEndBalance;
    r.matchMemory = matchMemory;
    r.memoryOwner = memoryOwner;
    return r;
}

void MasterProcessor::adoptStateRecord(const MasterState::Record& r)
{
    learn.restoreSetup(r.setupDrums, r.setupAbsent, r.setupAccepted);
    monitor.words().levelMatchOn = r.levelMatch;
    {
        const juce::ScopedLock lock(processorLock);
        reference = r.reference;
        imports.setFineMissing(r.reference.fineMissing);
    }
    learnedRecords = r.learned;
    matchSettings = r.settings;
    lowEndBalance = r.lowEndBalance;
    matchMemory = r.matchMemory;
    memoryOwner = r.memoryOwner;
}

// --- match settings -------------------------------------------------------------------------

MatchSettings::Parameters MasterProcessor::parameterValues() const
{
    MatchSettings::Parameters p;
    for (size_t i = 0; i < p.values.size(); ++i)
        if (const auto* parameter = parameters.getParameter(parameterIds[i]))
            p.values[i] = parameter->getValue();
    return p;
}

void MasterProcessor::setParameter(const char* id, float value01)
{
    if (auto* parameter = parameters.getParameter(id))
        parameter->setValueNotifyingHost(value01);
}

juce::var MasterProcessor::captureSettings() const
{
    return MatchSettings::capture(parameterValues(), settingsMembers());
}

void MasterProcessor::applySettings(const juce::var& settings)
{
    auto m = settingsMembers();
    const auto values = MatchSettings::apply(settings, m);
    for (size_t i = 0; i < values.size(); ++i)
        if (values[i])
            setParameter(parameterIds[i], *values[i]);
    setSettingsMembers(m);
    // Applied settings are never overridden by the automatic EQ.
    autoEqPending = false;
    settingsReplaced();
}

void MasterProcessor::settingsReplaced()
{
    ++settingsVersion;
    if (learnedRecords.learned && learn.isIdle())
        recomputeCorrections();
    monitor.restartLevelMatch();
    updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withNonParameterStateChanged(true));
}

bool MasterProcessor::hasCustomSettings() const
{
    if (!savedSettings.isVoid())
        return MatchSettings::settingsDiffer(captureSettings(), savedSettings);
    return MatchSettings::differFromDefaults(parameterValues(), settingsMembers(), currentDefaults);
}

juce::var MasterProcessor::loadSavedSettings(const juce::String& id) const
{
    return MatchSettings::loadSavedSettings(id, imports.referenceLibrary());
}

void MasterProcessor::rememberCurrentMatch()
{
    if (memoryOwner.isEmpty())
        return;
    if (hasCustomSettings())
        matchMemory[memoryOwner] = captureSettings();
    else
        matchMemory.erase(memoryOwner);
}

void MasterProcessor::applyUserDefaults()
{
    auto m = settingsMembers();
    const auto values = MatchSettings::applyDefaults(currentDefaults, m);
    for (size_t i = 0; i < values.values.size(); ++i)
        setParameter(parameterIds[i], values.values[i]);
    setSettingsMembers(m);
}

void MasterProcessor::relearnedGroupToDefaults(int g)
{
    currentDefaults = UserDefaults::load();
    const auto gi = static_cast<size_t>(g);
    MatchSettings::groupToDefaults(currentDefaults.groups[gi], gi, matchSettings);
    for (auto& [id, settings] : matchMemory)
    {
        auto* groups = settings.getProperty("groups", {}).getArray();
        if (groups == nullptr || groups->size() <= g)
            continue;
        groups->set(g, MatchSettings::defaultsGroup(currentDefaults.groups[gi]));
    }
    ++settingsVersion;
    updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withNonParameterStateChanged(true));
}

void MasterProcessor::settingsAfterLearn(const LearnActions& a)
{
    if (a.complete && a.relearnedGroup < 0)
    {
        matchMemory.clear();
        resetSettingsToDefaults();
    }
    if (a.relearnedGroup >= 0)
        relearnedGroupToDefaults(a.relearnedGroup);
}

void MasterProcessor::resetSettingsToDefaults()
{
    currentDefaults = UserDefaults::load();
    applyUserDefaults();
    autoEqPending = currentDefaults.eqAuto;
    settingsReplaced();
}

void MasterProcessor::enterMatch(const juce::String& id)
{
    savedSettings = loadSavedSettings(id);
    if (auto remembered = matchMemory.find(id); remembered != matchMemory.end())
    {
        const auto settings = remembered->second;
        matchMemory.erase(remembered);
        applySettings(settings);
    }
    else if (savedSettings.isObject())
        applySettings(savedSettings);
    else
        resetSettingsToDefaults();
    memoryOwner = id;
}

void MasterProcessor::releaseMatch()
{
    memoryOwner = {};
    savedSettings = juce::var();
}

void MasterProcessor::matchSavedAs(const juce::String& id, const juce::String& name,
                                   const juce::var& settings)
{
    {
        const juce::ScopedLock lock(processorLock);
        reference.libraryId = id;
        reference.name = name;
    }
    matchMemory.erase(memoryOwner);
    memoryOwner = id;
    savedSettings = settings;
    ++settingsVersion;
}

void MasterProcessor::forgetMatchSettings(const juce::String& id)
{
    if (id == memoryOwner)
    {
        if (!savedSettings.isVoid())
            applySettings(savedSettings);
        else
            resetSettingsToDefaults();
    }
    else
        matchMemory.erase(id);
}
