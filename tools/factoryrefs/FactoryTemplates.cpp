#include "FactoryTemplates.h"

#include "master/reference/ReferenceMeasure.h"
#include "shared/BusAnalyzer.h"

#include <cmath>
#include <cstring>

namespace FactoryTemplates
{
namespace
{
constexpr double twoPi = 6.283185307179586;

// A generator whose numbers are the same on every machine: raw 64-bit outputs of the
// standard Mersenne Twister turned into doubles by hand (the library's distributions are
// not portable).
class Random
{
public:
    explicit Random(uint64_t seed) : state(seed) {}
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    double range(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    double noise() { return 2.0 * uniform() - 1.0; }
    int pick(int n) { return static_cast<int>(uniform() * n) % n; }

private:
    uint64_t next()
    {
        // splitmix64
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    uint64_t state;
};

uint64_t fnv1a(const juce::String& text)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (const char* p = text.toRawUTF8(); *p != 0; ++p)
    {
        h ^= static_cast<unsigned char>(*p);
        h *= 0x100000001b3ull;
    }
    return h;
}

// What sets one genre's arrangement apart.
struct Style
{
    double bpm;
    double swing;     // 0 straight .. 0.33 triplet feel on the off-beat eighths
    const char* kick; // sixteen sixteenths: 'x' = hit
    const char* snare;
    int hatStep;        // a hat every this many sixteenths
    double hatOpen;     // decay of the hats in seconds
    double kickDecay;   // seconds
    double kickPitch;   // Hz at rest
    double snareNoise;  // share of noise in the snare
    int bassWave;       // 0 sine, 1 saw, 2 square
    double bassDrive;   // soft clipping amount
    int chordWave;      // 0 soft pad, 1 bright saw stack, 2 plucked strings
    double chordWidth;  // 0 mono .. 1 wide
    double vocalBreath; // noise in the voice
    double levelsDb[6]; // kick, snare, cymbals, bass, other, vocals
};

const Style& styleOf(int genre)
{
    // clang-format off
    static const Style styles[6] = {
        // One genre a row, in the order of Style's members; the last column names it.
        { 118, 0.0,  "x.......x.x.....", "....x.......x...", 2, 0.05, 0.25, 55, 0.6, 0, 0.2, 0, 0.6, 0.15, { -9, -11, -19, -10, -12, -8 } }, // pop
        { 90,  0.2,  "x......x..x.....", "....x.......x..x", 1, 0.04, 0.35, 50, 0.4, 0, 0.1, 0, 0.7, 0.25, { -10, -13, -22, -9, -14, -7 } }, // rnb
        { 130, 0.0,  "x.....x.x.......", "....x.......x...", 2, 0.12, 0.2,  60, 0.7, 1, 0.6, 1, 0.9, 0.1,  { -10, -9, -16, -11, -9, -10 } }, // rock
        { 126, 0.0,  "x...x...x...x...", "....x.......x...", 4, 0.15, 0.3,  48, 0.9, 1, 0.4, 1, 1.0, 0.05, { -7, -12, -17, -9, -11, -13 } }, // electronic
        { 88,  0.12, "x........xx.....", "....x.......x...", 1, 0.03, 0.6,  45, 0.5, 0, 0.5, 0, 0.5, 0.3,  { -8, -9, -20, -8, -16, -7 } }, // hiphop
        { 105, 0.05, "x.......x.......", "....x.......x...", 2, 0.04, 0.18, 65, 0.8, 0, 0.0, 2, 0.8, 0.2,  { -13, -14, -21, -12, -11, -8 } }, // country
    };
    // clang-format on
    return styles[genre];
}

double midiHz(double note)
{
    return 440.0 * std::pow(2.0, (note - 69.0) / 12.0);
}

double wave(int shape, double phase)
{
    const double p = phase - std::floor(phase);
    switch (shape)
    {
    case 1:
        return 2.0 * p - 1.0;
    case 2:
        return p < 0.5 ? 1.0 : -1.0;
    default:
        return std::sin(twoPi * p);
    }
}

void addSample(juce::AudioBuffer<float>& b, int i, double l, double r)
{
    if (i >= 0 && i < b.getNumSamples())
    {
        b.getWritePointer(0)[i] += static_cast<float>(l);
        b.getWritePointer(1)[i] += static_cast<float>(r);
    }
}

void normaliseTo(juce::AudioBuffer<float>& b, double rmsDb)
{
    double sum = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
            sum += static_cast<double>(b.getSample(ch, i)) * b.getSample(ch, i);
    const double rms = std::sqrt(sum / (2.0 * b.getNumSamples()));
    if (rms > 0.0)
        b.applyGain(static_cast<float>(std::pow(10.0, rmsDb / 20.0) / rms));
}

// A one-pole low-pass over a whole channel.
void lowPass(juce::AudioBuffer<float>& b, double hz)
{
    const double a = 1.0 - std::exp(-twoPi * hz / rate);
    for (int ch = 0; ch < 2; ++ch)
    {
        double y = 0.0;
        float* x = b.getWritePointer(ch);
        for (int i = 0; i < b.getNumSamples(); ++i)
            x[i] = static_cast<float>(y += a * (x[i] - y));
    }
}
} // namespace

namespace
{
// Each template's random seed comes from a scrambled code of its genre and number. The seed
// stays apart from the id, so numbering the ids never changes a template's sound.
uint64_t seedOf(int genre, int number)
{
    uint64_t h = fnv1a(juce::String("tonequill-template/") + genres[static_cast<size_t>(genre)].key + "/" +
                       juce::String(number));
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
    h ^= h >> 31;
    return fnv1a(
        "factory-gt-" +
        juce::String::toHexString(static_cast<juce::int64>(h & 0xffffffffffull)).paddedLeft('0', 10));
}
} // namespace

juce::String idOf(int genre, int number)
{
    // The factory list follows the documents' names, so the genre and then the number lead:
    // within a genre the templates list in the order of their numbers.
    const auto code = (static_cast<juce::int64>(genre) << 16) | static_cast<juce::int64>(number);
    return "factory-gt-" + juce::String::toHexString(code).paddedLeft('0', 10);
}

namespace
{
// One template's band: the song's key, tempo and colour drawn once, then each instrument
// written note by note. The random numbers are drawn in a fixed order, so a template always
// sounds the same.
class Band
{
public:
    Band(const Style& style, Random& random) : s(style), rnd(random)
    {
        sixteenth = 60.0 / (s.bpm * rnd.range(0.94, 1.06)) / 4.0;
        root = 36.0 + rnd.pick(12); // the key's bass note
        brightness = rnd.range(0.7, 1.4);
        width = std::clamp(s.chordWidth * rnd.range(0.8, 1.2), 0.0, 1.0);
        static const int progressions[4][4] = {
            { 0, 7, 9, 5 }, { 0, 5, 7, 5 }, { 9, 5, 0, 7 }, { 0, 3, 10, 5 }
        };
        progression = progressions[rnd.pick(4)];
    }

