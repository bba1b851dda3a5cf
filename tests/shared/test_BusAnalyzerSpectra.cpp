// Spectra, band widths, width print and fine spectrum of the bus analyzer, checked
// against a float64 numpy model, bin tables and signals with known answers.

#include "test_BusAnalyzerSignals.h"

#include "shared/SpectrumBins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace busanalyzertest;
using namespace TonequillShared;

namespace
{
// Keeps the length of `x`: the first `samples` values are zero and as many are dropped from the
// end.
std::vector<float> delayed(const std::vector<float>& x, int samples)
{
    std::vector<float> out(x.size(), 0.0f);
    for (size_t i = static_cast<size_t>(samples); i < x.size(); ++i)
        out[i] = x[i - static_cast<size_t>(samples)];
    return out;
}

std::vector<float> scaled(std::vector<float> x, float gain)
{
    for (auto& v : x)
        v *= gain;
    return x;
}

// The length comes from `a`, so `b` must be at least as long.
std::vector<float> mixed(const std::vector<float>& a, const std::vector<float>& b)
{
    std::vector<float> out(a.size());
    for (size_t i = 0; i < a.size(); ++i)
        out[i] = a[i] + b[i];
    return out;
}

/** Runs the numpy model on `signal` and returns its lines by name. */
std::map<std::string, std::vector<double>> runOracle(const Signal& signal, double fs, int offset)
{
    const auto dir = std::filesystem::temp_directory_path();
    // The process id keeps test processes running side by side from overwriting each other's file.
    const auto path = dir / ("tq-bus-analyzer-" + std::to_string(::getpid()) + ".f32");
    {
        // The inner scope closes the stream, which flushes it, before python opens the file.
        // Samples go out interleaved as raw floats: for stereo L0 R0 L1 R1 and so on.
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < signal[0].size(); ++i)
            for (const auto& ch : signal)
                out.write(reinterpret_cast<const char*>(&ch[i]), sizeof(float));
    }
    // The model gets the path, the channel count, the sample rate and the analyzer's frame offset.
    // With the offset it can cut the signal at the same points as the analyzer does.
    const std::string cmd = "/usr/bin/python3 '" + std::string(TQ_TEST_DIR) + "/bus_analyzer_oracle.py' '" +
                            path.string() + "' " + std::to_string(signal.size()) + " " + std::to_string(fs) +
                            " " + std::to_string(offset);
    std::map<std::string, std::vector<double>> lines;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    // If the command can't be started, or prints nothing, the map stays empty. The caller detects
    // that by checking the number of values it got.
    if (pipe != nullptr)
    {
        std::string text;
        char buf[4096];
        size_t got;
        while ((got = std::fread(buf, 1, sizeof(buf), pipe)) > 0)
            text.append(buf, got);
        ::pclose(pipe);
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line))
        {
            std::istringstream words(line);
            std::string name;
            words >> name;
            double v;
            // Each output line is a name followed by numbers. Reading stops at the first word that
            // isn't a number, and a name that appears on several lines collects the values of them
            // all.
            while (words >> v)
                lines[name].push_back(v);
        }
    }
    std::filesystem::remove(path);
    return lines;
}

// Atomics can't be copied, so each one is loaded on its own. Widening to double lets the result be
// compared directly with the model's values.
template <size_t N> std::vector<double> values(const std::array<std::atomic<float>, N>& a)
{
    std::vector<double> out;
    for (const auto& v : a)
        out.push_back(v.load());
    return out;
}

void expectAllNear(const std::vector<double>& actual, const std::vector<double>& expected, double tol,
                   const char* what)
{
    // A size mismatch returns from this helper before the loop could index past the shorter
    // vector. It records a failure but does not stop the calling test.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i)
    {
        EXPECT_NEAR(actual[i], expected[i], tol) << what << "[" << i << "]";
    }
}
} // namespace

struct OracleCase
{
    const char* name;
    double sampleRate;
    int channels;
    int blockSize;
    uint64_t seed;
};

class SpectraVsNumpy : public ::testing::TestWithParam<OracleCase>
{
};

