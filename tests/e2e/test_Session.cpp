// The session host's own parts: reading a session file, and mixing tracks and buses
// without any plug-in.

#include "host/Session.h"
#include "host/SessionHost.h"

#include "tests/support/CraftedAudio.h"
#include "tests/support/Deadline.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

namespace
{
// A scratch folder that lives as long as the object. A failed ASSERT returns from the test
// function, which still runs the destructor, so the folder and all written into it go on failure
// too.
struct TempFolder
{
    // createTempFile only picks a name that is not in use yet and makes nothing on disk, so the
    // constructor has to create the directory.
    juce::File dir = juce::File::createTempFile("tq-session");
    TempFolder() { dir.createDirectory(); }
    ~TempFolder() { dir.deleteRecursively(); }
};

// Writes 32 bits per sample, which JUCE's WAV writer stores as float, so samples come back bit for
// bit and the tests can compare them with ASSERT_EQ. A failed assertion here returns from this
// helper only; the calling test goes on.
void writeWav(const juce::File& file, const juce::AudioBuffer<float>& audio, double rate = 48000.0)
{
    juce::WavAudioFormat wav;
    // release() hands the raw stream to the writer, which then owns and closes it.
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(
        file.createOutputStream().release(), rate, static_cast<unsigned>(audio.getNumChannels()), 32, {}, 0));
    ASSERT_NE(writer, nullptr);
    // The writer completes the header when it is destroyed, so the file is whole only once this
    // function has returned.
    writer->writeFromAudioSampleBuffer(audio, 0, audio.getNumSamples());
}

// Gives an empty buffer when the file cannot be opened as WAV. Callers must check the sample count
// with an ASSERT before they read a sample, as getSample on an empty buffer is out of range.
juce::AudioBuffer<float> readWav(const juce::File& file)
{
    juce::WavAudioFormat wav;
    // The true makes JUCE delete the stream when opening fails; otherwise the reader owns it.
    std::unique_ptr<juce::AudioFormatReader> reader(
        wav.createReaderFor(file.createInputStream().release(), true));
    juce::AudioBuffer<float> audio;
    if (reader == nullptr)
        return audio;
    // The read fills the buffer as it is sized, so the size has to be set from the reader first.
    audio.setSize(static_cast<int>(reader->numChannels), static_cast<int>(reader->lengthInSamples));
    reader->read(&audio, 0, audio.getNumSamples(), 0, true, true);
    return audio;
}
// Reads, loads, plays and finishes a session whose files are in `folder`.
void playSession(const juce::String& json, const juce::File& folder)
{
    host::SessionSpec spec;
    juce::String error;
    // A failure here ends playSession but not the test that called it, which then stops at its own
    // check of the output's length.
    ASSERT_TRUE(host::parseSession(json, folder, spec, error)) << error;
    // Declared before the session so that it is destroyed after it: the host and what it loaded go
    // while JUCE's message manager still exists.
    const juce::ScopedJuceInitialiser_GUI juce;
    host::SessionHost session;
    ASSERT_TRUE(session.load(spec, error)) << error;
    session.render();
    ASSERT_TRUE(session.finish(error)) << error;
}
} // namespace

