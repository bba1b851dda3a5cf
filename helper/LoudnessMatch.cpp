/*
 * Turns blocks of samples into sliding loudness entries. Each sample is filtered and squared, the
 * squares gather into sub-blocks of a tenth of a second, and the last four sub-blocks average into
 * one ring entry. An unfinished sub-block carries over to the next call, so block sizes don't
 * matter. A stop or a jump in the clock marks a discontinuity and empties the four sub-blocks, so
 * no entry spans a gap.
 */
#include "LoudnessMatch.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace LoudnessMatch
{
namespace
{
template <typename T> void exchange(T& w, T v) noexcept
{
    std::atomic_ref<T>(w).exchange(v);
}
} // namespace

void markDiscontinuity(const History& h) noexcept
{
    exchange(*h.resetMarker, std::atomic_ref<uint64_t>(*h.writeIndex).load() + 1);
}

void Meter::setRate(double r) noexcept
{
    rate = r;
    subBlockSize = std::max(1, static_cast<int>(std::lround(0.1 * rate)));
    helper::designKWeighting(rate, shelf, highPass);
}

void Meter::reset() noexcept
{
    for (auto& s : states)
        std::fill(std::begin(s), std::end(s), 0.0);
    std::fill(std::begin(quarters), std::end(quarters), 0.0);
    counter = filled = quarterIndex = 0;
    sum = 0.0;
}

void Meter::clear() noexcept
{
    reset();
    started = false;
}

void Meter::process(const float* const* channels, int numChannels, int frames, bool active,
                    const History& history, double nowMs) noexcept
{
    if (!active)
    {
        if (started)
        {
            markDiscontinuity(history);
            clear();
        }
        return;
    }
    const double d = frames * 1000.0 / rate;
    // The limit is three block lengths but at least 250 ms: 480 frames at 48 kHz last 10 ms, so
    // 250 applies; 4800 frames last 100 ms, so 300 does.
    if (started && (nowMs < lastTimeMs || nowMs - lastTimeMs > std::max(3.0 * d, 250.0)))
    {
        markDiscontinuity(history);
        reset();
        blockTimeMs = nowMs - d;
    }
    if (!started)
    {
        blockTimeMs = nowMs - d;
        started = true;
    }
    lastTimeMs = nowMs;

    for (int i = 0; i < frames; ++i)
    {
        double y = 0.0;
        for (int c = 0; c < std::min(numChannels, 2); ++c)
        {
            const float raw = channels[c][i];
            // A NaN let into the recursive filters would stay in their state and spoil all later
            // output.
            const double x = std::isfinite(raw) ? static_cast<double>(raw) : 0.0;
            const double k =
                helper::runBiquad(highPass, states[c] + 2, helper::runBiquad(shelf, states[c], x));
            y += k * k;
        }
        sum += y;
        if (++counter < subBlockSize)
            continue;
        quarters[quarterIndex] = sum / subBlockSize;
        quarterIndex = (quarterIndex + 1) % 4;
        sum = 0.0;
        counter = 0;
        blockTimeMs += subBlockSize * 1000.0 / rate;
        if (filled < 4)
            ++filled;
        if (filled < 4)
            continue;
        const uint64_t k = std::atomic_ref<uint64_t>(*history.writeIndex).load() + 1;
        HistoryEntry& e = history.entries[k % historySize];
        // Zero marks the entry as being rewritten. Its number returns after both values are in
        // place, and the index moves last, so a reader can detect a half-written entry.
        exchange(e.seq, uint64_t { 0 });
        exchange(e.timeMs, blockTimeMs);
        exchange(e.meanSquare, (quarters[0] + quarters[1] + quarters[2] + quarters[3]) * 0.25);
        exchange(e.seq, k);
        exchange(*history.writeIndex, k);
    }
}
} // namespace LoudnessMatch