// Every analysed frame of a signal with a gap, framed from the analyzer's own offset,
// recomputed in float64: spectrum, width bands, octave widths, coherence, delay and
// the fine spectrum.
TEST_P(SpectraVsNumpy, PlainMeansMatchTheModel)
{
    const auto& p = GetParam();
    // The seed has to be set before the analyzer is constructed, because the offset is already
    // drawn by then. Calling this later would leave the analyzer with an offset from the earlier
    // sequence.
    BusAnalyzer::seedFrameOffsets(p.seed);
    BusAnalyzer analyzer(false, true);
    analyzer.prepare(p.sampleRate, p.blockSize);
    const int fineSize = analyzer.getFineFftSize();
    // At least three fine frames have to fit: a fine size of 32768 gives 98304 frames, while 8192
    // leaves the minimum of 40000. The silent stretch below starts at one third and lasts one and
    // a half fine frames, so sound remains on both sides of it.
    const int frames = std::max(40000, 3 * fineSize);

    const auto base = mixed(noise(frames, 0.1f, 7), sine(frames, 1000.0, p.sampleRate, 0.3f));
    Signal s { base };
    // The right channel is a quieter copy of the left, 37 samples late, with independent noise on
    // top. That gives the width, coherence and delay outputs values away from their floors and
    // limits.
    if (p.channels == 2)
        s.push_back(mixed(scaled(delayed(base, 37), 0.6f), noise(frames, 0.03f, 8)));
    // A silent stretch: frames inside it fail the level gate.
    for (auto& ch : s)
        std::fill(ch.begin() + frames / 3, ch.begin() + frames / 3 + 3 * fineSize / 2, 0.0f);
    feed(analyzer, s, p.blockSize);

    auto expected = runOracle(s, p.sampleRate, analyzer.getFrameOffset());
    // Indexing the map with a name the model didn't print creates an empty vector, so a failed run
    // shows up here as size 0. This assertion must come before the lines below that read element
    // 0.
    ASSERT_EQ(expected["ltas"].size(), 28u) << "the numpy model did not run";
    // Guards against a comparison that rests on too little: the model must have averaged more than
    // three frames and more than one fine frame.
    ASSERT_GT(expected["frames"][0], 3.0);
    ASSERT_GT(expected["fineframes"][0], 1.0);
    expectAllNear(values(analyzer.ltasDb), expected["ltas"], 0.01, "ltas");
    expectAllNear(values(analyzer.fineDb), expected["fine"], 0.02, "fine");
    if (p.channels == 2)
    {
        expectAllNear(values(analyzer.widthDb), expected["width"], 0.01, "width");
        expectAllNear(values(analyzer.octaveWidthDb), expected["octave"], 0.01, "octave");
        EXPECT_NEAR(analyzer.sideCoherence.load(), expected["coherence"][0], 1e-4);
        EXPECT_NEAR(analyzer.delayMs.load(), expected["delay"][0], 1e-4);
        EXPECT_NEAR(analyzer.delayCorrelation.load(), expected["delay"][1], 1e-4);
        EXPECT_TRUE(analyzer.widthPrintValid.load());
    }
    else
    {
        // With one channel there is no side signal, so the widths stay exactly at the -60 dB floor
        // and the print is not marked valid.
        EXPECT_FALSE(analyzer.widthPrintValid.load());
        for (const auto& w : analyzer.widthDb)
        {
            EXPECT_EQ(w.load(), -60.0f);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, SpectraVsNumpy,
                         ::testing::Values(OracleCase { "Stereo44k", 44100.0, 2, 333, 1 },
                                           OracleCase { "Mono48k", 48000.0, 1, 4096, 2 },
                                           OracleCase { "Stereo96k", 96000.0, 2, 64, 3 },
                                           OracleCase { "Stereo192k", 192000.0, 2, 1000, 4 }),
                         [](const auto& info) { return std::string(info.param.name); });

// The same signal at every common rate reads the same spectrum shape: each band covers the
// frequencies it covers at 44.1 kHz, where references are measured. Each analyzer's frames
// start with the signal, so every rate measures the same stretches of it; the bands
// compared are those within 50 dB of the strongest, the ones the match compares.
TEST(BusAnalyzerSpectra, SpectrumShapeDoesNotDependOnTheRate)
{
    const int rates[] = { 44100, 48000, 88200, 96000, 192000 };
    struct Case
    {
        const char* kind;
        double seconds;
    } cases[] = { { "pink", 4.0 }, { "sweep", 4.0 }, { "kick", 3.0 } };

    const auto dir = std::filesystem::temp_directory_path();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.kind);
        std::ostringstream name, cmd;
        name << "tq-rates-" << ::getpid() << "-" << c.kind;
        const auto prefix = (dir / name.str()).string();
        // One call of the script writes the signal at every listed rate, each to its own file
        // named from the prefix and the rate. The loop below reads each file and then deletes it.
        cmd << "/usr/bin/python3 '" << TQ_TEST_DIR << "/rate_signals.py' " << c.kind << " " << c.seconds
            << " '" << prefix << "'";
        for (int fs : rates)
            cmd << " " << fs;
        ASSERT_EQ(std::system(cmd.str().c_str()), 0) << cmd.str();

        std::map<int, std::vector<double>> levels;
        for (int fs : rates)
        {
            std::ostringstream file;
            file << prefix << "-" << fs << ".f32";
            const auto path = file.str();
            std::ifstream in(path, std::ios::binary);
            std::vector<float> x(static_cast<size_t>(std::filesystem::file_size(path) / sizeof(float)));
            in.read(reinterpret_cast<char*>(x.data()),
                    static_cast<std::streamsize>(x.size() * sizeof(float)));
            std::filesystem::remove(path);
            // More than one second of samples must have arrived, so an empty or truncated file
            // can't pass as a measurement.
            ASSERT_GT(x.size(), static_cast<size_t>(fs));

            BusAnalyzer::seedFrameOffsets(static_cast<uint64_t>(fs));
            BusAnalyzer analyzer(false, true);
            analyzer.prepare(fs, 512);
            const int length = analysisFrameLength(fs);
            // The first analysis frame completes after length minus offset samples, so that many
            // zeros push the signal to the start of the next frame. With a length of 2048 and an
            // offset of 500 the lead is 1548. The outer modulo turns the result for offset 0 from
            // a whole frame of zeros into none, since the signal is then aligned already.
            const int lead = (length - analyzer.getFrameOffset() % length) % length;
            x.insert(x.begin(), static_cast<size_t>(lead), 0.0f);
            feed(analyzer, Signal { x }, 512);
            levels[fs] = values(analyzer.ltasDb);
        }

        // The 44.1 kHz reading is the reference for both the choice of bands and the differences.
        // The reference into the map stays valid while the loops below index other rates.
        const auto& base = levels[44100];
        const double top = *std::max_element(base.begin(), base.end());
        std::vector<size_t> used;
        for (size_t b = 0; b < base.size(); ++b)
            if (base[b] > top - 50.0)
                used.push_back(b);
        // The check below subtracts the mean difference, so with a single band the remainder would
        // be zero whatever the analyzer did. Six bands keep the comparison meaningful.
        ASSERT_GE(used.size(), 6u);
        for (int fs : rates)
        {
            // A constant level difference between rates is allowed, and only a change of shape
            // fails. Differences of 3.0, 3.1 and 2.9 dB have a mean of 3.0 and leave 0, 0.1 and
            // -0.1, which is within the tolerance of 0.2.
            double mean = 0.0;
            for (size_t b : used)
                mean += levels[fs][b] - base[b];
            mean /= static_cast<double>(used.size());
            for (size_t b : used)
            {
                EXPECT_NEAR(levels[fs][b] - base[b] - mean, 0.0, 0.2) << fs << " Hz, band " << b;
            }
        }
    }
}

