/*
 * Maps the second product's two shared blocks, repairs or initialises them, and fills them from
 * captured audio. The upkeep side reads from the plug-in's wantsB word whether audio is wanted,
 * publishes status and heartbeat, and hands a block to the capture queue through takeOn. From then
 * on, while receives is true, process feeds the meters, derives a normaliser gain from the highest
 * peak so far and publishes readings with that gain added in decibels. The samples themselves are
 * not scaled.
 */
#include "KsrService.h"

#include "HelperLog.h"
#include "platform/Folders.h"
#include "shared/OwnFile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using helper::helperLog;
using TonequillShared::HelperStatus;

namespace KestrunShared
{
namespace
{
template <typename T> void put(T& w, T v) noexcept
{
    std::atomic_ref<T>(w).exchange(v);
}

void* mapFile(const std::string& path, size_t size)
{
    const int fd = TonequillShared::openOwnFile(path, O_RDWR | O_CREAT).fd;
    if (fd < 0)
        return nullptr;
    // Every disk block is claimed before the mapping exists: a page without one would fault
    // (SIGBUS) on its first write once the disk is full.
    void* p = ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
                      ::posix_fallocate(fd, 0, static_cast<off_t>(size)) == 0
                  ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
    ::close(fd);
    // Closing the descriptor does not undo the mapping, which keeps the file in use by itself.
    return p == MAP_FAILED ? nullptr : p;
}
} // namespace

bool hasCurrentFormat(const State& s) noexcept
{
    return TonequillShared::hasHeader(&s, blockMagic, blockVersion);
}

void initialise(State& s) noexcept
{
    std::memset(reinterpret_cast<unsigned char*>(&s) + 8, 0, sizeof(State) - 8);
    s.historyResetMarker = 1;
    s.centre.enabled = 1;
    s.centre.running = 1;
    s.centre.targetLufs = -14.0f;
    s.centre.integrated = s.centre.shortTerm = s.centre.momentary = -100.0f;
    s.centre.truePeakDb = s.centre.maxTruePeakDb = s.centre.maxSamplePeakDb = -100.0f;
    // Written last, so that whoever finds a matching header also finds the initial values in
    // place.
    TonequillShared::writeHeader(&s, blockMagic, blockVersion);
}

State* mapShared(const std::string& path, bool initialiseWhenForeign)
{
    auto* s = static_cast<State*>(mapFile(path, sizeof(State)));
    if (s != nullptr && initialiseWhenForeign && !hasCurrentFormat(*s))
        initialise(*s);
    return s;
}
} // namespace KestrunShared

namespace KestrunStereoShared
{
KestrunShared::StereoBlock* map(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || !tq::platform::ensurePrivateFolder(path.substr(0, slash)))
        return nullptr;
    auto* b = static_cast<KestrunShared::StereoBlock*>(
        KestrunShared::mapFile(path, sizeof(KestrunShared::StereoBlock)));
    if (b == nullptr)
        return nullptr;
    if (!TonequillShared::hasHeader(b, KestrunShared::stereoMagic, KestrunShared::stereoVersion))
    {
        // Bytes 8 to 263 cover the histogram, correlation, width and balance. The three fields
        // after them, from levelDb at 264, are set one by one.
        std::memset(reinterpret_cast<unsigned char*>(b) + 8, 0, 256);
        b->field.levelDb = -100.0f;
        b->field.publishCount = 0;
        b->field.resetRequest = 0;
        TonequillShared::writeHeader(b, KestrunShared::stereoMagic, KestrunShared::stereoVersion);
    }
    return b;
}
} // namespace KestrunStereoShared

