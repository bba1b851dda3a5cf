#include "MasterProcessor.h"
#include "MasterEditor.h"

#include "HostControl.h"

#include "platform/TimerDrive.h"
#include "shared/ChannelLayouts.h"
#include "shared/ParameterIds.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

namespace
{
std::unique_ptr<juce::AudioParameterFloat> makeAmountParameter(const char* id, const char* name,
                                                               float defaultValue)
{
    return std::make_unique<juce::AudioParameterFloat>(
        juce::ParameterID { id, 1 }, name, juce::NormalisableRange<float>(0.0f, 1.0f, 0.0001f), defaultValue);
}
} // namespace

MasterProcessor::MasterProcessor(std::unique_ptr<CorrectionPublication::Driver> correctionDriver,
                                 std::unique_ptr<AudioHelperClient::Environment> helperEnvironment,
                                 Learn::LogThrottle* learnLog)
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      corrections(correctionDriver != nullptr ? std::move(correctionDriver)
                                              : std::make_unique<CorrectionPublication::Driver>()),
      parameters(*this, nullptr, "Tonequill", createParameterLayout()),
      audioHelper(helperEnvironment != nullptr ? std::move(helperEnvironment)
                                               : AudioHelperClient::systemEnvironment()),
      learnLogThrottle(learnLog != nullptr ? *learnLog : Learn::LogThrottle::process())
{
    namespace Ids = TonequillShared::ParameterIds;
    amountGlobalValue = parameters.getRawParameterValue(Ids::amountGlobal);
    amountEqValue = parameters.getRawParameterValue(Ids::amountEq);
    amountBalanceValue = parameters.getRawParameterValue(Ids::amountBalance);
    amountWidthValue = parameters.getRawParameterValue(Ids::amountWidth);
    eqSmoothingValue = parameters.getRawParameterValue(Ids::eqSmoothing);

    mapBlock();
    referenceStore = store;
    referenceJob.onComplete = [this](const ReferenceJob::Result& r, const juce::File& jobFolder)
    { return referenceJobCompleted(r, jobFolder); };
    currentDefaults = UserDefaults::load();
    applyUserDefaults();
    startTimer(timerIntervalMs);
    TimerDrive::add(*this, timerIntervalMs);
    HostControl::add(*this);
}

MasterProcessor::~MasterProcessor()
{
    messageThreadHold.engage();
    HostControl::remove(*this);
    TimerDrive::remove(*this);
    stopTimer();
    cancelPendingUpdate();
    if (block != nullptr)
        TonequillShared::unmuteAll(*block);
    // The completion may still run on the job's worker here, with every member intact.
    referenceJob.stop();
    auditionCancel = true;
    if (auditionThread.joinable())
        auditionThread.join();
    fineBackfillStop = true;
    if (fineBackfillThread.joinable())
        fineBackfillThread.join();
    previewCancel = true;
    if (previewThread.joinable())
        previewThread.join();
}

juce::AudioProcessorValueTreeState::ParameterLayout MasterProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    namespace Ids = TonequillShared::ParameterIds;
    layout.add(makeAmountParameter(Ids::amountGlobal, "Amount", 1.0f));
    layout.add(makeAmountParameter(Ids::amountEq, "EQ Amount", 1.0f));
    layout.add(makeAmountParameter(Ids::amountBalance, "Balance Amount", 1.0f));
    layout.add(makeAmountParameter(Ids::amountWidth, "Width Amount", 1.0f));
    layout.add(makeAmountParameter(Ids::eqSmoothing, "EQ Smoothing", 0.0f));
    return layout;
}

void MasterProcessor::mapBlock()
{
    block = TonequillShared::mapAndInitialise(TonequillShared::blockPath(tq::platform::processDataFolder()));
}

bool MasterProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    return TonequillShared::isSupportedLayout(layouts);
}

juce::AudioProcessorEditor* MasterProcessor::createEditor()
{
    return new MasterEditor(*this);
}

// getStateInformation, setStateInformation and the match settings: MasterProcessorState.cpp.

void MasterProcessor::handleAsyncUpdate()
{
    publishProfile();
    if (learnedRecords.learned)
    {
        recomputeCorrections();
        levelMatchReady = false;
        levelMatchListenMs = 0.0f;
        levelMatchDeltaDb = 0.0f;
        levelMatchGainDb.exchange(0.0f);
        monitorResetRequested.exchange(true);
    }
}

void MasterProcessor::publishProfile()
{
    if (block == nullptr)
        return;
    const juce::ScopedLock lock(processorLock);
    const auto& stems =
        *reinterpret_cast<const TonequillShared::StemProfile(*)[numGroups]>(&reference.profile[1]);
    TonequillShared::publishReference(*block, reference.profile[0], stems, reference.loaded,
                                      reference.name.toStdString());
    profileDirty = false;
}

void MasterProcessor::adoptReference(const Reference& r)
{
    const juce::ScopedLock lock(processorLock);
    reference = r;
    fineMissing = r.fineMissing;
    profileDirty = true;
}

void MasterProcessor::replaceReference(const Reference& r)
{
    const juce::ScopedLock lock(processorLock);
    reference = r;
    profileDirty = true;
}

void MasterProcessor::unloadReference()
{
    const juce::ScopedLock lock(processorLock);
    reference.loaded = false;
    reference.name = {};
    reference.libraryId = {};
    for (auto& profile : reference.profile)
        profile = {};
    profileDirty = true;
}

bool MasterProcessor::renameLoadedReference(const juce::String& id, const juce::String& newName)
{
    const juce::ScopedLock lock(processorLock);
    if (id != reference.libraryId)
        return false;
    reference.name = newName;
    return true;
}

