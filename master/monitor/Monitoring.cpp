/*
 * Chooses what the master plays in each block and evens out the loudness of the before/after
 * comparison. On the render thread, measure() feeds the monitor meter and render() picks the
 * preview, the audition or the mix. On the message thread, runLevelMatch() turns the meter's
 * reading into a loudness difference, from which setComparison() sets the gain for the side being
 * heard. The threads meet in the atomics of `shared`; a meter reset is requested there and carried
 * out by the next measure().
 */
#include "master/monitor/Monitoring.h"

#include "master/link/BlockLink.h"
#include "master/match/Learn.h"

#include <algorithm>
#include <cmath>

Monitoring::Monitoring(Links l) : links(std::move(l)) {}

Monitoring::~Monitoring()
{
    // Each flag is set before its join, and both joins are needed: destroying a std::thread that
    // is still joinable terminates the program.
    auditionCancel = true;
    if (auditionThread.joinable())
        auditionThread.join();
    previewCancel = true;
    if (previewThread.joinable())
        previewThread.join();
}

bool Monitoring::isLearnIdle() const noexcept
{
    return links.learnRun.idle();
}

bool Monitoring::isReferenceLoaded() const
{
    const juce::ScopedLock lock(links.referenceLock);
    return links.reference.loaded;
}

// --- the render thread -------------------------------------------------------------------------

void Monitoring::prepare(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    monitorAnalyzer.prepare(sampleRate, maximumExpectedSamplesPerBlock);

    if (std::abs(sampleRate - shared.sampleRate.load()) > 0.5)
    {
        // Stem audio made for another rate would play at the wrong pitch.
        audition.clearPending();
        int32_t playingStem = AuditionStage::referenceStem;
        // Only a playing reference stem is stopped; a soloed group uses no decoded audio and
        // carries on.
        if (audition.auditionState.compare_exchange_strong(playingStem, AuditionStage::off))
        {
            audition.auditionStem = -1;
            shared.outputMode = normalOutput;
        }
    }
    shared.sampleRate = sampleRate;
}

void Monitoring::measure(const juce::AudioBuffer<float>& input)
{
    if (shared.monitorResetRequested.exchange(false))
        monitorAnalyzer.resetLoudness();
    monitorAnalyzer.processBlockAudio(input);
}

void Monitoring::render(juce::AudioBuffer<float>& buffer)
{
    const double sampleRate = shared.sampleRate.load(std::memory_order_relaxed);
    // The exchange consumes the request, so each seek is applied once; -1 means none.
    const int64_t seek = preview.previewSeekRequest.exchange(-1);
    // One-pole coefficient for a 10 ms time constant: about 0.0023 at 44.1 kHz.
    const float a = 1.0f - std::exp(-1.0f / (0.01f * static_cast<float>(sampleRate)));

    if (preview.isActive())
    {
        preview.process(buffer, seek, a);
        return;
    }
    if (seek >= 0)
        preview.previewPosition.store(seek, std::memory_order_relaxed);

    const int32_t mode = shared.outputMode.load(std::memory_order_relaxed);
    if (mode == auditionOutput)
    {
        audition.process(buffer, sampleRate);
        // The mix returns at full level the moment the audition ends.
        gain.muteGain = 1.0f;
    }
    else
    {
        gain.process(buffer, mode, shared.levelMatchGainDb.load(std::memory_order_relaxed), a);
    }
}

// --- the comparison and the level match ----------------------------------------------------------

void Monitoring::restartLevelMatch()
{
    match.deltaDb = 0.0f;
    match.listenMs = 0.0f;
    match.ready = false;
    shared.levelMatchGainDb.exchange(0.0f);
    shared.monitorResetRequested.exchange(true);
}

