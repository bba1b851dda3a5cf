// The master processor as a host sees it: buses, parameters, programs, preparation and
// the render callback with its hand-overs.

#include "MasterShellSupport.h"
#include "platform/PageSeam.h"
#include "tests/master/MatchFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <type_traits>

using namespace shelltest;

namespace
{
// Processes one block in place with no MIDI. The buffer is input and output at once, so a caller
// that compares the two has to keep its own copy.
void render(MasterProcessor& p, juce::AudioBuffer<float>& b)
{
    juce::MidiBuffer midi;
    p.processBlock(b, midi);
}
} // namespace

TEST(MasterProcessor, AcceptsStereoAndMonoMixes)
{
    using Set = juce::AudioChannelSet;
    struct Case
    {
        const char* what;
        Set in, out;
        bool ok;
    };
    const Case cases[] = {
        { "stereo to stereo", Set::stereo(), Set::stereo(), true },
        { "mono to stereo", Set::mono(), Set::stereo(), true },
        { "mono to mono", Set::mono(), Set::mono(), true },
        { "stereo to mono", Set::stereo(), Set::mono(), false },
        { "no input to stereo", Set::disabled(), Set::stereo(), false },
        { "5.1 to 5.1", Set::create5point1(), Set::create5point1(), false },
    };
    // One processor serves all rows, because the query only asks about a layout and doesn't apply
    // it.
    auto p = makeProcessor();
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.in);
        layout.outputBuses.add(c.out);
        EXPECT_EQ(p->isBusesLayoutSupported(layout), c.ok) << c.what;
    }
    EXPECT_EQ(p->getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(p->getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(p->getTotalNumInputChannels(), 2);
}

// The position in the list is checked along with the values, since hosts may address a parameter
// by its index. Adding or reordering parameters fails here first.
TEST(MasterProcessor, FiveParametersWithTheirIdsRangesAndDefaults)
{
    struct Case
    {
        const char* id;
        const char* name;
        float defaultValue;
    };
    const Case cases[] = {
        { "amountGlobal", "Amount", 1.0f },          { "amountEq", "EQ Amount", 1.0f },
        { "amountBalance", "Balance Amount", 1.0f }, { "amountWidth", "Width Amount", 1.0f },
        { "eqSmoothing", "EQ Smoothing", 0.0f },
    };
    auto p = makeProcessor();
    const auto& all = p->getParameters();
    // This has to stop the test, because the loop indexes both lists up to 4.
    ASSERT_EQ(all.size(), 5);
    for (int i = 0; i < 5; ++i)
    {
        const auto& c = cases[i];
        auto* param = dynamic_cast<juce::AudioParameterFloat*>(all[i]);
        ASSERT_NE(param, nullptr);
        EXPECT_EQ(param->getParameterID(), c.id);
        EXPECT_EQ(param->getVersionHint(), 1);
        EXPECT_EQ(param->getName(100), c.name);
        // JUCE's float parameter makes these overrides private, so they are called through the
        // base class. The default is a normalized value, which equals the plain one here because
        // the range is 0 to 1.
        const juce::AudioProcessorParameter* base = param;
        EXPECT_EQ(base->getDefaultValue(), c.defaultValue) << c.id;
        EXPECT_EQ(param->range.start, 0.0f);
        EXPECT_EQ(param->range.end, 1.0f);
        EXPECT_EQ(param->range.interval, 0.0001f);
        EXPECT_EQ(param->getLabel(), "");
        EXPECT_TRUE(param->isAutomatable());
        EXPECT_EQ(base->getText(0.25f, 100), "0.2500");
    }
    juce::MemoryBlock state;
    p->getStateInformation(state);
    const auto tree =
        juce::AudioProcessor::getXmlFromBinary(state.getData(), static_cast<int>(state.getSize()));
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->getTagName(), "Tonequill");
}

