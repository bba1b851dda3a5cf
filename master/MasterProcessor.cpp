#include "MasterProcessor.h"
#include "MasterEditor.h"

#include "MasterSeam.h"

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
      helper(link, std::move(helperEnvironment)),
      imports({ [this] { return currentMatchId(); },
                [this](const juce::String& id, const ImportService::FinePrints& fine)
                { backfilledFine(id, fine); },
                [this] { triggerAsyncUpdate(); }, [this](const juce::String& id) { matchMemory.erase(id); } },
              ImportService::processDataFolder()),
      learn({ link, mixAnalyzer, monitor, learnedRecords, audioMs,
              learnLog != nullptr ? *learnLog : Learn::LogThrottle::process(),
              [this]
              {
                  // The Standalone program has no transport to press play on: JUCE's player
                  // reports one that never plays, and taking that as a pause would hold Learn
                  // for ever.
                  return wrapperType != wrapperType_Standalone && hostTransportKnown.load() &&
                         !hostPlaying.load();
              },
              [this] { return isReferenceLoaded(); },
              [this](const LearnActions& a) { settingsAfterLearn(a); }, [this] { recomputeCorrections(); },
              [this] { pushCorrectionsToSlots(); } }),
      monitor({ link, learnedRecords, learn.progress(), reference, processorLock, imports.importJob(),
                imports.libraryStore(),
                [this](const juce::File& file, const juce::String& name, double startSeconds)
                { return imports.startImport(file, name, startSeconds); } })
{
    namespace Ids = TonequillShared::ParameterIds;
    amountGlobalValue = parameters.getRawParameterValue(Ids::amountGlobal);
    amountEqValue = parameters.getRawParameterValue(Ids::amountEq);
    amountBalanceValue = parameters.getRawParameterValue(Ids::amountBalance);
    amountWidthValue = parameters.getRawParameterValue(Ids::amountWidth);
    eqSmoothingValue = parameters.getRawParameterValue(Ids::eqSmoothing);

    link.map();
    currentDefaults = UserDefaults::load();
    applyUserDefaults();
    startTimer(timerIntervalMs);
    TimerDrive::add(*this, timerIntervalMs);
    pageSeam = std::make_unique<PageSeam::Registration>(MasterSeam::entry(*this));
}

MasterProcessor::~MasterProcessor()
{
    messageThreadHold.engage();
    pageSeam.reset(); // closes a page the seam opened while the processor is whole
    TimerDrive::remove(*this);
    stopTimer();
    cancelPendingUpdate();
    link.muteReceivers(-1);
    // The completion may still run on the job's worker here, with every member intact.
    imports.stop();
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
        monitor.restartLevelMatch();
    }
}

void MasterProcessor::publishProfile()
{
    if (link.get() == nullptr)
        return;
    const juce::ScopedLock lock(processorLock);
    const auto& stems =
        *reinterpret_cast<const TonequillShared::StemProfile(*)[numGroups]>(&reference.profile[1]);
    TonequillShared::publishReference(*link.get(), reference.profile[0], stems, reference.loaded,
                                      reference.name.toStdString());
    profileDirty = false;
}

void MasterProcessor::adoptReference(const Reference& r)
{
    const juce::ScopedLock lock(processorLock);
    reference = r;
    imports.setFineMissing(r.fineMissing);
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

bool MasterProcessor::isReferenceLoaded() const
{
    const juce::ScopedLock lock(processorLock);
    return reference.loaded;
}

void MasterProcessor::forgetLearned()
{
    for (auto& group : learnedRecords.groupRecords)
        group.correction = {};
    learnedRecords.learned = false;
}

bool MasterProcessor::renameLoadedReference(const juce::String& id, const juce::String& newName)
{
    const juce::ScopedLock lock(processorLock);
    if (id != reference.libraryId)
        return false;
    reference.name = newName;
    return true;
}

void MasterProcessor::backfilledFine(const juce::String& id, const ImportService::FinePrints& fine)
{
    bool anyValid = false;
    {
        const juce::ScopedLock lock(processorLock);
        if (id != reference.libraryId || !reference.loaded)
            return;
        reference.fine = fine;
        anyValid = std::any_of(reference.fine.begin(), reference.fine.end(),
                               [](const TonequillShared::FinePrint& f) { return f.valid != 0; });
    }
    if (anyValid && learnedRecords.learned)
        recomputeCorrections();
}

// --- audio path ---------------------------------------------------------------------------

void MasterProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    mixAnalyzer.prepare(sampleRate, maximumExpectedSamplesPerBlock);
    monitor.prepare(sampleRate, maximumExpectedSamplesPerBlock);
}

void MasterProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;

    const double sampleRate = monitor.words().sampleRate.load(std::memory_order_relaxed);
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
    monitor.measure(input.audio());
    input.spreadToOutputs();
    monitor.render(buffer);
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new MasterProcessor();
}
