#pragma once
// A small studio for tests of the master and the receivers: noise tracks and buses routed
// into a mix bus, fake receivers on any of them that own real slots of a real shared
// block, and a transport. Fake receivers meter and analyse their input with real bus
// analyzers before their mute, publish what a receiver publishes, restart their analyzers
// when the block's learn generation changes, and silence their output while their slot's
// mute word is set. Time is the rendered audio: `run` renders blocks as
// fast as the machine allows and calls the tick every `tickMs` of audio.

#include "shared/BusAnalyzer.h"
#include "shared/SharedBlock.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tq::test
{
class SimulatedStudio
{
public:
    /** Destination of a node's output: the mix bus, or nowhere (a send to a dead end). */
    static constexpr int mixBus = -1;
    static constexpr int nowhere = -2;

    SimulatedStudio(TonequillShared::State& block, double sampleRate = 44100.0, int blockSize = 512);
    ~SimulatedStudio();

    // --- the session --------------------------------------------------------------------
    /** A track playing stereo noise at `levelDb` RMS (full scale 0 dB), routed to `dest`
        (mixBus, nowhere, or a bus made earlier). Returns the node. */
    int addTrack(float levelDb, uint32_t seed, int dest = mixBus);
    /** A bus summing the nodes routed to it. Buses render after every track, in the order
        they were made, so a bus may only route to the mix or a bus made after it. */
    int addBus(int dest = mixBus);
    /** Silences or restores one track's source. */
    void setTrackPlaying(int node, bool playing);
    void setTrackLevel(int node, float levelDb);
    /** Shapes a track's noise by `gain` (linear) of the rendered time in seconds: hits,
        decays and rests instead of a steady level. */
    void setTrackEnvelope(int node, std::function<float(double seconds)> gain);
    /** Reroutes a node (same rule as addBus for buses). */
    void setDestination(int node, int dest);

    /** Puts a receiver on `node`: claims a slot, resolves to `stem`, names itself
        `trackName`. Returns the slot index, -1 when the block is full. */
    int addReceiver(int node, int32_t stem, const std::string& trackName);
    /** Gives the slot back, as a removed plug-in does. */
    void removeReceiver(int slot);
    /** The receiver resolves to another stem group. */
    void setReceiverStem(int slot, int32_t stem);

    // --- transport and master -------------------------------------------------------------
    /** The transport: while stopped, tracks render silence (the host keeps rendering). */
    void setTransportPlaying(bool playing) { transportPlaying = playing; }
    bool isTransportPlaying() const noexcept { return transportPlaying; }
    /** A play head that reports the transport, for a processor under test. */
    juce::AudioPlayHead& playHead() noexcept;

    /** Receives every block of the mix bus (the master's input), in place. */
    std::function<void(juce::AudioBuffer<float>&)> master;
    /** Called every `tickMs` of rendered audio, after the receivers published. */
    std::function<void()> tick;
    double tickMs = 300.0;
    /** How often a receiver reads its slot's mute word and the learn generation, as a real
        receiver's own timer does; 0 reads them every block. */
    double receiverTimerMs = 0.0;
    /** Each tick comes up to this much later than `tickMs`, as on a busy message thread. */
    double tickJitterMs = 0.0;

    // --- time ----------------------------------------------------------------------------
    /** Renders `ms` of audio. */
    void run(double ms);
    /** Renders until `done` holds after a tick, or `maxMs` passed; true when it held. */
    bool runUntil(const std::function<bool()>& done, double maxMs);
    double nowMs() const noexcept { return audioMs; }

    TonequillShared::State& block;

private:
    struct Node;
    struct Receiver;
    class TransportHead;

    void renderBlock();
    void publishReceivers();

    double sampleRate;
    int blockSize;
    double audioMs = 0.0;
    double nextTickMs = 0.0;
    uint32_t jitterState = 12345u;
    double nextTickInterval() noexcept;
    bool transportPlaying = true;
    int32_t nextOwnerId = 1000;
    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<std::unique_ptr<Receiver>> receivers;
    std::unique_ptr<TransportHead> head;
    juce::AudioBuffer<float> mix;
};
} // namespace tq::test