// None of the named files is created, so parsing has to succeed without them; only the path
// arithmetic against the base folder is tested.
TEST(Session, ReadsTracksBusesAndMixWithPathsFromTheSessionFolder)
{
    const juce::String json = R"({
        "sampleRate": 44100, "blockSize": 256, "realtime": true, "tail": 0.5,
        "buses": [ { "name": "Drums", "output": "Room" }, { "name": "Room" } ],
        "tracks": [ { "name": "Kick", "file": "kick.wav", "output": "Drums", "gainDb": -6,
                      "plugins": [ { "path": "/abs/Receiver.lv2", "parameters": { "localAmount": 0.5 } } ],
                      "write": "out/kick.wav" } ],
        "mix": { "plugins": [ { "path": "TonequillMaster.vst3", "loadState": "m.state", "saveState": "n.state" } ],
                 "write": "mix.wav" },
        "report": "r.json" })";
    const juce::File base("/sessions/one");
    host::SessionSpec s;
    juce::String error;
    ASSERT_TRUE(host::parseSession(json, base, s, error)) << error;

    EXPECT_EQ(s.sampleRate, 44100.0);
    EXPECT_EQ(s.blockSize, 256);
    EXPECT_TRUE(s.realtime);
    EXPECT_EQ(s.tailSeconds, 0.5);
    // A length that is not given stays an empty optional, which keeps it apart from a length of 0.
    EXPECT_FALSE(s.seconds.has_value());
    ASSERT_EQ(s.buses.size(), 2u);
    EXPECT_EQ(s.buses[0].output, "Room");
    // Room names no output and so falls back to the mix, while Drums may feed Room because Room
    // comes later in the list.
    EXPECT_EQ(s.buses[1].output, "mix");
    ASSERT_EQ(s.tracks.size(), 1u);
    const auto& kick = s.tracks[0];
    EXPECT_EQ(kick.file.getFullPathName(), "/sessions/one/kick.wav");
    EXPECT_EQ(kick.write.getFullPathName(), "/sessions/one/out/kick.wav");
    // The spec keeps the gain in decibels as written, not as a linear factor.
    EXPECT_EQ(kick.gainDb, -6.0f);
    ASSERT_EQ(kick.plugins.size(), 1u);
    EXPECT_EQ(kick.plugins[0].path.getFullPathName(), "/abs/Receiver.lv2");
    ASSERT_EQ(kick.plugins[0].parameters.size(), 1u);
    EXPECT_EQ(kick.plugins[0].parameters[0].first, "localAmount");
    EXPECT_EQ(kick.plugins[0].parameters[0].second, 0.5f);
    ASSERT_EQ(s.mix.plugins.size(), 1u);
    EXPECT_EQ(s.mix.plugins[0].loadState.getFullPathName(), "/sessions/one/m.state");
    EXPECT_EQ(s.mix.plugins[0].saveState.getFullPathName(), "/sessions/one/n.state");
    EXPECT_EQ(s.mix.write.getFullPathName(), "/sessions/one/mix.wav");
    EXPECT_EQ(s.report.getFullPathName(), "/sessions/one/r.json");
}

// The tilde stands for the user's home, not for a folder below the session's. The expected path is
// built at run time, so the test holds for whichever user runs it.
TEST(Session, PluginPathsInTheHomeFolder)
{
    host::SessionSpec s;
    juce::String error;
    ASSERT_TRUE(host::parseSession(
        R"({ "tracks": [ { "name": "A", "file": "a.wav" } ],
             "mix": { "plugins": [ { "path": "~/.vst3/TonequillMaster.vst3" } ] } })",
        juce::File("/sessions/one"), s, error))
        << error;
    ASSERT_EQ(s.mix.plugins.size(), 1u);
    EXPECT_EQ(s.mix.plugins[0].path.getFullPathName(),
              juce::File::getSpecialLocation(juce::File::userHomeDirectory).getFullPathName() +
                  "/.vst3/TonequillMaster.vst3");
}

