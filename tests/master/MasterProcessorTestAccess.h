#pragma once
// The tests' one window into a master's internals: references to the members a test sets
// up or inspects where no public operation reaches them. Use `internals(p).member`.

#include "master/MasterProcessor.h"

struct MasterProcessorTestAccess
{
    explicit MasterProcessorTestAccess(MasterProcessor& p)
        : processor(p), parameters(p.parameters), mixAnalyzer(p.mixAnalyzer), block(p.block),
          amountEqValue(p.amountEqValue), eqSmoothingValue(p.eqSmoothingValue),
          processorLock(p.processorLock), importName(p.importName), reference(p.reference),
          fineBackfillDone(p.fineBackfillDone), fineMissing(p.fineMissing), fineBackfillId(p.fineBackfillId),
          profileDirty(p.profileDirty), lastJobMessage(p.lastJobMessage), audioHelper(p.audioHelper),
          preview(p.preview), setupDrums(p.setupDrums), setupAbsent(p.setupAbsent),
          setupAccepted(p.setupAccepted), comparing(p.comparing), levelMatch(p.levelMatch),
          hostTransportKnown(p.hostTransportKnown), hostPlaying(p.hostPlaying), audioMs(p.audioMs),
          levelMatchGainDb(p.levelMatchGainDb), levelMatchListenMs(p.levelMatchListenMs),
          levelMatchReady(p.levelMatchReady), signatureDelayTicks(p.signatureDelayTicks),
          monitorAnalyzer(p.monitorAnalyzer), monitorResetRequested(p.monitorResetRequested),
          settingsVersion(p.settingsVersion), matchSettings(p.matchSettings),
          smoothingChecksum(p.smoothingChecksum), learnedSignature(p.learnedSignature), audition(p.audition),
          outputMode(p.outputMode), currentSampleRate(p.currentSampleRate), learnedRecords(p.learnedRecords),
          savedSettings(p.savedSettings), matchMemory(p.matchMemory), memoryOwner(p.memoryOwner),
          currentDefaults(p.currentDefaults), stemsMirror(p.stemsMirror),
          previewDurationSec(p.previewDurationSec), auditionMessage(p.auditionMessage), learnRun(p.learnRun),
          referenceJob(p.referenceJob)
    {
    }

    /** What Learn's next step would be given. */
    LearnInput learnInput(float dtMs) const { return processor.readLearnInput(dtMs); }

    MasterProcessor& processor;
    decltype(MasterProcessor::parameters)& parameters;
    decltype(MasterProcessor::mixAnalyzer)& mixAnalyzer;
    decltype(MasterProcessor::block)& block;
    decltype(MasterProcessor::amountEqValue)& amountEqValue;
    decltype(MasterProcessor::eqSmoothingValue)& eqSmoothingValue;
    decltype(MasterProcessor::processorLock)& processorLock;
    decltype(MasterProcessor::importName)& importName;
    decltype(MasterProcessor::reference)& reference;
    decltype(MasterProcessor::fineBackfillDone)& fineBackfillDone;
    decltype(MasterProcessor::fineMissing)& fineMissing;
    decltype(MasterProcessor::fineBackfillId)& fineBackfillId;
    decltype(MasterProcessor::profileDirty)& profileDirty;
    decltype(MasterProcessor::lastJobMessage)& lastJobMessage;
    decltype(MasterProcessor::audioHelper)& audioHelper;
    decltype(MasterProcessor::preview)& preview;
    decltype(MasterProcessor::setupDrums)& setupDrums;
    decltype(MasterProcessor::setupAbsent)& setupAbsent;
    decltype(MasterProcessor::setupAccepted)& setupAccepted;
    decltype(MasterProcessor::comparing)& comparing;
    decltype(MasterProcessor::levelMatch)& levelMatch;
    decltype(MasterProcessor::hostTransportKnown)& hostTransportKnown;
    decltype(MasterProcessor::hostPlaying)& hostPlaying;
    decltype(MasterProcessor::audioMs)& audioMs;
    decltype(MasterProcessor::levelMatchGainDb)& levelMatchGainDb;
    decltype(MasterProcessor::levelMatchListenMs)& levelMatchListenMs;
    decltype(MasterProcessor::levelMatchReady)& levelMatchReady;
    decltype(MasterProcessor::signatureDelayTicks)& signatureDelayTicks;
    decltype(MasterProcessor::monitorAnalyzer)& monitorAnalyzer;
    decltype(MasterProcessor::monitorResetRequested)& monitorResetRequested;
    decltype(MasterProcessor::settingsVersion)& settingsVersion;
    decltype(MasterProcessor::matchSettings)& matchSettings;
    decltype(MasterProcessor::smoothingChecksum)& smoothingChecksum;
    decltype(MasterProcessor::learnedSignature)& learnedSignature;
    decltype(MasterProcessor::audition)& audition;
    decltype(MasterProcessor::outputMode)& outputMode;
    decltype(MasterProcessor::currentSampleRate)& currentSampleRate;
    decltype(MasterProcessor::learnedRecords)& learnedRecords;
    decltype(MasterProcessor::savedSettings)& savedSettings;
    decltype(MasterProcessor::matchMemory)& matchMemory;
    decltype(MasterProcessor::memoryOwner)& memoryOwner;
    decltype(MasterProcessor::currentDefaults)& currentDefaults;
    decltype(MasterProcessor::stemsMirror)& stemsMirror;
    decltype(MasterProcessor::previewDurationSec)& previewDurationSec;
    decltype(MasterProcessor::auditionMessage)& auditionMessage;
    decltype(MasterProcessor::learnRun)& learnRun;
    decltype(MasterProcessor::referenceJob)& referenceJob;
};

inline MasterProcessorTestAccess internals(MasterProcessor& p)
{
    return MasterProcessorTestAccess(p);
}
