#pragma once
// A light two-channel K-weighted meter that writes one 400 ms mean square every 100 ms,
// stamped with wall-clock time, into the history ring of the second product's block.

#include "KestrunBlocks.h"
#include "ReferenceMeter.h"

namespace LoudnessMatch
{
/** The history as it lies in the block: the ring, then the two indices. */
struct History
{
    HistoryEntry* entries; // historySize entries
    uint64_t* writeIndex;  // index of the newest entry, never wrapping
    uint64_t* resetMarker; // the first index after a discontinuity
};

/** Marks a discontinuity: the next entry starts a new run. */
void markDiscontinuity(const History& h) noexcept;

class Meter
{
public:
    void setRate(double rate) noexcept;
    /** Stops and clears everything but the rate. */
    void clear() noexcept;
    void process(const float* const* channels, int numChannels, int frames, bool active,
                 const History& history, double nowMs) noexcept;
    bool running() const noexcept { return started; }

private:
    void reset() noexcept;

    helper::Biquad shelf, highPass;
    double states[2][4] {};
    double quarters[4] {};
    int subBlockSize = 4800;
    int counter = 0;
    int filled = 0;
    int quarterIndex = 0;
    double rate = 48000.0;
    double sum = 0.0;
    double lastTimeMs = 0.0;
    double blockTimeMs = 0.0;
    bool started = false;
};
} // namespace LoudnessMatch