    void play(Arrangement& a)
    {
        const int steps = static_cast<int>(seconds / sixteenth);
        for (int step = 0; step < steps; ++step)
        {
            const int inBar = step % 16;
            const int t0 = static_cast<int>(stepTime(step) * rate);
            const int bar = step / 16;
            const double chordRoot = root + progression[bar % 4];

            if (s.kick[inBar] == 'x' || (rnd.uniform() < 0.06 && inBar % 2 == 0))
                kick(a.kick, t0);
            if (s.snare[inBar] == 'x' || (rnd.uniform() < 0.04 && inBar % 4 == 3))
                snare(a.snare, t0, s.snare[inBar] == 'x');
            if (inBar % s.hatStep == 0)
                hat(a.cymbals, t0, inBar);
            // Bass: the chord root on every eighth, a fifth now and then.
            if (inBar % 2 == 0)
                bass(a.bass, t0, chordRoot);
            // Other: a chord per bar (pads or strummed), or plucks on the eighths.
            if ((s.chordWave != 2 && inBar == 0) || (s.chordWave == 2 && inBar % 2 == 0))
                chord(a.other, t0, chordRoot, bar, step);
            // Vocals: a phrase note on each quarter of the first three bars of four.
            if (inBar % 4 == 0 && bar % 4 != 3 && rnd.uniform() < 0.85)
                vocal(a.vocals, t0, chordRoot);
        }
        lowPass(a.other, 3000.0 * brightness);
    }

private:
    double stepTime(int step)
    {
        return step * sixteenth + ((step % 2) == 1 ? s.swing * sixteenth : 0.0) + rnd.range(-0.002, 0.002);
    }

