/*
 * Mixes noise through a small routing graph, one block at a time, on a clock counted in rendered
 * samples rather than real time. run and runUntil call renderBlock in a loop; when the clock
 * passes the next tick they publish the receivers' analysis to the shared block and then call the
 * tick, so the tick sees fresh values. Nodes are addressed by their index and never removed, so an
 * index stays valid for the studio's life. Nodes, receivers and the callbacks share one set of
 * unguarded members.
 */
#include "SimulatedStudio.h"

#include <cmath>

namespace tq::test
{
namespace ts = TonequillShared;

struct SimulatedStudio::Node
{
    bool isTrack = true;
    int dest = mixBus;
    float gain = 0.0f; // linear peak of the uniform noise
    bool playing = true;
    std::function<float(double)> envelope;
    uint32_t state = 1;
    juce::AudioBuffer<float> buffer;
    // Not owned: it points into the studio's receivers list, whose entries are never erased, and
    // removeReceiver sets it back to null.
    Receiver* receiver = nullptr;

    // A 32-bit xorshift scaled to -1..1; a state of 0x80000000 gives 0. A zero state would stay
    // zero for good, which is why addTrack turns seed 0 into 1.
    float nextNoise() noexcept
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<float>(state) * (2.0f / 4294967296.0f) - 1.0f;
    }
};

struct SimulatedStudio::Receiver
{
    int slot = -1;
    int32_t ownerId = 0;
    int node = -1;
    BusAnalyzer analyzer { true, true };
    bool muted = false;
    double nextMuteReadMs = 0.0;
    uint32_t learnGeneration = 0;
};

class SimulatedStudio::TransportHead : public juce::AudioPlayHead
{
public:
    explicit TransportHead(const SimulatedStudio& s) : studio(s) {}
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying(studio.transportPlaying);
        info.setTimeInSeconds(studio.audioMs / 1000.0);
        return info;
    }

private:
    const SimulatedStudio& studio;
};

SimulatedStudio::SimulatedStudio(ts::State& b, double rate, int size)
    : block(b), sampleRate(rate), blockSize(size), head(std::make_unique<TransportHead>(*this)), mix(2, size)
{
}

SimulatedStudio::~SimulatedStudio()
{
    // A removed receiver has slot -1 and is passed over, since its slot may have a new owner by
    // now.
    for (auto& r : receivers)
        if (r->slot >= 0)
            ts::releaseSlot(block, r->slot, r->ownerId);
}

int SimulatedStudio::addTrack(float levelDb, uint32_t seed, int dest)
{
    auto node = std::make_unique<Node>();
    node->isTrack = true;
    node->dest = dest;
    node->state = seed != 0 ? seed : 1;
    node->buffer.setSize(2, blockSize);
    nodes.push_back(std::move(node));
    const int index = static_cast<int>(nodes.size()) - 1;
    setTrackLevel(index, levelDb);
    return index;
}

int SimulatedStudio::addBus(int dest)
{
    auto node = std::make_unique<Node>();
    node->isTrack = false;
    node->dest = dest;
    node->buffer.setSize(2, blockSize);
    nodes.push_back(std::move(node));
    return static_cast<int>(nodes.size()) - 1;
}

void SimulatedStudio::setTrackPlaying(int node, bool playing)
{
    nodes.at(static_cast<size_t>(node))->playing = playing;
}

void SimulatedStudio::setTrackEnvelope(int node, std::function<float(double seconds)> gain)
{
    nodes.at(static_cast<size_t>(node))->envelope = std::move(gain);
}

// For example -20 dB gives 0.1 x 1.732, a peak of about 0.173. Near 0 dB the peak goes above 1.0,
// and nothing here clips it.
void SimulatedStudio::setTrackLevel(int node, float levelDb)
{
    // Uniform noise in -a..a has an RMS of a / sqrt(3).
    nodes.at(static_cast<size_t>(node))->gain = std::pow(10.0f, levelDb / 20.0f) * std::sqrt(3.0f);
}

void SimulatedStudio::setDestination(int node, int dest)
{
    nodes.at(static_cast<size_t>(node))->dest = dest;
}

int SimulatedStudio::addReceiver(int node, int32_t stem, const std::string& trackName)
{
    auto r = std::make_unique<Receiver>();
    r->ownerId = nextOwnerId++;
    r->node = node;
    r->slot = ts::claimSlot(block, r->ownerId, stem, ts::heartbeatNowMs());
    if (r->slot < 0)
        return -1;
    auto& slot = block.slots[r->slot];
    ts::store(slot.resolvedStem, stem);
    ts::writeTrackName(slot, trackName);
    r->analyzer.prepare(sampleRate, blockSize);
    // Starting from the current generation keeps the first read from counting as a change and
    // resetting a new analyzer.
    r->learnGeneration = ts::load(block.learnGeneration);
    nodes.at(static_cast<size_t>(node))->receiver = r.get();
    receivers.push_back(std::move(r));
    return receivers.back()->slot;
}

// The entry stays in the list with slot -1, which publishing, routing and the destructor all skip.
void SimulatedStudio::removeReceiver(int slot)
{
    for (auto& r : receivers)
    {
        if (r->slot != slot)
            continue;
        ts::releaseSlot(block, slot, r->ownerId);
        nodes[static_cast<size_t>(r->node)]->receiver = nullptr;
        r->slot = -1;
    }
}

void SimulatedStudio::setReceiverStem(int slot, int32_t stem)
{
    ts::store(block.slots[slot].resolvedStem, stem);
}

juce::AudioPlayHead& SimulatedStudio::playHead() noexcept
{
    return *head;
}

