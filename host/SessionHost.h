#pragma once
// Plays a session the way a DAW does: every plug-in is a binary loaded through JUCE's
// plug-in hosting, sees its track's name, a play head and a running transport, and is fed
// block by block from a render thread while the message thread keeps dispatching (the
// plug-ins' timers run on it).

#include "MasterDriver.h"
#include "Session.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace host
{
/** The transport a hosted plug-in sees: playing from sample 0 at the session's rate. */
class SessionPlayHead : public juce::AudioPlayHead
{
public:
    explicit SessionPlayHead(double rate) : sampleRate(rate) {}
    juce::Optional<PositionInfo> getPosition() const override;

    std::atomic<int64_t> samplePosition { 0 };
    std::atomic<bool> playing { true };

private:
    double sampleRate;
};

class SessionHost
{
public:
    SessionHost();
    ~SessionHost();

    /** Reads the files and loads, names, configures and prepares every plug-in. Message
        thread. False with `error` set on the first failure. */
    bool load(const SessionSpec& spec, juce::String& error);

    /** Plays the whole session; any thread but the message thread while it dispatches.
        Ends the drive of Learn, the import, the take and the commands, and reads how
        Learn stands as the session ends. */
    void render();

    /** Saves the states, writes the WAV files (as long as the session played) and the
        report. Message thread. False when something failed, Learn included. */
    bool finish(juce::String& error);

    /** The parameter `key` (see parameterMatches) of the first plug-in on the channel named
        `channel` ("mix" for the mix bus) that has one; null when none has. Message thread. */
    juce::AudioProcessorParameter* findParameter(const juce::String& channel, const juce::String& key);

    /** The first plug-in on the channel named `channel` ("mix" for the mix bus); null when
        it has none. Message thread. */
    juce::AudioPluginInstance* findPlugin(const juce::String& channel);

    /** Records the next `seconds` of the mix bus's output; false while a take still runs.
        Message thread. */
    bool startTake(double seconds);
    /** The take, once it is complete (empty until then). Message thread. */
    juce::AudioBuffer<float> takeIfComplete() const;

    double sampleRate() const { return spec.sampleRate; }

    /** Ends the session at what has been played so far. Any thread. */
    void stop() { endAt(playedSamples.load()); }

    /** Loads one plug-in binary (.vst3 or .lv2 bundle). */
    std::unique_ptr<juce::AudioPluginInstance> loadPlugin(const juce::File& bundle, double rate,
                                                          int blockSize, juce::String& error);

private:
    struct Plugin
    {
        PluginSpec spec;
        std::unique_ptr<juce::AudioPluginInstance> instance;
        int channels = 2;
    };

    struct Channel
    {
        ChannelSpec spec;
        std::vector<Plugin> plugins;
        juce::AudioBuffer<float> source; // the whole input file (tracks only)
        juce::AudioBuffer<float> block;  // the channel's working block
        juce::AudioBuffer<float> recorded;
        int target = -1;   // index into buses, -1 = mix
        bool loop = false; // the source plays over and over
        float gain = 1.0f;
    };

    /** Drives the session's Learn, import, take and commands through the master's page:
        on the render thread between blocks when the timers tick on the rendered audio,
        else on a thread of its own every few milliseconds. Never on the message thread,
        where the page's functions run. */
    void drive();
    void startDriving();
    void stopDriving();
    void serviceLearn();
    /** Hands the loaded plug-ins' timers to the session; false when none can be driven. */
    bool takeOverTimers();
    /** Render thread: ticks the plug-ins' and the session's timers up to `played`. */
    void tickOnRenderedTime(int64_t played);
    void serviceCapture();
    void endAt(int64_t sample);

    bool loadChannel(Channel& channel, juce::String& error);
    void processChannel(Channel& channel, int n, int64_t position);
    static juce::var describe(const Channel& channel);
    std::vector<Channel*> allChannels();

    juce::AudioPluginFormatManager formats;
    bool hasLv2Format = false;
    std::map<juce::String, juce::File> lv2Bundles; // each LV2 URI scanned, and its bundle
    SessionSpec spec;
    std::unique_ptr<SessionPlayHead> playHead;
    std::vector<Channel> tracks;
    std::vector<Channel> buses;
    Channel mix;
    int64_t totalSamples = 0;                 // the most the session can play
    std::atomic<int64_t> endSample { 0 };     // where it stops; Learn can bring it forward
    std::atomic<int64_t> playedSamples { 0 }; // what the render thread has played
    juce::MidiBuffer midi;

    // A take of the mix bus: the render thread fills it while `takeFilled` lies below its length.
    juce::AudioBuffer<float> take;
    std::atomic<int> takeFilled { 0 };
    std::atomic<bool> takeRunning { false };

    MasterDriver master;
    std::thread driver;
    std::atomic<bool> driving { false };
    int64_t polled = -1; // the rendered time of the last Learn status read on the render thread
    using TimerDriveFunction = int (*)(int takeOver, double advanceMs);
    std::vector<TimerDriveFunction> timerDrives;
    bool drivenTimers = false; // the plug-ins' timers tick on the rendered time
    int64_t ticked = 0;        // the rendered time the timers have been ticked to
    struct LearnRun
    {
        bool started = false, ended = false;
        int64_t startSample = -1, finishSample = -1;
        juce::var status;
        juce::String error;
    } learnRun;
    /** Presses the master page's Learn button (or relearns one group): the page's own call
        over the bridge. False with `error` set when the page refused it. */
    bool pressLearn(int group, juce::String& error);
    struct ImportRun
    {
        bool started = false, ended = false;
        int64_t startSample = -1, finishSample = 0;
        juce::String entry;
        juce::var status;
        juce::String error;
    } importRun;
    /** Drives the session's import; true while it still runs. */
    bool driveImport(int64_t played);
    struct CaptureRun
    {
        bool started = false, ended = false;
        int64_t startSample = -1;
        juce::var status;
        juce::String error;
    } captureRun;

    // The commands sent so far: where each went out and what the master answered.
    size_t commandsSent = 0;
    juce::Array<juce::var> commandLog;
    void sendDueCommands();
};

/** True when `key` names the parameter: its name, its id, or the plug-in's own id as the
    LV2 and VST3 formats carry it. */
bool parameterMatches(const juce::AudioProcessorParameter& parameter, const juce::String& key);

/** The URI of the plug-in in an LV2 bundle's manifest, empty when none is found. */
juce::String lv2UriOfBundle(const juce::File& bundle);
} // namespace host
