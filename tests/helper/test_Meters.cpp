// The second product's meters fed directly: loudness against libebur128, the true peak,
// the spectrum, the loudness centre's range and counters, and the history ring.

#include "HelperTestSupport.h"
#include "helper/KestrunBlocks.h"
#include "helper/KsrService.h"
#include "helper/LoudnessCentre.h"
#include "helper/LoudnessMatch.h"
#include "helper/ReferenceMeter.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace
{
constexpr double rate = 48000.0;

// A test signal with the same samples on both sides; calls to append put one stretch after
// another.
struct Stereo
{
    std::vector<float> left, right;
    // `levelDb` is the sine's peak, not its RMS: -20 gives an amplitude of 0.1.
    void append(double levelDb, double seconds, double freq = 1000.0, double phase = 0.0)
    {
        const double a = std::pow(10.0, levelDb / 20.0);
        const size_t n = static_cast<size_t>(seconds * rate);
        const size_t start = left.size();
        for (size_t i = 0; i < n; ++i)
        {
            // The phase counts from the start of the whole signal, so stretches of one frequency
            // join without a jump in phase when only the level changes.
            const float v = static_cast<float>(
                a * std::sin(2 * M_PI * freq * static_cast<double>(start + i) / rate + phase));
            left.push_back(v);
            right.push_back(v);
        }
    }
    size_t size() const { return left.size(); }
};

// Feeds in blocks of 960 frames (20 ms, the capture's fragment).
template <typename F> void feed(const Stereo& s, F&& f, size_t from = 0, size_t to = SIZE_MAX)
{
    to = std::min(to, s.size());
    for (size_t i = from; i < to; i += 960)
    {
        // The last block may be shorter: 1000 frames arrive as 960 and 40.
        const int n = static_cast<int>(std::min<size_t>(960, to - i));
        const float* ch[2] = { s.left.data() + i, s.right.data() + i };
        f(ch, n);
    }
}

double libebur128Integrated(const Stereo& s, double gainDb = 0.0)
{
    ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(rate), EBUR128_MODE_I);
    std::vector<float> interleaved;
    // The gain goes onto the samples before the library sees them, so its absolute gate acts on
    // the raised audio, which is what the caller compares with.
    const float g = static_cast<float>(std::pow(10.0, gainDb / 20.0));
    for (size_t i = 0; i < s.size(); ++i)
    {
        interleaved.push_back(s.left[i] * g);
        interleaved.push_back(s.right[i] * g);
    }
    ebur128_add_frames_float(st, interleaved.data(), s.size());
    double out = 0;
    ebur128_loudness_global(st, &out);
    ebur128_destroy(&st);
    return out;
}

TEST(ReferenceMeter, IntegratedLoudnessFollowsLibebur128OnTheEbuToneSequences)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<double, double>> parts; // level dBFS, seconds
    };
    const Case cases[] = {
        { "-23 dBFS", { { -23, 20 } } },
        { "-33 dBFS", { { -33, 20 } } },
        { "-36/-23/-36", { { -36, 5 }, { -23, 30 }, { -36, 5 } } },
        { "-72/-36/-23/-36/-72", { { -72, 5 }, { -36, 5 }, { -23, 30 }, { -36, 5 }, { -72, 5 } } },
        { "short -72/-36/-23/-36/-72", { { -72, 1 }, { -36, 1 }, { -23, 6 }, { -36, 1 }, { -72, 1 } } },
        { "-22 to -26 steps", { { -22, 3 }, { -26, 3 }, { -23, 3 }, { -26, 3 } } },
    };
    for (const auto& c : cases)
    {
        Stereo s;
        for (const auto& [level, seconds] : c.parts)
            s.append(level, seconds);
        helper::ReferenceMeter m;
        m.prepare(rate, 960);
        feed(s, [&m](const float* const* ch, int n) { m.processBlockAudio(ch, 2, n, false); });
        EXPECT_NEAR(m.integrated(), libebur128Integrated(s), 0.1) << c.name;
        // In a published domain moved by g dB the gates move with it: libebur128 on the
        // audio raised by g.
        for (const float g : { 6.0f, 23.0f })
        {
            // The histogram holds the loudness as measured, and `g` only shifts where the gates
            // fall; the result is still without `g`, which is added for the comparison. With g =
            // 23 a stretch at -72 counts as about -49, passes the absolute gate at -70, and only
            // the relative gate can still drop it.
            const auto L = helper::gatedLoudness(m.histogram(), g);
            ASSERT_TRUE(L.has_value());
            EXPECT_NEAR(*L + g, libebur128Integrated(s, g), 0.1) << c.name << " g=" << g;
        }
    }
}