void SimulatedStudio::renderBlock()
{
    for (auto& n : nodes)
        if (!n->isTrack)
            n->buffer.clear();
    mix.clear();

    // Needs a finished buffer in `n`: measures it, applies the mute, then adds it to the
    // destination. A node routed nowhere is still metered, because that test comes last.
    const auto route = [&](Node& n)
    {
        if (n.receiver != nullptr && n.receiver->slot >= 0)
        {
            auto& slot = block.slots[n.receiver->slot];
            // A receiver measures its input before its own mute.
            n.receiver->analyzer.processBlockAudio(n.buffer);
            ts::store(slot.meterDb, n.receiver->analyzer.meterDb.load());
            ts::store(slot.shortTermLufs, n.receiver->analyzer.shortTermLufs.load());
            ts::store(slot.crestDb, n.receiver->analyzer.crestDb.load());
            ts::store(slot.recentSpread, n.receiver->analyzer.recentSpread.load());
            auto& r = *n.receiver;
            // Between reads the last mute state holds. With a 100 ms timer and 512-sample blocks
            // at 44100 Hz, a read at 0 is followed by one at about 104.5 ms, the first block start
            // past 100.
            if (receiverTimerMs <= 0.0 || audioMs >= r.nextMuteReadMs)
            {
                // A new learn generation restarts what the receiver measures.
                const uint32_t generation = ts::load(block.learnGeneration);
                if (generation != r.learnGeneration)
                {
                    r.learnGeneration = generation;
                    r.analyzer.averagesResetRequested.store(true);
                    r.analyzer.loudnessResetRequested.store(true);
                }
                r.muted = ts::load(slot.mute) != 0;
                r.nextMuteReadMs = audioMs + receiverTimerMs;
            }
            if (r.muted)
                n.buffer.clear();
        }
        if (n.dest == nowhere)
            return;
        auto& target = n.dest == mixBus ? mix : nodes.at(static_cast<size_t>(n.dest))->buffer;
        for (int c = 0; c < 2; ++c)
            target.addFrom(c, 0, n.buffer, c, 0, blockSize);
    };

    for (auto& n : nodes)
    {
        if (!n->isTrack)
            continue;
        const bool sounds = transportPlaying && n->playing;
        for (int c = 0; c < 2; ++c)
        {
            float* out = n->buffer.getWritePointer(c);
            // The left channel takes the first blockSize noise values and the right the next, so
            // the two differ. A silent track draws none and later resumes its sequence where it
            // stopped.
            for (int i = 0; i < blockSize; ++i)
            {
                float g = n->gain;
                if (n->envelope)
                    g *= n->envelope(audioMs / 1000.0 + i / sampleRate);
                out[i] = sounds ? g * n->nextNoise() : 0.0f;
            }
        }
        route(*n);
    }
    // Buses go in index order, so audio sent to an earlier bus would arrive after that bus was
    // routed and be cleared with the next block.
    for (auto& n : nodes)
        if (!n->isTrack)
            route(*n);

    // Runs before the clock moves, so the play head reports this block's start time.
    if (master)
        master(mix);
    audioMs += blockSize * 1000.0 / sampleRate;
}

void SimulatedStudio::publishReceivers()
{
    const int64_t now = ts::heartbeatNowMs();
    for (auto& r : receivers)
    {
        if (r->slot < 0)
            continue;
        auto& slot = block.slots[r->slot];
        ts::store(slot.heartbeatMs, now);
        ts::SlotAnalysis a {};
        for (size_t b = 0; b < std::size(a.ltas); ++b)
            a.ltas[b] = r->analyzer.ltasDb[b].load();
        for (size_t b = 0; b < std::size(a.width); ++b)
            a.width[b] = r->analyzer.widthDb[b].load();
        r->analyzer.fillWidthPrint(a.widthPrint);
        for (size_t b = 0; b < std::size(a.fineDb); ++b)
            a.fineDb[b] = r->analyzer.fineDb[b].load();
        ts::writeGuarded(slot.analysisSeq, &slot.analysis, &a, sizeof(a));
    }
}

// The top 24 bits of a fixed-seed generator give a fraction from 0 to just under 1, so the delays
// repeat from run to run. With tickMs 300, jitter 50 and a fraction of 0.5 the interval is 325 ms.
double SimulatedStudio::nextTickInterval() noexcept
{
    if (tickJitterMs <= 0.0)
        return tickMs;
    jitterState = jitterState * 1664525u + 1013904223u;
    return tickMs + tickJitterMs * (jitterState >> 8) / 16777216.0;
}

// Renders whole blocks, so it can pass `ms` by part of a block; the tick schedule carries over
// between calls.
void SimulatedStudio::run(double ms)
{
    const double end = audioMs + ms;
    while (audioMs < end)
    {
        renderBlock();
        if (audioMs >= nextTickMs)
        {
            // Counted from the planned time, not from audioMs, so block rounding does not add up.
            nextTickMs += nextTickInterval();
            publishReceivers();
            if (tick)
                tick();
        }
    }
}

bool SimulatedStudio::runUntil(const std::function<bool()>& done, double maxMs)
{
    const double end = audioMs + maxMs;
    while (audioMs < end)
    {
        renderBlock();
        if (audioMs >= nextTickMs)
        {
            nextTickMs += nextTickInterval();
            publishReceivers();
            if (tick)
                tick();
            if (done())
                return true;
        }
    }
    // Covers a state reached after the last tick, and a `maxMs` of zero, where nothing is
    // rendered.
    return done();
}
} // namespace tq::test