TEST(SpectrumBins, TablesAtCommonRates)
{
    // Ranges are half-open, so { 6, 8 } means bins 6 and 7. Bins of a 2048-point frame lie 21.5 Hz
    // apart at 44.1 kHz, which is wider than the lowest bands: bands 1, 2 and 3 therefore all read
    // bin 1.
    const std::pair<int, int> at44k[28] = {
        { 0, 1 },     { 1, 2 },     { 1, 2 },     { 1, 2 },     { 2, 3 },     { 3, 4 },     { 4, 5 },
        { 5, 6 },     { 6, 8 },     { 8, 10 },    { 10, 14 },   { 14, 17 },   { 17, 22 },   { 22, 29 },
        { 29, 37 },   { 37, 48 },   { 48, 61 },   { 61, 78 },   { 78, 100 },  { 100, 129 }, { 129, 165 },
        { 165, 211 }, { 211, 270 }, { 270, 346 }, { 346, 443 }, { 443, 567 }, { 567, 725 }, { 725, 928 }
    };
    for (int b = 0; b < 28; ++b)
    {
        const auto r = ltasBinRange(44100.0, b);
        EXPECT_EQ(std::make_pair(r.first, r.end), at44k[b]) << "band " << b;
    }

    struct WidthCase
    {
        double fs;
        int band;
        int firstBin, lastBin;
    } widthCases[] = { { 44100.0, 0, 1, 8 }, { 44100.0, 1, 9, 138 }, { 44100.0, 2, 139, 463 },
                       { 96000.0, 0, 1, 3 }, { 96000.0, 1, 4, 63 },  { 96000.0, 2, 64, 212 } };
    // The table holds inclusive last bins, hence the end minus one. Taking at least 1 for the
    // first bin means a range may start at bin 0 or 1 and still match, as the table counts from
    // bin 1, above DC.
    for (const auto& c : widthCases)
    {
        const auto r = widthBinRange(c.fs, c.band);
        EXPECT_EQ(std::max(1, r.first), c.firstBin) << c.fs << " band " << c.band;
        EXPECT_EQ(r.end - 1, c.lastBin) << c.fs << " band " << c.band;
    }

    // These ends are exclusive too, so the last delay bin is 370. At 21.5 Hz per bin the delay
    // range runs from about 301 Hz to just under 8 kHz.
    EXPECT_EQ(delayBinRange(44100.0).first, 14);
    EXPECT_EQ(delayBinRange(44100.0).end, 371);
    EXPECT_EQ(transientBinRange(44100.0).first, 12);
    EXPECT_EQ(transientBinRange(44100.0).end, 371);
    // A result of -1 means that the bin belongs to no octave band. The bins on either side of both
    // outer edges are tested, where an off-by-one would show.
    EXPECT_EQ(octaveBandOfBin(44100.0, 0), -1);
    EXPECT_EQ(octaveBandOfBin(44100.0, 1), -1);   // 21.5 Hz
    EXPECT_EQ(octaveBandOfBin(44100.0, 2), 0);    // 43 Hz
    EXPECT_EQ(octaveBandOfBin(44100.0, 743), 7);  // 15999 Hz
    EXPECT_EQ(octaveBandOfBin(44100.0, 744), -1); // 16021 Hz

    const std::pair<double, int> orders[] = { { 44100.0, 8192 },   { 60000.0, 8192 },   { 88200.0, 16384 },
                                              { 120000.0, 16384 }, { 176400.0, 32768 }, { 192000.0, 32768 } };
    // The transform grows with the rate so that its bins keep a similar spacing: 44100 / 8192 and
    // 176400 / 32768 are both 5.4 Hz. The pairs 60000 and 88200, and 120000 and 176400, lie on
    // either side of a step in size.
    for (const auto& [fs, size] : orders)
    {
        EXPECT_EQ(1 << fineFftOrder(fs), size) << fs;
    }

    // Centres are in bins: 3.773 times 5.38 Hz is about 20.3 Hz. The low bands are narrower than
    // two bins. Band 76 still is, while band 77 spans bins 40 and 41.
    const auto band0 = fineBand(44100.0, 8192, 0);
    EXPECT_NEAR(band0.centre, 3.773, 0.001);
    EXPECT_LT(band0.end - band0.first, 2);
    EXPECT_LT(fineBand(44100.0, 8192, 76).end - fineBand(44100.0, 8192, 76).first, 2);
    const auto band77 = fineBand(44100.0, 8192, 77);
    EXPECT_EQ(band77.first, 40);
    EXPECT_EQ(band77.end, 42);
    const auto band223 = fineBand(44100.0, 8192, 223);
    EXPECT_EQ(band223.first, 3603);
    EXPECT_EQ(band223.end, 3716);
}

