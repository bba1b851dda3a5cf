/*
 * Joins the match session, import service, Learn, monitoring and the helper link into one plug-in,
 * mostly through references and callbacks, so that the parts need not know the processor. The
 * audio callback measures the mix and renders the monitoring. The timer on the message thread does
 * the slower work: it publishes to the shared block, advances Learn and pushes corrections.
 * Finished imports come back through an async update. Saving and restoring both pass through one
 * state record, gathered from the parts and handed back to them.
 */
#include "master/MasterProcessor.h"
#include "master/MasterEditor.h"
#include "master/page/AudioAccess.h"

#include "master/MasterSeam.h"

#include "platform/TimerDrive.h"
#include "shared/ChannelLayouts.h"
#include "shared/ParameterIds.h"
#include "shared/SessionRate.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

namespace
{
// The step of 0.0001 snaps values, so 0.12344 becomes 0.1234. The id is what saved states and the
// page's sliders look parameters up by, so it must stay stable, while the name is only for
// display.
std::unique_ptr<juce::AudioParameterFloat> makeAmountParameter(const char* id, const char* name,
                                                               float defaultValue)
{
    return std::make_unique<juce::AudioParameterFloat>(
        juce::ParameterID { id, 1 }, name, juce::NormalisableRange<float>(0.0f, 1.0f, 0.0001f), defaultValue);
}
} // namespace

// Members are constructed in the order the class declares them, whatever the order written here.
// The monitor's arguments call into the session, Learn and the imports, so those three must be
// declared before it. The lambdas capture this and look their member up when called, which lets
// parts refer to one another.
MasterProcessor::MasterProcessor(std::unique_ptr<MatchSession::CorrectionsDriver> correctionDriver,
                                 std::unique_ptr<AudioHelperClient::Environment> helperEnvironment,
                                 Learn::LogThrottle* learnLog)
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      parameters(*this, nullptr, "Tonequill", createParameterLayout()),
      session({ parameters, link, [this]() -> const ReferenceLibrary& { return imports.referenceLibrary(); },
                [this] { return learn.isIdle(); }, [this] { return monitor.renderSampleRate(); },
                [this] { monitor.restartLevelMatch(); },
                [this] {
                    updateHostDisplay(
                        juce::AudioProcessorListener::ChangeDetails().withNonParameterStateChanged(true));
                } },
              std::move(correctionDriver)),
      helper(link, std::move(helperEnvironment)),
      imports({ [this] { return session.currentMatchId(); },
                [this](const juce::String& id, const ImportService::FinePrints& fine)
                { backfilledFine(id, fine); },
                [this] { triggerAsyncUpdate(); },
                [this](const juce::String& id) { session.dropRememberedMatch(id); },
                [this] { return session.takeFineMissing(); }, [this] { return session.takeHitsMissing(); },
                [this](const juce::String& id, const ImportService::HitLevels& hits)
                { backfilledHits(id, hits); } },
              ImportService::processDataFolder()),
      learn({ link, mixAnalyzer, monitor, session, transport.audioMs,
              learnLog != nullptr ? *learnLog : Learn::LogThrottle::process(),
              [this]
              {
                  // The Standalone program has no transport to press play on: JUCE's player
                  // reports one that never plays, and taking that as a pause would hold Learn
                  // for ever.
                  return wrapperType != wrapperType_Standalone && transport.stopped();
              } }),
      monitor({ link, session.learned(), learn.progress(), session.guardedReference(),
                session.referenceLock(), imports.importJob(), imports.libraryStore(),
                [this](const juce::File& file, const juce::String& name, double startSeconds)
                { return imports.startImport(file, name, startSeconds); } })
{
    // A failed mapping is not final, since each timer tick tries again. The timer and the seam
    // come last because both can lead back into the processor, which should have its defaults by
    // then.
    link.map();
    session.setUserDefaults(UserDefaults::load());
    session.applyUserDefaults();
    startTimer(timerIntervalMs);
    TimerDrive::add(*this, timerIntervalMs);
    pageSeam = std::make_unique<PageSeam::Registration>(MasterSeam::entry(*this));
}

// Ways into the processor are closed before its members are destroyed: first the page, then the
// timers, then the import worker.
MasterProcessor::~MasterProcessor()
{
    messageThreadHold.engage();
    pageSeam.reset(); // closes a page the seam opened while the processor is whole
    TimerDrive::remove(*this);
    // Stopped here and not left to the base class, whose destructor runs only after the members
    // that timerCallback uses are gone.
    stopTimer();
    cancelPendingUpdate();
    link.muteReceivers(-1);
    // The completion may still run on the job's worker here, with every member intact.
    imports.stop();
}

// Reads no member, so it can run while the members are still being constructed. The four amounts
// start at full and the smoothing at zero.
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

// The host's wrapper takes ownership of the editor and deletes it.
juce::AudioProcessorEditor* MasterProcessor::createEditor()
{
    return new MasterEditor(*this);
}

// --- plug-in state -------------------------------------------------------------------------
// Thin wrappers that hand the records of the match, Learn and monitoring to MasterState.

void MasterProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    auto tree = parameters.copyState();
    MasterState::writeAttributes(stateRecord(), tree);
    MasterState::writeBinary(tree, destData);
}

// Data that cannot be parsed, or that gives no valid tree, returns before anything is touched, so
// the present state stays. The values are sanitised in the tree before replaceState, so the
// parameters do not take up the raw ones.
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

    // Asked before the record is adopted, since afterwards the earlier answer is lost and
    // stateRestored needs it.
    const bool hadReference = session.isReferenceLoaded();
    {
        // The lock spans both reading and adopting, so a thread that takes it does not see a
        // half-restored match. The record starts from the current state, so whatever
        // readAttributes leaves alone is handed back unchanged.
        const juce::ScopedLock lock(session.referenceLock());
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

// Used for saving and as the starting point of a restore. A field gathered here needs its
// counterpart in adoptStateRecord, or it is saved but never restored.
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
    monitor.restoreLevelMatch(r.levelMatch);
    session.adoptState(r);
}

// Runs on the message thread after the imports trigger it; several triggers before it runs end in
// one call. The profile is published even before anything is learned, but corrections need learned
// records to be computed from.
void MasterProcessor::handleAsyncUpdate()
{
    session.publishProfile();
    if (session.learned().learned)
    {
        session.recomputeCorrections();
        monitor.restartLevelMatch();
    }
}

// takeFine stands first in the condition so that the prints are taken even when nothing is learned
// yet. When the session does not take them, nothing is recomputed.
void MasterProcessor::backfilledFine(const juce::String& id, const ImportService::FinePrints& fine)
{
    if (session.takeFine(id, fine) && session.learned().learned)
        session.recomputeCorrections();
}

// Unlike the fine prints, hit levels also change what is published. The profile is only marked
// here, and the next tick publishes it, learned or not.
void MasterProcessor::backfilledHits(const juce::String& id, const ImportService::HitLevels& hits)
{
    if (!session.takeHitLevels(id, hits))
        return;
    session.markProfileDirty();
    if (session.learned().learned)
        session.recomputeCorrections();
}

// --- the 300 ms tick on the message thread, the level match and the comparison ----------

void MasterProcessor::timerCallback()
{
    // Mapping: until the block maps, each tick only retries.
    if (!link.map())
        return;

    TonequillShared::store(link.get()->masterHeartbeatMs, TonequillShared::heartbeatNowMs());
    TonequillShared::store(link.get()->mixLufs, mixAnalyzer.shortTermLufs.load(std::memory_order_relaxed));
    session.publishAmounts();

    if (session.isProfileDirty())
        session.publishProfile();

    // Learn, the smoothing check and the imports come before the push below, so corrections that
    // change during this tick go out in the same tick.
    learn.advance();
    learn.takeSignatureWhenDue();

    // Smoothing changed since the corrections were computed.
    session.recomputeWhenSmoothingMoved();

    imports.tick();

    session.pushCorrectionsToSlots();

    monitor.runLevelMatch(session.levelMatchKeyNow(), transport.stopped(), mixAnalyzer, timerIntervalMs);

    // During a run Learn controls this flag itself, so the tick keeps its hands off. Otherwise it
    // is renewed on each tick: a loaded reference gives true, and the same reference under
    // comparison gives false.
    if (session.learned().learned && learn.isIdle())
        link.setCorrectionsActive(session.isReferenceLoaded() && !monitor.isComparing());

    // While the audio-access repair restarts the helper, the keep-alive launches none.
    helper.tick(imports.importJob().isRunning(), AudioAccess::repairing.load());

    // Buffers the render thread let go of are freed here, never on the render thread.
    monitor.collectRetired();
}

// --- audio path ---------------------------------------------------------------------------

void MasterProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    TonequillShared::warnAboutSessionRate(sampleRate);
    mixAnalyzer.prepare(sampleRate, maximumExpectedSamplesPerBlock);
    monitor.prepare(sampleRate, maximumExpectedSamplesPerBlock);
    soleChannel.prepare(sampleRate);
}

// Measuring comes before rendering, so the analyzer hears the mix as it arrived and not what the
// monitoring puts into the buffer.
void MasterProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;

    // Together with the sample count this gives the block's duration: 480 samples at 48000 Hz last
    // 10 ms.
    const double sampleRate = monitor.words().sampleRate.load(std::memory_order_relaxed);
    const int n = buffer.getNumSamples();
    transport.heard(getPlayHead(), n, sampleRate);

    // A mono mix (a mono layout, or a second pin left silent) is measured as one channel;
    // every stage after it works on both sides.
    const int inputChannels = getTotalNumInputChannels();
    TonequillShared::InputView input(buffer, inputChannels, soleChannel.observe(buffer, inputChannels));
    mixAnalyzer.processBlockAudio(input.track());
    monitor.measure(input.track());
    // Has to stand between measuring and rendering, because the render works on both sides even
    // when the input was measured as one channel.
    input.finishOutputs();
    monitor.render(buffer);
}

// Declared just before its definition because no header here announces it; JUCE's wrappers find it
// by this name. The caller owns the returned processor, which is built with the constructor's
// default arguments.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new MasterProcessor();
}