TEST(MasterProcessor, ProgramsNamesAndGroupNames)
{
    auto p = makeProcessor();
    EXPECT_EQ(p->getName(), "Tonequill Master");
    EXPECT_EQ(p->getNumPrograms(), 1);
    // There is a single program, so a request for another one is ignored and the current one stays
    // 0.
    p->setCurrentProgram(3);
    EXPECT_EQ(p->getCurrentProgram(), 0);
    EXPECT_EQ(p->getProgramName(5), "");
    EXPECT_EQ(p->getTailLengthSeconds(), 0.0);
    EXPECT_FALSE(p->acceptsMidi());
    EXPECT_FALSE(p->producesMidi());

    // Codes outside 0 to 6 fall back to "None" on both sides: 7 is the first above the range and
    // -1 the first below it.
    const std::pair<int, const char*> names[] = {
        { 0, "Kick" },   { 1, "Snare" },    { 2, "Cym/Hats" }, { 3, "Bass" }, { 4, "Everything else" },
        { 5, "Vocals" }, { 6, "Drum bus" }, { 7, "None" },     { -1, "None" }
    };
    for (const auto& [code, name] : names)
        EXPECT_STREQ(TonequillShared::stemGroupName(code), name) << code;
}

TEST(MasterProcessor, StateRoundTripsTheParameters)
{
    auto p = makeProcessor();
    // The host side sets normalized values. With a range of 0 to 1 they reach the session
    // unchanged, so 0.25 can be compared directly.
    parameter(*p, "amountEq").setValueNotifyingHost(0.25f);
    parameter(*p, "eqSmoothing").setValueNotifyingHost(0.75f);
    juce::MemoryBlock state;
    p->getStateInformation(state);
    // Stops the test on a short block before the comparison below reads its first four bytes.
    ASSERT_GT(state.getSize(), 9u);
    EXPECT_EQ(std::memcmp(state.getData(), "VC2!", 4), 0);

    // A fresh processor holds the defaults 1 and 0, so 0.25 and 0.75 can only have come from the
    // state.
    auto q = makeProcessor();
    q->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    EXPECT_FLOAT_EQ(q->matchSession().amounts().eq, 0.25f);
    EXPECT_FLOAT_EQ(q->matchSession().eqSmoothing(), 0.75f);

    // Foreign bytes change nothing.
    const char junk[] = "not a state";
    q->setStateInformation(junk, sizeof(junk));
    EXPECT_FLOAT_EQ(q->matchSession().amounts().eq, 0.25f);
}

TEST(MasterProcessor, PassesTheMixThroughExactlyAndTracksTheTransport)
{
    auto p = makeProcessor();
    p->prepareToPlay(48000.0, 512);
    FixedPlayHead head;
    p->setPlayHead(&head);

    // Kept untouched as the reference, since rendering overwrites the copy made in each round.
    auto in = noise(2, 512, 11);
    // Four blocks in a row also catch a delay or a level ramp that would carry from one block into
    // the next.
    for (int block = 0; block < 4; ++block)
    {
        auto b = in;
        render(*p, b);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                ASSERT_EQ(b.getSample(c, i), in.getSample(c, i));
    }
    // Audio time counts rendered samples: 4 * 512 = 2048 samples at 48000 Hz are about 42.67 ms.
    EXPECT_NEAR(p->hostTransport().audioMs.load(), 4 * 512 * 1000.0 / 48000.0, 1e-9);
    EXPECT_TRUE(p->hostTransport().hostTransportKnown.load());
    EXPECT_TRUE(p->hostTransport().hostPlaying.load());

    head.playing = false;
    auto b = in;
    render(*p, b);
    EXPECT_FALSE(p->hostTransport().hostPlaying.load());
    head.known = false; // a play head without a position changes nothing
    render(*p, b);
    EXPECT_TRUE(p->hostTransport().hostTransportKnown.load());
    EXPECT_FALSE(p->hostTransport().hostPlaying.load());
}