    void kick(juce::AudioBuffer<float>& out, int t0)
    {
        const double vel = rnd.range(0.85, 1.0);
        const int len = static_cast<int>(s.kickDecay * 4.0 * rate);
        double phase = 0.0;
        for (int i = 0; i < len; ++i)
        {
            const double t = i / rate;
            phase += (s.kickPitch + 120.0 * std::exp(-t / 0.03)) / rate;
            const double v = vel * std::exp(-t / s.kickDecay) * std::sin(twoPi * phase) +
                             (i < 64 ? 0.3 * vel * rnd.noise() * (1.0 - i / 64.0) : 0.0);
            addSample(out, t0 + i, v, v);
        }
    }

    void snare(juce::AudioBuffer<float>& out, int t0, bool onBeat)
    {
        const double vel = onBeat ? rnd.range(0.85, 1.0) : rnd.range(0.2, 0.4);
        const int len = static_cast<int>(0.25 * rate);
        double lp = 0.0;
        for (int i = 0; i < len; ++i)
        {
            const double t = i / rate;
            lp += 0.5 * (rnd.noise() - lp);
            const double body = std::sin(twoPi * 190.0 * t) * std::exp(-t / 0.04);
            const double v = vel * ((1.0 - s.snareNoise) * body + s.snareNoise * lp * std::exp(-t / 0.07));
            addSample(out, t0 + i, v * 0.95, v);
        }
    }

    void hat(juce::AudioBuffer<float>& out, int t0, int inBar)
    {
        const bool open = (inBar % 8) == 6;
        const double decay = open ? s.hatOpen * 3.0 : s.hatOpen;
        const double vel = (inBar % 4 == 0 ? 0.8 : 0.55) * rnd.range(0.8, 1.0);
        const int len = static_cast<int>(decay * 5.0 * rate);
        double prev = 0.0;
        const double pan = rnd.range(-0.3, 0.3);
        for (int i = 0; i < len; ++i)
        {
            const double x = rnd.noise();
            const double hp = x - prev; // a first difference: most energy up high
            prev = x;
            const double v = vel * hp * std::exp(-(i / rate) / decay);
            addSample(out, t0 + i, v * (1.0 - pan), v * (1.0 + pan));
        }
    }

    void bass(juce::AudioBuffer<float>& out, int t0, double chordRoot)
    {
        const double note = chordRoot + ((rnd.uniform() < 0.2) ? 7.0 : 0.0);
        const double hz = midiHz(note);
        const int len = static_cast<int>(2.0 * sixteenth * rate * 0.95);
        for (int i = 0; i < len; ++i)
        {
            const double t = i / rate;
            double v = wave(s.bassWave, hz * t) * std::min(1.0, t / 0.005) * std::exp(-t / 0.4);
            v = std::tanh(v * (1.0 + 4.0 * s.bassDrive)) / std::tanh(1.0 + 4.0 * s.bassDrive);
            addSample(out, t0 + i, v, v);
        }
    }

