/*
 * Measures a track before and after a correction engine and trades the results with a master
 * through a mapped block of slots. The audio callback only measures, runs the engine and writes
 * two meters. A 100 ms timer does the rest: it maps the block, holds a slot, settles the
 * assignment, publishes levels and analysis, then turns the master's decision and correction into
 * engine targets. The two sides share atomics, where a slot index of -1 means no slot is held. The
 * page's calls read the stored status or change the assignment at once, without waiting for a
 * tick.
 */
#include "ReceiverProcessor.h"

#include "ReceiverEditor.h"

#include "ReceiverState.h"
#include "SlotClient.h"
#include "SlotReleaseOnSignal.h"
#include "StemNames.h"

#include <platform/Folders.h>
#include <platform/TimerDrive.h>
#include <shared/ChannelLayouts.h>
#include <shared/ParameterIds.h>
#include <shared/SessionRate.h>

#include <algorithm>
#include <cmath>

using namespace TonequillShared;

namespace
{
// One linear parameter from 0 to 1, full by default. Its ID ties saved states and host automation
// to it, so changing the ID would cut both off.
juce::AudioProcessorValueTreeState::ParameterLayout createLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add(std::make_unique<juce::AudioParameterFloat>(
        juce::ParameterID { TonequillShared::ParameterIds::localAmount, 1 }, "Amount",
        juce::NormalisableRange<float>(0.0f, 1.0f, 0.0001f, 1.0f), 1.0f));
    return layout;
}

// Keeps the low 32 bits of a random draw and turns 0 into 1, so no instance ever has the id 0. The
// generator is seeded once per thread, on first use.
int32_t drawInstanceId()
{
    thread_local juce::Random random = []
    {
        juce::Random r;
        r.setSeedRandomly();
        return r;
    }();
    const auto id = static_cast<int32_t>(static_cast<uint32_t>(random.nextInt64()));
    return id == 0 ? 1 : id;
}

// Twice the range the master's curves keep to, so a sound curve is never altered by the clamp in
// applyCorrection.
constexpr float maxFineCurveDb = 48.0f;

std::shared_ptr<State> mapDefaultBlock()
{
    return MappedBlock(mapAndInitialise(blockPath(tq::platform::processDataFolder())));
}
} // namespace

ReceiverProcessor::ReceiverProcessor() : ReceiverProcessor(mapDefaultBlock, heartbeatNowMs) {}

// The mapper and the clock are passed in, so a caller can supply its own block and time. A mapper
// that is empty or returns null is allowed: the block pointer then stays null and attachBlock
// tries again on each tick.
ReceiverProcessor::ReceiverProcessor(BlockMapper mapper, Clock clock)
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      parameters(*this, nullptr, "TonequillReceiver", createLayout()), mapBlock(std::move(mapper)),
      now(std::move(clock))
{
    instanceId = drawInstanceId();
    localAmountValue = parameters.getRawParameterValue(TonequillShared::ParameterIds::localAmount);
    startMs = juce::Time::getMillisecondCounter();
    if (mapBlock)
        mapping = mapBlock();
    block.store(mapping.get());
    // Signal handling belongs to the whole process, and only as a standalone application is that
    // process the receiver's own. A signal that ends it would skip the destructor, which otherwise
    // gives the slot back.
    if (wrapperType == wrapperType_Standalone)
    {
        SlotReleaseOnSignal::install();
        SlotReleaseOnSignal::watch(block.load(), instanceId);
    }
    // Ticks use the instance id, the block pointer and the parameter pointer, so they start only
    // after all three are set.
    startTimer(100);
    TimerDrive::add(*this, 100);
}

ReceiverProcessor::~ReceiverProcessor()
{
    messageThreadHold.engage();
    TimerDrive::remove(*this);
    stopTimer();
    SlotReleaseOnSignal::forget(instanceId);
    // The timer has to be stopped by now, or a late tick could claim a new slot after this one is
    // given up. The index is cleared before the release, so no later reader takes the slot for its
    // own.
    const int old = slotIndex.exchange(-1);
    if (auto* shared = block.load(); shared != nullptr && old >= 0)
        SlotClient::release(*shared, old, instanceId);
}

