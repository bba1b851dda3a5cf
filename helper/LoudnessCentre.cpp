/*
 * Turns captured buffers into the loudness-centre readings and the stereo-field picture, and
 * writes both into shared state. LoudnessCentre measures the raw samples and adds the gain g only
 * when it compares or publishes, so a changed gain also applies to what was gathered before.
 * prepareTimeKeeping must come before its process, which divides by the rate. StereoField measures
 * only for a limited time after a reset request and publishes at intervals. Its sums start afresh
 * with each publication, while the smoothed values carry over.
 */
#include "LoudnessCentre.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace helper
{
namespace
{
template <typename T> void put(T& w, T v) noexcept
{
    std::atomic_ref<T>(w).exchange(v);
}

template <typename T> T get(const T& w) noexcept
{
    return std::atomic_ref<T>(const_cast<T&>(w)).load();
}

float toDb(float linear) noexcept
{
    // The logarithm of 0 is minus infinity, so silence is given the floor of -100 directly; 0.5
    // gives about -6.02.
    return linear > 0.0f ? std::max(20.0f * std::log10(linear), -100.0f) : -100.0f;
}

float gained(float value, float g) noexcept
{
    return value > -120.0f && value + g > -70.0f ? value + g : -70.0f;
}
} // namespace

void LoudnessCentre::prepareTimeKeeping(double sampleRate) noexcept
{
    rate = sampleRate;
    elapsed = 0.0;
    accumulator = lastWholeSecond = 0;
    below = above = over = 0;
    belowFlag = aboveFlag = overFlag = false;
    rangeCounts.fill(0);
    rangeEnergies.fill(0.0);
}

// Unlike prepareTimeKeeping this keeps the rate and also clears the meter, so it can run in the
// middle of a stream.
void LoudnessCentre::resetFully() noexcept
{
    meter.resetLoudnessAndPeaks();
    below = above = over = 0;
    belowFlag = aboveFlag = overFlag = false;
    rangeCounts.fill(0);
    rangeEnergies.fill(0.0);
    elapsed = 0.0;
    accumulator = lastWholeSecond = 0;
}

void LoudnessCentre::process(const float* const* channels, int numChannels, int frames,
                             LoudnessCentreState& state, bool active, float g, int64_t nowMs) noexcept
{
    const uint32_t epoch = get(state.epoch);
    const float target = get(state.targetLufs);
    // A new target counts as a reset because the below and above counts were made against the old
    // one. This branch comes before the enabled test, so even a disabled centre clears itself,
    // publishes the cleared values and acknowledges the epoch once. Later buffers then leave
    // early, and apart from measuring the published values stay as they are.
    if (!seenState || epoch != lastEpoch || target != lastTarget)
    {
        seenState = true;
        lastEpoch = epoch;
        lastTarget = target;
        resetFully();
    }
    else if (get(state.enabled) == 0)
    {
        previousMeasuring = 0;
        put(state.measuring, uint8_t { 0 });
        return;
    }

    const uint8_t m = active && get(state.enabled) == 1 ? get(state.running) : uint8_t { 0 };
    // Done on starting as well as on stopping, so that no short-term window joins audio from both
    // sides of a pause.
    if (m != previousMeasuring)
        meter.resetShortTerm();
    previousMeasuring = m;
    put(state.measuring, m);

    if (m != 0)
    {
        meter.processBlockAudio(channels, numChannels, frames, false);
        elapsed += frames / rate;

        const bool o = toDb(meter.blockTruePeak()) + g > 0.0f;
        // Counts the start of an overshoot, not its length: three buffers in a row above 0 dB add
        // one.
        if (o && !overFlag)
            ++over;
        overFlag = o;

        // At 48000 Hz this is 4800 frames. With buffers of 1024 the fifth brings 5120, a check is
        // made and 320 frames carry over. The lower bound of 1 keeps the remainder from dividing
        // by zero.
        const int tenth = std::max(1, static_cast<int>(0.1 * rate));
        accumulator += frames;
        if (accumulator >= tenth)
        {
            accumulator %= tenth;
            const float raw = meter.momentary();
            const float M = raw <= -120.0f ? raw : std::max(raw + g, -70.0f);
            // For a target of -14, below means under -15 and above means over -13. A value at the
            // -70 floor is not counted as below, so silence adds nothing. Coming back between the
            // limits clears the flags, and the next excursion counts anew.
            const bool b = M > -70.0f && M < target - 1.0f;
            const bool a = M > target + 1.0f;
            if (b && !belowFlag)
                ++below;
            if (a && !aboveFlag)
                ++above;
            belowFlag = b;
            aboveFlag = a;
        }

        const int whole = static_cast<int>(elapsed);
        if (whole > lastWholeSecond)
        {
            lastWholeSecond = whole;
            // A window that took in silence (the 3 s after the signal starts, or after it
            // stops) reads the signal short by how much of it was silent: those values
            // would widen the range of a steady signal that is measured with silence
            // around it. Silence is what the absolute gate calls it, in the published domain.
            const float S = meter.shortTerm();
            if (S > -110.0f && meter.shortTermQuietest() + g > -70.0f)
            {
                // Bins are 0.1 wide and start at -110, so -23 lands in bin 870. The value is
                // stored without g, because publishRange moves its gate by the current gain
                // instead.
                const int bin = std::clamp(static_cast<int>(std::lround((S + 110.0) * 10.0)), 0,
                                           GatingHistogram::bins - 1);
                rangeCounts[static_cast<size_t>(bin)] += 1;
                // Turns loudness back into energy, since the mean for the relative gate has to be
                // taken over energies and not decibels.
                rangeEnergies[static_cast<size_t>(bin)] += std::pow(10.0, (S + 0.691) / 10.0);
            }
        }
    }

    put(state.epochAck, epoch);
    put(state.timeMs, nowMs);
    float integrated = std::max(meter.integrated(), -70.0f);
    // The gates work on levels after the gain, so with a gain the integrated value is worked out
    // again from the histogram; adding g to the meter's own result would leave the absolute gate
    // in the wrong place.
    if (g != 0.0f)
    {
        const auto L = gatedLoudness(meter.histogram(), g);
        integrated = L ? std::max(*L + g, -70.0f) : -70.0f;
    }
    put(state.integrated, integrated);
    put(state.shortTerm, gained(meter.shortTerm(), g));
    put(state.momentary, gained(meter.momentary(), g));
    put(state.elapsedSeconds, static_cast<float>(elapsed));
    // Zero peaks are caught before g is added, otherwise silence would read -100 plus the gain.
    put(state.truePeakDb, m != 0 && meter.blockTruePeak() > 0.0f ? toDb(meter.blockTruePeak()) + g : -100.0f);
    const float maxTrue = std::max(meter.maxPeak(), meter.maxTruePeak());
    put(state.maxTruePeakDb, maxTrue > 0.0f ? toDb(maxTrue) + g : -100.0f);
    put(state.maxSamplePeakDb, meter.maxPeak() > 0.0f ? toDb(meter.maxPeak()) + g : -100.0f);
    put(state.belowCount, below);
    put(state.aboveCount, above);
    put(state.overCount, over);
    publishRange(state, g);
}

void LoudnessCentre::publishRange(LoudnessCentreState& state, float g) noexcept
{
    // The absolute gate of -70 applies after the gain; for the raw bins it shifts the other way,
    // so +6 dB puts it at -76.
    const double E = -70.0 - g;
    uint64_t N = 0;
    double W = 0.0;
    for (int i = 0; i < GatingHistogram::bins; ++i)
        if (-110.0 + 0.1 * i > E)
        {
            N += rangeCounts[static_cast<size_t>(i)];
            W += rangeEnergies[static_cast<size_t>(i)];
        }
    if (N == 0)
    {
        put(state.loudnessRange, 0.0f);
        put(state.lraValid, uint8_t { 0 });
        return;
    }
    // The relative gate lies 20 below the loudness of the mean energy. N is not 0 here, so the
    // division holds.
    const double P = 10.0 * std::log10(W / static_cast<double>(N)) - 0.691 - 20.0;
    // The higher gate wins, and F + 1 is the first bin above it: a gate of -43.05 gives F 669 and
    // starts at bin 670, which is -43.0.
    const int F = static_cast<int>(std::floor((std::max(P, E) + 110.0) * 10.0));
    const int first = std::clamp(F + 1, 0, GatingHistogram::bins - 1);
    uint64_t G = 0;
    for (int i = first; i < GatingHistogram::bins; ++i)
        G += rangeCounts[static_cast<size_t>(i)];
    auto percentile = [&](double fraction)
    {
        // The rank is rounded up: of 25 readings, 0.95 asks for the 24th and 0.10 for the 3rd,
        // counted from the quietest.
        const uint64_t need =
            std::max<uint64_t>(static_cast<uint64_t>(std::ceil(fraction * static_cast<double>(G))), 1);
        uint64_t cumulative = 0;
        for (int i = first; i < GatingHistogram::bins; ++i)
        {
            cumulative += rangeCounts[static_cast<size_t>(i)];
            if (cumulative >= need)
                return -110.0 + 0.1 * i;
        }
        return -110.0;
    };
    put(state.loudnessRange, static_cast<float>(percentile(0.95) - percentile(0.10)));
    // The range is published from the first reading that passes the gates, but is marked valid
    // only from ten on.
    put(state.lraValid, static_cast<uint8_t>(G >= 10 ? 1 : 0));
}

// --- stereo field -----------------------------------------------------------------------------

void StereoField::prepare(double sampleRate) noexcept
{
    rate = sampleRate;
    // At 48000 Hz this publishes about every 1920 frames and uses each frame; at 192000 Hz the
    // stride is 3, which limits the work at high rates.
    publishInterval = std::max(256, static_cast<int>(0.04 * rate));
    stride = std::max(1, static_cast<int>(rate / 50000.0));
    windowLength = static_cast<int64_t>(2.0 * rate);
    // Position equal to length means that the window is closed, so nothing is measured until a
    // reset request opens it.
    windowPosition = windowLength;
    clearAccumulation();
}

void StereoField::clearAccumulation() noexcept
{
    std::fill(std::begin(binSums), std::end(binSums), 0.0);
    sumLL = sumRR = sumLR = 0.0;
    count = 0;
    sincePublish = 0;
    phase = 0;
}

void StereoField::process(const float* left, const float* right, int n, StereoFieldState& state) noexcept
{
    if (left == nullptr || right == nullptr || n <= 0)
        return;
    const uint32_t r = get(state.resetRequest);
    // The first buffer only adopts the counter, so a request left in the block from earlier does
    // not open a window.
    if (!seen)
    {
        seen = true;
        lastReset = r;
    }
    bool measure = false;
    if (r != lastReset)
    {
        lastReset = r;
        // A request during an open window just extends it and keeps the sums; only a window that
        // had run out starts from empty ones.
        if (windowPosition >= windowLength)
            clearAccumulation();
        windowPosition = 0;
        measure = true;
    }
    else if (windowPosition < windowLength)
    {
        windowPosition += n;
        measure = windowPosition < windowLength;
    }
    if (!measure)
        return;

    int i = phase;
    for (; i < n; i += stride)
    {
        const float l = left[i], rr = right[i];
        float m = (l + rr) * 0.70710677f;
        float s = (rr - l) * 0.70710677f;
        // Turning both signs leaves the position as it is but brings the angle into 0 to pi, so a
        // wave's two halves fall into the same bin.
        if (m < 0.0f)
        {
            m = -m;
            s = -s;
        }
        const double e = static_cast<double>(m) * m + static_cast<double>(s) * s;
        if (e > 1e-12)
        {
            // The factor is 61 divided by pi. Right only gives pi/4 and bin 15, equal channels
            // give bin 30 and left only bin 45. An angle of pi itself would give 61 and is clamped
            // to 60.
            const int bin = std::clamp(static_cast<int>(std::atan2(m, s) * 19.416903f), 0, 60);
            binSums[bin] += e;
        }
        sumLL += static_cast<double>(l) * l;
        sumRR += static_cast<double>(rr) * rr;
        sumLR += static_cast<double>(l) * rr;
        ++count;
    }
    // Carries the stride over the buffer's edge: with stride 3 and 256 frames the loop ends at
    // 258, so the next buffer starts at its frame 2, unless a publication clears the phase.
    phase = i - n;
    sincePublish += n;
    if (sincePublish >= publishInterval && count > 0)
        publish(state);
}

void StereoField::publish(StereoFieldState& state) noexcept
{
    for (int i = 0; i < 61; ++i)
    {
        const float v = static_cast<float>(std::sqrt(binSums[i] / static_cast<double>(count)));
        // Rises at once and falls by at most a fifth per publication, so short peaks stay visible.
        smoothed[i] = std::max(v, smoothed[i] * 0.8f);
        state.histogram[i] = smoothed[i];
    }
    const double T = sumLL + sumRR;
    // Moves 35 percent of the way each time: from 0 towards 1 it reads 0.35, then 0.5775. With one
    // channel silent it drifts to 0, and with both silent it keeps its last value.
    if (sumLL > 1e-12 && sumRR > 1e-12 && T > 1e-10)
        correlation += (static_cast<float>(sumLR / std::sqrt(sumLL * sumRR)) - correlation) * 0.35f;
    else if (T > 1e-10)
        correlation += (0.0f - correlation) * 0.35f;
    if (T > 1e-10)
    {
        // Mid and side energy follow from the sums without a second pass; max catches a slightly
        // negative result of rounding. Equal channels give width 0, a single channel 0.5 and
        // opposite channels 1.
        const double M = std::sqrt(std::max((T + 2 * sumLR) * 0.5, 0.0));
        const double S = std::sqrt(std::max((T - 2 * sumLR) * 0.5, 0.0));
        const float widthTarget = M + S > 0 ? static_cast<float>(S / (M + S)) : 0.0f;
        // Positive means that the right channel is louder. The small addends keep the logarithm
        // finite when one side is silent.
        const float balanceTarget = std::clamp(
            static_cast<float>(10.0 * std::log10((sumRR + 1e-10) / (sumLL + 1e-10))), -24.0f, 24.0f);
        width += (widthTarget - width) * 0.35f;
        balance += (balanceTarget - balance) * 0.35f;
        state.levelDb = static_cast<float>(10.0 * std::log10(T / (2.0 * static_cast<double>(count))));
    }
    else
        state.levelDb = -100.0f;
    state.correlation = correlation;
    state.stereoWidth = width;
    state.balanceDb = balance;
    // Raised after the fields are written, so that a changed count announces a new set.
    std::atomic_ref<uint32_t>(state.publishCount).fetch_add(1);
    clearAccumulation();
}
} // namespace helper