// Learn pauses when the host is known to be stopped. An unknown position must not pause it, and
// neither must the standalone wrapper's constant answer.
TEST(MasterProcessor, OnlyAStoppedHostTransportPausesLearn)
{
    const struct
    {
        const char* what;
        juce::AudioProcessor::WrapperType wrapper;
        bool known, playing, paused;
    } cases[] = {
        { "plug-in, host stopped", juce::AudioProcessor::wrapperType_VST3, true, false, true },
        { "plug-in, host playing", juce::AudioProcessor::wrapperType_LV2, true, true, false },
        { "plug-in, host gives no position", juce::AudioProcessor::wrapperType_VST3, false, false, false },
        // JUCE's standalone player answers "not playing" for ever: it has no transport at all.
        { "standalone player", juce::AudioProcessor::wrapperType_Standalone, true, false, false },
    };
    for (const auto& c : cases)
    {
        // As each format's wrapper makes its processor.
        juce::AudioProcessor::setTypeOfNextNewPlugin(c.wrapper);
        // JUCE takes the wrapper type while the processor is constructed, so it has to be set
        // before this call. It is set back right after, or processors made by later tests would
        // inherit it.
        auto p = makeProcessor();
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        p->prepareToPlay(48000.0, 512);
        FixedPlayHead head;
        head.known = c.known;
        head.playing = c.playing;
        p->setPlayHead(&head);
        auto b = noise(2, 512, 5);
        // The play head is read during a block, so one has to be rendered before the learn input
        // can know the transport.
        render(*p, b);
        EXPECT_EQ(p->learnDriver().readInput(10.0f).paused, c.paused) << c.what;
        // The play head is declared after the processor and so is destroyed first. Detaching it
        // keeps the processor from holding a dangling pointer.
        p->setPlayHead(nullptr);
    }
}

TEST(MasterProcessor, AnalyzersHearTheInputNotTheOutput)
{
    auto p = makeProcessor();
    p->prepareToPlay(48000.0, 4800);
    // With the output muted, a peak of 0.5 can only have been measured on the input.
    p->monitoring().words().outputMode = Monitoring::muteOutput;
    for (int block = 0; block < 10; ++block)
    {
        auto b = constant(2, 4800, 0.5f);
        render(*p, b);
    }
    EXPECT_NEAR(p->mixMeter().blockPeak.load(), 0.5f, 1e-6f);
    EXPECT_NEAR(p->monitoring().monitorMeter().blockPeak.load(), 0.5f, 1e-6f);
    EXPECT_FALSE(p->monitoring().words().monitorResetRequested.load())
        << "the render thread consumes the reset request";
}

// A mono mix bus on two pins, the second wired to nothing (Ardour's strict I/O): measured
// as on a mono input bus, one channel with no width; the second pin's first audio makes
// the mix stereo.
TEST(MasterProcessor, MonoMixOnTwoPinsIsMeasuredAsOnAMonoBus)
{
    using Set = juce::AudioChannelSet;
    // Builds the two processors alike except for the input bus. Seeding the frame offsets before
    // each one lets both analyzers place their frames at the same positions; the spectra are
    // compared for exact equality. The layout has to be set before preparation, which depends on
    // the channel counts.
    const auto make = [](const Set& in)
    {
        BusAnalyzer::seedFrameOffsets(9);
        auto p = makeProcessor();
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(in);
        layout.outputBuses.add(Set::stereo());
        EXPECT_TRUE(p->setBusesLayout(layout));
        p->prepareToPlay(48000.0, 480);
        return p;
    };
    auto pins = make(Set::stereo());
    auto bus = make(Set::mono());
    for (int block = 0; block < 300; ++block) // 3 s
    {
        // Both buffers come from the same seed, so their first channels are identical. Clearing
        // the second channel makes it the pin that is wired to nothing.
        auto onPins = noise(2, 480, static_cast<uint32_t>(block + 1));
        onPins.clear(1, 0, 480);
        // The second channel keeps its noise on purpose: with a mono input it is merely room for
        // the output, and its contents must not be measured.
        auto onBus = noise(2, 480, static_cast<uint32_t>(block + 1));
        render(*pins, onPins);
        render(*bus, onBus);
    }
    const auto& a = pins->mixMeter();
    // These are references to live meters, so the reads after the next loop see the later values.
    const auto& b = bus->mixMeter();
    for (size_t band = 0; band < a.widthDb.size(); ++band)
        EXPECT_EQ(a.widthDb[band].load(), TonequillShared::widthFloorDb) << "width band " << band;
    EXPECT_FALSE(a.widthPrintValid.load());
    // Exact equality is intended: a silent second pin averaged into the mix would shift the level
    // of each band.
    for (size_t band = 0; band < a.ltasDb.size(); ++band)
        EXPECT_EQ(a.ltasDb[band].load(), b.ltasDb[band].load()) << "spectrum band " << band;
    EXPECT_EQ(a.shortTermLufs.load(), b.shortTermLufs.load());
    EXPECT_EQ(pins->monitoring().monitorMeter().shortTermLufs.load(),
              bus->monitoring().monitorMeter().shortTermLufs.load());

    // Two more seconds, now with different noise in the two channels, which gives the mix a clear
    // width.
    for (int block = 0; block < 200; ++block)
    {
        auto both = noise(2, 480, static_cast<uint32_t>(block + 1000));
        render(*pins, both);
    }
    EXPECT_GT(a.widthDb[1].load(), -10.0f) << "stereo from the second pin's first audio";
}