// A full-scale sine centred on bin 1 at 44.1 kHz reads N²/4 (60.2 dB) in bands 1 to 3,
// which all read that bin; the band value is per channel used.
TEST(BusAnalyzerSpectra, BinCentredSineLevel)
{
    const double fs = 44100.0;
    const int frames = 2048 * 12;
    const auto tone = sine(frames, fs / 2048.0, fs, 1.0f);
    const std::vector<float> quiet(tone.size(), 0.0f);
    struct Case
    {
        const char* name;
        Signal signal;
        // With N = 2048, N²/4 is 1048576, or 60.206 dB. A silent second channel counts in the
        // average and halves the power, which gives 57.196 dB, but a one-channel buffer is divided
        // by one and keeps the full level.
        double expectedDb;
    } cases[] = { { "both channels", { tone, tone }, 60.206 },
                  { "one of two channels", { tone, quiet }, 57.196 },
                  { "one-channel buffer", { tone }, 60.206 } };
    for (const auto& c : cases)
    {
        BusAnalyzer analyzer(true, true);
        analyzer.prepare(fs, 512);
        // The first frame is partly the cleared buffer: restart the averages after it.
        Signal first, rest;
        for (const auto& ch : c.signal)
        {
            first.emplace_back(ch.begin(), ch.begin() + 2048);
            rest.emplace_back(ch.begin() + 2048, ch.end());
        }
        // The offset is below 2048, so feeding 2048 samples completes the frame that began in the
        // cleared buffer, whatever the offset. The reset drops its reading, and the tone continues
        // in `rest` without a jump in phase.
        feed(analyzer, first, 512);
        analyzer.resetAverages();
        feed(analyzer, rest, 512);
        for (int b = 1; b <= 3; ++b)
        {
            EXPECT_NEAR(analyzer.ltasDb[static_cast<size_t>(b)].load(), c.expectedDb, 0.05)
                << c.name << " band " << b;
        }
    }
}

// One stereo arrangement and its expected readings. `make` receives two independent noise channels
// and builds the signal from them, so the cases differ in their mix and not in their source. A
// tolerance of zero demands the exact value.
struct WidthCase
{
    const char* name;
    std::function<Signal(const std::vector<float>&, const std::vector<float>&)> make;
    float widthDb; // expected in every width band and octave band
    float widthTol;
    float coherence;
    float coherenceTol;
};

class WidthCases : public ::testing::TestWithParam<WidthCase>
{
};

TEST_P(WidthCases, WidthsAndCoherence)
{
    const auto& p = GetParam();
    const double fs = 44100.0;
    // Long enough that the few bins of the lowest bands average out, and a fixed frame
    // offset so independent noise reads the same on every run.
    const int frames = 2048 * 120;
    const auto a = noise(frames, 0.1f, 91), b = noise(frames, 0.1f, 92);
    BusAnalyzer::seedFrameOffsets(17);
    BusAnalyzer analyzer(true, true);
    analyzer.prepare(fs, 256);
    feed(analyzer, p.make(a, b), 256);
    // One expected width serves all bands because the sources are white noise and the mixes apply
    // the same gain at every frequency.
    for (const auto& w : analyzer.widthDb)
    {
        EXPECT_NEAR(w.load(), p.widthDb, p.widthTol) << p.name;
    }
    for (const auto& w : analyzer.octaveWidthDb)
    {
        EXPECT_NEAR(w.load(), p.widthDb, p.widthTol) << p.name;
    }
    EXPECT_NEAR(analyzer.sideCoherence.load(), p.coherence, p.coherenceTol) << p.name;
    EXPECT_TRUE(analyzer.widthPrintValid.load());
}

INSTANTIATE_TEST_SUITE_P(
    Stereo, WidthCases,
    ::testing::Values(WidthCase { "Identical",
                                  [](const auto& a, const auto&) {
                                      // The side is exactly zero here, so the width must equal the
                                      // floor with no tolerance, and the coherence is 0.
                                      return Signal { a, a };
                                  },
                                  -60.0f, 0.0f, 0.0f, 0.0f },
                      WidthCase { "HardLeft",
                                  [](const auto& a, const auto&) {
                                      // Mid and side are both half the left channel: equal power
                                      // reads 0 dB, and full correlation reads a coherence of 1.
                                      return Signal { a, std::vector<float>(a.size(), 0.0f) };
                                  },
                                  0.0f, 0.01f, 1.0f, 1e-4f },
                      // Right at half the left: side/mid = (1/4)² / (3/4)² = -9.54 dB, all of it panned.
                      WidthCase { "PannedHalf",
                                  [](const auto& a, const auto&) {
                                      return Signal { a, scaled(a, 0.5f) };
                                  },
                                  -9.54f, 0.01f, 1.0f, 1e-4f },
                      WidthCase { "Independent",
                                  [](const auto& a, const auto& b) {
                                      // Mid and side have equal power on average, so the width is
                                      // again 0 dB, but they are uncorrelated. Coherence is what
                                      // separates this case from the hard-panned one. The
                                      // tolerances are wide because random noise only approaches
                                      // these values.
                                      return Signal { a, b };
                                  },
                                  0.0f, 1.5f, 0.0f, 0.1f }),
    [](const auto& info) { return std::string(info.param.name); });

