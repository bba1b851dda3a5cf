/*
 * Runs a learn as a loop between shared state and Learn's functions: readInput() takes a snapshot
 * of the receiver slots and the mix analyzer, a Learn function works out the actions from it and
 * learnRun, and carryOut() applies them. start(), cancel() and advance() all take this route. A
 * finished run goes on through finish(), which commits the records and keeps the receiver
 * signature that isStale() later compares. The setup choices sit in atomics beside the run.
 */
#include "master/learn/LearnDriver.h"

#include "master/link/BlockLink.h"
#include "master/match/MatchSession.h"
#include "master/monitor/Monitoring.h"

#include "platform/Folders.h"

#include <algorithm>
#include <ctime>

namespace
{
namespace ts = TonequillShared;

void writeLog(LearnLogLine line, Learn::LogThrottle& throttle)
{
    // The throttle is asked before any time is worked out; a refused line is dropped, not kept for
    // later.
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

LearnDriver::LearnDriver(Links l) : links(std::move(l)) {}

LearnInput LearnDriver::readInput(float dtMs) const
{
    LearnInput in;
    in.dtMs = dtMs;
    in.paused = links.paused();
    if (links.block.get() != nullptr)
    {
        // One clock reading judges all slots, so they are found alive or not against the same
        // moment.
        const int64_t now = ts::heartbeatNowMs();
        for (int i = 0; i < ts::numSlots; ++i)
        {
            const auto& slot = links.block.get()->slots[i];
            auto& s = in.slots[static_cast<size_t>(i)];
            // A slot that is not alive passes on only this flag; its other fields keep their
            // defaults.
            s.alive = ts::slotAlive(slot, now);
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
    m.meterDb = links.mix.meterDb.load();
    m.momentaryLufs = links.mix.momentaryLufs.load();
    m.integratedLufs = links.mix.integratedLufs.load();
    m.hitLufs = links.mix.hitLufs.load();
    m.crestDb = links.mix.crestDb.load();
    m.loudnessSpread = links.mix.loudnessSpread.load();
    for (size_t b = 0; b < m.ltasDb.size(); ++b)
        m.ltasDb[b] = links.mix.ltasDb[b].load();
    for (size_t b = 0; b < m.widthDb.size(); ++b)
        m.widthDb[b] = links.mix.widthDb[b].load();
    links.mix.fillWidthPrint(m.widthPrint);
    links.mix.fillFinePrint(m.finePrint);
    return in;
}

void LearnDriver::start(int group)
{
    if (links.block.get() == nullptr)
        return;
    carryOut(Learn::start(learnRun, readInput(0.0f), group, links.match.learned()));
}

void LearnDriver::cancel()
{
    carryOut(Learn::cancel(learnRun, readInput(0.0f), links.match.learned()));
}

void LearnDriver::advance()
{
    if (learnRun.idle() || links.block.get() == nullptr)
        return;
    const double now = links.audioMs.load();
    // The clamp guards both ends: a clock going from 5000 back to 4800 gives a step of 0, not
    // -200, and a long jump counts as maxStepMs. The excess is dropped, since lastAudioMs still
    // moves to the real time.
    const auto dt = static_cast<float>(std::clamp(now - lastAudioMs, 0.0, double { LearnTiming::maxStepMs }));
    lastAudioMs = now;
    carryOut(Learn::step(learnRun, readInput(dt), links.match.learned()));
}

void LearnDriver::carryOut(const LearnActions& a)
{
    if (a.stopMonitoring)
    {
        links.monitor.stopForLearn();
        // Moves the step's time base to now, so the next advance() does not count time rendered
        // before this point.
        lastAudioMs = links.audioMs.load();
    }
    if (a.correctionsOff)
        links.block.clearCorrectionsActive();
    if (a.newGeneration && links.block.get() != nullptr)
        ts::word(links.block.get()->learnGeneration).fetch_add(1u);
    if (a.resetLoudness)
        links.mix.loudnessResetRequested.store(true);
    if (a.resetAverages)
        links.mix.averagesResetRequested.store(true);
    if (a.unmuted)
        links.block.muteAllExcept(*a.unmuted);
    if (a.log)
        writeLog(*a.log, links.logThrottle);

    if (a.end == LearnActions::End::abandoned)
    {
        // An abandoned run brings corrections back only where earlier records and a reference
        // exist and no comparison is on; without learned records they stay off.
        links.block.setCorrectionsActive(links.match.learned().learned && links.match.isReferenceLoaded() &&
                                         !links.monitor.isComparing());
    }
    else if (a.end == LearnActions::End::finished)
    {
        finish(a);
    }
}

void LearnDriver::finish(const LearnActions& a)
{
    signature = links.block.receiverSignature();
    // The commit comes before the corrections are switched on, so they never go active ahead of
    // this run's records.
    links.match.commitLearn(learnRun.pending, a);
    links.block.setCorrectionsActive(links.match.isReferenceLoaded());
}

void LearnDriver::takeSignatureWhenDue()
{
    // After restored() sets 20, the twentieth call brings the count to 0 and takes the signature
    // in that same call. A signature that is already set is not overwritten.
    if (signatureDelayTicks > 0)
        --signatureDelayTicks;
    if (links.match.learned().learned && signatureDelayTicks == 0 && signature.isEmpty())
        signature = links.block.receiverSignature();
}

void LearnDriver::restored()
{
    learnRun.phase = links.match.learned().learned ? learnFinished : notLearning;
    signature = {};
    signatureDelayTicks = 20;
}

bool LearnDriver::isStale() const
{
    // An empty signature counts as not stale, so a restored session raises no false alarm while
    // the delay runs.
    return links.match.learned().learned && signature.isNotEmpty() &&
           links.block.receiverSignature() != signature;
}

void LearnDriver::configureSetup(int drumMode, int absentMask)
{
    setupDrums.exchange(drumMode);
    setupAbsent.exchange(absentMask);
    setupAccepted.exchange(false);
}

void LearnDriver::confirmSetup()
{
    setupAccepted.exchange(true);
    learnRun.message = {};
}

// Unlike configureSetup(), this keeps the acceptance it is given, so a setup saved as confirmed
// stays confirmed.
void LearnDriver::restoreSetup(int drumMode, int absentMask, bool accepted)
{
    setupDrums = drumMode;
    setupAbsent = absentMask;
    setupAccepted = accepted;
}