// Both sources are switched on at once. The preview must be heard, and the audition takes over
// after the preview has stopped and faded.
TEST(MasterProcessor, PreviewTakesPrecedenceOverTheAudition)
{
    auto p = makeProcessor();
    p->prepareToPlay(48000.0, 480);
    p->monitoring().previewStage().previewBuffer.publish(
        std::make_shared<juce::AudioBuffer<float>>(constant(2, 48000, 0.25f)));
    // The start is left at its default, so the region covers the whole published second and can't
    // run out during the 100 ms rendered first.
    p->monitoring().previewStage().previewRegionLength = 48000;
    p->monitoring().previewStage().previewPlaying = true;
    p->monitoring().auditionStage().auditionState = AuditionStage::referenceStem;
    p->monitoring().words().outputMode =
        Monitoring::auditionOutput; // nothing published: the audition would be silent

    // The preview fades in over the mix, so just the last sample, 100 ms after the start, is
    // compared with its full level.
    for (int block = 0; block < 10; ++block)
    {
        auto b = constant(2, 480, 0.0f);
        render(*p, b);
        if (block == 9)
        {
            EXPECT_NEAR(b.getSample(0, 479), 0.25f, 1e-3f);
        }
    }
    // Once the preview stops and has faded out, the audition (silence) is heard.
    p->monitoring().previewStage().previewPlaying = false;
    for (int block = 0; block < 20; ++block)
    {
        // The input is loud, so a block of exact zeros proves that neither the mix nor a rest of
        // the preview gets through.
        auto b = constant(2, 480, 0.7f);
        render(*p, b);
        if (block == 19)
        {
            EXPECT_EQ(b.getMagnitude(0, 480), 0.0f);
        }
    }
}

// Stem audio is held at the render rate, so it would play at the wrong pitch after a real rate
// change. A difference of up to half a hertz keeps it: 48000.4 passes and 48001 clears.
TEST(MasterProcessor, RateChangeOfMoreThanHalfAHertzClearsTheAudition)
{
    struct Case
    {
        const char* what;
        double newRate;
        int32_t state;
        bool cleared;
        int32_t modeAfter;
    };
    const Case cases[] = {
        { "0.4 Hz keeps a playing stem", 48000.4, AuditionStage::referenceStem, false,
          Monitoring::auditionOutput },
        { "1 Hz clears a playing stem", 48001.0, AuditionStage::referenceStem, true,
          Monitoring::normalOutput },
        { "1 Hz clears the audio of a solo but leaves the output", 48001.0, AuditionStage::soloGroup, true,
          Monitoring::auditionOutput },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto p = makeProcessor();
        p->prepareToPlay(48000.0, 512);
        p->monitoring().auditionStage().auditionState = c.state;
        p->monitoring().auditionStage().auditionStem = 3;
        // Publishing moves the output to the stem only from mute, so this recreates the state of
        // an audition still loading.
        p->monitoring().words().outputMode = Monitoring::muteOutput;
        // Only the row in state 2 has to accept the stem; for the solo row either answer will do.
        ASSERT_TRUE(p->monitoring().publishAuditionStem(indexStem(2, 48000, { { 0, 48000 } }), 3) ||
                    c.state != 2);
        // Set by hand, since publishing need not have moved the output for the solo row.
        p->monitoring().words().outputMode = Monitoring::auditionOutput;
        // Read after publishing, so a different count later can only come from the second
        // preparation.
        const int changes = p->monitoring().auditionStage().stems.changes();

        p->prepareToPlay(c.newRate, 512);
        EXPECT_EQ(p->monitoring().auditionStage().stems.changes() != changes, c.cleared);
        EXPECT_EQ(p->monitoring().currentOutputMode(), c.modeAfter);
        if (c.cleared && c.state == AuditionStage::referenceStem)
        {
            EXPECT_EQ(p->monitoring().auditionStage().auditionState.load(), AuditionStage::off);
            EXPECT_EQ(p->monitoring().auditionStage().auditionStem.load(), -1);
        }
        // The new rate is adopted even when the audio is kept, so 48000.4 must be reported
        // exactly.
        EXPECT_EQ(p->monitoring().renderSampleRate(), c.newRate);
    }
}