juce::AudioProcessorEditor* ReceiverProcessor::createEditor()
{
    return new ReceiverEditor(*this);
}

bool ReceiverProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    return TonequillShared::isSupportedLayout(layouts);
}

// Sets up the analyzers and the engine for the host's rate and block size. The engine is given at
// least 16 samples and one or two channels, whatever the host reports.
void ReceiverProcessor::prepareToPlay(double sampleRate, int maximumBlockSize)
{
    TonequillShared::warnAboutSessionRate(sampleRate);
    preAnalyzer.prepare(sampleRate, maximumBlockSize);
    postAnalyzer.prepare(sampleRate, maximumBlockSize);
    engine.prepare(sampleRate, std::max(maximumBlockSize, 16), std::clamp(getTotalNumInputChannels(), 1, 2));
    soleChannel.prepare(sampleRate);
    currentSampleRate.store(sampleRate);
    // Pairs with the acquire load in processBlock: an audio thread that sees true also sees
    // everything prepared above.
    prepared.store(true, std::memory_order_release);
    // An unchanged curve still needs a new filter when the rate changes. The request follows the
    // store of the rate, so a tick that sees it designs for the new one.
    detailDesignRequested.store(true);
}

// Audio thread. The engine works in place, so the input has to be measured before it runs and the
// output after it.
void ReceiverProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;
    // Before the host prepared us the analyzers have no rate and the engine no buffers:
    // the audio passes unchanged and nothing is measured.
    if (!prepared.load(std::memory_order_acquire))
    {
        TonequillShared::InputView(buffer, getTotalNumInputChannels()).finishOutputs();
        return;
    }

    const int inputChannels = getTotalNumInputChannels();
    TonequillShared::InputView input(buffer, inputChannels, soleChannel.observe(buffer, inputChannels));
    oneChannelInput.store(input.oneChannel(), std::memory_order_relaxed);

    preAnalyzer.processBlockAudio(input.track());
    // Both values are read once and reused for the second meter, so one block writes to one slot
    // even if a tick changes the index meanwhile.
    auto* shared = block.load(std::memory_order_relaxed);
    const int index = slotIndex.load(std::memory_order_relaxed);
    if (shared != nullptr && index >= 0)
        store(shared->slots[index].meterDb, preAnalyzer.meterDb.load(std::memory_order_relaxed));

    auto& audio = input.audio();
    // The engine has to know about a one-channel input before it processes the block. The timer
    // reads the same fact from oneChannelInput to drop the width change.
    engine.setOneChannelInput(input.oneChannel());
    if (audio.getNumSamples() > 0)
        engine.process(audio);

    postAnalyzer.processBlockAudio(input.track());
    input.finishOutputs();
    if (shared != nullptr && index >= 0)
        store(shared->slots[index].postMeterDb, postAnalyzer.meterDb.load(std::memory_order_relaxed));
}

// An empty name is ignored, so the last known one stays. The lock is shared with getTrackName,
// which hands out a copy.
void ReceiverProcessor::updateTrackProperties(const TrackProperties& properties)
{
    if (properties.name.isEmpty())
        return;
    const juce::ScopedLock lock(trackNameLock);
    trackName = properties.name;
}

// Each field is loaded on its own, so a tick running at the same time can leave old and new values
// side by side. The unsigned subtraction stays right when the millisecond counter wraps: a start
// of 4294967000 and a present count of 704 give 1000 ms.
ReceiverPage::Status ReceiverProcessor::pageStatus() const
{
    return { .resolvedStem = statusResolvedStem.load(),
             .wantedStem = statusWantedStem.load(),
             .assignedStem = assignment.load(),
             .covered = statusCovered.load(),
             .piecesElsewhere = statusPiecesElsewhere.load(),
             .drumBusElsewhere = statusDrumBusElsewhere.load(),
             .valid = statusValid.load(),
             .masterAlive = masterAlive.load(),
             .correcting = correcting.load(),
             .sinceStartMs = juce::Time::getMillisecondCounter() - startMs,
             .meterDb = preAnalyzer.meterDb.load() };
}

