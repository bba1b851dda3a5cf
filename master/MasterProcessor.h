#pragma once
// The master plug-in's audio processor: one per instance on the host's mix bus. It passes
// the mix through (with preview, audition and level-match stages), measures it with two
// bus analyzers, and drives the shared block from its 300 ms timer.

#include "master/HostTransport.h"
#include "master/import/ImportService.h"
#include "master/learn/LearnDriver.h"
#include "master/learn/LearnLogThrottle.h"
#include "master/library/LibraryIds.h"
#include "master/link/BlockLink.h"
#include "master/link/HelperLink.h"
#include "master/match/CorrectionPublication.h"
#include "master/match/LearnedRecords.h"
#include "master/match/MasterState.h"
#include "master/match/MatchSession.h"
#include "master/match/MatchSettings.h"
#include "master/match/UserDefaults.h"
#include "master/monitor/Monitoring.h"

#include "platform/DetachedWorkers.h"
#include "platform/PageSeam.h"
#include "shared/BusAnalyzer.h"
#include "shared/ChannelLayouts.h"
#include "shared/MessageThreadHold.h"
#include "shared/SharedBlock.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

class MasterProcessor : public juce::AudioProcessor, public juce::Timer, public juce::AsyncUpdater
{
public:
    static constexpr int timerIntervalMs = 300;
    static constexpr int numGroups = TonequillShared::numStemGroups;

    /** Null arguments: the corrections as the match session computes and pushes them,
        the audio helper client in the system's environment, and the process's learn-log
        throttle. */
    explicit MasterProcessor(std::unique_ptr<MatchSession::CorrectionsDriver> corrections = nullptr,
                             std::unique_ptr<AudioHelperClient::Environment> helperEnvironment = nullptr,
                             Learn::LogThrottle* learnLog = nullptr);
    ~MasterProcessor() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    // --- juce::AudioProcessor ---------------------------------------------------------
    const juce::String getName() const override { return "Tonequill Master"; }
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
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
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // --- juce::Timer, juce::AsyncUpdater ------------------------------------------------
    void timerCallback() override;
    void handleAsyncUpdate() override;

    // --- operations of the shell and the timer (message thread) -----------------------

    /** Previews, auditions, the comparison, the level match and the output gain. */
    Monitoring& monitoring() noexcept { return monitor; }
    const Monitoring& monitoring() const noexcept { return monitor; }
    /** The analyzer on the incoming mix; its readings are atomics the render thread writes. */
    const BusAnalyzer& mixMeter() const noexcept { return mixAnalyzer; }
    /** The audio time played and the host's transport, as the render thread heard them. */
    const HostTransport& hostTransport() const noexcept { return transport; }
    /** A property saved with the plug-in's state (the page's own state, for example). */
    juce::var stateProperty(const juce::Identifier& key) const { return parameters.state.getProperty(key); }
    void setStateProperty(const juce::Identifier& key, const juce::var& value)
    {
        parameters.state.setProperty(key, value, nullptr);
    }

    // --- the reference import and the library -------------------------------------------
    /** The import, the library on disk, the fine back-fill and the stems copy. */
    ImportService& importService() noexcept { return imports; }
    const ImportService& importService() const noexcept { return imports; }

    // --- the shared block and the audio helper (message thread) ------------------------
    /** The shared block and the operations on the receivers' slots. */
    BlockLink& blockLink() noexcept { return link; }
    const BlockLink& blockLink() const noexcept { return link; }
    /** The audio helper's captures and takes. */
    HelperLink& helperLink() noexcept { return helper; }
    const HelperLink& helperLink() const noexcept { return helper; }

    // --- the match, Learn and the publication of the corrections (message thread) ------
    /** The loaded reference, what Learn committed, the match settings and the corrections. */
    MatchSession& matchSession() noexcept { return session; }
    const MatchSession& matchSession() const noexcept { return session; }
    /** Learn: the run, its setup and the receivers it learned. */
    LearnDriver& learnDriver() noexcept { return learn; }
    const LearnDriver& learnDriver() const noexcept { return learn; }

private:
    TonequillShared::MessageThreadHold messageThreadHold; // first: destroyed last
    // The last instance to go waits for the page's detached workers (audio-access repairs).
    tq::platform::DetachedWorkers::Holder detachedWorkers;

    MasterState::Record stateRecord() const;
    void adoptStateRecord(const MasterState::Record& r);
    void backfilledFine(const juce::String& id, const ImportService::FinePrints& fine);
    void backfilledHits(const juce::String& id, const ImportService::HitLevels& hits);

    // Members in declaration order: constructed in this order, destroyed in reverse.
    juce::AudioProcessorValueTreeState parameters;
    BusAnalyzer mixAnalyzer { true, true };
    // Render thread: whether a two-channel mix is one channel and a silent pin.
    TonequillShared::SoleChannel soleChannel;
    BlockLink link;
    // The match; its reference is guarded by its own lock against the workers.
    MatchSession session;
    // The audio helper: capture status, keep-alive, take pick-up and the now-playing query.
    HelperLink helper;
    // Read by the timer while the render thread writes it.
    HostTransport transport;
    // The reference import and the library; the import's completion runs on the job's
    // worker and the destructor stops the job and the back-fill before any member goes.
    ImportService imports;
    // Learn, then the monitoring, whose decodes stop before anything they read goes.
    LearnDriver learn;
    Monitoring monitor;
    // The page seam's registration: made last, left first, while every member is whole.
    std::unique_ptr<PageSeam::Registration> pageSeam;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MasterProcessor)
};
