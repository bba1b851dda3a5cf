// The processor's side of Learn: it reads the receivers' slots and the mix analyzer into
// the step function's input, and carries out the actions the step returns.

#include "MasterProcessor.h"

#include "platform/Folders.h"

#include <algorithm>
#include <ctime>

namespace
{
namespace ts = TonequillShared;

// Completes the line with the local wall-clock time and appends it to the log in the settings
// folder. The throttle is asked first, so a refused line costs neither a clock read nor a file
// write.
void writeLog(LearnLogLine line, Learn::LogThrottle& throttle)
{
    if (!throttle.admit())
        return;
    const std::time_t t = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&t, &local);
    line.hour = local.tm_hour;
    line.minute = local.tm_min;
    line.second = local.tm_sec;
    Learn::appendLogLine(Learn::formatLogLine(line), tq::platform::settingsFolder());
}
} // namespace

// Builds the step function's input afresh on each call. The values are loaded one by one, so they
// need not come from a single instant. With no block mapped the slots keep the state a new
// LearnInput gives them, and only the mix is filled in.
LearnInput MasterProcessor::readLearnInput(float dtMs) const
{
    LearnInput in;
    in.dtMs = dtMs;
    // The Standalone program has no transport to press play on: JUCE's player reports one that
    // never plays, and taking that as a pause would hold Learn for ever.
    in.paused = wrapperType != wrapperType_Standalone && hostTransportKnown.load() && !hostPlaying.load();
    if (block != nullptr)
    {
        // One clock reading serves the whole loop, so every slot is judged alive or dead against
        // the same moment.
        const int64_t now = ts::heartbeatNowMs();
        for (int i = 0; i < ts::numSlots; ++i)
        {
            const auto& slot = block->slots[i];
            auto& s = in.slots[static_cast<size_t>(i)];
            s.alive = ts::slotAlive(slot, now);
            // A dead slot keeps the defaults of the fresh input. What its last owner left in
            // shared memory must not reach the step function.
            if (!s.alive)
                continue;
            s.ownerId = ts::load(slot.ownerId);
            s.stem = ts::load(slot.resolvedStem);
            s.meterDb = ts::load(slot.meterDb);
            s.mute = ts::load(slot.mute);
            s.trackName = ts::readTrackName(slot);
            ts::readGuardedLenient(slot.analysisSeq, &slot.analysis, &s.analysis, sizeof(s.analysis));
            s.crestDb = ts::load(slot.crestDb);
            s.recentSpread = ts::load(slot.recentSpread);
        }
    }

    auto& m = in.mix;
    m.meterDb = mixAnalyzer.meterDb.load();
    m.momentaryLufs = mixAnalyzer.momentaryLufs.load();
    m.integratedLufs = mixAnalyzer.integratedLufs.load();
    m.hitLufs = mixAnalyzer.hitLufs.load();
    m.crestDb = mixAnalyzer.crestDb.load();
    m.loudnessSpread = mixAnalyzer.loudnessSpread.load();
    for (size_t b = 0; b < m.ltasDb.size(); ++b)
        m.ltasDb[b] = mixAnalyzer.ltasDb[b].load();
    for (size_t b = 0; b < m.widthDb.size(); ++b)
        m.widthDb[b] = mixAnalyzer.widthDb[b].load();
    mixAnalyzer.fillWidthPrint(m.widthPrint);
    mixAnalyzer.fillFinePrint(m.finePrint);
    return in;
}

// The elapsed time is 0 because a start measures nothing yet; advanceLearn supplies real steps
// afterwards.
void MasterProcessor::startLearn(int group)
{
    if (block == nullptr)
        return;
    carryOut(Learn::start(learnRun, readLearnInput(0.0f), group, learnedRecords));
}

void MasterProcessor::cancelLearn()
{
    carryOut(Learn::cancel(learnRun, readLearnInput(0.0f), learnedRecords));
}

// Steps by the audio clock, not by the timer's period. With lastAudioMs at 5000, a clock at 5300
// gives a step of 300 ms, cut to maxStepMs if that is smaller, and a clock at 4800 gives 0, never
// a negative step.
void MasterProcessor::advanceLearn()
{
    if (learnRun.idle() || block == nullptr)
        return;
    const double now = audioMs.load();
    const auto dt = static_cast<float>(std::clamp(now - lastAudioMs, 0.0, double { LearnTiming::maxStepMs }));
    // Moved to the present even when the step was cut, so the excess is dropped and does not
    // return in the next step.
    lastAudioMs = now;
    carryOut(Learn::step(learnRun, readLearnInput(dt), learnedRecords));
}