double libebur128Range(const Stereo& s)
{
    ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(rate), EBUR128_MODE_LRA);
    std::vector<float> interleaved;
    for (size_t i = 0; i < s.size(); ++i)
    {
        interleaved.push_back(s.left[i]);
        interleaved.push_back(s.right[i]);
    }
    ebur128_add_frames_float(st, interleaved.data(), s.size());
    double out = 0;
    ebur128_loudness_range(st, &out);
    ebur128_destroy(&st);
    return out;
}

// Everything not set here starts at zero, the epoch, the counters and the elapsed time included.
LoudnessCentreState freshCentreState()
{
    LoudnessCentreState st {};
    st.enabled = st.running = 1;
    st.targetLufs = -14.0f;
    return st;
}

TEST(LoudnessCentre, RangeOfASteadyToneIsZeroAndOfAlternatingLevelsMatchesLibebur128)
{
    helper::LoudnessCentre centre;
    centre.meter.prepare(rate, 960);
    // The centre keeps its time apart from its meter, so both are prepared with the rate before
    // the first block.
    centre.prepareTimeKeeping(rate);
    LoudnessCentreState st = freshCentreState();
    Stereo tone;
    tone.append(-20, 14);
    float validAt = -1;
    feed(tone,
         [&](const float* const* ch, int n)
         {
             centre.process(ch, 2, n, st, true, 0.0f, 1000);
             // Notes the measured time at which the range first counts as valid; the checks below
             // want it between 12 and 13.1 s.
             if (validAt < 0 && st.lraValid)
                 validAt = st.elapsedSeconds;
         });
    EXPECT_EQ(st.loudnessRange, 0.0f);
    EXPECT_GE(validAt, 12.0f);
    EXPECT_LE(validAt, 13.1f);
    EXPECT_NEAR(st.elapsedSeconds, 14.0f, 0.001f);

    // EBU Tech 3342's first case: 20 s at -20 and 20 s at -30 dBFS, LRA 10 LU.
    Stereo steps;
    steps.append(-20, 20);
    steps.append(-30, 20);
    // The same centre and state go on from the tone. Without the new epoch its 14 s would stay in,
    // and the time would read 54 s at the end instead of 40.
    st.epoch += 1; // a new measurement
    feed(steps, [&](const float* const* ch, int n) { centre.process(ch, 2, n, st, true, 0.0f, 1000); });
    EXPECT_NEAR(st.loudnessRange, libebur128Range(steps), 0.3);
    EXPECT_TRUE(st.lraValid);
    EXPECT_NEAR(st.elapsedSeconds, 40.0f, 0.001f) << "the epoch started the time again";
}