// Publishing succeeds in all four rows, but the output moves to 2 only when it is still 1, the
// state is 2 and the stem is the one last asked for. In the last row stem 4 arrives while 5 is
// wanted, so the output stays at 1.
TEST(MasterProcessor, AuditionStartOnlyMovesTheOutputFromSilenceToTheStem)
{
    struct Case
    {
        const char* what;
        int32_t modeBefore, state, stem;
        int32_t modeAfter;
    };
    const Case cases[] = {
        { "loading: starts", 1, 2, 4, 2 },
        { "a stop already returned the output to the mix", 0, 2, 4, 0 },
        { "audition switched off", 1, 0, 4, 1 },
        { "another stem asked for meanwhile", 1, 2, 5, 1 },
    };
    for (const auto& c : cases)
    {
        auto p = makeProcessor();
        p->monitoring().words().outputMode = c.modeBefore;
        p->monitoring().auditionStage().auditionState = c.state;
        p->monitoring().auditionStage().auditionStem = c.stem;
        EXPECT_TRUE(p->monitoring().publishAuditionStem(indexStem(2, 1000, { { 0, 1000 } }), 4));
        EXPECT_EQ(p->monitoring().currentOutputMode(), c.modeAfter) << c.what;
    }
}

TEST(MasterProcessor, StopRacingTheAuditionStartNeverLeavesTheMasterSilent)
{
    // The loader's start and a stop from the page race; whatever the interleaving, a stopped
    // audition must leave the output in normal mode.
    auto p = makeProcessor();
    const auto stem = indexStem(2, 1000, { { 0, 1000 } });
    // The interleaving can't be forced, so many rounds give the different orders a chance to
    // occur.
    for (int round = 0; round < 500; ++round)
    {
        p->monitoring().auditionStage().auditionStem = 2;
        p->monitoring().auditionStage().auditionState = AuditionStage::referenceStem;
        p->monitoring().words().outputMode = Monitoring::muteOutput;
        // Holds the loader back until its thread is running, so the start of the thread doesn't
        // decide the race in favour of the stop.
        std::atomic<bool> go { false };
        std::thread loader(
            [&]
            {
                while (!go)
                    std::this_thread::yield();
                p->monitoring().publishAuditionStem(stem, 2);
            });
        go = true;
        p->monitoring().stopAudition();
        loader.join();
        // Both orders must end in normal output. If the stop comes first, the start no longer
        // finds the output muted and leaves it; if the start comes first, the stop takes the
        // output back from the stem.
        ASSERT_EQ(p->monitoring().currentOutputMode(), Monitoring::normalOutput) << "round " << round;
    }
}