// Applies a pick at once, so that the page's next poll already shows it. Without a slot the pick
// stays in `assignment`, which keepOrClaimSlot passes on when it claims one.
int ReceiverProcessor::assignStem(int stem)
{
    assignment.exchange(stem);
    // Drops a pending push from a loaded state, since this newer pick replaces it.
    assignmentDirty.exchange(false);
    auto* shared = block.load();
    const int index = slotIndex.load();
    // Has to come before resolveStem, which reads the slot's word and not `assignment`.
    if (shared != nullptr && index >= 0)
        store(shared->slots[index].assignedStem, static_cast<int32_t>(stem));

    const int r = resolveStem();
    SlotClient::OtherSlots others;
    if (shared != nullptr)
        others = SlotClient::scanOtherSlots(*shared, index, now());
    storeStatus(r, others);
    if (shared != nullptr && index >= 0)
        store(shared->slots[index].resolvedStem, static_cast<int32_t>(r));
    // The assignment is saved with the state but is no parameter, so the host has to be told that
    // there is something new to save.
    updateHostDisplay(juce::AudioProcessor::ChangeDetails().withNonParameterStateChanged(true));
    return assignment.load();
}

void ReceiverProcessor::storeStatus(int stem, const SlotClient::OtherSlots& others) noexcept
{
    statusWantedStem.store(stem);
    statusCovered.store(false);
    statusPiecesElsewhere.store(others.piecesElsewhere);
    statusDrumBusElsewhere.store(others.drumBusElsewhere);
    statusResolvedStem.store(stem);
}

juce::String ReceiverProcessor::getTrackName() const
{
    const juce::ScopedLock lock(trackNameLock);
    return trackName;
}

// The slot's assignment comes first, then the track name, then everythingElse. With off at 7, a
// word of 7 gives -1 and 3 gives 3, while -1 or a damaged word such as 50 falls through to the
// name.
int ReceiverProcessor::resolveStem() const
{
    auto* shared = block.load();
    const int index = slotIndex.load();
    if (shared != nullptr && index >= 0)
    {
        const int32_t stem = load(shared->slots[index].assignedStem);
        if (stem == off)
            return -1;
        if (stem >= 0 && stem < off)
            return stem;
    }
    const int guess = StemNames::guessStemFromTrackName(getTrackName());
    return guess >= 0 && guess < off ? guess : everythingElse;
}

void ReceiverProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    ReceiverState::save(parameters, assignment.load(), destData);
}

// Unreadable data leaves the parameters and the assignment as they were. The flag is set last, so
// a tick that finds it set also finds the loaded assignment.
void ReceiverProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    auto loaded = ReceiverState::load(data, sizeInBytes);
    if (!loaded)
        return;
    parameters.replaceState(loaded->tree);
    assignment.exchange(loaded->assignedStem);
    assignmentDirty.exchange(true);
}

// Copies the analyzer's bands one atomic at a time, so a copy taken during an update may mix older
// and newer bands.
SlotAnalysis ReceiverProcessor::buildAnalysis() const
{
    SlotAnalysis a {};
    for (int k = 0; k < numLtasBands; ++k)
        a.ltas[k] = preAnalyzer.ltasDb[static_cast<size_t>(k)].load(std::memory_order_relaxed);
    for (int k = 0; k < numWidthBands; ++k)
        a.width[k] = preAnalyzer.widthDb[static_cast<size_t>(k)].load(std::memory_order_relaxed);
    preAnalyzer.fillWidthPrint(a.widthPrint);
    for (int k = 0; k < numFineBands; ++k)
        a.fineDb[k] = preAnalyzer.fineDb[static_cast<size_t>(k)].load(std::memory_order_relaxed);
    return a;
}

// Returns the mapped block, or null if mapping failed, in which case the next tick tries again.
// `mapping` owns the memory behind the raw pointer the audio thread reads. Once that pointer is
// set the early return keeps `mapping` from being replaced, so the memory stays valid under the
// audio thread.
State* ReceiverProcessor::attachBlock()
{
    auto* shared = block.load();
    if (shared != nullptr)
        return shared;
    if (mapBlock)
        mapping = mapBlock();
    shared = mapping.get();
    if (shared == nullptr)
        return nullptr;
    block.store(shared);
    if (wrapperType == wrapperType_Standalone)
        SlotReleaseOnSignal::watch(shared, instanceId);
    return shared;
}

