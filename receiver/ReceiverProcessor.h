#pragma once
// The receiver plug-in's processor: one per track or bus of the mix. It claims a slot in
// the shared block, publishes what its track sounds like, follows the master's Learn and
// applies its stem group's correction through the match engine.

#include "CorrectionTargets.h"
#include "DetailFilter.h"
#include "MatchEngine.h"
#include "ReceiverPage.h"

#include <shared/BusAnalyzer.h>
#include <shared/ChannelLayouts.h>
#include <shared/MessageThreadHold.h>
#include <shared/SharedBlock.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace SlotClient
{
struct OtherSlots;
}

class ReceiverProcessor : public juce::AudioProcessor, public juce::Timer
{
public:
    /** Maps the shared block; null when it cannot be mapped (retried every tick). The
        processor holds what it returns until it ends: a mapping it then unmaps, or a block
        lent from outside with a deleter that does nothing. */
    using BlockMapper = std::function<std::shared_ptr<TonequillShared::State>()>;
    /** The heartbeat clock: wall-clock seconds times 1000. */
    using Clock = std::function<int64_t()>;

    ReceiverProcessor();
    /** With the block and the heartbeat clock supplied from outside (tests). */
    ReceiverProcessor(BlockMapper mapper, Clock clock);
    ~ReceiverProcessor() override;

    const juce::String getName() const override { return "Tonequill Receiver"; }
    void prepareToPlay(double sampleRate, int maximumBlockSize) override;
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    void updateTrackProperties(const TrackProperties& properties) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    /** The 100 ms tick: keeps the slot, publishes, decides and applies the correction. */
    void timerCallback() override;

    /** The group this receiver acts as: the slot's assignment, else the track name's
        guess (Everything else when the name says nothing); -1 when excluded. */
    int resolveStem() const;

    juce::String getTrackName() const;

    /** What the page shows of the receiver, read now. */
    ReceiverPage::Status pageStatus() const;

    /** The page's pick (-1..7): in force at once, in the slot and the status, and saved
        with the host's state. Returns the assignment. */
    int assignStem(int stem);

    /** The assignment as the state saves it (not clamped). */
    int32_t assignedStem() const noexcept { return assignment.load(); }
    /** Sets the assignment as a restored state does, without telling the slot. */
    void setAssignedStem(int32_t stem) noexcept { assignment.store(stem); }
    /** True while an assignment from a restored state waits to go into the slot. */
    bool assignmentPending() const noexcept { return assignmentDirty.load(); }

    /** The slot this receiver holds in the shared block, or -1. */
    int slot() const noexcept { return slotIndex.load(); }
    /** The id this receiver writes as its slot's owner. */
    int32_t instance() const noexcept { return instanceId; }

    /** The analyzers of the track before and after the correction. */
    BusAnalyzer& inputAnalyzer() noexcept { return preAnalyzer; }
    BusAnalyzer& outputAnalyzer() noexcept { return postAnalyzer; }
    /** The correction's audio path. */
    const MatchEngine& matchEngine() const noexcept { return engine; }

private:
    TonequillShared::State* attachBlock();
    void keepOrClaimSlot(TonequillShared::State& shared);
    void followMaster(TonequillShared::State& shared, TonequillShared::ReceiverSlot& slot);
    TonequillShared::SlotAnalysis publishToSlot(TonequillShared::ReceiverSlot& slot, int stem);
    void applyCorrection(TonequillShared::State& shared, TonequillShared::ReceiverSlot& slot,
                         const TonequillShared::SlotAnalysis& analysis);
    TonequillShared::SlotAnalysis buildAnalysis() const;
    /** The status the page reads: the group this receiver acts as and what the others do. */
    void storeStatus(int stem, const SlotClient::OtherSlots& others) noexcept;

    TonequillShared::MessageThreadHold messageThreadHold; // first: destroyed last
    // The block's mapping, held on the message thread; the render thread reads `block`. Early,
    // so it ends after every member that may still touch the block.
    std::shared_ptr<TonequillShared::State> mapping;
    juce::AudioProcessorValueTreeState parameters;
    BusAnalyzer preAnalyzer { true, true };
    MatchEngine engine;
    BusAnalyzer postAnalyzer { true, false };
    DetailFilter detailFilter;
    float lastFineCurve[TonequillShared::numFineBands] = {};
    std::atomic<bool> detailDesignRequested { true };
    uint32_t tickCount = 0;
    std::atomic<TonequillShared::State*> block { nullptr };
    std::atomic<int32_t> slotIndex { -1 };
    int32_t instanceId = 1;
    std::atomic<float>* localAmountValue = nullptr;

    std::atomic<int32_t> statusResolvedStem { -1 };
    std::atomic<int32_t> statusWantedStem { -1 };
    std::atomic<bool> statusCovered { false };
    std::atomic<bool> statusPiecesElsewhere { false };
    std::atomic<bool> statusDrumBusElsewhere { false };
    std::atomic<int32_t> assignment { -1 };
    std::atomic<bool> assignmentDirty { false };
    std::atomic<bool> statusValid { false };
    uint32_t startMs = 0;
    std::atomic<bool> masterAlive { false };
    std::atomic<bool> correcting { false };
    uint32_t lastLearnGeneration = 0;
    DynamicsLoopState dynamicsLoop; // limiter threshold -20, compressor not started
    std::atomic<bool> prepared { false };
    TonequillShared::SoleChannel soleChannel;    // render thread
    std::atomic<bool> oneChannelInput { false }; // the track is one channel (last block)
    std::atomic<double> currentSampleRate { 48000.0 };

    BlockMapper mapBlock;
    Clock now;
    juce::CriticalSection trackNameLock;
    juce::String trackName;

    // Last, so a page the test seam opened closes while the processor is still whole.
    PageSeam::Registration pageSeam { ReceiverPage::seamEntry(*this) };
};
