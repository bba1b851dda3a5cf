#pragma once
// Stand-ins for the separator programs, for the reference import's tests: one shell
// script installed as both tonequill-separator and tonequill-drumsep in a folder of the
// test's own, beside a copy of the real tonequill-decode. The script prints progress lines
// as the real programs do (one of them split across two writes), copies the stems of a
// folder named by the test into its output folder, and can be made to fail, hang, ignore
// SIGTERM or leave out an output. Every run appends its pid to "pids" in the log folder.

#include "master/reference/ReferenceJob.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <string>
#include <vector>

namespace importtest
{
/** What a stub run does; set per program through the environment of the job's process. */
enum class Mode
{
    ok,              // progress lines, then every output
    fail,            // a refusal on standard error, exit 1, no outputs
    hang,            // one progress line, then waits until killed
    stubborn,        // as hang, and ignores SIGTERM
    partial,         // every output but "target_2_other.wav"
    failWithOutputs, // every output, then exit 2 (a write it reports as failed)
};

class StubPrograms
{
public:
    /** Installs the stubs and a copy of tonequill-decode in `root`/"bin", model files in
        `root`/"models", and the stems the stubs hand back in `root`/"stems" and
        `root`/"drumstems". */
    explicit StubPrograms(const juce::File& root);

    void setMode(Mode separator, Mode drumsep = Mode::ok);
    /** Replaces the decoder with a stub that hangs, for a cancel while decoding. */
    void hangDecoder();
    /** Puts the decoder behind a gate: each run waits until releaseDecoder(), then decodes
        as the real one does. A test reads what the job shows while it decodes, however
        fast the decode would have been. */
    void holdDecoder();
    void releaseDecoder();
    /** Removes the drum program's model file. */
    void removeDrumModel();

    /** The job's environment: these folders, 8 logical processors, data in `data`. */
    ReferenceJob::Environment environment(const juce::File& data) const;

    /** Writes the stems the separator stub hands back: `bass`, `other`, `vocals`, `drums`
        (target_1 .. target_3, target_0) and the drum program's four parts. */
    void setStems(const juce::AudioBuffer<float>& drums, const juce::AudioBuffer<float>& bass,
                  const juce::AudioBuffer<float>& other, const juce::AudioBuffer<float>& vocals,
                  const juce::AudioBuffer<float>& kick, const juce::AudioBuffer<float>& snare,
                  const juce::AudioBuffer<float>& cymbals, const juce::AudioBuffer<float>& toms);

    /** The pids of every stub run so far. */
    std::vector<int> pids() const;
    /** The command lines the stubs were started with, one per run. */
    juce::StringArray calls() const;
    /** The number of runs that have gone into their endless wait (hang, stubborn). */
    int hung() const;
    /** Ends the newest of those by SIGKILL: it waits still, whoever else would end it. */
    void killNewestHung() const;
    /** True when none of the stub runs is still a process. */
    bool noneAlive() const;

    juce::File root;
};

/** Deterministic noise in -amplitude..amplitude, 2 channels. */
juce::AudioBuffer<float> noise(int samples, float amplitude, uint32_t seed);

/** Waits for `condition`, checking every 10 ms. False only when it still does not hold
    after a hang guard that no machine, however busy, comes near when nothing hangs (five
    minutes; ten under the sanitizers). */
bool waitFor(const std::function<bool()>& condition);
} // namespace importtest
