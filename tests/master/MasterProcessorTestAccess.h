#pragma once
// The tests' one window into a master's internals: references to the members a test sets
// up or inspects where no public operation reaches them. Use `internals(p).member`.

#include "master/MasterProcessor.h"

struct MasterProcessorTestAccess
{
    explicit MasterProcessorTestAccess(MasterProcessor& p)
        : processor(p), parameters(p.parameters), mixAnalyzer(p.mixAnalyzer), block(p.block),
          amountGlobalValue(p.amountGlobalValue), amountEqValue(p.amountEqValue),
          amountBalanceValue(p.amountBalanceValue), amountWidthValue(p.amountWidthValue),
          eqSmoothingValue(p.eqSmoothingValue), processorLock(p.processorLock), importName(p.importName),
          reference(p.reference), fineBackfillThread(p.fineBackfillThread),
          fineBackfillStop(p.fineBackfillStop), fineBackfillDone(p.fineBackfillDone),
          fineMissing(p.fineMissing), fineBackfillId(p.fineBackfillId), profileDirty(p.profileDirty),
          lastJobMessage(p.lastJobMessage), audioHelper(p.audioHelper), preview(p.preview),
          previewThread(p.previewThread), setupDrums(p.setupDrums), setupAbsent(p.setupAbsent),
          setupAccepted(p.setupAccepted), comparing(p.comparing), levelMatch(p.levelMatch),
          hostTransportKnown(p.hostTransportKnown), hostPlaying(p.hostPlaying), audioMs(p.audioMs),
          lastAudioMs(p.lastAudioMs), levelMatchGainDb(p.levelMatchGainDb),
          levelMatchListenMs(p.levelMatchListenMs), levelMatchDeltaDb(p.levelMatchDeltaDb),
          levelMatchReady(p.levelMatchReady), levelMatchKey(p.levelMatchKey),
          signatureDelayTicks(p.signatureDelayTicks), monitorAnalyzer(p.monitorAnalyzer),
          monitorResetRequested(p.monitorResetRequested), settingsVersion(p.settingsVersion),
          matchSettings(p.matchSettings), smoothingChecksum(p.smoothingChecksum),
          learnedSignature(p.learnedSignature), audition(p.audition), auditionThread(p.auditionThread),
          outputMode(p.outputMode), gain(p.gain), currentSampleRate(p.currentSampleRate),
          learnedRecords(p.learnedRecords), savedSettings(p.savedSettings), matchMemory(p.matchMemory),
          memoryOwner(p.memoryOwner), currentDefaults(p.currentDefaults), store(p.store), library(p.library),
          stemsMirror(p.stemsMirror), previewPath(p.previewPath), previewName(p.previewName),
          previewState(p.previewState), previewCancel(p.previewCancel), previewPeaks(p.previewPeaks),
          previewDurationSec(p.previewDurationSec), auditionLoading(p.auditionLoading),
          auditionCancel(p.auditionCancel), auditionMessage(p.auditionMessage), learnRun(p.learnRun),
          referenceStore(p.referenceStore), referenceJob(p.referenceJob)
    {
    }