TEST(Session, RefusesWhatCannotBePlayed)
{
    // Repeats the opening text, then the closing text: nested("[", "]", 3) gives "[[[]]]".
    const auto nested = [](const std::string& open, const std::string& close, int depth)
    {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += open;
        for (int i = 0; i < depth; ++i)
            text += close;
        return text;
    };
    // The cases 100,000 levels deep must come back as ordinary refusals. A parser that recursed
    // for each level without a limit could exhaust the stack and end the whole test program
    // instead of failing one row.
    const std::pair<std::string, std::string> cases[] = {
        { "not JSON", "{ tracks: " },
        { "100,000 arrays deep", nested("[", "]", 100000) },
        { "100,000 objects deep", nested("{\"a\":", "}", 100000) },
        { "100,000 deep inside a track", R"({ "tracks": [ { "name": "A", "file": "a.wav", "plugins": )" +
                                             nested("[", "]", 100000) + "} ] }" },
        { "a list", "[]" },
        { "track without file", R"({ "tracks": [ { "name": "A" } ] })" },
        { "track without name", R"({ "tracks": [ { "file": "a.wav" } ] })" },
        { "unknown bus", R"({ "tracks": [ { "name": "A", "file": "a.wav", "output": "B" } ] })" },
        { "bus feeding an earlier bus",
          R"({ "buses": [ { "name": "A" }, { "name": "B", "output": "A" } ] })" },
        { "bus feeding itself", R"({ "buses": [ { "name": "A", "output": "A" } ] })" },
        { "duplicate bus", R"({ "buses": [ { "name": "A" }, { "name": "A" } ] })" },
        { "bus named mix", R"({ "buses": [ { "name": "mix" } ] })" },
        { "plug-in without path", R"({ "mix": { "plugins": [ { "parameters": {} } ] } })" },
        { "parameter outside 0..1",
          R"({ "mix": { "plugins": [ { "path": "a.vst3", "parameters": { "x": 1.5 } } ] } })" },
        { "block size 0", R"({ "blockSize": 0 })" },
        { "negative length", R"({ "seconds": -1 })" },
        { "Learn without a time-out", R"({ "learn": { "at": 1, "timeout": 0 } })" },
        { "Learn starting before the session", R"({ "learn": { "at": -1 } })" },
        { "Learn and a fixed length", R"({ "seconds": 10, "learn": { "at": 1 } })" },
        { "empty session", "{}" },
        { "tracks not a list", R"({ "tracks": 5 })" },
        { "buses not a list", R"({ "buses": "drums", "tracks": [ { "name": "A", "file": "a.wav" } ] })" },
        { "mix not an object", R"({ "mix": [], "tracks": [ { "name": "A", "file": "a.wav" } ] })" },
        { "no tracks and no plug-ins", R"({ "tracks": [], "seconds": 5 })" },
        { "plug-ins but no tracks and no length",
          R"({ "tracks": [], "mix": { "plugins": [ { "path": "a.vst3" } ] } })" },
    };
    for (const auto& [what, json] : cases)
    {
        // Fresh for each case, so a message left by the case before cannot satisfy the check that
        // a refusal gives its reason.
        host::SessionSpec s;
        juce::String error;
        EXPECT_FALSE(host::parseSession(juce::String::fromUTF8(json.data(), static_cast<int>(json.size())),
                                        juce::File("/x"), s, error))
            << what;
        EXPECT_TRUE(error.isNotEmpty()) << what;
    }
}

TEST(Session, ReadsLearnLoopsAndPresets)
{
    const juce::String json = R"({
        "tracks": [ { "name": "Loop", "file": "a.wav", "loop": true }, { "name": "Once", "file": "b.wav" } ],
        "mix": { "plugins": [ { "path": "M.vst3", "loadPreset": "ref.state" } ] },
        "learn": { "at": 8, "group": 3, "then": 16, "timeout": 200 } })";
    host::SessionSpec s;
    juce::String error;
    ASSERT_TRUE(host::parseSession(json, juce::File("/s"), s, error)) << error;
    EXPECT_TRUE(s.tracks[0].loop);
    EXPECT_FALSE(s.tracks[1].loop);
    EXPECT_EQ(s.mix.plugins[0].loadPreset.getFullPathName(), "/s/ref.state");
    // Has to be an ASSERT: reading through an empty optional below would be undefined.
    ASSERT_TRUE(s.learn.has_value());
    EXPECT_EQ(s.learn->at, 8.0);
    EXPECT_EQ(s.learn->group, 3);
    EXPECT_EQ(s.learn->then, 16.0);
    EXPECT_EQ(s.learn->timeout, 200.0);
}