void ReceiverProcessor::keepOrClaimSlot(State& shared)
{
    // A receiver whose slot was taken over (its heartbeat looked dead to another one)
    // must stop writing it and look for a slot of its own.
    if (const int held = slotIndex.load(); held >= 0 && !SlotClient::stillOwned(shared, held, instanceId))
        slotIndex.store(-1);

    if (slotIndex.load() < 0)
    {
        // A negative result leaves the index at -1, and the next tick tries again.
        const int claimed = SlotClient::claim(shared, instanceId, assignment.load(), now());
        if (claimed >= 0)
        {
            slotIndex.store(claimed);
            // The claim was given the current assignment, so followMaster has nothing left to
            // push.
            assignmentDirty.store(false);
        }
    }
}

void ReceiverProcessor::followMaster(State& shared, ReceiverSlot& slot)
{
    // A new learn restarts what the analyzers average.
    const uint32_t generation = load(shared.learnGeneration);
    // Tests for a difference and not for a larger number, so a counter that wraps or restarts
    // still counts as a new learn.
    if (generation != lastLearnGeneration)
    {
        lastLearnGeneration = generation;
        for (auto* analyzer : { &preAnalyzer, &postAnalyzer })
        {
            analyzer->averagesResetRequested.store(true);
            analyzer->loudnessResetRequested.store(true);
        }
    }

    // Assignment: a loaded state wins; otherwise the master's assignment is adopted.
    if (assignmentDirty.exchange(false))
    {
        store(slot.assignedStem, SlotClient::clampAssignment(assignment.load()));
    }
    else
    {
        // Clamped before the comparison, so a damaged word can't put an assignment out of range
        // into the saved state. The host is told only when the value differs, not on every tick.
        const int32_t fromSlot = SlotClient::clampAssignment(load(slot.assignedStem));
        if (fromSlot != assignment.load())
        {
            assignment.store(fromSlot);
            updateHostDisplay(ChangeDetails().withNonParameterStateChanged(true));
        }
    }
}

// Returns the analysis it published, so applyCorrection computes its targets from the same numbers
// the master can read.
SlotAnalysis ReceiverProcessor::publishToSlot(ReceiverSlot& slot, int stem)
{
    SlotClient::Levels levels;
    levels.shortTermLufs = preAnalyzer.shortTermLufs.load();
    levels.meterDb = preAnalyzer.meterDb.load();
    levels.postMeterDb = postAnalyzer.meterDb.load();
    levels.crestDb = preAnalyzer.crestDb.load();
    levels.recentSpread = preAnalyzer.recentSpread.load();
    SlotClient::publishLevels(slot, now(), stem, levels);

    // The local copy keeps the UTF-8 pointer passed below valid during the call, even if the host
    // renames the track meanwhile.
    const auto name = getTrackName();
    SlotClient::publishName(slot, name.toRawUTF8(), StemNames::guessStemFromTrackName(name));

    SlotAnalysis analysis = buildAnalysis();
    SlotClient::publishAnalysis(slot, analysis);
    return analysis;
}

// One tick, in a fixed order: block, slot, assignment, status, publishing, decision, correction.
// Each step relies on the ones before it, and without a block or a slot the tick ends early.
void ReceiverProcessor::timerCallback()
{
    auto* shared = attachBlock();
    if (shared == nullptr)
        return;
    keepOrClaimSlot(*shared);

    // No slot: the status still tells the page what this receiver would be.
    const int index = slotIndex.load();
    if (index < 0)
    {
        const int s = resolveStem();
        storeStatus(s, SlotClient::scanOtherSlots(*shared, -1, now()));
        statusValid.store(true);
        return;
    }
    ReceiverSlot& slot = shared->slots[index];
    followMaster(*shared, slot);

    // Resolved after followMaster, which may just have written a loaded assignment into the slot
    // word that resolveStem reads.
    const int s = resolveStem();
    storeStatus(s, SlotClient::scanOtherSlots(*shared, index, now()));
    statusValid.store(true);

    const bool alive = SlotClient::masterAlive(*shared, now());
    masterAlive.store(alive);
    const SlotAnalysis analysis = publishToSlot(slot, s);

    // The master decides whether this slot is muted and corrected.
    const auto decision = SlotClient::decide(*shared, slot, alive, s);
    engine.mute.store(decision.mute);
    engine.active.store(decision.correcting);
    // Stored before applyCorrection, which chooses its branch by this flag.
    correcting.store(decision.correcting);

    ++tickCount;

    applyCorrection(*shared, slot, analysis);
}