// Carries out one set of actions, each independent of the others. The end is handled last, after
// the monitoring stop and the mutes, because finishLearn replaces the records and may switch the
// corrections back on.
void MasterProcessor::carryOut(const LearnActions& a)
{
    if (a.stopMonitoring)
    {
        stopAudition();
        preview.previewPlaying.store(false);
        comparing.store(false);
        restartLevelMatch();
        // advanceLearn leaves this mark alone while the run is idle, so it is renewed here.
        // Otherwise the first step would count the audio played since the previous run.
        lastAudioMs = audioMs.load();
    }
    if (a.correctionsOff && block != nullptr)
        ts::store(block->correctionsActive, 0);
    if (a.newGeneration && block != nullptr)
        ts::word(block->learnGeneration).fetch_add(1u);
    if (a.resetLoudness)
        mixAnalyzer.loudnessResetRequested.store(true);
    if (a.resetAverages)
        mixAnalyzer.averagesResetRequested.store(true);
    if (a.unmuted)
        muteAllExcept(*a.unmuted);
    if (a.log)
        writeLog(*a.log, learnLogThrottle);

    // An abandoned run falls back on the records held before it. If nothing had been learned yet,
    // the flag is stored as 0 and the corrections stay off.
    if (a.end == LearnActions::End::abandoned)
    {
        if (block != nullptr)
            ts::store(
                block->correctionsActive,
                static_cast<int32_t>(learnedRecords.learned && isReferenceLoaded() && !comparing.load()));
    }
    else if (a.end == LearnActions::End::finished)
    {
        finishLearn(a);
    }
}

// The order matters: take over the records, reset settings, compute, push to the slots, and only
// then raise the active flag, so that the flag never announces corrections that have not been
// pushed.
void MasterProcessor::finishLearn(const LearnActions& a)
{
    // Marked learned only after the settings went back to the defaults, so that reset does
    // not compute the corrections the end of the learn computes anyway.
    learnedRecords = learnRun.pending;
    learnedRecords.learned = false;
    learnedSignature = receiverSignature();

    // A complete learn of all groups discards the remembered matches and the current settings.
    // Relearning one group resets only that group, below.
    if (a.complete && a.relearnedGroup < 0)
    {
        matchMemory.clear();
        resetSettingsToDefaults();
    }
    if (a.relearnedGroup >= 0)
        relearnedGroupToDefaults(a.relearnedGroup);

    restartLevelMatch();
    recomputeCorrections();
    learnedRecords.learned = true;
    pushCorrectionsToSlots();

    if (block != nullptr)
        ts::store(block->correctionsActive, static_cast<int32_t>(isReferenceLoaded()));
}

// Resets group g in the current settings and in every remembered match, leaving the other groups
// as they were. g must not be negative, as it becomes an array index; finishLearn checks that.
void MasterProcessor::relearnedGroupToDefaults(int g)
{
    currentDefaults = UserDefaults::load();
    const auto gi = static_cast<size_t>(g);
    MatchSettings::groupToDefaults(currentDefaults.groups[gi], gi, matchSettings);
    for (auto& [id, settings] : matchMemory)
    {
        auto* groups = settings.getProperty("groups", {}).getArray();
        // Remembered settings without a groups array, or with too few entries, are left alone: an
        // array of 4 has no index 4.
        if (groups == nullptr || groups->size() <= g)
            continue;
        groups->set(g, MatchSettings::defaultsGroup(currentDefaults.groups[gi]));
    }
    ++settingsVersion;
    updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withNonParameterStateChanged(true));
}

bool MasterProcessor::isReferenceLoaded() const
{
    const juce::ScopedLock lock(processorLock);
    return reference.loaded;
}

// Clears each group's correction but keeps the rest of its record. The old signature may stay,
// since isLearnStale looks at the learned flag first.
void MasterProcessor::forgetLearned()
{
    for (auto& group : learnedRecords.groupRecords)
        group.correction = {};
    learnedRecords.learned = false;
}

// An empty signature counts as not stale, because there is nothing to compare the present
// receivers with.
bool MasterProcessor::isLearnStale() const
{
    return learnedRecords.learned && learnedSignature.isNotEmpty() && receiverSignature() != learnedSignature;
}

// Any call withdraws the earlier confirmation, even when both values are unchanged, so
// confirmSetup has to follow again.
void MasterProcessor::configureSetup(int drumMode, int absentMask)
{
    setupDrums.exchange(drumMode);
    setupAbsent.exchange(absentMask);
    setupAccepted.exchange(false);
}

void MasterProcessor::confirmSetup()
{
    setupAccepted.exchange(true);
    learnRun.message = {};
}