    double chordSample(double hz, double t) const
    {
        if (s.chordWave == 0)
            return std::sin(twoPi * hz * t) + 0.3 * brightness * std::sin(twoPi * 2.0 * hz * t);
        if (s.chordWave == 1)
            return 0.5 * (wave(1, hz * t) + wave(1, hz * 1.005 * t));
        return wave(1, hz * t) * std::exp(-t / 0.15);
    }

    void chord(juce::AudioBuffer<float>& out, int t0, double chordRoot, int bar, int step)
    {
        const int len = static_cast<int>((s.chordWave == 2 ? 0.6 : 16.0 * sixteenth) * rate);
        const double notes[3] = { chordRoot + 24.0, chordRoot + 28.0 + (progression[bar % 4] == 9 ? -1 : 0),
                                  chordRoot + 31.0 };
        for (int v = 0; v < 3; ++v)
        {
            if (s.chordWave == 2 && v != (step / 2) % 3)
                continue;
            const double hz = midiHz(notes[v]) * rnd.range(0.998, 1.002);
            const double pan = (v - 1) * width * 0.8;
            for (int i = 0; i < len; ++i)
            {
                const double t = i / rate;
                const double x = chordSample(hz, t);
                const double env = std::min(1.0, t / (s.chordWave == 0 ? 0.2 : 0.01)) *
                                   std::min(1.0, (len - i) / (0.05 * rate));
                addSample(out, t0 + i, x * env * (1.0 - pan) * 0.3, x * env * (1.0 + pan) * 0.3);
            }
        }
    }

    // A note with vibrato and two formants, nearly mono.
    void vocal(juce::AudioBuffer<float>& out, int t0, double chordRoot)
    {
        static const int scale[5] = { 0, 2, 4, 7, 9 };
        const double note = chordRoot + 24.0 + scale[rnd.pick(5)];
        const double hz = midiHz(note);
        const int len = static_cast<int>(4.0 * sixteenth * rate * 0.9);
        double phase = 0.0, f1 = 0.0, f2 = 0.0;
        const double formant1 = rnd.range(500.0, 800.0), formant2 = rnd.range(1100.0, 2200.0) * brightness;
        for (int i = 0; i < len; ++i)
        {
            const double t = i / rate;
            phase += hz * (1.0 + 0.012 * std::sin(twoPi * 5.5 * t) * std::min(1.0, t / 0.2)) / rate;
            const double source = wave(1, phase) + s.vocalBreath * rnd.noise();
            f1 += (1.0 - std::exp(-twoPi * formant1 / rate)) * (source - f1);
            f2 += (1.0 - std::exp(-twoPi * formant2 / rate)) * (source - f2);
            const double env = std::min(1.0, t / 0.03) * std::min(1.0, (len - i) / (0.04 * rate));
            const double v = env * (0.6 * f1 + 0.4 * (f2 - f1));
            addSample(out, t0 + i, v, v * 0.97);
        }
    }