// Sets the engine's targets for one of three cases: not correcting, a correction that could not be
// read whole, or a fresh one. The detail filter is then considered in all three.
void ReceiverProcessor::applyCorrection(State&, ReceiverSlot& slot, const SlotAnalysis& analysis)
{
    float fineCurve[numFineBands] = {};
    SlotCorrection correction;
    if (!correcting.load())
    {
        engine.limiterThresholdDb.store(0.0f);
        engine.compressorThresholdDb.store(0.0f);
        // The loop's remembered threshold is cleared along with the engine's, so a later
        // correction doesn't carry on from an old value.
        dynamicsLoop.compressorThresholdDb = 0.0f;
        store(slot.appliedGainDb, 0.0f);
    }
    else if (!SlotClient::readCorrection(slot, correction))
    {
        // The master kept writing through every try: keep the targets, try next tick.
        store(slot.appliedGainDb, 0.0f);
    }
    else
    {
        // A mono track takes no width change: its engine leaves the stereo stages out, and
        // the trim must not make up for a change that never happens.
        if (oneChannelInput.load(std::memory_order_relaxed))
            correction.widthAmount = 0.0f;
        const float local = localAmountValue != nullptr ? localAmountValue->load() : 1.0f;
        const auto targets = computeCorrectionTargets(correction, local, analysis, currentSampleRate.load());
        storeTargets(targets, engine);
        // Damaged words can make the trim sum NaN; the master reads this word, so it only
        // ever sees a number.
        store(slot.appliedGainDb, std::isfinite(targets.appliedGainDb) ? targets.appliedGainDb : 0.0f);
        // The master's fine curves stay within +-24 dB; a damaged word far beyond that
        // would overflow the filter design's exponential and put infinities in the audio.
        for (int m = 0; m < numFineBands; ++m)
            fineCurve[m] = std::clamp(targets.fineCurveDb[m], -maxFineCurveDb, maxFineCurveDb);

        // The dynamics loop steps on every third tick, about every 300 ms. In between, the engine
        // keeps the thresholds from the last step.
        if (tickCount % 3 == 0)
        {
            DynamicsLoopInput in;
            in.limiterPushDb = targets.limiterPushDb;
            in.compressorPushDb = targets.compressorPushDb;
            in.shortTermLufs = preAnalyzer.shortTermLufs.load();
            const uint32_t lastActive = preAnalyzer.lastActiveMs.load();
            // A zero time stands for no activity yet. Otherwise the input counts as fresh for
            // under a second: 999 ms is fresh, 1000 is not.
            in.fresh = lastActive != 0 && juce::Time::getMillisecondCounter() - lastActive < 1000;
            in.preCrestDb = preAnalyzer.crestDb.load();
            in.postCrestDb = postAnalyzer.crestDb.load();
            in.preSpread = preAnalyzer.recentSpread.load();
            in.postSpread = postAnalyzer.recentSpread.load();
            const auto thresholds = stepDynamicsLoop(in, dynamicsLoop);
            engine.limiterThresholdDb.store(thresholds.limiterThresholdDb);
            engine.compressorThresholdDb.store(thresholds.compressorThresholdDb);
        }
    }

    const auto detail = decideDetailDesign(fineCurve, lastFineCurve, prepared.load(), detailDesignRequested);
    engine.detailActive.store(detail.active);
    if (detail.design)
    {
        engine.handOverImpulseResponse(detailFilter.design(fineCurve, currentSampleRate.load()));
        // Remembers the curve last designed, not the last one seen, so slow drift adds up: five
        // ticks of 0.1 dB without a design leave a difference of 0.5 dB to compare.
        std::copy(std::begin(fineCurve), std::end(fineCurve), lastFineCurve);
    }
}

// JUCE's plugin wrapper calls this function by name and owns the processor it returns. The
// separate declaration satisfies compilers that warn about a missing prototype.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new ReceiverProcessor();
}