// Deterministic pink noise (Paul Kellet's filter over seeded white noise) at about `levelDb`.
void appendPink(Stereo& s, double levelDb, double seconds, uint32_t seed)
{
    const double a = std::pow(10.0, levelDb / 20.0);
    double b[7] {};
    for (size_t i = 0; i < static_cast<size_t>(seconds * rate); ++i)
    {
        // Unsigned arithmetic wraps, so one seed gives the same noise on every run. The next line
        // maps the 32 bits to the range from -1 up to, but not including, 1.
        seed = seed * 1664525u + 1013904223u;
        const double w = static_cast<double>(seed) / 4294967296.0 * 2.0 - 1.0;
        b[0] = 0.99886 * b[0] + w * 0.0555179;
        b[1] = 0.99332 * b[1] + w * 0.0750759;
        b[2] = 0.96900 * b[2] + w * 0.1538520;
        b[3] = 0.86650 * b[3] + w * 0.3104856;
        b[4] = 0.55000 * b[4] + w * 0.5329522;
        b[5] = -0.7616 * b[5] - w * 0.0168980;
        // b[6] still holds the white sample of the step before; it is renewed only after the sum,
        // and that order is part of the filter.
        const double pink = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362;
        b[6] = w * 0.115926;
        const float v = static_cast<float>(a * pink * 0.11);
        s.left.push_back(v);
        s.right.push_back(v);
    }
}

