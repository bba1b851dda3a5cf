#include "ImportStubs.h"

#include <csignal>
#include <random>
#include <thread>

namespace importtest
{
namespace
{
// Installed under two names; the name it was started with selects the mode file and the set of
// stems. `exec` keeps the process id, so the id written beforehand is that of the sleeping
// process. In `stubborn` the ignored TERM carries over to sleep, so SIGKILL is needed to end it.
// `partial` leaves out one stem yet exits with 0, while `failWithOutputs` delivers all four and
// exits with 2, so neither the exit code nor the files alone tell the job that a run went well.
const char* const stubScript = R"SH(#!/bin/bash
# A separator stand-in: MODEL INPUT OUTDIR/ THREADS
echo $$ >> "$STUB_ROOT/pids"
echo "$(basename "$0") $*" >> "$STUB_ROOT/calls"
if [ "$(basename "$0")" = tonequill-drumsep ]; then
  mode=$(cat "$STUB_ROOT/drumsep-mode"); stems="$STUB_ROOT/drumstems"
else
  mode=$(cat "$STUB_ROOT/separator-mode"); stems="$STUB_ROOT/stems"
fi
echo "separator_main (Multi-threaded) driver program"
case $mode in
  fail) echo "[ERROR] separator_main only supports the following sample rate (Hz): 44100" >&2; exit 1 ;;
  hang) echo "[THREAD 0] ( 12.000%) working"; echo $$ >> "$STUB_ROOT/hung"; exec sleep 600 ;;
  stubborn) trap '' TERM; echo "[THREAD 0] ( 12.000%) working"; echo $$ >> "$STUB_ROOT/hung"; exec sleep 600 ;;
esac
# One line in two writes, as the real workers write theirs in pieces; the two parts'
# lines interleave.
printf '[THREAD 0] ( 42.'; sleep 0.3; printf '500%%) separating\n'
echo "[THREAD 1] ( 20.000%) separating"
echo "1., apply model w/ shift, offset: 0"
sleep 0.3
echo "[THREAD 1] (100.000%) done"
echo "[THREAD 0] (100.000%) done"
mkdir -p "$3"
cp "$stems"/target_*.wav "$3"
[ "$mode" = partial ] && rm -f "$3/target_2_other.wav"
[ "$mode" = failWithOutputs ] && { echo "Encoder Status: 2" >&2; exit 2; }
exit 0
)SH";

// Never ends by itself and prints nothing. The recorded id stays valid because sleep takes over
// the shell's process.
const char* const hangingDecoder = R"SH(#!/bin/bash
echo $$ >> "$STUB_ROOT/pids"
exec sleep 600
)SH";

// Looks for the flag file every 20 ms, then becomes the real decoder with the same arguments and
// the same process id.
const char* const heldDecoder = R"SH(#!/bin/bash
echo $$ >> "$STUB_ROOT/pids"
while [ ! -e "$STUB_ROOT/decoder-released" ]; do sleep 0.02; done
exec "$STUB_ROOT/held-decoder" "$@"
)SH";

void writeScript(const juce::File& file, const char* text)
{
    // Line endings are forced to a bare newline: a carriage return after `#!/bin/bash` would
    // become part of the interpreter's name and the script would not start.
    file.replaceWithText(text, false, false, "\n");
    file.setExecutePermission(true);
}

// These words must match the `case` labels and tests in the script. `ok` matches none of them, so
// the script runs through to its normal end.
const char* modeName(Mode m)
{
    switch (m)
    {
    case Mode::ok:
        return "ok";
    case Mode::fail:
        return "fail";
    case Mode::hang:
        return "hang";
    case Mode::stubborn:
        return "stubborn";
    case Mode::partial:
        return "partial";
    case Mode::failWithOutputs:
        return "failWithOutputs";
    }
    // Reached only by a value outside the enumerators.
    return "ok";
}
} // namespace

StubPrograms::StubPrograms(const juce::File& r) : root(r)
{
    const auto bin = root.getChildFile("bin");
    bin.createDirectory();
    root.getChildFile("models").createDirectory();
    root.getChildFile("stems").createDirectory();
    root.getChildFile("drumstems").createDirectory();
    writeScript(bin.getChildFile(ReferenceJob::separatorProgram), stubScript);
    writeScript(bin.getChildFile(ReferenceJob::drumsepProgram), stubScript);
    // The decoder is the real program, unlike the two separators, so audio is truly decoded unless
    // a test replaces it.
    juce::File(TQ_DECODER).copyFileTo(bin.getChildFile(ReferenceJob::decoderProgram));
    bin.getChildFile(ReferenceJob::decoderProgram).setExecutePermission(true);
    // A placeholder is enough, since the script never opens the model it is given.
    root.getChildFile("models").getChildFile(ReferenceJob::separatorModel).replaceWithText("model");
    root.getChildFile("models").getChildFile(ReferenceJob::drumModel).replaceWithText("model");
    ::setenv("STUB_ROOT", root.getFullPathName().toRawUTF8(), 1);
    // The mode files have to exist before the first program starts, because the script reads one
    // on every run.
    setMode(Mode::ok);
}

// A script reads its mode once, at its start, so a change affects later runs and not one already
// going.
void StubPrograms::setMode(Mode separator, Mode drumsep)
{
    root.getChildFile("separator-mode").replaceWithText(modeName(separator));
    root.getChildFile("drumsep-mode").replaceWithText(modeName(drumsep));
}