// Noise with one channel a 5 ms delayed copy of the other: the delay is found in either
// direction and reported as the same positive value.
TEST(BusAnalyzerSpectra, FiveMillisecondDelayInEitherChannel)
{
    const double fs = 48000.0;
    const int frames = 2048 * 60;
    const auto a = noise(frames, 0.1f, 5);
    // 240 samples at 48 kHz are 5 ms.
    const auto late = delayed(a, 240);
    struct Case
    {
        const char* name;
        Signal signal;
        bool rolling;
    } cases[] = { { "right late", { a, late }, true },
                  { "left late", { late, a }, true },
                  { "right late, plain mean", { a, late }, false } };
    for (const auto& c : cases)
    {
        BusAnalyzer analyzer(c.rolling, true);
        analyzer.prepare(fs, 480);
        // The true delay is 220.5 lags of the 44.1 kHz grid, halfway between two of them. Either
        // neighbour, 220 or 221, is off by half a lag or 0.0113 ms, which is exactly the
        // tolerance.
        feed(analyzer, c.signal, 480);
        // Lags count 44.1 kHz samples at every rate: 5 ms is within half of one.
        EXPECT_NEAR(analyzer.delayMs.load(), 5.0f, 0.5f / 44.1f) << c.name;
        // The correlation stays below 1 even for a pure copy, because frames cut at the same
        // moment in both channels hold partly different audio when one is 5 ms late.
        EXPECT_GT(analyzer.delayCorrelation.load(), 0.7f) << c.name;
        EXPECT_LE(analyzer.delayCorrelation.load(), 1.0f) << c.name;
    }

    // Two independent channels show no delay worth the name.
    BusAnalyzer analyzer(true, true);
    analyzer.prepare(fs, 480);
    // The delay itself isn't checked here: with unrelated channels some lag still comes out
    // strongest, and the low correlation is what tells a reader to disregard it.
    feed(analyzer, Signal { a, noise(frames, 0.1f, 6) }, 480);
    EXPECT_LT(analyzer.delayCorrelation.load(), 0.2f);
}

// Loud narrow onsets followed by quieter wide tails: decaying frames are far wider.
TEST(BusAnalyzerSpectra, TailWidthSeesWideDecays)
{
    const double fs = 44100.0;
    const int period = 2048 * 6;
    const int periods = 30;
    const auto a = noise(period * periods, 0.2f, 61), b = noise(period * periods, 0.2f, 62),
               c = noise(period * periods, 0.2f, 63);
    Signal s = silence(2, period * periods);
    for (int i = 0; i < period * periods; ++i)
    {
        const int inPeriod = i % period;
        const auto k = static_cast<size_t>(i);
        if (inPeriod < 2 * 2048)
        {
            // The mid is `a` and the side is 0.05 times `b`, so these onsets have a width of about
            // -26 dB.
            s[0][k] = a[k] + 0.05f * b[k];
            s[1][k] = a[k] - 0.05f * b[k];
        }
        else
        {
            // The integer division makes the level fall in steps of one frame length: 0.5, 0.25,
            // 0.125 and 0.0625 for steps 2 to 5 of the period. Both channels carry independent
            // noise at that level, so the width is near 0 dB while the level decays.
            const float level = std::pow(0.5f, static_cast<float>(inPeriod / 2048 - 1));
            s[0][k] = level * b[k];
            s[1][k] = level * c[k];
        }
    }
    BusAnalyzer analyzer(false, true);
    analyzer.prepare(fs, 512);
    feed(analyzer, s, 512);
    // The tails are about 26 dB wider than the onsets. The lower bound is far below that because
    // frames that straddle a border mix the two.
    EXPECT_GT(analyzer.tailWidthDb.load(), 10.0f);
    EXPECT_LE(analyzer.tailWidthDb.load(), 30.0f);
}

TEST(BusAnalyzerSpectra, FirstFrameEndsAfterTheOffset)
{
    const double fs = 44100.0;
    for (uint64_t seed : { 10u, 11u, 12u })
    {
        BusAnalyzer::seedFrameOffsets(seed);
        BusAnalyzer analyzer(true, true);
        // Blocks of one sample let the callback see the exact sample at which an output changes.
        analyzer.prepare(fs, 1);
        const auto tone = noise(2048, 0.3f, 3);
        int firstChange = -1;
        feed(analyzer, Signal { tone, tone }, 1,
             [&](int end)
             {
                 // Band 15 leaves its -80 dB floor when the first frame has been analysed, and
                 // only the first such moment is kept.
                 if (firstChange < 0 && analyzer.ltasDb[15].load() > -80.0f)
                     firstChange = end;
             });
        // The analyzer starts as if `offset` samples had already come in. With an offset of 500
        // the first frame is complete after 1548 samples.
        EXPECT_EQ(firstChange, 2048 - analyzer.getFrameOffset()) << "offset " << analyzer.getFrameOffset();
        EXPECT_NE(analyzer.lastActiveMs.load(), 0u);
    }
}