// With blocks of 64, the 100-sample file ends 36 samples into the second block and again 8 samples
// into the fourth, so both wraps fall inside a block. The 300 samples (0.00625 s at 48000 Hz) are
// four blocks and 44 samples, so the last block is cut short too.
TEST(SessionHost, LoopingTrackRepeatsItsFileAcrossBlockBoundaries)
{
    TempFolder tmp;
    juce::AudioBuffer<float> ramp(1, 100);
    // Multiples of 1/128 are exact in float and differ from each other, so a wrap that is off by
    // one sample shows as a wrong value.
    for (int i = 0; i < 100; ++i)
        ramp.setSample(0, i, static_cast<float>(i) / 128.0f);
    writeWav(tmp.dir.getChildFile("ramp.wav"), ramp);
    playSession(R"({ "blockSize": 64, "seconds": 0.00625,
        "tracks": [ { "name": "R", "file": "ramp.wav", "loop": true } ], "mix": { "write": "mix.wav" } })",
                tmp.dir);
    const auto mix = readWav(tmp.dir.getChildFile("mix.wav"));
    ASSERT_EQ(mix.getNumSamples(), 300);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(mix.getSample(0, i), static_cast<float>(i % 100) / 128.0f) << "sample " << i;
}

TEST(SessionHost, LearnNeedsAMasterInTheSession)
{
    TempFolder tmp;
    writeWav(tmp.dir.getChildFile("a.wav"), juce::AudioBuffer<float>(2, 100));
    host::SessionSpec spec;
    juce::String error;
    // Parsing accepts Learn without a master; the refusal is expected from load, once the plug-ins
    // are known.
    ASSERT_TRUE(host::parseSession(
        R"({ "tracks": [ { "name": "A", "file": "a.wav" } ], "learn": { "at": 0 } })", tmp.dir, spec, error))
        << error;
    const juce::ScopedJuceInitialiser_GUI juce;
    host::SessionHost session;
    EXPECT_FALSE(session.load(spec, error));
    EXPECT_TRUE(error.contains("Tonequill Master")) << error;
}

TEST(SessionHost, ATrackNoReaderServesIsRefusedBeforeItIsRead)
{
    namespace crafted = tq::test::crafted;
    struct Row
    {
        const char* what;
        std::string bytes;
        bool loads;
    };
    // The first two rows have frames of 2881 x 2 = 5762 and 1441 x 4 = 5764 bytes. The nine- and
    // eight-channel rows differ in nothing but the channel count and so pin the limit from both
    // sides: eight loads, nine is refused.
    const Row rows[] = {
        // Frames larger than the reader's scratch buffer: the read would never end.
        { "2,881 channels of 16 bits", crafted::wav(2881, 16, 100, false, 48000), false },
        { "1,441 channels of float", crafted::wav(1441, 32, 100, true, 48000), false },
        { "nine channels", crafted::wav(9, 16, 4800, false, 48000), false },
        { "an AIFF of 24000-bit samples", crafted::aiff(2, 24000, 4, 6000), false },
        { "eight channels", crafted::wav(8, 16, 4800, false, 48000), true },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        TempFolder tmp;
        // The AIFF bytes go under the .wav name as well, since the session text is the same for
        // each row.
        ASSERT_TRUE(crafted::write(tmp.dir.getChildFile("a.wav").getFullPathName().toStdString(), row.bytes));
        host::SessionSpec spec;
        juce::String error;
        ASSERT_TRUE(
            host::parseSession(R"({ "sampleRate": 48000, "tracks": [ { "name": "A", "file": "a.wav" } ] })",
                               tmp.dir, spec, error))
            << error;
        const juce::ScopedJuceInitialiser_GUI juce;
        host::SessionHost session;
        // Set up before load, the call that might not return if a bad row were read.
        const tq::test::Deadline deadline(row.what);
        EXPECT_EQ(session.load(spec, error), row.loads) << error;
        if (!row.loads)
        {
            // The wording shows that load refused the track itself and did not fail for some other
            // reason.
            EXPECT_TRUE(error.startsWith("cannot read ")) << error;
        }
    }
}

