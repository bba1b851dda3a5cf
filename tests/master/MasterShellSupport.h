#pragma once
// Shared fixtures of the master shell tests: a JUCE message manager and a private data
// folder per test process, stand-ins that record what the processor called, and buffers.

#include "master/MasterPage.h"
#include "master/MasterProcessor.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace shelltest
{
/** The data folder of this test process (XDG_DATA_HOME/Tonequill). */
juce::File dataFolder();

/** Writes an entry into `log` for each call, with an optional probe run at the call. */
struct CallLog
{
    std::vector<std::string>* log = nullptr;
    std::function<std::string(MasterProcessor&)> probe; // appended to every entry

    void note(MasterProcessor& p, const std::string& what) const
    {
        if (log != nullptr)
            log->push_back(probe ? what + probe(p) : what);
    }
};

/** Corrections that are only logged ("recompute", "push"), never computed. */
struct RecordingCorrections : MatchSession::CorrectionsDriver
{
    CallLog calls;
    MasterProcessor* processor = nullptr;
    void recompute(MatchSession&) override { calls.note(*processor, "recompute"); }
    void push(const MatchSession&, BlockLink&) override { calls.note(*processor, "push"); }
};

/** The system's environment for the audio helper client, logging "capture" when the
    capture area starts its work (it asks for the process id first, before writing it). */
struct RecordingHelperEnvironment : AudioHelperClient::Environment
{
    CallLog calls;
    MasterProcessor* processor = nullptr;
    std::unique_ptr<AudioHelperClient::Environment> system = AudioHelperClient::systemEnvironment();

    int64_t heartbeatNowMs() override { return system->heartbeatNowMs(); }
    int64_t preciseNowMs() override { return system->preciseNowMs(); }
    uint32_t millisecondCounter() override { return system->millisecondCounter(); }
    std::string findHelperExecutable() override { return system->findHelperExecutable(); }
    void launchHelper(const std::string& executable) override { system->launchHelper(executable); }
    std::string queryNowPlaying() override { return system->queryNowPlaying(); }
    std::string canonicalTakePath() override { return system->canonicalTakePath(); }
    int processId() override
    {
        if (processor != nullptr)
            calls.note(*processor, "capture");
        return system->processId();
    }
};

/** A processor whose corrections and capture area write into `log`. */
std::unique_ptr<MasterProcessor> makeProcessor(std::vector<std::string>* log = nullptr,
                                               std::function<std::string(MasterProcessor&)> probe = {});

/** Every sample of every channel equal to `value`. */
juce::AudioBuffer<float> constant(int channels, int samples, float value);
/** Deterministic white noise in -0.5..0.5. */
juce::AudioBuffer<float> noise(int channels, int samples, uint32_t seed);

/** A stem whose channel c holds sample index i as its value (c = 1 holds -i), so every
    output sample tells which source sample it came from. */
std::shared_ptr<AuditionAudio> indexStem(int channels, int samples,
                                         std::vector<AuditionAudio::Segment> segments);
/** A host's play head that reports a position (or none) with the transport playing or
    stopped. */
class FixedPlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (!known)
            return {};
        PositionInfo info;
        info.setIsPlaying(playing);
        return info;
    }
    bool known = true;
    bool playing = true;
};

/** The parameter with this id, as a host finds it among the processor's parameters. */
inline juce::AudioProcessorParameter& parameter(juce::AudioProcessor& p, const juce::String& id)
{
    for (auto* candidate : p.getParameters())
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*>(candidate))
            if (withId->paramID == id)
                return *withId;
    throw std::invalid_argument(("no parameter " + id).toStdString());
}

/** A master and its page's functions, called as the page calls them, without a window. */
struct PageFunctions
{
    std::unique_ptr<MasterProcessor> p = makeProcessor();
    NativeFunctionTable table = MasterPage::makeFunctions(*p);

    juce::var call(const char* name, juce::Array<juce::var> args = {}) { return table.callNow(name, args); }
};
} // namespace shelltest