    MasterProcessor& processor;
    decltype(MasterProcessor::parameters)& parameters;
    decltype(MasterProcessor::mixAnalyzer)& mixAnalyzer;
    decltype(MasterProcessor::block)& block;
    decltype(MasterProcessor::amountGlobalValue)& amountGlobalValue;
    decltype(MasterProcessor::amountEqValue)& amountEqValue;
    decltype(MasterProcessor::amountBalanceValue)& amountBalanceValue;
    decltype(MasterProcessor::amountWidthValue)& amountWidthValue;
    decltype(MasterProcessor::eqSmoothingValue)& eqSmoothingValue;
    decltype(MasterProcessor::processorLock)& processorLock;
    decltype(MasterProcessor::importName)& importName;
    decltype(MasterProcessor::reference)& reference;
    decltype(MasterProcessor::fineBackfillThread)& fineBackfillThread;
    decltype(MasterProcessor::fineBackfillStop)& fineBackfillStop;
    decltype(MasterProcessor::fineBackfillDone)& fineBackfillDone;
    decltype(MasterProcessor::fineMissing)& fineMissing;
    decltype(MasterProcessor::fineBackfillId)& fineBackfillId;
    decltype(MasterProcessor::profileDirty)& profileDirty;
    decltype(MasterProcessor::lastJobMessage)& lastJobMessage;
    decltype(MasterProcessor::audioHelper)& audioHelper;
    decltype(MasterProcessor::preview)& preview;
    decltype(MasterProcessor::previewThread)& previewThread;
    decltype(MasterProcessor::setupDrums)& setupDrums;
    decltype(MasterProcessor::setupAbsent)& setupAbsent;
    decltype(MasterProcessor::setupAccepted)& setupAccepted;
    decltype(MasterProcessor::comparing)& comparing;
    decltype(MasterProcessor::levelMatch)& levelMatch;
    decltype(MasterProcessor::hostTransportKnown)& hostTransportKnown;
    decltype(MasterProcessor::hostPlaying)& hostPlaying;
    decltype(MasterProcessor::audioMs)& audioMs;
    decltype(MasterProcessor::lastAudioMs)& lastAudioMs;
    decltype(MasterProcessor::levelMatchGainDb)& levelMatchGainDb;
    decltype(MasterProcessor::levelMatchListenMs)& levelMatchListenMs;
    decltype(MasterProcessor::levelMatchDeltaDb)& levelMatchDeltaDb;
    decltype(MasterProcessor::levelMatchReady)& levelMatchReady;
    decltype(MasterProcessor::levelMatchKey)& levelMatchKey;
    decltype(MasterProcessor::signatureDelayTicks)& signatureDelayTicks;
    decltype(MasterProcessor::monitorAnalyzer)& monitorAnalyzer;
    decltype(MasterProcessor::monitorResetRequested)& monitorResetRequested;
    decltype(MasterProcessor::settingsVersion)& settingsVersion;
    decltype(MasterProcessor::matchSettings)& matchSettings;
    decltype(MasterProcessor::smoothingChecksum)& smoothingChecksum;
    decltype(MasterProcessor::learnedSignature)& learnedSignature;
    decltype(MasterProcessor::audition)& audition;
    decltype(MasterProcessor::auditionThread)& auditionThread;
    decltype(MasterProcessor::outputMode)& outputMode;
    decltype(MasterProcessor::gain)& gain;
    decltype(MasterProcessor::currentSampleRate)& currentSampleRate;
    decltype(MasterProcessor::learnedRecords)& learnedRecords;
    decltype(MasterProcessor::savedSettings)& savedSettings;
    decltype(MasterProcessor::matchMemory)& matchMemory;
    decltype(MasterProcessor::memoryOwner)& memoryOwner;
    decltype(MasterProcessor::currentDefaults)& currentDefaults;
    decltype(MasterProcessor::store)& store;
    decltype(MasterProcessor::library)& library;
    decltype(MasterProcessor::stemsMirror)& stemsMirror;
    decltype(MasterProcessor::previewPath)& previewPath;
    decltype(MasterProcessor::previewName)& previewName;
    decltype(MasterProcessor::previewState)& previewState;
    decltype(MasterProcessor::previewCancel)& previewCancel;
    decltype(MasterProcessor::previewPeaks)& previewPeaks;
    decltype(MasterProcessor::previewDurationSec)& previewDurationSec;
    decltype(MasterProcessor::auditionLoading)& auditionLoading;
    decltype(MasterProcessor::auditionCancel)& auditionCancel;
    decltype(MasterProcessor::auditionMessage)& auditionMessage;
    decltype(MasterProcessor::learnRun)& learnRun;
    decltype(MasterProcessor::referenceStore)& referenceStore;
    decltype(MasterProcessor::referenceJob)& referenceJob;
};

inline MasterProcessorTestAccess internals(MasterProcessor& p)
{
    return MasterProcessorTestAccess(p);
}