// The centre measures for as long as it runs, so a signal reaches it framed by silence;
// its range must still be the signal's own, as libebur128 measures the signal alone.
TEST(LoudnessCentre, RangeOfShortSignalsFramedBySilenceMatchesLibebur128OnTheSignal)
{
    struct Case
    {
        const char* name;
        std::function<void(Stereo&)> signal;
    };
    const Case cases[] = {
        { "20 s steady 1 kHz sine", [](Stereo& s) { s.append(-20, 20); } },
        { "20 s pink noise", [](Stereo& s) { appendPink(s, -20, 20, 7); } },
        { "13 s steady sine", [](Stereo& s) { s.append(-23, 13); } },
        { "20 s at -20 then 20 s at -30", [](Stereo& s) { s.append(-20, 20), s.append(-30, 20); } },
        { "60 s of pink noise in four levels",
          [](Stereo& s)
          {
              // The level doubles as the seed, -18 giving 18, so the four stretches differ in
              // their noise as well as in loudness.
              for (const double level : { -18.0, -26.0, -22.0, -30.0 })
                  appendPink(s, level, 15, static_cast<uint32_t>(-level));
          } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Stereo signal;
        c.signal(signal);
        // 1.37 s is 65760 frames, or 68.5 blocks of 960, so the signal then begins in the middle
        // of a block and off the 100 ms grid. The lead of 0 is the aligned case.
        for (const double leadSeconds : { 0.0, 1.37 })
        {
            Stereo framed;
            framed.left.assign(static_cast<size_t>(leadSeconds * rate), 0.0f);
            framed.left.insert(framed.left.end(), signal.left.begin(), signal.left.end());
            // Six seconds of silence outlast the 3 s short-term window, so there are windows
            // holding part signal and part silence. Their falling levels must not widen the range.
            framed.left.resize(framed.left.size() + static_cast<size_t>(6 * rate), 0.0f);
            framed.right = framed.left;

            helper::LoudnessCentre centre;
            centre.meter.prepare(rate, 960);
            centre.prepareTimeKeeping(rate);
            LoudnessCentreState st = freshCentreState();
            feed(framed,
                 [&](const float* const* ch, int n) { centre.process(ch, 2, n, st, true, 0.0f, 1000); });
            EXPECT_NEAR(st.loudnessRange, libebur128Range(signal), 0.5) << "lead " << leadSeconds;
            EXPECT_TRUE(st.lraValid);
        }
    }
}

TEST(LoudnessCentre, CountsEachCrossingOutOfTheTargetZoneOnceAndRestsWhenDisabled)
{
    helper::LoudnessCentre centre;
    centre.meter.prepare(rate, 960);
    centre.prepareTimeKeeping(rate);
    LoudnessCentreState st = freshCentreState();
    st.targetLufs = -20.0f;
    Stereo s;
    // Each round leaves the zone once downwards and once upwards, so three rounds make three
    // crossings of each kind.
    for (int i = 0; i < 3; ++i)
    {
        s.append(-20, 1); // in the zone
        s.append(-25, 1); // below
        s.append(-16, 1); // above
    }
    // At a quarter of the rate and 45 degrees off, the samples reach only 0.354, or -9 dB, while
    // the wave between them reaches 0.5. With 7 dB of gain the samples stay at -2 dB and the true
    // peak comes to about +1 dB, so the over is seen by the true peak alone.
    s.append(-6.0206, 1, rate / 4, M_PI / 4); // true peak at -6 dB, +7 dB of gain puts it over
    feed(s, [&](const float* const* ch, int n) { centre.process(ch, 2, n, st, true, 0.0f, 1000); });
    EXPECT_EQ(st.belowCount, 3u);
    EXPECT_EQ(st.aboveCount, 3u) << "the last tone stays above: no new crossing";
    EXPECT_EQ(st.overCount, 0u);
    // The same tone again, now with the 7 dB passed to process: the over is judged after the gain,
    // not on the captured level.
    Stereo over;
    over.append(-6.0206, 1, rate / 4, M_PI / 4);
    feed(over, [&](const float* const* ch, int n) { centre.process(ch, 2, n, st, true, 7.0f, 1000); });
    EXPECT_EQ(st.overCount, 1u);

    st.enabled = 0;
    // A marker: the disabled calls are given 2000, so finding 5 afterwards shows that no time was
    // stamped.
    st.timeMs = 5;
    const LoudnessCentreState before = st;
    feed(over, [&](const float* const* ch, int n) { centre.process(ch, 2, n, st, true, 7.0f, 2000); });
    EXPECT_EQ(st.measuring, 0);
    EXPECT_EQ(st.timeMs, 5);
    EXPECT_EQ(st.elapsedSeconds, before.elapsedSeconds);

    st.enabled = 1;
    // The epoch stays as it is. The elapsed time must come to this feed's 1 s alone, and the six
    // crossings counted before must be gone.
    st.targetLufs = -23.0f; // a new target alone starts over
    feed(over, [&](const float* const* ch, int n) { centre.process(ch, 2, n, st, true, 0.0f, 3000); });
    EXPECT_EQ(st.belowCount + st.aboveCount, 1u);
    EXPECT_NEAR(st.elapsedSeconds, 1.0f, 0.001f);
}

TEST(ReferenceMeter, TruePeakSeesBetweenTheSamplesAndSilenceReadsAsTheFloors)
{
    helper::ReferenceMeter m;
    m.prepare(rate, 960);
    Stereo silence;
    // An amplitude of 1e-10, not true zeros: the readings must stop at their floors and not follow
    // the signal down to -200.
    silence.append(-200, 2);
    feed(silence, [&m](const float* const* ch, int n) { m.processBlockAudio(ch, 2, n, true); });
    EXPECT_EQ(m.momentary(), -120.0f);
    EXPECT_EQ(m.shortTerm(), -120.0f);
    EXPECT_EQ(m.integrated(), -70.0f);
    for (int b = 0; b < helper::ReferenceMeter::numBands; ++b)
        EXPECT_EQ(m.bandLevels()[b], -80.0f);

    Stereo quarter;
    quarter.append(0.0, 1, rate / 4, M_PI / 4); // full scale, sampled 45 degrees off its peaks
    feed(quarter, [&m](const float* const* ch, int n) { m.processBlockAudio(ch, 2, n, false); });
    // The samples sit at sin 45° = 0.7071 of a wave that reaches 1.0 between them. The sample peak
    // reads the first figure, the true peak must come close to the second.
    EXPECT_NEAR(m.maxPeak(), 0.7071f, 1e-3f);
    EXPECT_GT(m.maxTruePeak(), 0.95f);

    // 5.1 with only the fourth channel carries no loudness.
    helper::ReferenceMeter surround;
    surround.prepare(rate, 960);
    std::vector<float> zero(960, 0.0f), lfe(960, 0.5f);
    const float* six[6] = { zero.data(), zero.data(), zero.data(), lfe.data(), zero.data(), zero.data() };
    for (int i = 0; i < 100; ++i)
        surround.processBlockAudio(six, 6, 960, false);
    EXPECT_EQ(surround.momentary(), -120.0f);
}

TEST(LoudnessMatchMeter, WritesOneEntryPer100MsAndMarksEveryBreak)
{
    std::vector<LoudnessMatch::HistoryEntry> entries(LoudnessMatch::historySize);
    uint64_t writeIndex = 0, marker = 1;
    // The history is only pointers to the ring and its two counters, which stay the test's own, so
    // the test reads them directly.
    const LoudnessMatch::History h { entries.data(), &writeIndex, &marker };
    LoudnessMatch::Meter m;
    m.setRate(rate);
    Stereo s;
    s.append(-20, 2, 997);
    double now = 1.0e12;
    feed(s,
         [&](const float* const* ch, int n)
         {
             // The time is moved on before the call, 20 ms for 960 frames, so process is given the
             // time at the block's end.
             now += n * 1000.0 / rate;
             m.process(ch, 2, n, true, h, now);
         });
    // An entry needs four sub-blocks of 100 ms, so the first three produce none: 20 - 3 = 17.
    EXPECT_EQ(writeIndex, 17u) << "20 sub-blocks, the first entry after four";
    // The newest entry lies at its own number modulo the ring's size, and its seq repeats that
    // number, so a reader can tell it from an older entry in the same slot.
    const auto& newest = entries[writeIndex % LoudnessMatch::historySize];
    EXPECT_EQ(newest.seq, writeIndex);
    EXPECT_NEAR(newest.timeMs, now, 1e-6);
    // Two channels at -20 dBFS, K-weighting about +0.7 dB at 1 kHz.
    EXPECT_NEAR(-0.691 + 10 * std::log10(newest.meanSquare), -20.0, 0.2);
    // The marker keeps its starting value through the whole feed: blocks that follow on in time
    // count as no break.
    EXPECT_EQ(marker, 1u);

    // A gap longer than max(3 blocks, 250 ms), time going back, and a pause each mark.
    for (const double jump : { 300.0, -50.0 })
    {
        const uint64_t before = writeIndex;
        // With blocks of 20 ms the limit is max(60, 250) = 250 ms, so 300 counts as a gap.
        now += jump;
        const float* ch[2] = { s.left.data(), s.right.data() };
        m.process(ch, 2, 960, true, h, now);
        // The marker names the first entry that will follow the break: with 17 written it is 18. A
        // single 20 ms block is too short to complete that entry.
        EXPECT_EQ(marker, before + 1) << jump;
    }
    const float* ch[2] = { s.left.data(), s.right.data() };
    m.process(ch, 2, 960, false, h, now + 20);
    EXPECT_EQ(marker, writeIndex + 1);
}

// The queue and the folder's path are declared before the service that is given them, so they are
// ready when it is built and outlive it.
class KsrServiceTest : public ::testing::Test, protected helper::test::HelperFixtureFolders
{
protected:
    helper::InlineQueue queue;
    std::string folder = (home.path() / "Kestrun").string();
    ksr::Service service { globals, queue, folder };
    KestrunShared::State* block = nullptr;

    void SetUp() override
    {
        std::filesystem::create_directories(folder);
        // The test maps the block as the plug-in's side would and puts the heartbeat and the want
        // in place before the service looks, so the client is live from the start.
        block = KestrunShared::mapShared(service.blockPath(), true);
        block->pluginHeartbeatMs = clock;
        block->wantsB = 1;
        service.maintain(clock);
        service.updateWants(clock);
        // The test sets this flag itself, from what maintain and updateWants have just decided; it
        // takes effect for the calls to process that follow.
        service.receives.store(service.live && service.hold);
    }
    void play(float peak, int channels = 2, float gain = 1.0f, int buffers = 100)
    {
        Stereo s;
        // The linear peak goes to dB and append turns it back: 0.5 becomes -6.02 and then 0.5
        // again. 100 buffers of 20 ms make 2 s.
        s.append(20 * std::log10(peak), buffers * 0.02, 997);
        feed(s, [&](const float* const* ch, int n) { service.process(ch, channels, n, rate, gain); });
    }
};

TEST_F(KsrServiceTest, TheNormaliserFollowsThePeakAndReadingsArePublishedGained)
{
    ASSERT_TRUE(service.attached);
    ASSERT_TRUE(service.receives.load());
    // A peak of 0.005 is -46 dBFS, too quiet for the normaliser, which stays at 0 instead of
    // adding 46 dB.
    play(0.005f);
    EXPECT_EQ(block->normaliserDb, 0.0f);
    block->resetRequest += 1;
    play(0.5f);
    // 1 / 0.5 = 2, or 6.02 dB. The published loudness and peak are moved up by the same amount.
    EXPECT_NEAR(block->normaliserDb, 6.0206f, 1e-3f);
    EXPECT_NEAR(block->momentary, 0.0f, 0.2f) << "a -6 dBFS tone normalised to full scale";
    EXPECT_NEAR(block->maxPeak, 1.0f, 1e-3f) << "the peak reads as if normalised";
    // An even number means that no publish is under way, so a reader may take the values as one
    // set.
    EXPECT_EQ(block->seq % 2, 0u);
    EXPECT_GT(block->blocksProcessed, 0u);
    EXPECT_NE(service.stereo, nullptr);
    EXPECT_GT(service.stereo->magic, 0u);
}

TEST_F(KsrServiceTest, ACaptureGainChangeClearsTheReadingsAndMarksTheHistory)
{
    play(0.5f);
    const float before = block->integrated;
    ASSERT_GT(before, -70.0f);
    const uint64_t index = block->historyWriteIndex;
    // The capture gain goes from 1 to 3. Two buffers are only 40 ms, too short for a new loudness
    // reading, so the cleared values still show at their floors.
    play(0.5f, 2, 3.0f, 2);
    EXPECT_EQ(block->historyResetMarker, index + 1);
    EXPECT_EQ(block->integrated, -70.0f);
    EXPECT_EQ(block->spectrumDb[10], -80.0f);
    // The peak is taken from the buffer as passed in. Multiplied by the capture gain of 3 it would
    // be 1.5, and the result would be -3.5 dB.
    EXPECT_NEAR(block->normaliserDb, 6.0206f, 1e-3f) << "the normaliser starts again from this buffer's peak";
}

TEST_F(KsrServiceTest, AMonoCapturePublishesEverythingButTheStereoField)
{
    ASSERT_NE(service.stereo, nullptr);
    // A reset is left pending as well, so the count of 0 shows that not even a request makes a
    // mono capture publish the field.
    service.stereo->field.resetRequest = 1;
    play(0.5f, 1);
    EXPECT_GT(block->momentary, -70.0f);
    EXPECT_EQ(service.stereo->field.publishCount, 0u);
}

TEST_F(KsrServiceTest, AClientThatNeverBeatsIsDroppedAfterItsGraceAndAStaleOneAfterTenSeconds)
{
    block->pluginHeartbeatMs = 0;
    // 61 s of ticks outlast the grace given to a client whose heartbeat reads 0.
    for (int i = 0; i < 61; ++i)
    {
        clock += 1000;
        service.maintain(clock);
    }
    EXPECT_FALSE(service.live);
    EXPECT_NE(logText().find("[kestrun] no plugin adopted this block -- client dormant"), std::string::npos);

    // Dormant is not final: one fresh heartbeat brings the client back at the next maintain.
    block->pluginHeartbeatMs = clock;
    service.maintain(clock);
    EXPECT_TRUE(service.live);
    clock += 11000;
    service.maintain(clock);
    EXPECT_FALSE(service.live);
    // SetUp turned this on and the test has not touched it since, so it is maintain that turns it
    // off when the client goes dormant.
    EXPECT_FALSE(service.receives.load());
    EXPECT_NE(logText().find("[kestrun] plugin heartbeat stale -- client dormant"), std::string::npos);
}
} // namespace