    const Style& s;
    Random& rnd;
    double sixteenth = 0.0, root = 0.0, brightness = 1.0, width = 0.0;
    const int* progression = nullptr;
};

// Each stem to its genre's level with a little jitter, transients softly held under half
// scale as a mix engineer's bus compression would, and the whole arrangement brought down
// until the mix peaks at -0.5 dBFS: a master never clips.
void levelStems(Arrangement& a, const Style& s, Random& rnd)
{
    const int n = a.kick.getNumSamples();
    const double levelJitter = 1.5;
    juce::AudioBuffer<float>* stems[6] = { &a.kick, &a.snare, &a.cymbals, &a.bass, &a.other, &a.vocals };
    for (int k = 0; k < 6; ++k)
    {
        normaliseTo(*stems[k], s.levelsDb[k] - 10.0 + rnd.range(-levelJitter, levelJitter));
        for (int ch = 0; ch < 2; ++ch)
        {
            float* x = stems[k]->getWritePointer(ch);
            for (int i = 0; i < n; ++i)
                x[i] = static_cast<float>(0.5 * std::tanh(x[i] / 0.5));
        }
    }
    float peak = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < n; ++i)
        {
            double sum = 0.0;
            for (const auto* st : stems)
                sum += st->getSample(ch, i);
            peak = std::max(peak, static_cast<float>(std::abs(sum)));
        }
    if (peak > 0.944f)
        for (auto* st : stems)
            st->applyGain(0.944f / peak);
}
} // namespace

Arrangement render(int genre, int number)
{
    const Style& s = styleOf(genre);
    Random rnd(seedOf(genre, number));
    const int n = static_cast<int>(seconds * rate);
    Arrangement a;
    for (auto* b : { &a.kick, &a.snare, &a.cymbals, &a.bass, &a.other, &a.vocals })
    {
        b->setSize(2, n);
        b->clear();
    }
    Band band(s, rnd);
    band.play(a);
    levelStems(a, s, rnd);
    return a;
}

FactoryPreset make(int genre, int number)
{
    using TonequillShared::FinePrint;
    using TonequillShared::StemProfile;
    using TonequillShared::WidthPrint;

    const Arrangement a = render(genre, number);
    const int n = a.kick.getNumSamples();
    juce::AudioBuffer<float> drums(2, n), mix(2, n);
    drums.clear();
    mix.clear();
    for (const auto* b : { &a.kick, &a.snare, &a.cymbals })
        for (int ch = 0; ch < 2; ++ch)
            drums.addFrom(ch, 0, *b, ch, 0, n);
    for (const auto* b : { &a.kick, &a.snare, &a.cymbals, &a.bass, &a.other, &a.vocals })
        for (int ch = 0; ch < 2; ++ch)
            mix.addFrom(ch, 0, *b, ch, 0, n);

    // The import's drum path: the drum bus is split by the crossovers, as when no drum
    // separator is installed.
    juce::AudioBuffer<float> kick, snare, cymbals;
    ReferenceMeasure::splitDrums(drums, kick, snare, cymbals);

    // The same analyzer frame offsets whenever this template is measured.
    BusAnalyzer::seedFrameOffsets(seedOf(genre, number));
    std::array<StemProfile, 8> profile {};
    std::array<WidthPrint, 8> width {};
    std::array<FinePrint, 7> fine {};
    std::memset(static_cast<void*>(profile.data()), 0, sizeof profile);
    std::memset(static_cast<void*>(width.data()), 0, sizeof width);
    std::memset(static_cast<void*>(fine.data()), 0, sizeof fine);

    ReferenceMeasure::analyseBuffer(mix, profile[0], width[0], nullptr);
    const juce::AudioBuffer<float>* groups[7] = { &kick,    &snare,    &cymbals, &a.bass,
                                                  &a.other, &a.vocals, &drums };
    for (int g = 0; g < 7; ++g)
        ReferenceMeasure::analyseBuffer(*groups[g], profile[static_cast<size_t>(g + 1)],
                                        width[static_cast<size_t>(g + 1)], &fine[static_cast<size_t>(g)]);

    FactoryPreset p;
    p.id = idOf(genre, number);
    p.name = juce::String(genres[static_cast<size_t>(genre)].display) + " template " + juce::String(number);
    p.genre = genres[static_cast<size_t>(genre)].key;
    p.profile.append(profile.data(), sizeof profile);
    p.width.append(width.data(), sizeof width);
    p.fine.append(fine.data(), sizeof fine);
    return p;
}

std::vector<std::pair<int, int>> all()
{
    std::vector<std::pair<int, int>> out;
    for (int g = 0; g < static_cast<int>(genres.size()); ++g)
        for (int k = 1; k <= perGenre; ++k)
            out.emplace_back(g, k);
    return out;
}
} // namespace FactoryTemplates