TEST(SessionHost, MixesTracksThroughBusesWithGainsAndMonoOnBothChannels)
{
    TempFolder tmp;
    juce::AudioBuffer<float> stereo(2, 1000), mono(1, 700);
    // The two channels differ in size and sign, so swapped or summed channels would show in the
    // mix.
    for (int i = 0; i < 1000; ++i)
    {
        stereo.setSample(0, i, 0.25f);
        stereo.setSample(1, i, -0.125f);
    }
    for (int i = 0; i < 700; ++i)
        mono.setSample(0, i, 0.5f);
    writeWav(tmp.dir.getChildFile("stereo.wav"), stereo);
    writeWav(tmp.dir.getChildFile("mono.wav"), mono);

    // -6.0205999 dB is a factor of 0.5, so the bus halves the stereo track. The mono track names
    // no output and reaches the mix directly at full level.
    const juce::String json = R"({
        "blockSize": 128, "tail": 0.01,
        "buses": [ { "name": "Bus", "gainDb": -6.0205999 } ],
        "tracks": [ { "name": "S", "file": "stereo.wav", "output": "Bus", "write": "s-out.wav" },
                    { "name": "M", "file": "mono.wav" } ],
        "mix": { "write": "mix.wav" } })";
    playSession(json, tmp.dir);

    const auto mix = readWav(tmp.dir.getChildFile("mix.wav"));
    ASSERT_EQ(mix.getNumChannels(), 2);
    ASSERT_EQ(mix.getNumSamples(), 1000 + 480); // the longest file plus 10 ms of tail
    // Left is mono 0.5 plus 0.25 x 0.5 = 0.125; right is the same 0.5 plus -0.125 x 0.5 = -0.0625.
    EXPECT_NEAR(mix.getSample(0, 10), 0.5f + 0.125f, 1e-6f);
    EXPECT_NEAR(mix.getSample(1, 10), 0.5f - 0.0625f, 1e-6f);
    // The mono file ended at sample 700, so only the halved stereo track is left here; by 1200
    // both files are over and the tail is exact silence.
    EXPECT_NEAR(mix.getSample(0, 800), 0.125f, 1e-6f);
    EXPECT_EQ(mix.getSample(0, 1200), 0.0f);

    // The track's own file is taken before the bus gain, so its last sample is still -0.125. It
    // runs for the whole session, tail included, not just the file's 1000 samples.
    const auto track = readWav(tmp.dir.getChildFile("s-out.wav"));
    ASSERT_EQ(track.getNumSamples(), 1480);
    EXPECT_EQ(track.getSample(1, 999), -0.125f);
}

TEST(SessionHost, FindsThePluginUriInAnLv2Manifest)
{
    TempFolder tmp;
    auto bundle = tmp.dir.getChildFile("X.lv2");
    bundle.createDirectory();
    // The UI's entry comes first on purpose: taking the first URI in the file would give x:UI,
    // while the right one is the subject typed lv2:Plugin.
    bundle.getChildFile("manifest.ttl")
        .replaceWithText("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n\n"
                         "<https://example.org/x:UI>\n\ta ui:X11UI .\n"
                         "<https://example.org/x>\n\ta lv2:Plugin ;\n\tlv2:binary <x.so> .\n");
    EXPECT_EQ(host::lv2UriOfBundle(bundle), "https://example.org/x");
    // This folder holds the bundle but no manifest of its own, and the answer is an empty string,
    // not the URI of the bundle inside.
    EXPECT_EQ(host::lv2UriOfBundle(tmp.dir), "");
}