TEST(MasterProcessor, ValuesReadAcrossThreadsAreAtomics)
{
    // The references are stripped because these members may be declared as references to atomics
    // kept elsewhere. A plain double or bool here would be a data race between the timer and the
    // render thread.
    static_assert(std::is_same_v<std::remove_reference_t<decltype(Monitoring::Words::sampleRate)>,
                                 std::atomic<double>>);
    static_assert(
        std::is_same_v<std::remove_reference_t<decltype(HostTransport::audioMs)>, std::atomic<double>>);
    static_assert(
        std::is_same_v<std::remove_reference_t<decltype(HostTransport::hostPlaying)>, std::atomic<bool>>);
    static_assert(std::is_same_v<std::remove_reference_t<decltype(HostTransport::hostTransportKnown)>,
                                 std::atomic<bool>>);
    static_assert(std::is_same_v<decltype(PreviewStage::previewPosition), std::atomic<int64_t>>);

    // The timer reads them while the render thread writes.
    auto p = makeProcessor();
    p->prepareToPlay(44100.0, 256);
    std::atomic<bool> done { false };
    std::thread renderer(
        [&]
        {
            auto b = noise(2, 256, 5);
            for (int i = 0; i < 2000; ++i)
                render(*p, b);
            done = true;
        });
    double last = 0.0;
    // Reads while blocks are being rendered. The values may skip blocks but must never step back.
    while (!done)
    {
        const double now = p->hostTransport().audioMs.load();
        ASSERT_GE(now, last);
        last = now;
    }
    renderer.join();
    // The total is read after the join, so the last block is counted: 2000 * 256 = 512000 samples
    // at 44100 Hz are about 11610 ms. The tolerance leaves room for rounding over 2000 additions.
    EXPECT_NEAR(p->hostTransport().audioMs.load(), 2000 * 256 * 1000.0 / 44100.0, 1e-6);
}

TEST(MasterProcessor, EveryLiveMasterIsInThePageSeamAndTellsWhatItsPageDoesNotShow)
{
    const auto ask = [](const char* command, int index = 0, const juce::String& text = {})
    { return juce::JSON::parse(PageSeam::call(command, index, text)); };
    // Counts only pages of kind "master", so a page of another kind in the list doesn't disturb
    // the numbers.
    const auto masters = [&]
    {
        int n = 0;
        const auto list = ask("list");
        if (const auto* pages = list["pages"].getArray())
            for (const auto& page : *pages)
                n += page["kind"].toString() == "master" ? 1 : 0;
        return n;
    };
    // The list belongs to the process, so this also requires that the processors of earlier tests
    // have left it.
    EXPECT_EQ(masters(), 0);
    {
        // The index used in the calls below follows the order of creation: `first` is 0 and
        // `second` is 1.
        auto first = makeProcessor();
        auto second = makeProcessor();
        EXPECT_EQ(masters(), 2);

        // Learn's routes, which the page shows only as "nested".
        matchtest::changeLearned(second->matchSession(),
                                 [&](Learned& l)
                                 {
                                     // The two values differ and go into different fields of
                                     // different records, so a swapped field or index in the
                                     // answer shows.
                                     l.passRecords[6].includedGroups = 0b111;
                                     l.passRecords[0].carrierGroups = 1u << 6;
                                 });
        const auto details = ask("details", 1)["details"];
        // Stops here on a wrong size, because the next lines index the groups up to 6.
        ASSERT_EQ(details["groups"].size(), 7);
        EXPECT_EQ(static_cast<int>(details["groups"][6]["includedGroups"]), 0b111);
        EXPECT_EQ(static_cast<int>(details["groups"][0]["carrierGroups"]), 1 << 6);
        EXPECT_FALSE(static_cast<bool>(details["correctionsActive"]));
        EXPECT_EQ(details["takePath"].toString(), "");
        // The other master must still report 0, which proves that the details come from the
        // processor asked for and not from shared state.
        EXPECT_EQ(static_cast<int>(ask("details", 0)["details"]["groups"][6]["includedGroups"]), 0);

        // The chooser is answered only with a full path.
        EXPECT_TRUE(ask("chooseFile", 0, "song.wav")["error"].toString().isNotEmpty());
        EXPECT_TRUE(ask("nonsense", 0)["error"].toString().contains("unknown command"));
    }
    // Leaving the scope destroyed both processors, and each has to take itself off the list.
    EXPECT_EQ(masters(), 0);
}
