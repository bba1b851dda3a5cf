#pragma once
// Learn's step function driven by level traces instead of audio: tracks whose level is a
// function of time, buses that sum what reaches them, receivers that meter a node before
// their mute and silence it while muted, and a mix bus whose meter and loudness are power
// means over the last few hundred milliseconds. Every 300 ms of trace time the session
// reads itself into a `LearnInput`, steps the machine and carries out its mutes and resets.

#include "master/match/Learn.h"

#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace learntrace
{
namespace ts = TonequillShared;

/** A level over time in dB RMS; -100 is silence. */
using Trace = std::function<float(double ms)>;

inline Trace steady(float db)
{
    return [db](double) { return db; };
}
/** Hits every `periodMs` at `peakDb`, each falling `decayDbPerS` until the next. */
inline Trace decaying(float peakDb, double periodMs, float decayDbPerS)
{
    return [=](double ms) {
        return std::max(-100.0f, peakDb - decayDbPerS * static_cast<float>(std::fmod(ms, periodMs) / 1000.0));
    };
}
/** Phrases of `onMs` at `db`, with `offMs` of silence between them. */
inline Trace phrased(float db, double onMs, double offMs)
{
    return [=](double ms) { return std::fmod(ms, onMs + offMs) < onMs ? db : -100.0f; };
}
inline Trace silent()
{
    return [](double) { return -100.0f; };
}

inline double power(float db)
{
    return db <= -100.0f ? 0.0 : std::pow(10.0, db / 10.0);
}
inline float decibels(double p)
{
    return p <= 1e-10 ? -100.0f : static_cast<float>(10.0 * std::log10(p));
}

class TraceSession
{
public:
    static constexpr int mix = -1;
    static constexpr int nowhere = -2;
    static constexpr double resolutionMs = 10.0;
    static constexpr double tickMs = 300.0;

    /** A track playing `trace` into `dest` (mix, nowhere or a bus). Returns its node. */
    int track(const std::string& name, Trace trace, int dest = mix)
    {
        nodes.push_back({ name, std::move(trace), dest, false, -1, -1 });
        return static_cast<int>(nodes.size()) - 1;
    }
    /** A bus summing the nodes routed to it; it must be made before anything routes to it
        and routes only to the mix or a bus made before it. */
    int bus(const std::string& name, int dest = mix)
    {
        nodes.push_back({ name, nullptr, dest, true, -1, -1 });
        return static_cast<int>(nodes.size()) - 1;
    }
    /** A receiver on `node` in the next free slot, resolved to `stem`. */
    int receiver(int node, int stem)
    {
        const int s = nextSlot++;
        auto& n = nodes[static_cast<size_t>(node)];
        n.slot = s;
        n.stem = stem;
        slotOf[n.name] = s;
        return s;
    }
    uint32_t bit(const std::string& name) const { return 1u << slotOf.at(name); }

    void start(int group = -1)
    {
        readInput(0.0f);
        carryOut(Learn::start(run, input, group, committed));
    }
    void cancel() { carryOut(Learn::cancel(run, input, committed)); }
    /** Renders one tick of trace time and steps the machine. */
    void tick()
    {
        for (double t = 0.0; t < tickMs; t += resolutionMs)
            render();
        readInput(static_cast<float>(tickMs));
        carryOut(Learn::step(run, input, committed));
        if (phases.empty() || phases.back() != run.phase)
            phases.push_back(run.phase);
        if (messages.empty() || messages.back() != run.message)
            messages.push_back(run.message);
        if (run.phase == measuringGroups && run.passStage == PassStage::measuringRun)
            measuredUnmuted.try_emplace(run.currentGroup(), unmuted);
    }
    /** Ticks until the machine is idle or `maxMs` of trace time passed; true when idle. */
    bool runToIdle(double maxMs = 120000.0)
    {
        for (double t = 0.0; t < maxMs; t += tickMs)
        {
            tick();
            if (run.idle())
                return true;
        }
        return run.idle();
    }
    bool saw(const juce::String& message) const
    {
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    LearnRun run;
    Learned committed;
    LearnInput input;
    uint32_t unmuted = ~0u;
    std::vector<int> phases;
    std::map<int, uint32_t> measuredUnmuted; // group -> slots unmuted when its measuring run began
    std::vector<juce::String> messages;
    int finishedCount = 0;
    LearnActions::End lastEnd = LearnActions::End::none;

private:
    struct Node
    {
        std::string name;
        Trace trace; // null for a bus
        int dest;
        bool isBus;
        int slot;
        int stem;
    };

    bool muted(const Node& n) const { return n.slot >= 0 && ((unmuted >> n.slot) & 1u) == 0; }

    void render()
    {
        // Tracks first, then buses in reverse order of making, so each bus has all its inputs.
        std::vector<double> in(nodes.size(), 0.0);
        std::vector<double> out(nodes.size(), 0.0);
        double mixPower = 0.0;
        const auto route = [&](size_t i)
        {
            out[i] = muted(nodes[i]) ? 0.0 : in[i];
            if (nodes[i].dest == mix)
                mixPower += out[i];
            else if (nodes[i].dest >= 0)
                in[static_cast<size_t>(nodes[i].dest)] += out[i];
        };
        for (size_t i = 0; i < nodes.size(); ++i)
            if (!nodes[i].isBus)
            {
                in[i] = power(nodes[i].trace(nowMs));
                route(i);
            }
        for (size_t i = nodes.size(); i-- > 0;)
            if (nodes[i].isBus)
                route(i);

        slotPowers.push_back({});
        for (size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].slot >= 0)
                slotPowers.back()[static_cast<size_t>(nodes[i].slot)] = in[i];
        mixPowers.push_back(mixPower);
        while (mixPowers.size() > 40) // 400 ms
        {
            mixPowers.pop_front();
            slotPowers.pop_front();
        }
        loudnessSum += mixPower;
        ++loudnessCount;
        nowMs += resolutionMs;
    }

    /** Power mean of the last `ms` of a history. */
    template <typename F> float recent(double ms, F value) const
    {
        const auto n = std::min(mixPowers.size(), static_cast<size_t>(ms / resolutionMs));
        if (n == 0)
            return -100.0f;
        double sum = 0.0;
        for (size_t k = mixPowers.size() - n; k < mixPowers.size(); ++k)
            sum += value(k);
        return decibels(sum / static_cast<double>(n));
    }

    void readInput(float dtMs)
    {
        input.dtMs = dtMs;
        for (const auto& n : nodes)
        {
            if (n.slot < 0)
                continue;
            auto& s = input.slots[static_cast<size_t>(n.slot)];
            s.alive = true;
            s.ownerId = 100 + n.slot;
            s.stem = n.stem;
            s.trackName = n.name;
            s.mute = muted(n) ? 1 : 0;
            s.meterDb = recent(300.0, [&](size_t k) { return slotPowers[k][static_cast<size_t>(n.slot)]; });
        }
        input.mix.meterDb = recent(300.0, [&](size_t k) { return mixPowers[k]; });
        input.mix.momentaryLufs = recent(400.0, [&](size_t k) { return mixPowers[k]; });
        input.mix.integratedLufs =
            loudnessCount == 0 ? ts::lufsFloor : decibels(loudnessSum / static_cast<double>(loudnessCount));
    }

    void carryOut(const LearnActions& a)
    {
        if (a.unmuted)
            unmuted = *a.unmuted;
        if (a.resetLoudness)
        {
            loudnessSum = 0.0;
            loudnessCount = 0;
        }
        if (a.end == LearnActions::End::finished)
        {
            committed = run.pending;
            ++finishedCount;
        }
        if (a.end != LearnActions::End::none)
            lastEnd = a.end;
    }

    std::vector<Node> nodes;
    std::map<std::string, int> slotOf;
    int nextSlot = 0;
    double nowMs = 0.0;
    std::deque<double> mixPowers;
    std::deque<std::array<double, ts::numSlots>> slotPowers;
    double loudnessSum = 0.0;
    int loudnessCount = 0;
};
} // namespace learntrace