bool MasterProcessor::startImport(const juce::File& file, const juce::String& name, double startSeconds)
{
    if (!referenceJob.start(file, name, startSeconds))
        return false;
    const juce::ScopedLock lock(processorLock);
    importName = name;
    return true;
}

MasterProcessor::ImportNotes MasterProcessor::importNotes() const
{
    const juce::ScopedLock lock(processorLock);
    return { lastJobMessage, importName };
}

void MasterProcessor::startCapture(int seconds)
{
    // The limit first, then the pending time, then the request the helper watches.
    audioHelper.captureCancelUntilMs = 0;
    if (block != nullptr)
    {
        auto& s = *block;
        TonequillShared::store(s.recordMaxSeconds, static_cast<int32_t>(std::clamp(seconds, 5, 60)));
        TonequillShared::word(s.pendingRequestMs).exchange(TonequillShared::preciseNowMs());
        TonequillShared::word(s.recordRequest).fetch_add(1);
    }
    audioHelper.queryNowPlayingAsync();
}

void MasterProcessor::stopCapture()
{
    if (block != nullptr)
        TonequillShared::word(block->recordStop).fetch_add(1);
}

void MasterProcessor::cancelCapture()
{
    if (block != nullptr)
    {
        TonequillShared::word(block->pendingRequestMs).exchange(0);
        TonequillShared::word(block->recordCancel).fetch_add(1);
    }
    audioHelper.captureCancelUntilMs = TonequillShared::preciseNowMs() + 8000;
}

void MasterProcessor::forgetTake(bool deleteFile)
{
    // Only the helper's own take file is ever recorded here.
    if (deleteFile && !audioHelper.pendingCapturePath.empty())
        juce::File(pendingTakePath()).deleteFile();
    audioHelper.pendingCapturePath.clear();
    audioHelper.pendingCaptureName.clear();
}

CaptureStatus MasterProcessor::captureAreaNow() const
{
    CaptureClient client;
    client.block = block;
    return client.read();
}

void MasterProcessor::pingRecordMonitor()
{
    if (block != nullptr)
        TonequillShared::store(block->monitorUntilMs, TonequillShared::preciseNowMs() + 3000);
}

void MasterProcessor::assignReceiver(int slot, int stem)
{
    // The value lands in another process's slot: only a group code, -1 (automatic) or 7.
    if (block != nullptr && slot >= 0 && slot < TonequillShared::numSlots)
        TonequillShared::store(block->slots[slot].assignedStem,
                               static_cast<int32_t>(std::clamp(stem, -1, 7)));
}

void MasterProcessor::clearCorrectionsActive()
{
    if (block != nullptr)
        TonequillShared::store(block->correctionsActive, 0);
}

bool MasterProcessor::referenceJobCompleted(const ReferenceJob::Result& result, const juce::File& jobFolder)
{
    juce::String message = result.message;
    bool stored = false;
    if (result.ok)
    {
        juce::String error;
        stored = referenceStore->storeImport(result, jobFolder.getChildFile("stems"), error).isNotEmpty();
        if (!stored)
            message = error;
    }
    {
        const juce::ScopedLock lock(processorLock);
        lastJobMessage = message;
        importName.clear();
    }
    triggerAsyncUpdate();
    return stored;
}

// --- audio path ---------------------------------------------------------------------------

void MasterProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    mixAnalyzer.prepare(sampleRate, maximumExpectedSamplesPerBlock);
    monitorAnalyzer.prepare(sampleRate, maximumExpectedSamplesPerBlock);

    if (std::abs(sampleRate - currentSampleRate.load()) > 0.5)
    {
        // Stem audio made for another rate would play at the wrong pitch.
        audition.clearPending();
        int32_t playingStem = AuditionStage::referenceStem;
        if (audition.auditionState.compare_exchange_strong(playingStem, AuditionStage::off))
        {
            audition.auditionStem = -1;
            outputMode = normalOutput;
        }
    }
    currentSampleRate = sampleRate;
}

void MasterProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;

    const double sampleRate = currentSampleRate.load(std::memory_order_relaxed);
    const int n = buffer.getNumSamples();
    audioMs.store(audioMs.load(std::memory_order_relaxed) + n * 1000.0 / sampleRate,
                  std::memory_order_relaxed);

    if (auto* playHead = getPlayHead())
    {
        if (const auto position = playHead->getPosition())
        {
            hostTransportKnown.store(true, std::memory_order_relaxed);
            hostPlaying.store(position->getIsPlaying(), std::memory_order_relaxed);
        }
    }

    // A mono mix is measured as one channel; every stage after it works on both sides.
    TonequillShared::InputView input(buffer, getTotalNumInputChannels());
    mixAnalyzer.processBlockAudio(input.audio());
    if (monitorResetRequested.exchange(false))
        monitorAnalyzer.resetLoudness();
    monitorAnalyzer.processBlockAudio(input.audio());
    input.spreadToOutputs();

    const int64_t seek = preview.previewSeekRequest.exchange(-1);
    const float a = 1.0f - std::exp(-1.0f / (0.01f * static_cast<float>(sampleRate)));

    if (preview.isActive())
    {
        preview.process(buffer, seek, a);
        return;
    }
    if (seek >= 0)
        preview.previewPosition.store(seek, std::memory_order_relaxed);

    const int32_t mode = outputMode.load(std::memory_order_relaxed);
    if (mode == auditionOutput)
    {
        audition.process(buffer, sampleRate);
        // The mix returns at full level the moment the audition ends.
        gain.muteGain = 1.0f;
    }
    else
    {
        gain.process(buffer, mode, levelMatchGainDb.load(std::memory_order_relaxed), a);
    }
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new MasterProcessor();
}
