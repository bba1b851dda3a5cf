#pragma once
// The tests' one window into a master's internals: references to the members a test sets
// up or inspects where no public operation reaches them. Use `internals(p).member`.

#include "master/MasterProcessor.h"

struct MasterProcessorTestAccess
{
    explicit MasterProcessorTestAccess(MasterProcessor& p)
        : parameters(p.parameters), mixAnalyzer(p.mixAnalyzer), amountEqValue(p.amountEqValue),
          eqSmoothingValue(p.eqSmoothingValue), processorLock(p.processorLock), reference(p.reference),
          profileDirty(p.profileDirty),

          hostTransportKnown(p.hostTransportKnown), hostPlaying(p.hostPlaying), audioMs(p.audioMs),

          settingsVersion(p.settingsVersion), matchSettings(p.matchSettings),
          smoothingChecksum(p.smoothingChecksum), learnedRecords(p.learnedRecords),
          savedSettings(p.savedSettings), matchMemory(p.matchMemory), memoryOwner(p.memoryOwner),
          currentDefaults(p.currentDefaults)
    {
    }

    decltype(MasterProcessor::parameters)& parameters;
    decltype(MasterProcessor::mixAnalyzer)& mixAnalyzer;
    decltype(MasterProcessor::amountEqValue)& amountEqValue;
    decltype(MasterProcessor::eqSmoothingValue)& eqSmoothingValue;
    decltype(MasterProcessor::processorLock)& processorLock;
    decltype(MasterProcessor::reference)& reference;
    decltype(MasterProcessor::profileDirty)& profileDirty;
    decltype(MasterProcessor::hostTransportKnown)& hostTransportKnown;
    decltype(MasterProcessor::hostPlaying)& hostPlaying;
    decltype(MasterProcessor::audioMs)& audioMs;
    decltype(MasterProcessor::settingsVersion)& settingsVersion;
    decltype(MasterProcessor::matchSettings)& matchSettings;
    decltype(MasterProcessor::smoothingChecksum)& smoothingChecksum;
    decltype(MasterProcessor::learnedRecords)& learnedRecords;
    decltype(MasterProcessor::savedSettings)& savedSettings;
    decltype(MasterProcessor::matchMemory)& matchMemory;
    decltype(MasterProcessor::memoryOwner)& memoryOwner;
    decltype(MasterProcessor::currentDefaults)& currentDefaults;
};

inline MasterProcessorTestAccess internals(MasterProcessor& p)
{
    return MasterProcessorTestAccess(p);
}