void Monitoring::runLevelMatch(float key, bool paused, const BusAnalyzer& mixMeter, int tickMs)
{
    if (!links.learned.learned || !isLearnIdle() || audition.auditionState.load() != AuditionStage::off ||
        preview.previewPlaying.load())
        return;
    if (paused)
        return;

    // Tested before the comparison check below, so changed amounts discard the old measurement
    // even while the uncorrected mix is heard.
    if (std::abs(key - match.key) > 1e-4f)
    {
        match.key = key;
        restartLevelMatch();
    }

    if (shared.comparing.load() || match.ready || mixMeter.meterDb.load(std::memory_order_relaxed) < -60.0f)
        return;

    // Only ticks that pass the checks above count as listening time. With 100 ms ticks, the resets
    // stop at the tenth and the result is read at the fiftieth, after about four seconds of
    // measuring.
    match.listenMs += static_cast<float>(tickMs);
    if (match.listenMs < 1000.0f)
    {
        shared.monitorResetRequested.exchange(true); // the first second is discarded
        return;
    }
    if (match.listenMs < 5000.0f)
        return;

    const float monitorLufs = monitorAnalyzer.integratedLufs.load(std::memory_order_relaxed);
    const float learnedLufs = links.learned.learnedMixLufs;
    // `ready` stays false here, so the next tick tries again.
    if (monitorLufs < -60.0f || learnedLufs < -60.0f)
        return;
    match.deltaDb = std::clamp(monitorLufs - learnedLufs, -12.0f, 12.0f);
    match.ready = true;
    // Only a louder corrected mix is turned down, never a quieter one raised: -12 LUFS against a
    // learned -14 gives a delta of +2 and a gain of -2 dB.
    shared.levelMatchGainDb.exchange(shared.levelMatchOn.load() ? std::min(-match.deltaDb, 0.0f) : 0.0f);
}

void Monitoring::setLevelMatch(bool on)
{
    shared.levelMatchOn.exchange(on);
    if (!on)
        shared.levelMatchGainDb.exchange(0.0f);
    else if (links.learned.learned)
        setComparison(shared.comparing.load());
}

void Monitoring::setComparison(bool before)
{
    if (!links.learned.learned || !isLearnIdle())
        return;

    stopAudition();

    const bool wasBefore = shared.comparing.exchange(before);
    // The meter kept running during the comparison, so an unfinished measurement would mix both
    // sides.
    if (wasBefore && !before && !match.ready)
        restartLevelMatch();

    links.block.setCorrectionsActive(!before && isReferenceLoaded());

    float gainDb = 0.0f;
    // Whichever side is louder is lowered: a delta of -3 dB gives -3 dB before and 0 dB after.
    if (shared.levelMatchOn.load() && match.ready)
        gainDb = before ? std::min(match.deltaDb, 0.0f) : std::min(-match.deltaDb, 0.0f);
    shared.levelMatchGainDb.exchange(gainDb);
}

void Monitoring::stopForLearn()
{
    stopAudition();
    preview.previewPlaying.store(false);
    shared.comparing.store(false);
    restartLevelMatch();
}

void Monitoring::stopAudition()
{
    audition.auditionStem.exchange(-1);
    // The state is cleared before the output mode, so a loader that still saw the old state cannot
    // leave mode 2 behind: its switch is either overwritten below or finds the mode no longer 1.
    audition.auditionState.exchange(AuditionStage::off);
    links.block.muteReceivers(-1);
    shared.outputMode = normalOutput;
    audition.clearPending();
}

bool Monitoring::publishAuditionStem(std::shared_ptr<const AuditionAudio> stem, int32_t group)
{
    return audition.publishAndStart(std::move(stem), group, shared.outputMode);
}

juce::String Monitoring::auditionMessage() const
{
    const juce::ScopedLock lock(messageLock);
    return lastAuditionMessage;
}

juce::String Monitoring::previewMessage() const
{
    const juce::ScopedLock lock(messageLock);
    return lastPreviewMessage;
}

void Monitoring::setPreviewMessage(const juce::String& message)
{
    const juce::ScopedLock lock(messageLock);
    lastPreviewMessage = message;
}

void Monitoring::collectRetired()
{
    // Without this, a replaced buffer would stay in memory until the next publish.
    preview.previewBuffer.collectRetired();
    audition.stems.collectRetired();
}
