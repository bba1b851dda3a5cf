// The second product's meters fed directly: loudness against libebur128, the true peak,
// the spectrum, the loudness centre's range and counters, and the history ring.

#include "helper/KestrunBlocks.h"
#include "helper/LoudnessCentre.h"
#include "helper/LoudnessMatch.h"
#include "helper/ReferenceMeter.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
constexpr double rate = 48000.0;

struct Stereo
{
    std::vector<float> left, right;
    void append(double levelDb, double seconds, double freq = 1000.0, double phase = 0.0)
    {
        const double a = std::pow(10.0, levelDb / 20.0);
        const size_t n = static_cast<size_t>(seconds * rate);
        const size_t start = left.size();
        for (size_t i = 0; i < n; ++i)
        {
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
        const int n = static_cast<int>(std::min<size_t>(960, to - i));
        const float* ch[2] = { s.left.data() + i, s.right.data() + i };
        f(ch, n);
    }
}

double libebur128Integrated(const Stereo& s, double gainDb = 0.0)
{
    ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(rate), EBUR128_MODE_I);
    std::vector<float> interleaved;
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
        { "-36/-23/-36", { { -36, 10 }, { -23, 60 }, { -36, 10 } } },
        { "-72/-36/-23/-36/-72", { { -72, 10 }, { -36, 10 }, { -23, 60 }, { -36, 10 }, { -72, 10 } } },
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
            const auto L = helper::gatedLoudness(m.histogram(), g);
            ASSERT_TRUE(L.has_value());
            EXPECT_NEAR(*L + g, libebur128Integrated(s, g), 0.1) << c.name << " g=" << g;
        }
    }
}
} // namespace
