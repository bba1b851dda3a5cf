#pragma once
// Shared fixtures of the master shell tests: a JUCE message manager and a private data
// folder per test process, seams that record what the processor called, and buffers.

#include "master/MasterProcessor.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <string>
#include <vector>

namespace shelltest
{
/** The data folder of this test process (XDG_DATA_HOME/Tonequill). */
juce::File dataFolder();

/** Seams that log each call, with an optional probe run at the call. */
struct RecordingSeams : MasterSeams
{
    std::vector<std::string>* log = nullptr;
    std::function<std::string(MasterProcessor&)> probe; // appended to every entry

    void note(MasterProcessor& p, const std::string& what)
    {
        if (log != nullptr)
            log->push_back(probe ? what + probe(p) : what);
    }
    void recomputeCorrections(MasterProcessor& p) override { note(p, "recompute"); }
    void pushCorrectionsToSlots(MasterProcessor& p) override { note(p, "push"); }
    void serviceCaptureArea(MasterProcessor& p) override
    {
        MasterSeams::serviceCaptureArea(p);
        note(p, "capture");
    }
};

/** A processor whose seams write into `log`. */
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
} // namespace shelltest