namespace ksr
{
namespace
{
constexpr int64_t holdMs = 10000;
constexpr int64_t normaliserLogMs = 60000;

template <typename T> T get(const T& w) noexcept
{
    // atomic_ref needs a non-const object; only a load follows, so the cast never leads to a
    // write.
    return std::atomic_ref<T>(const_cast<T&>(w)).load();
}

template <typename T> void put(T& w, T v) noexcept
{
    std::atomic_ref<T>(w).store(v);
}

// The result points into the mapped block, so what is written through it lands in shared memory.
LoudnessMatch::History historyOf(KestrunShared::State& s)
{
    return LoudnessMatch::History { s.history, &s.historyWriteIndex, &s.historyResetMarker };
}

double wallMs()
{
    using namespace std::chrono;
    return duration_cast<duration<double, std::milli>>(system_clock::now().time_since_epoch()).count();
}
} // namespace

// The base class is initialised before the members, so f is still whole when the block's path is
// built from it and is moved into folder only afterwards.
Service::Service(helper::HelperGlobals& globals, helper::CaptureQueue& q, std::string f)
    : SecondClient({ "[kestrun]",
                     "[kestrun] an older Kestrun Audio Helper holds its lock -- leaving the block to it",
                     sizeof(KestrunShared::State), KestrunShared::blockVersion },
                   f.empty() ? std::string() : f + "/reference-meter-b-v5.shm"),
      preciseNow(wallMs), g(globals), queue(q), folder(std::move(f))
{
}

std::string Service::stereoPath() const
{
    return folder.empty() ? std::string() : folder + "/stereo-field-b-v1.shm";
}

void Service::takeOn(KestrunShared::State* b)
{
    shared = b;
    // No positive rate equals 0, so the next buffer prepares the meters again and marks a break in
    // the history. With the handled counters at 0, a block whose request counters are not 0 also
    // gets its resets on that buffer.
    preparedRate = 0.0;
    lastResetHandled = 0;
    lastSpectrumResetHandled = 0;
}

void Service::handOver(KestrunShared::State* b)
{
    queue.sync([this, b] { takeOn(b); });
}

// --- the block's upkeep -------------------------------------------------------------------

bool Service::current(const void* b) const
{
    return KestrunShared::hasCurrentFormat(*static_cast<const KestrunShared::State*>(b));
}

void* Service::mapForRecovery()
{
    return tq::platform::ensurePrivateFolder(folder) ? KestrunShared::mapShared(blockPath(), true) : nullptr;
}

void Service::attachedTo(void* block)
{
    auto* b = static_cast<KestrunShared::State*>(block);
    const uint32_t seq = get(b->seq);
    if ((seq & 1u) != 0)
    {
        // An odd counter means that a write is under way. One left odd by a writer that stopped
        // half-way would look busy until the next publication, so it is moved on to even: 7
        // becomes 8.
        std::atomic_ref<uint32_t>(b->seq).fetch_add(1);
        helperLog("[kestrun] shared state: repaired odd seqlock counter %u", seq);
    }
    handOver(b);
}

void Service::releaseBlock()
{
    queue.sync([this] { shared = nullptr; });
}

void Service::reinitialise(void* block)
{
    auto* b = static_cast<KestrunShared::State*>(block);
    // Wiping, initialising and taking on form one job on the capture queue, so process cannot
    // publish into a half-cleared block. The wipe takes the header too, which initialise puts back
    // at the end.
    queue.sync(
        [this, b]
        {
            std::memset(static_cast<void*>(b), 0, sizeof(KestrunShared::State));
            KestrunShared::initialise(*b);
            takeOn(b);
        });
}

void Service::beat(void* block, int64_t now)
{
    put(static_cast<KestrunShared::State*>(block)->helperHeartbeatMs, now);
}

int64_t Service::pluginHeartbeat(const void* block) const
{
    return get(static_cast<const KestrunShared::State*>(block)->pluginHeartbeatMs);
}

void Service::liveStarted(void* block, int64_t, bool isFresh)
{
    helperLog("[kestrun] plugin present (%s) -- serving it",
              isFresh ? "heartbeat fresh" : "not beating yet, 60s grace");
    forgetWants();
    publishStatus(HelperStatus::starting);
    // Comes before the hand-over, so that the first buffer served from this block already finds
    // the stereo pointer set.
    mapStereoIfNeeded();
    handOver(static_cast<KestrunShared::State*>(block));
}

void Service::forgetWants()
{
    served = hold = strict = false;
    lastWantedMs = 0;
    // process returns at once while this is false, so old wants cannot keep the meters running for
    // a new plug-in session.
    receives.store(false);
}

void Service::updateWants(int64_t now)
{
    if (!attached || !live)
    {
        strict = hold = false;
        return;
    }
    strict = get(block()->wantsB) != 0;
    if (strict)
    {
        lastWantedMs = now;
        // hold outlasts strict by holdMs, which bridges short gaps in the plug-in's demand. Last
        // wanted at 50000, it is still true at 60000 and false at 60001. A lastWantedMs of 0 means
        // not wanted so far.
        hold = true;
    }
    else
        hold = lastWantedMs != 0 && now - lastWantedMs <= holdMs;
}

void Service::publishStatus(HelperStatus status)
{
    KestrunShared::State* b = block();
    if (b == nullptr)
        return;
    put(b->helperStatus, static_cast<uint32_t>(status));
    put(b->helperHeartbeatMs, g.now());
    if (status != HelperStatus::capturing)
        served = false;
}

int32_t Service::excludePid() const
{
    return attached && live ? get(block()->excludePid) : 0;
}

void Service::mapStereoIfNeeded()
{
    if (stereo != nullptr && stereoMapping.identityValid)
    {
        struct stat st
        {
        };
        // Comparing device and inode shows whether the path still leads to the mapped file. If
        // that was deleted or replaced, the mapping would go on working but nobody opening the
        // path would see it, so a new one is made.
        if (::stat(stereoPath().c_str(), &st) == 0 && st.st_dev == stereoMapping.device &&
            st.st_ino == stereoMapping.inode)
            return;
    }
    KestrunShared::StereoBlock* b = KestrunStereoShared::map(stereoPath());
    if (b == nullptr)
        return; // keep whatever was mapped before; old mappings stay mapped
    struct stat st
    {
    };
    // Braces evaluate from left to right, so stat has filled st before its device and inode are
    // read. If stat fails, the identity is not valid and the next call maps again.
    stereoMapping = helper::BlockFile { b, ::stat(stereoPath().c_str(), &st) == 0, st.st_dev, st.st_ino };
    stereo = b;
}

// --- per buffer -------------------------------------------------------------------------------

void Service::clearLoudness() noexcept
{
    meter.resetLoudnessAndPeaks();
    normaliserPeak = 0.0f;
    normaliserGain = 1.0f;
}

void Service::process(const float* const* channels, int numChannels, int frames, double rate, float gain)
{
    KestrunShared::State* b = shared;
    if (b == nullptr || !receives.load())
        return;
    const LoudnessMatch::History history = historyOf(*b);
    if (rate > 0.0 && rate != preparedRate)
    {
        // The meters' windows and filters depend on the sample rate, so nothing measured at the
        // old rate is carried on, the normaliser's peak included.
        preparedRate = rate;
        meter.prepare(rate, frames);
        centre.meter.prepare(rate, frames);
        centre.prepareTimeKeeping(rate);
        rawMatchMeter.setRate(rate);
        rawMatchMeter.clear();
        LoudnessMatch::markDiscontinuity(history);
        normaliserPeak = 0.0f;
        normaliserGain = 1.0f;
        stereoField.prepare(rate);
    }
    // Levels taken at another capture gain are not comparable with new ones; the history gets a
    // break and the peak starts over.
    if (gain != appliedCaptureGain)
    {
        appliedCaptureGain = gain;
        LoudnessMatch::markDiscontinuity(history);
        rawMatchMeter.clear();
        clearLoudness();
        meter.resetSpectrum();
    }
    // The request is a counter compared for inequality, so wrapping round does no harm and several
    // requests between two buffers cause a single reset.
    const uint32_t reset = get(b->resetRequest);
    if (reset != lastResetHandled)
    {
        lastResetHandled = reset;
        clearLoudness();
    }
    const uint32_t spectrumReset = get(b->spectrumResetRequest);
    if (spectrumReset != lastSpectrumResetHandled)
    {
        lastSpectrumResetHandled = spectrumReset;
        meter.resetSpectrum();
    }
    const bool wants = get(b->wantsB) != 0;
    // Runs whether or not the meter is wanted and gets wants as an argument, unlike meter and
    // stereoField, which are fed only on demand.
    rawMatchMeter.process(channels, numChannels, frames, wants, history, preciseNow());

    float p = 0.0f;
    for (int c = 0; c < numChannels; ++c)
        for (int i = 0; i < frames; ++i)
            p = std::max(p, std::abs(channels[c][i]));
    // A NaN sample loses the comparison in max and leaves p alone, but an infinite one gets
    // through. Without this test it would stay in the peak until a reset and force the gain to 0.
    if (std::isfinite(p))
        normaliserPeak = std::max(normaliserPeak, p);
    // Brings the highest peak so far to full scale: 0.5 gives a gain of 2, about +6 dB, and 2.0
    // gives 0.5, about -6 dB. Peaks up to 0.01 leave the gain at 1, so near silence is not blown
    // up. Above that the gain can only fall until the peak is cleared.
    normaliserGain = normaliserPeak > 0.01f ? std::min(1.0f / normaliserPeak, 100.0f) : 1.0f;
    const float gDb = std::max(20.0f * std::log10(normaliserGain), -100.0f);

    // centre is called on both branches, with active false when nothing is wanted, so that it
    // still answers a new epoch or target.
    if (wants)
    {
        centre.process(channels, numChannels, frames, b->centre, true, gDb, g.now());
        meter.processBlockAudio(channels, numChannels, frames, true);
        publishMeasurement(b);
        if (stereo != nullptr && numChannels >= 2)
            stereoField.process(channels[0], channels[1], frames, stereo->field);
    }
    else
        centre.process(channels, numChannels, frames, b->centre, false, gDb, g.now());
}

void Service::publishMeasurement(KestrunShared::State* b)
{
    uint32_t& seq = b->seq;
    const uint32_t c = get(seq);
    // Rounds an odd counter up to even before the write starts: 6 goes to 7 and then 8, while a
    // stray 7 goes to 9 and then 10. Readers can thus rely on odd meaning busy.
    const uint32_t s = c + (c & 1u);
    put(seq, s + 1);
    // Keeps the plain field writes below from becoming visible before the odd counter.
    std::atomic_thread_fence(std::memory_order_release);

    float gDb = -100.0f, linear = 0.0f;
    if (normaliserGain > 0.0f)
    {
        gDb = std::max(20.0f * std::log10(normaliserGain), -100.0f);
        linear = gDb > -100.0f ? normaliserGain : 0.0f;
        if (gDb <= -100.0f)
            gDb = -100.0f;
    }
    const auto L = helper::gatedLoudness(meter.histogram(), gDb);
    // The gain is added before the floor is tested: with +20 dB a raw -80 is published as -60,
    // while a raw -95 would come to -75 and is published as -70.
    b->integrated = L && *L > -120.0f && *L + gDb > -70.0f ? *L + gDb : -70.0f;
    auto gained = [gDb](float v) { return v > -120.0f && v + gDb > -70.0f ? v + gDb : -70.0f; };
    b->shortTerm = gained(meter.shortTerm());
    b->momentary = gained(meter.momentary());
    b->blockPeak = meter.blockPeak() * linear;
    b->maxPeak = meter.maxPeak() * linear;
    b->peakMeterDb = std::max(meter.peakMeterDb() + gDb, -100.0f);
    b->blocksProcessed = meter.blocksProcessed();
    b->normaliserDb = gDb;
    for (int i = 0; i < KestrunShared::numBands; ++i)
    {
        const float level = meter.bandLevels()[i];
        // A band at the floor stays there. Otherwise a gain of +20 dB would show an empty band at
        // -60.
        b->spectrumDb[i] = level > -80.0f ? level + gDb : -80.0f;
    }
    // The release store makes the fields visible before the even counter. The heartbeat after it
    // lies outside the guarded bytes and needs no such cover.
    std::atomic_ref<uint32_t>(seq).store(s + 2, std::memory_order_release);
    put(b->helperHeartbeatMs, g.now());

    const int64_t now = g.now();
    // The start value of -1 lets the first publication log at once; after that a minute must pass
    // between lines, as this runs for every wanted buffer.
    if (lastNormaliserLogMs < 0 || now - lastNormaliserLogMs >= normaliserLogMs)
    {
        lastNormaliserLogMs = now;
        helperLog("[kestrun] normaliser: applied %+.2f dB (post-gain peak %.4f)", gDb, meter.maxPeak());
    }
}
} // namespace ksr