// A measurement of a few seconds that starts with a loud moment: after a restart the
// rolling averages are the plain mean of everything since, not mostly its first frames.
TEST(BusAnalyzerSpectra, RollingAveragesAreThePlainMeanForSecondsAfterARestart)
{
    const double fs = 48000.0;
    const int loudFrames = 2048 * 7, quietFrames = 2048 * 98; // 0.3 s, then 4.2 s
    const auto hit = noise(loudFrames, 0.3f, 81);
    Signal s { hit, hit };                                                              // narrow
    append(s, Signal { noise(quietFrames, 0.03f, 82), noise(quietFrames, 0.03f, 83) }); // wide

    // The same seed gives both analyzers the same frames, so any difference comes from the
    // averaging. The analyzer holds atomics and is returned through a pointer for that reason.
    auto measure = [&](bool rolling)
    {
        BusAnalyzer::seedFrameOffsets(7);
        auto a = std::make_unique<BusAnalyzer>(rolling, true);
        a->prepare(fs, 480);
        feed(*a, s, 480);
        return a;
    };
    const auto plain = measure(false), rolling = measure(true);
    // An average started from the first frame with the fixed 8 s constant of the next test would
    // still give the hit exp(-4.2 / 8) = 0.59 of the weight. A plain mean gives it 7 of 105
    // frames, or 0.067. As the hit is 20 dB louder than the rest, such an error would far exceed
    // the tolerance.
    for (size_t b = 0; b < 28; ++b)
        EXPECT_NEAR(rolling->ltasDb[b].load(), plain->ltasDb[b].load(), 0.05) << "band " << b;
    for (size_t b = 0; b < 3; ++b)
        EXPECT_NEAR(rolling->widthDb[b].load(), plain->widthDb[b].load(), 0.05) << "width band " << b;
    for (size_t o = 0; o < 8; ++o)
        EXPECT_NEAR(rolling->octaveWidthDb[o].load(), plain->octaveWidthDb[o].load(), 0.05) << "octave " << o;
    EXPECT_NEAR(rolling->tailWidthDb.load(), plain->tailWidthDb.load(), 0.05);
    EXPECT_NEAR(rolling->crestDb.load(), plain->crestDb.load(), 0.05);
}

TEST(BusAnalyzerSpectra, RollingFollowsTheSignalPlainMeanAveragesIt)
{
    const double fs = 44100.0;
    const int frames = 2048 * 600;
    const auto loudA = noise(frames, 0.3f, 71), quietB = noise(frames, 0.03f, 72);
    Signal both { loudA, loudA };
    append(both, Signal { quietB, quietB });

    // One frame offset for all, so the same file is cut into the same frames.
    auto measure = [&](const Signal& s, bool rolling)
    {
        BusAnalyzer::seedFrameOffsets(99);
        auto a = std::make_unique<BusAnalyzer>(rolling, true);
        a->prepare(fs, 1024);
        feed(*a, s, 1024);
        return a;
    };
    // The loud half is 600 frames of 2048 samples, also 150 fine frames of 8192. With the shared
    // offset, the quiet half of `both` is therefore cut at the same points as in `onlyB`, and the
    // separate readings can predict the combined one.
    const auto onlyA = measure(Signal { loudA, loudA }, false);
    const auto onlyB = measure(Signal { quietB, quietB }, false);
    const auto plain = measure(both, false);
    const auto rolling = measure(both, true);
    for (size_t b = 5; b < 28; ++b)
    {
        const double pa = std::pow(10.0, onlyA->ltasDb[b].load() / 10.0);
        const double pb = std::pow(10.0, onlyB->ltasDb[b].load() / 10.0);
        // The mean is taken over power, not decibels. Powers of 100 and 1 average to 50.5, about 3
        // dB below the loud half, where averaging the decibels would give 10 dB below.
        EXPECT_NEAR(plain->ltasDb[b].load(), 10.0 * std::log10((pa + pb) / 2.0), 0.1) << "band " << b;
        // Exponential forgetting: after 600 frames of B, A keeps (1 - r)^600 of the weight.
        // Bands of one or two bins are too noisy over the ~350 frames that count.
        const double keptA = std::exp(-600.0 * 2048.0 / (8.0 * fs));
        if (b >= 10)
        {
            // 600 frames last 27.9 s, so A keeps exp(-27.9 / 8) = 0.031 of the weight. Being 100
            // times stronger in power, it still lifts the reading about 6 dB above B alone, so the
            // check is sensitive to the time constant.
            EXPECT_NEAR(rolling->ltasDb[b].load(), 10.0 * std::log10(keptA * pa + (1.0 - keptA) * pb), 0.2)
                << "band " << b;
        }
    }
    for (size_t i = 100; i < 224; i += 10)
    {
        const double pa = std::pow(10.0, onlyA->fineDb[i].load() / 10.0);
        const double pb = std::pow(10.0, onlyB->fineDb[i].load() / 10.0);
        EXPECT_NEAR(plain->fineDb[i].load(), 10.0 * std::log10((pa + pb) / 2.0), 0.1) << "fine band " << i;
    }

    // The same file twice in a row: a plain mean reads like one pass.
    Signal twice { loudA, loudA };
    append(twice, Signal { loudA, loudA });
    const auto twoPasses = measure(twice, false);
    // Doubling the length must change neither loudness nor crest nor spectrum, which would fail if
    // an output summed over time without dividing by it.
    EXPECT_NEAR(twoPasses->integratedLufs.load(), onlyA->integratedLufs.load(), 0.02);
    EXPECT_NEAR(twoPasses->crestDb.load(), onlyA->crestDb.load(), 0.05);
    for (size_t b = 5; b < 28; ++b)
    {
        EXPECT_NEAR(twoPasses->ltasDb[b].load(), onlyA->ltasDb[b].load(), 0.05) << "band " << b;
    }
}