void StubPrograms::hangDecoder()
{
    writeScript(root.getChildFile("bin").getChildFile(ReferenceJob::decoderProgram), hangingDecoder);
}

void StubPrograms::holdDecoder()
{
    const auto decoder = root.getChildFile("bin").getChildFile(ReferenceJob::decoderProgram);
    // The real decoder has to be moved away first, as the script is then written to the very path
    // it occupied. Call this once per root: a second call would move the script itself to
    // `held-decoder`.
    decoder.moveFileTo(root.getChildFile("held-decoder"));
    writeScript(decoder, heldDecoder);
}

void StubPrograms::releaseDecoder()
{
    // The flag file stays, so decoders started later pass straight through as well.
    root.getChildFile("decoder-released").create();
}

void StubPrograms::removeDrumModel()
{
    root.getChildFile("models").getChildFile(ReferenceJob::drumModel).deleteFile();
}

ReferenceJob::Environment StubPrograms::environment(const juce::File& data) const
{
    ReferenceJob::Environment e;
    e.dataFolder = data;
    // Just the stub folders are listed, and the processor count is fixed, so results do not depend
    // on what the test machine has.
    e.programFolders = { root.getChildFile("bin") };
    e.modelFolders = { root.getChildFile("models") };
    e.logicalProcessors = 8;
    return e;
}

void StubPrograms::setStems(const juce::AudioBuffer<float>& drums, const juce::AudioBuffer<float>& bass,
                            const juce::AudioBuffer<float>& other, const juce::AudioBuffer<float>& vocals,
                            const juce::AudioBuffer<float>& kick, const juce::AudioBuffer<float>& snare,
                            const juce::AudioBuffer<float>& cymbals, const juce::AudioBuffer<float>& toms)
{
    const auto s = root.getChildFile("stems");
    ReferenceMeasure::writeWav(drums, s.getChildFile("target_0_drums.wav"));
    ReferenceMeasure::writeWav(bass, s.getChildFile("target_1_bass.wav"));
    ReferenceMeasure::writeWav(other, s.getChildFile("target_2_other.wav"));
    ReferenceMeasure::writeWav(vocals, s.getChildFile("target_3_vocals.wav"));
    const auto d = root.getChildFile("drumstems");
    // The drum separator reuses the first stage's file names for other content: kick arrives as
    // drums, snare as bass, cymbals as other and toms as vocals.
    ReferenceMeasure::writeWav(kick, d.getChildFile("target_0_drums.wav"));
    ReferenceMeasure::writeWav(snare, d.getChildFile("target_1_bass.wav"));
    ReferenceMeasure::writeWav(cymbals, d.getChildFile("target_2_other.wav"));
    ReferenceMeasure::writeWav(toms, d.getChildFile("target_3_vocals.wav"));
}

// Counts the runs that have reached their hang, including those killed since, because lines are
// only ever added. A missing file reads as empty and gives 0.
int StubPrograms::hung() const
{
    juce::StringArray lines;
    lines.addLines(root.getChildFile("hung").loadFileAsString());
    lines.removeEmptyStrings();
    return lines.size();
}

void StubPrograms::killNewestHung() const
{
    juce::StringArray lines;
    lines.addLines(root.getChildFile("hung").loadFileAsString());
    lines.removeEmptyStrings();
    // The newest run is on the last line. The id must be positive, since kill() takes 0 or a
    // negative number to mean a whole group of processes.
    if (!lines.isEmpty() && lines[lines.size() - 1].getIntValue() > 0)
        ::kill(lines[lines.size() - 1].getIntValue(), SIGKILL);
}

std::vector<int> StubPrograms::pids() const
{
    std::vector<int> out;
    juce::StringArray lines;
    lines.addLines(root.getChildFile("pids").loadFileAsString());
    for (const auto& l : lines)
        if (l.trim().isNotEmpty())
            out.push_back(l.getIntValue());
    return out;
}

juce::StringArray StubPrograms::calls() const
{
    juce::StringArray lines;
    lines.addLines(root.getChildFile("calls").loadFileAsString().trim());
    return lines;
}

// Signal 0 delivers nothing and only asks whether the process exists; one that has ended but was
// not yet waited for still counts. With no ids recorded the answer is true, so a test should first
// make sure that something was started.
bool StubPrograms::noneAlive() const
{
    for (const int pid : pids())
        if (::kill(pid, 0) == 0)
            return false;
    return true;
}

juce::AudioBuffer<float> noise(int samples, float amplitude, uint32_t seed)
{
    // One generator fills the left channel and then the right, so the channels differ from each
    // other, while the same seed gives the same buffer again.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    juce::AudioBuffer<float> b(2, samples);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < samples; ++i)
            b.setSample(ch, i, d(rng));
    return b;
}

bool waitFor(const std::function<bool()>& condition)
{
#if defined(__SANITIZE_ADDRESS__)
    // The job measures every stem; with the sanitizers that runs several times slower.
    constexpr int hangGuardSeconds = 600;
#else
    constexpr int hangGuardSeconds = 300;
#endif
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(hangGuardSeconds);
    // The condition is tried before the deadline is looked at, so one that already holds returns
    // at once. It runs on the calling thread about every 10 ms, and a false result means that the
    // time ran out.
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
} // namespace importtest