// A track that turns mono (its blocks become one channel) publishes no width, keeps its
// spectrum, and once stereo again measures widths from stereo blocks alone: a frame begun
// before the change would pair the left with right-channel audio from long ago.
TEST(BusAnalyzerSpectra, WidthsComeFromStereoBlocksAloneAcrossAChannelCountChange)
{
    const double fs = 48000.0;
    const int second = static_cast<int>(fs);
    const auto a = noise(5 * second, 0.1f, 61), b = noise(5 * second, 0.1f, 62);
    // Cuts out the seconds from `from` up to but not including `to`. The feeds below use
    // consecutive stretches, so the left channel runs on unbroken through both changes of channel
    // count.
    const auto part = [&](const std::vector<float>& x, int from, int to)
    { return std::vector<float>(x.begin() + from * second, x.begin() + to * second); };
    BusAnalyzer::seedFrameOffsets(23);
    BusAnalyzer analyzer(true, true);
    analyzer.prepare(fs, 500);

    // Independent channels give a width near 0 dB. These assertions make sure there is a width to
    // lose, as the floor checks further down would otherwise prove nothing.
    feed(analyzer, Signal { part(a, 0, 2), part(b, 0, 2) }, 500);
    ASSERT_NEAR(analyzer.widthDb[1].load(), 0.0f, 1.5f);
    ASSERT_TRUE(analyzer.widthPrintValid.load());

    // One second of mono is many frames long. The published widths have to go back to the floor,
    // and must not linger at the last stereo reading.
    feed(analyzer, Signal { part(a, 2, 3) }, 500);
    WidthPrint print;
    analyzer.fillWidthPrint(print);
    EXPECT_EQ(print.valid, 0u);
    for (int band = 0; band < numWidthBands; ++band)
        EXPECT_EQ(analyzer.widthDb[static_cast<size_t>(band)].load(), widthFloorDb) << "band " << band;
    for (float v : print.octaveWidthDb)
        EXPECT_EQ(v, widthFloorDb);
    EXPECT_GT(analyzer.ltasDb[14].load(), -60.0f) << "the spectrum goes on";

    // Identical channels: no side at all, unless a frame mixes in older right-channel audio.
    feed(analyzer, Signal { part(a, 3, 5), part(a, 3, 5) }, 500);
    // The comparison is exact because even a few old right-channel samples in one frame would
    // leave some side signal and lift a band off the floor.
    for (int band = 0; band < numWidthBands; ++band)
        EXPECT_EQ(analyzer.widthDb[static_cast<size_t>(band)].load(), widthFloorDb) << "band " << band;
    // Identical channels read the same floor as mono, but here it is a real measurement. The valid
    // flag is what tells the two apart.
    EXPECT_TRUE(analyzer.widthPrintValid.load());
}

TEST(BusAnalyzerSpectra, SilenceLeavesEveryOutputAtItsFloor)
{
    // Both averaging modes must agree on silence, where no frame passes the level gate and there
    // is nothing to divide by.
    for (const bool rolling : { true, false })
    {
        BusAnalyzer analyzer(rolling, true);
        analyzer.prepare(48000.0, 512);
        feed(analyzer, silence(2, 48000 * 4), 512);
        EXPECT_EQ(analyzer.blockPeak.load(), 0.0f);
        EXPECT_EQ(analyzer.maxPeak.load(), 0.0f);
        EXPECT_EQ(analyzer.meterLevel.load(), 0.0f);
        EXPECT_EQ(analyzer.meterDb.load(), -100.0f);
        EXPECT_EQ(analyzer.momentaryLufs.load(), -70.0f);
        EXPECT_EQ(analyzer.shortTermLufs.load(), -70.0f);
        EXPECT_EQ(analyzer.recentSpread.load(), -1.0f);
        EXPECT_EQ(analyzer.lastActiveMs.load(), 0u);
        EXPECT_FALSE(analyzer.widthPrintValid.load());
        EXPECT_EQ(analyzer.delayMs.load(), 0.0f);
        EXPECT_EQ(analyzer.delayCorrelation.load(), 0.0f);
        for (const auto& v : analyzer.fineDb)
        {
            EXPECT_EQ(v.load(), -80.0f);
        }

        StemProfile profile;
        // Cleared first, so the 1 expected below has to come from fillStemProfile. A silent
        // profile still counts as valid, with its fields at their floors and -1 for crest and
        // spread.
        profile.valid = 0;
        analyzer.fillStemProfile(profile);
        EXPECT_EQ(profile.valid, 1u);
        EXPECT_EQ(profile.lufs, -70.0f);
        EXPECT_EQ(profile.peak, 0.0f);
        EXPECT_EQ(profile.crest, -1.0f);
        for (float v : profile.ltas)
        {
            EXPECT_EQ(v, -80.0f);
        }
        for (float v : profile.width)
        {
            EXPECT_EQ(v, -60.0f);
        }
        EXPECT_EQ(profile.spread, -1.0f);
        EXPECT_EQ(profile.hit, -70.0f);

        WidthPrint width;
        // Set to 1 first for the opposite reason: the fill has to clear it, since silence has no
        // width to report.
        width.valid = 1;
        analyzer.fillWidthPrint(width);
        EXPECT_EQ(width.valid, 0u);
        for (float v : width.octaveWidthDb)
        {
            EXPECT_EQ(v, -60.0f);
        }
        EXPECT_EQ(width.sideCoherence, 0.0f);
        EXPECT_EQ(width.tailWidthDb, 0.0f);

        FinePrint fine;
        analyzer.fillFinePrint(fine);
        EXPECT_EQ(fine.valid, 1u);
        for (float v : fine.fineDb)
        {
            EXPECT_EQ(v, -80.0f);
        }
    }
}

TEST(BusAnalyzerSpectra, RecordsCarryTheOutputsWordForWord)
{
    const double fs = 44100.0;
    const int frames = 2048 * 30;
    const auto a = noise(frames, 0.1f, 81);
    BusAnalyzer analyzer(false, true);
    analyzer.prepare(fs, 512);
    // The right channel is a delayed, quieter copy of the left with noise added, so the delay,
    // coherence and width fields carry real values and a mixed-up field is likely to show.
    feed(analyzer, Signal { a, mixed(scaled(delayed(a, 100), 0.7f), noise(frames, 0.05f, 82)) }, 512);

    StemProfile profile;
    analyzer.fillStemProfile(profile);
    // Exact equality is right here, because the record should hold the very float that was
    // published, not one computed again.
    EXPECT_EQ(profile.lufs, analyzer.integratedLufs.load());
    EXPECT_EQ(profile.peak, analyzer.maxPeak.load());
    EXPECT_EQ(profile.crest, analyzer.crestDb.load());
    EXPECT_EQ(profile.spread, analyzer.loudnessSpread.load());
    EXPECT_EQ(profile.hit, analyzer.hitLufs.load());
    for (size_t b = 0; b < 28; ++b)
    {
        EXPECT_EQ(profile.ltas[b], analyzer.ltasDb[b].load());
    }
    for (size_t b = 0; b < 3; ++b)
    {
        EXPECT_EQ(profile.width[b], analyzer.widthDb[b].load());
    }
    // Guards against the equalities passing on idle values: noise of 0.1 rms peaks at roughly four
    // times that over 61440 samples.
    EXPECT_GT(profile.peak, 0.3f);
    EXPECT_LT(profile.peak, 1.0f);

    WidthPrint width;
    analyzer.fillWidthPrint(width);
    EXPECT_EQ(width.valid, 1u);
    for (size_t o = 0; o < 8; ++o)
    {
        EXPECT_EQ(width.octaveWidthDb[o], analyzer.octaveWidthDb[o].load());
    }
    EXPECT_EQ(width.sideCoherence, analyzer.sideCoherence.load());
    EXPECT_EQ(width.delayMs, analyzer.delayMs.load());
    // 100 samples at 44.1 kHz are 2.268 ms. This falls on a whole lag, so the tolerance can be far
    // tighter than in the 5 ms test.
    EXPECT_NEAR(width.delayMs, 100 * 1000.0 / fs, 1e-3);
    EXPECT_EQ(width.delayCorrelation, analyzer.delayCorrelation.load());
    EXPECT_EQ(width.tailWidthDb, analyzer.tailWidthDb.load());
    for (auto w : width.reserved)
    {
        EXPECT_EQ(w, 0u);
    }

    FinePrint fine;
    analyzer.fillFinePrint(fine);
    EXPECT_EQ(fine.valid, 1u);
    for (size_t i = 0; i < 224; ++i)
    {
        EXPECT_EQ(fine.fineDb[i], analyzer.fineDb[i].load());
    }
}

TEST(BusAnalyzerSpectra, NonSpectralAnalyzerHasNoFineTransform)
{
    BusAnalyzer analyzer(true, false);
    analyzer.prepare(44100.0, 512);
    // With false as the second constructor argument, loudness is still measured, but the spectrum
    // stays at its floor and the activity time at 0, even for noise that is clearly audible.
    EXPECT_EQ(analyzer.getFineFftSize(), 0);
    const auto a = noise(44100, 0.2f, 1);
    feed(analyzer, Signal { a, a }, 512);
    EXPECT_GT(analyzer.integratedLufs.load(), -30.0f);
    EXPECT_EQ(analyzer.ltasDb[15].load(), -80.0f);
    EXPECT_EQ(analyzer.lastActiveMs.load(), 0u);
}

// Offsets drawn on many threads at once are the same draws as on one thread.
TEST(BusAnalyzerFrameOffset, SeededDrawsRepeatAcrossThreads)
{
    constexpr int count = 64;
    BusAnalyzer::seedFrameOffsets(1234);
    std::multiset<int> sequential;
    std::vector<int> inOrder;
    for (int i = 0; i < count; ++i)
    {
        // The offset can be read without calling prepare, so constructing the analyzer is enough
        // to take one draw from the shared sequence.
        BusAnalyzer a(true, false);
        sequential.insert(a.getFrameOffset());
        inOrder.push_back(a.getFrameOffset());
        EXPECT_GE(a.getFrameOffset(), 0);
        EXPECT_LT(a.getFrameOffset(), 2048);
    }
    // At least 49 of the 64 draws must differ. A few repeats among 2048 possible offsets are
    // normal, but a generator stuck on a handful of values fails.
    EXPECT_GT(std::set<int>(inOrder.begin(), inOrder.end()).size(), count * 3 / 4);

    BusAnalyzer::seedFrameOffsets(1234);
    // Seeding again restarts the sequence, so the first draw must repeat.
    BusAnalyzer first(true, false);
    EXPECT_EQ(first.getFrameOffset(), inOrder[0]);

    BusAnalyzer::seedFrameOffsets(1234);
    std::mutex m;
    // Which thread gets which draw is up to the scheduler, so order can't be compared. A multiset
    // ignores order but still counts duplicates, so an offset handed out twice by a race would
    // show.
    std::multiset<int> parallel;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < count / 8; ++i)
                {
                    BusAnalyzer a(true, false);
                    // The lock covers the insertion alone. Taking it before the construction would
                    // put the draws in line and leave nothing concurrent to test.
                    std::lock_guard<std::mutex> lock(m);
                    parallel.insert(a.getFrameOffset());
                }
            });
    // All threads must have finished before `parallel` is read below without the lock.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(parallel, sequential);
}
