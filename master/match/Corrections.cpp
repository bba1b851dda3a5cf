#include "master/match/Corrections.h"

#include "master/match/LowEndBalance.h"
#include "master/match/WidthDecision.h"
#include "shared/SpectrumBins.h"

#include <algorithm>
#include <cmath>

namespace MatchMath
{
namespace
{
constexpr int numBands = TonequillShared::numLtasBands;
constexpr int drumBusGroup = TonequillShared::drumBus;
constexpr int numSideBands = TonequillShared::numSideEqBands;
using TonequillShared::widthBandOf;
using Bands = std::array<double, numBands>;

bool has(uint32_t mask, int bit) noexcept
{
    return (mask & (1u << bit)) != 0;
}

double power(double db) noexcept
{
    return std::pow(10.0, db / 10.0);
}

struct Driver
{
    const Reference& reference;
    const Learned& learned;
    const CorrectionsInput& in;
    CorrectionsResult& out;
    std::array<LearnedGroup, numGroups> groups;
    std::array<uint32_t, numGroups> nested {};
    // A bus's width as it will be once the groups it carries are corrected.
    std::array<bool, numGroups> widthPredicted {};
    std::array<std::array<float, numWidthBands>, numGroups> predictedWidth {};
    std::array<TonequillShared::WidthPrint, numGroups> predictedPrint {};

    // Per spectrum band: the width its mean bin power stands for, and the loudness weight
    // of one unit of its power.
    Bands bandWidth {};
    Bands bandLoudness {};
    // With a known sample rate: the bins each band read, how many bands read each bin, and
    // each bin's width band (-1 = none).
    std::array<TonequillShared::BinRange, numBands> bandBins {};
    std::array<int, TonequillShared::analysisNumBins> readers {};
    std::array<int, TonequillShared::analysisNumBins> widthBandOfBin {};
    std::array<int, TonequillShared::analysisNumBins> sideBandOfBin {};

    Driver(const Reference& r, const Learned& l, const CorrectionsInput& input, CorrectionsResult& result)
        : reference(r), learned(l), in(input), out(result), groups(l.groupRecords),
          nested(nestedMasks(l.groupRecords, l.passRecords))
    {
        describeBands();
    }

    // A spectrum value is the mean power of the bins its band read; the band's power is that
    // times the bins it read, and its loudness weight is that of those bins' frequencies.
    // The analyzers read the bins of 44.1 kHz at every rate, as the references were read.
    // At the bottom several bands read the same bin, tens of hertz below or above their
    // centres: weighting a kick's spectrum at the centres misjudges its loudness by several
    // dB, so its powers land on another scale than the bus it sounds in. Without a known
    // sample rate each band is taken to span its centre frequency.
    void describeBands() noexcept
    {
        using namespace TonequillShared;
        if (!(in.sampleRate > 0.0))
        {
            for (int k = 0; k < numBands; ++k)
            {
                bandWidth[k] = ltasBandCentreHz(k);
                bandLoudness[k] = loudnessWeight(ltasBandCentreHz(k));
            }
            return;
        }
        // Width band of each bin; where two meet, the upper one takes the bin.
        widthBandOfBin.fill(-1);
        constexpr double rate = analysisGridRate;
        for (int j = 0; j < analysisNumBins; ++j)
            sideBandOfBin[j] = octaveBandOfBin(rate, j);
        for (int b = 0; b < numWidthBands; ++b)
        {
            const BinRange r = widthBinRange(rate, b);
            for (int j = std::max(r.first, 1); j < r.end; ++j)
                widthBandOfBin[j] = b;
        }
        // Loudness hears what lies above the top band and the spectrum does not show it:
        // the top band stands for it too (hats at 48 kHz carry a good part of their
        // loudness there).
        const auto binsOf = [](int k)
        {
            BinRange r = ltasBinRange(rate, k);
            if (k == numBands - 1)
                r.end = std::max(r.end, analysisNumBins);
            return r;
        };
        for (int k = 0; k < numBands; ++k)
        {
            bandBins[k] = binsOf(k);
            for (int j = bandBins[k].first; j < bandBins[k].end; ++j)
                ++readers[j];
        }
        const double binHz = rate / analysisFftSize;
        for (int k = 0; k < numBands; ++k)
        {
            const BinRange r = bandBins[k];
            double bins = 0.0, weighted = 0.0;
            for (int j = r.first; j < r.end; ++j)
            {
                // A bin several bands read counts once in all of them together.
                bins += 1.0 / readers[j];
                weighted += loudnessWeight(j * binHz) / readers[j];
            }
            bandWidth[k] = bins * binHz;
            bandLoudness[k] = weighted / bins;
        }
    }

    // Shares of each band's power in the classes `classOf` gives the bins (width bands or
    // side bands) for a spectrum. A band that reaches across an edge (184-236 Hz across 200 Hz) is
    // shared out along the slope its neighbours show: a kick falling steeply there has most
    // of that band's power below the edge, not two thirds of it above.
    template <size_t N>
    std::array<std::array<double, N>, numBands>
    binShares(const float* spectrum, const std::array<int, TonequillShared::analysisNumBins>& classOf,
              int (*classAt)(double)) const noexcept
    {
        std::array<std::array<double, N>, numBands> shares {};
        for (int k = 0; k < numBands; ++k)
        {
            if (!(in.sampleRate > 0.0))
            {
                const int c = classAt(ltasBandCentreHz(k));
                if (c >= 0)
                    shares[k][static_cast<size_t>(c)] = 1.0;
                continue;
            }
            // Power per bin goes as f^slope between the neighbours' centres.
            double slope = 0.0;
            if (k > 0 && k + 1 < numBands && spectrum[k - 1] > -79.0f && spectrum[k + 1] > -79.0f)
                slope = (spectrum[k + 1] - spectrum[k - 1]) / 10.0 /
                        std::log10(ltasBandCentreHz(k + 1) / ltasBandCentreHz(k - 1));
            double total = 0.0;
            for (int j = bandBins[k].first; j < bandBins[k].end; ++j)
            {
                const double w = std::pow(static_cast<double>(std::max(j, 1)), slope) / readers[j];
                total += w;
                if (classOf[j] >= 0)
                    shares[k][static_cast<size_t>(classOf[j])] += w;
            }
            for (auto& v : shares[k])
                v = total > 0.0 && std::isfinite(total) ? v / total : 0.0;
        }
        return shares;
    }

    // The receivers weigh their spectra at the band centres; what the master predicts of
    // their loudness compensation follows them. Per unit of power in band k.
    double receiverLoudness(int k) const noexcept
    {
        const double hz = ltasBandCentreHz(k);
        return loudnessWeight(hz) * hz / bandWidth[k];
    }

    bool valid(int g) const noexcept { return groups[g].valid != 0; }

    // A group is measured at the bus when several receivers make it up or it carries
    // other groups; a single receiver's own analysis is cleaner than the bus pass.
    bool busSourced(int g) const noexcept
    {
        const auto& pass = learned.passRecords[g];
        return pass.busValid != 0 && (pass.memberCount >= 2 || nested[g] != 0);
    }
    const float* learnedLtas(int g) const noexcept
    {
        return busSourced(g) ? learned.passRecords[g].busLtas : groups[g].memberLtas;
    }
    const float* learnedWidth(int g) const noexcept
    {
        if (widthPredicted[g])
            return predictedWidth[g].data();
        return busSourced(g) ? learned.passRecords[g].busWidth : groups[g].memberWidth;
    }
    const TonequillShared::WidthPrint& learnedWidthPrint(int g) const noexcept
    {
        if (widthPredicted[g])
            return predictedPrint[g];
        return busSourced(g) ? learned.busWidthPrints[g] : learned.memberWidthPrints[g];
    }
    const TonequillShared::FinePrint& learnedFinePrint(int g) const noexcept
    {
        return busSourced(g) ? learned.busFinePrints[g] : learned.memberFinePrints[g];
    }
    const TonequillShared::StemProfile& referenceStem(int g) const noexcept
    {
        return reference.profile[1 + g];
    }

    float smoothing(int g) const noexcept
    {
        if (in.smoothingOverride >= 0.0f)
            return in.smoothingOverride;
        return std::clamp(in.eqSmoothing + in.stemAmounts[g][smoothingOffset], 0.0f, 1.0f);
    }
    float eqFrom(int g) const noexcept
    {
        return in.withSettings && in.eqFromHz[g] > 0.0f ? in.eqFromHz[g] : 0.0f;
    }
    float eqTo(int g) const noexcept
    {
        return in.withSettings && in.eqToHz[g] > 0.0f ? in.eqToHz[g] : 1.0e9f;
    }

    Context contextFor(int g) const noexcept
    {
        const bool bus = busSourced(g);
        const auto& pass = learned.passRecords[g];
        Context c;
        c.refMixLtas = reference.profile[0].valid != 0 ? reference.profile[0].ltas : nullptr;
        c.curveSmoothing = std::max(0.5f, std::clamp(smoothing(g), 0.0f, 1.0f));
        c.eqFromHz = eqFrom(g);
        c.eqToHz = eqTo(g);
        c.learnedCrestDb = bus ? pass.busCrestDb : groups[g].memberCrestDb;
        c.learnedSpreadDb = bus ? pass.busSpreadDb : pass.memberSpreadDb;
        // Hits mean something only for a drum piece heard on its own.
        c.learnedHitLufs = g <= 2 && nested[g] == 0 ? pass.hitLufs : TonequillShared::hitUnknown;
        return c;
    }

    // Band powers of a group's learned spectrum, scaled so that their loudness-weighted
    // sum is the loudness the group was measured at; `scale` receives the factor.
    Bands bandPowers(int x, double* scale = nullptr) const noexcept
    {
        const float* s = learnedLtas(x);
        Bands p {};
        double weighted = 0.0;
        for (int k = 0; k < numBands; ++k)
        {
            // Groups with their energy at opposite ends only add up band by band in band powers.
            p[k] = s[k] <= -79.0f ? 0.0 : power(s[k]) * bandWidth[k];
            weighted += bandLoudness[k] * p[k];
        }
        const double factor = weighted != 0.0 ? power(groups[x].soloLufs) / weighted : 0.0;
        for (auto& v : p)
            v *= factor;
        if (scale != nullptr)
            *scale = factor;
        return p;
    }

    // Loudness change (dB) that a group's EQ alone gives its learned spectrum, weighted by
    // band power as the receivers weigh it when they take the change back in their trim.
    double eqLoudnessDb(int x) const noexcept
    {
        const float* s = learnedLtas(x);
        double weighted = 0.0;
        double plain = 0.0;
        for (int k = 0; k < numBands; ++k)
        {
            if (s[k] <= -79.0f)
                continue;
            const float hz = ltasBandCentreHz(k);
            const double wp = loudnessWeight(hz) * power(s[k]) * hz;
            weighted += power(eqResponseDb(groups[x].correction.eqGainDb, hz)) * wp;
            plain += wp;
        }
        return plain != 0.0 ? std::clamp(10.0 * std::log10(weighted / plain), -12.0, 12.0) : 0.0;
    }

    static int sideBandOf(double hz) noexcept
    {
        if (hz < TonequillShared::sideBandEdges[0] || hz >= TonequillShared::sideBandEdges[numSideBands])
            return -1;
        int i = 0;
        while (i < numSideBands - 1 && hz >= TonequillShared::sideBandEdges[i + 1])
            ++i;
        return i;
    }

    // Side-to-mid power ratio of a group at band k: its side band's where that was
    // measured, else its width band's.
    double sideToMid(const float* width, const TonequillShared::WidthPrint& print, int k) const noexcept
    {
        const double hz = ltasBandCentreHz(k);
        const int i = sideBandOf(hz);
        if (print.valid != 0 && i >= 0 && print.octaveWidthDb[i] > -55.0f)
            return power(print.octaveWidthDb[i]);
        return power(width[widthBandOf(hz)]);
    }

    // What a corrected group's width stage does at band k: its side is scaled by `side`
    // and gains the mid's power times `synth` (both power ratios). The receivers run the
    // automatic width decision unless the user picks another algorithm.
    struct SideChange
    {
        std::array<double, numBands> side {};
        std::array<double, numBands> synth {};
    };
    SideChange sideChangeOf(int x) const noexcept
    {
        const WidthDecision d = computeAutoWidth(reference.width[x], referenceStem(x).width,
                                                 learnedWidthPrint(x), learnedWidth(x), groups[x].correction);
        SideChange c;
        for (int k = 0; k < numBands; ++k)
        {
            const double hz = ltasBandCentreHz(k);
            const int m = widthBandOf(hz);
            const int i = sideBandOf(hz);
            const double eq = i >= 0 ? power(sideEqResponseDb(d.autoSideEqDb, hz)) : 1.0;
            c.side[k] = eq * power(std::clamp(d.autoSideDb[m], -6.0f, 6.0f));
            c.synth[k] = d.autoSynthDb[m] > -50.0f && (m > 0 || d.autoTech != 0)
                             ? eq * power(std::min(d.autoSynthDb[m], 0.0f))
                             : 0.0;
        }
        return c;
    }

    // Side EQ response in dB, as the receivers' side bands (Q 1.41) give it.
    static double sideEqResponseDb(const float* gainsDb, double hz) noexcept
    {
        double sum = 0.0;
        for (int i = 0; i < numSideBands; ++i)
        {
            const double g = gainsDb[i];
            if (!(std::abs(g) > 0.001))
                continue;
            const double f0 = TonequillShared::sideBandCentreHz(i);
            const double a = std::pow(10.0, g / 40.0), q = TonequillShared::sideEqBandQ, x = hz / f0,
                         re = 1.0 - x * x;
            sum += 10.0 * std::log10((re * re + (a * x / q) * (a * x / q)) /
                                     (re * re + (x / (a * q)) * (x / (a * q))));
        }
        return sum;
    }

    void computePlain(int g)
    {
        const Context c = contextFor(g);
        out.hitMatched[g] = usesHitLoudness(referenceStem(g).hit, c.learnedHitLufs);
        groups[g].correction = compute(referenceStem(g), reference.profile[0].lufs, learnedLtas(g),
                                       learnedWidth(g), groups[g].soloLufs, learned.learnedMixLufs, c);
    }

    // A bus is matched against what it will sound like once the groups it carries have
    // been corrected, and against the reference's stems of those groups summed with its own.
    void computeNested(int g)
    {
        const uint32_t u = nested[g];
        const auto& pass = learned.passRecords[g];

        double busScale = 0.0;
        Bands acc = bandPowers(g, &busScale);
        // Each carried group's band powers; a piece that sounded in the bus's pass times the
        // share of the bus's time it fills.
        std::array<Bands, numGroups> pieceBands {};
        for (int x = 0; x < numGroups; ++x)
            if (has(u, x))
                pieceBands[x] = bandPowers(x);
        const auto fill = includedFill(g, u, acc, pieceBands);
        for (int x = 0; x < numGroups; ++x)
            for (auto& v : pieceBands[x])
                v *= fill[static_cast<size_t>(x)];
        // The bus's own mid and side powers per band, then each carried group's change of
        // them: its EQ and level scale both, its width stage the side, and its receiver's
        // trim takes back what EQ and width add to its loudness.
        const float* busWidth = pass.busValid != 0 ? pass.busWidth : groups[g].memberWidth;
        const auto& busPrint = pass.busValid != 0 ? learned.busWidthPrints[g] : learned.memberWidthPrints[g];
        const Bands share = includedShare(g, u, acc, pieceBands);
        // Where the pieces that sounded in the bus's pass make it up, its mid and side are
        // theirs, each split by its own side-to-mid ratios: inside one octave a kick falls
        // and hats rise, and one ratio for the whole bus would hand the hats' side to the
        // kick's bands. What the pieces leave over splits by the bus's ratios.
        Bands mid {}, side {}, pieces {};
        for (int x = 0; x < numGroups; ++x)
        {
            if (!has(u, x) || !has(pass.includedGroups, x))
                continue;
            const Bands& px = pieceBands[x];
            for (int k = 0; k < numBands; ++k)
            {
                const double p = px[k] * share[k];
                const double r = sideToMid(learnedWidth(x), learnedWidthPrint(x), k);
                mid[k] += p / (1.0 + r);
                side[k] += p * r / (1.0 + r);
                pieces[k] += p;
            }
        }
        for (int k = 0; k < numBands; ++k)
        {
            const double rest = std::max(0.0, acc[k] - pieces[k]);
            const double r = sideToMid(busWidth, busPrint, k);
            mid[k] += rest / (1.0 + r);
            side[k] += rest * r / (1.0 + r);
        }
        const Bands measuredMid = mid, measuredSide = side;
        Bands delta {};
        for (int x = 0; x < numGroups; ++x)
        {
            if (!has(u, x))
                continue;
            Bands px = pieceBands[x];
            if (has(pass.includedGroups, x))
                for (int k = 0; k < numBands; ++k)
                    px[k] *= share[k];
            const SideChange change = sideChangeOf(x);
            const float* xWidth = learnedWidth(x);
            const auto& xPrint = learnedWidthPrint(x);
            const double eqLoud = eqLoudnessDb(x);
            Bands ratio {};
            double weighted = 0.0, widened = 0.0;
            for (int k = 0; k < numBands; ++k)
            {
                const double r = sideToMid(xWidth, xPrint, k);
                ratio[k] = r;
                const double stage = (1.0 + change.side[k] * r + change.synth[k]) / (1.0 + r);
                weighted += receiverLoudness(k) * px[k];
                widened += receiverLoudness(k) * px[k] * stage;
            }
            const double widthTrim = weighted > 0.0 && widened > 0.0 ? weighted / widened : 1.0;
            const bool included = has(pass.includedGroups, x); // already sounded in g's pass
            for (int k = 0; k < numBands; ++k)
            {
                const double resp = eqResponseDb(groups[x].correction.eqGainDb, ltasBandCentreHz(k));
                const double gain = power(resp - eqLoud + groups[x].correction.groupGainDb) * widthTrim;
                const double r = ratio[k];
                const double m0 = px[k] / (1.0 + r), s0 = px[k] * r / (1.0 + r);
                const double m1 = m0 * gain, s1 = (s0 * change.side[k] + m0 * change.synth[k]) * gain;
                if (!included)
                {
                    acc[k] += px[k];
                    mid[k] += m0;
                    side[k] += s0;
                }
                delta[k] += (m1 + s1) - px[k];
                mid[k] += m1 - m0;
                side[k] += s1 - s0;
            }
        }
        predictWidth(g, mid, side, measuredMid, measuredSide, busWidth, busPrint);

        // The bus's level is the loudness of the predicted powers, weighted as they were
        // scaled: a plain power sum would read a bass-heavy bus several dB louder than its
        // measured loudness, and the level match would cut it by that much. The predicted
        // spectrum goes back to the scale of the bus's own, so that a bus whose groups
        // change nothing is predicted as it was measured.
        const double toSpectrum = busScale > 0.0 ? 1.0 / busScale : 1.0;
        float predicted[numBands];
        double total = 0.0;
        for (int k = 0; k < numBands; ++k)
        {
            const double p = std::max(0.001 * acc[k], acc[k] + delta[k]);
            total += bandLoudness[k] * p;
            const double mean = p / bandWidth[k] * toSpectrum;
            predicted[k] =
                mean <= 1.0e-12 ? -80.0f : std::max(-80.0f, static_cast<float>(10.0 * std::log10(mean)));
        }
        const float busLufs = total > 0.0 ? static_cast<float>(10.0 * std::log10(total)) : -70.0f;

        TonequillShared::StemProfile combined = referenceStem(g);
        for (int x = 0; x < numGroups; ++x)
        {
            const auto& stem = referenceStem(x);
            // The reference's drum bus stem already holds the drum pieces.
            if (!has(u, x) || stem.valid == 0 || (g == drumBusGroup && x <= 2))
                continue;
            for (int k = 0; k < numBands; ++k)
                combined.ltas[k] =
                    static_cast<float>(10.0 * std::log10(power(combined.ltas[k]) + power(stem.ltas[k])));
            if (stem.lufs > -60.0f)
                combined.lufs =
                    static_cast<float>(10.0 * std::log10(power(combined.lufs) + power(stem.lufs)));
        }

        const Context c = contextFor(g);
        out.hitMatched[g] = usesHitLoudness(referenceStem(g).hit, c.learnedHitLufs);
        groups[g].correction = compute(combined, reference.profile[0].lufs, predicted, learnedWidth(g),
                                       busLufs, learned.learnedMixLufs, c);
    }

    // Groups that sounded in g's pass are part of its measurement. Their band powers come
    // from their own loudness through a band-centre loudness curve, the bus's from the
    // bus's, and the two scales differ by a fraction of a dB (a low tone sits off its
    // band's centre); a piece turned up or down by several dB multiplies that into the
    // bus's predicted shape and width. Where the included pieces add up to within 3 dB of
    // what the bus measured, the bus is taken to be those pieces and they are rescaled to
    // it; they never hold more than the bus.
    Bands includedShare(int g, uint32_t u, const Bands& acc,
                        const std::array<Bands, numGroups>& pieceBands) const noexcept
    {
        Bands sum {};
        for (int x = 0; x < numGroups; ++x)
            if (has(u, x) && has(learned.passRecords[g].includedGroups, x))
                for (int k = 0; k < numBands; ++k)
                    sum[k] += pieceBands[x][k];
        Bands share;
        for (int k = 0; k < numBands; ++k)
            share[k] = sum[k] > 0.0 && (sum[k] > acc[k] || sum[k] > 0.5 * acc[k]) ? acc[k] / sum[k] : 1.0;
        return share;
    }

    // How much of the bus's time each piece that sounded in g's pass fills (1 for carried
    // groups that did not sound in it). A piece is measured while it sounds: quiet frames
    // and blocks are gated out of its spectrum and loudness, so a snare struck once a
    // second reads about twice the power it adds to a bus that kick and hats fill all the
    // time. Taken at that, it crowds the other pieces out of the bus's bands when they are
    // rescaled to the bus. One factor per piece is fitted so that the pieces add up to the
    // bus, by least squares of the relative error over the bands where they make up most
    // of it; it never raises a piece.
    std::array<double, numGroups> includedFill(int g, uint32_t u, const Bands& acc,
                                               const std::array<Bands, numGroups>& pieceBands) const noexcept
    {
        std::array<double, numGroups> fill;
        fill.fill(1.0);
        std::array<Bands, numGroups> q {};
        std::array<bool, numGroups> piece {};
        Bands sum {};
        for (int x = 0; x < numGroups; ++x)
        {
            piece[x] = has(u, x) && has(learned.passRecords[g].includedGroups, x);
            if (!piece[x])
                continue;
            q[x] = pieceBands[x];
            for (int k = 0; k < numBands; ++k)
                sum[k] += q[x][k];
        }
        std::array<bool, numBands> fitted {};
        for (int k = 0; k < numBands; ++k)
        {
            fitted[k] = acc[k] > 0.0 && sum[k] > 0.5 * acc[k];
            for (int x = 0; x < numGroups; ++x)
                q[x][k] = fitted[k] ? q[x][k] / acc[k] : 0.0;
        }
        // Coordinate descent on sum over fitted bands of (sum_x fill_x q_x - 1)^2, each
        // factor kept within [1/16, 1].
        for (int round = 0; round < 50; ++round)
            for (int x = 0; x < numGroups; ++x)
            {
                if (!piece[x])
                    continue;
                double num = 0.0, den = 0.0;
                for (int k = 0; k < numBands; ++k)
                {
                    if (!fitted[k] || q[x][k] <= 0.0)
                        continue;
                    double others = 0.0;
                    for (int y = 0; y < numGroups; ++y)
                        if (y != x)
                            others += fill[y] * q[y][k];
                    num += q[x][k] * (1.0 - others);
                    den += q[x][k] * q[x][k];
                }
                if (den > 0.0)
                    fill[x] = std::clamp(num / den, 1.0 / 16.0, 1.0);
            }
        return fill;
    }

    // The bus's width values and width print with its side-to-mid ratios predicted. Band
    // powers split by
    // octave ratios only approximate what the analyzer sums over a width band's bins (a
    // kick's spectrum band reaching below 200 Hz counts in full), so the ratios move from
    // the measured ones by what the split predicts for the change: a bus whose groups
    // change nothing keeps its measured width.
    void predictWidth(int g, const Bands& mid, const Bands& side, const Bands& measuredMid,
                      const Bands& measuredSide, const float* measured,
                      const TonequillShared::WidthPrint& print)
    {
        const auto moved = [](double s, double m, double s0, double m0, float from)
        {
            if (!(m > 1.0e-30) || !(s > 0.0))
                return from;
            const double ratio = 10.0 * std::log10(s / m);
            // Without a side before the change there is nothing to move from.
            const double to = m0 > 1.0e-30 && s0 > 0.0 ? from + ratio - 10.0 * std::log10(s0 / m0) : ratio;
            return static_cast<float>(std::clamp(to, -60.0, 12.0));
        };
        const auto shares = binShares<numWidthBands>(learnedLtas(g), widthBandOfBin, widthBandOf);
        const auto octaves = binShares<numSideBands>(learnedLtas(g), sideBandOfBin, sideBandOf);
        for (int b = 0; b < numWidthBands; ++b)
        {
            double m = 0.0, sd = 0.0, m0 = 0.0, s0 = 0.0;
            for (int k = 0; k < numBands; ++k)
            {
                const double w = shares[k][b];
                m += w * mid[k];
                sd += w * side[k];
                m0 += w * measuredMid[k];
                s0 += w * measuredSide[k];
            }
            // A band the bus was not measured in stays unmeasured.
            predictedWidth[g][b] = measured[b] > -50.0f ? moved(sd, m, s0, m0, measured[b]) : measured[b];
        }
        predictedPrint[g] = print;
        // How the bus is wide (panned, delayed, blooming) was measured with its pieces as
        // they were; corrected, each piece takes the reference's way in its own width stage.
        // Judged from the stale measures, a small predicted width shortfall would be taken
        // for another technique and synthesised across the whole width band.
        const auto& ref = reference.width[g];
        if (ref.valid != 0 && print.valid != 0)
        {
            predictedPrint[g].sideCoherence = ref.sideCoherence;
            predictedPrint[g].delayMs = ref.delayMs;
            predictedPrint[g].delayCorrelation = ref.delayCorrelation;
            predictedPrint[g].tailWidthDb = ref.tailWidthDb;
        }
        for (int i = 0; i < numSideBands; ++i)
        {
            double m = 0.0, sd = 0.0, m0 = 0.0, s0 = 0.0;
            for (int k = 0; k < numBands; ++k)
            {
                const double w = octaves[k][i];
                m += w * mid[k];
                sd += w * side[k];
                m0 += w * measuredMid[k];
                s0 += w * measuredSide[k];
            }
            if (print.octaveWidthDb[i] > -55.0f)
                predictedPrint[g].octaveWidthDb[i] = moved(sd, m, s0, m0, print.octaveWidthDb[i]);
        }
        widthPredicted[g] = true;
    }

    void computeGroup(int g)
    {
        if (nested[g] == 0)
            computePlain(g);
        else
            computeNested(g);
    }

    void computeInNestingOrder()
    {
        bool done[numGroups] = {};
        const auto ready = [&](int g)
        {
            for (int x = 0; x < numGroups; ++x)
                if (has(nested[g], x) && !done[x])
                    return false;
            return true;
        };
        for (bool progress = true; progress;)
        {
            progress = false;
            for (int g = 0; g < numGroups; ++g)
            {
                if (valid(g) && !done[g] && ready(g))
                {
                    computeGroup(g);
                    done[g] = true;
                    progress = true;
                }
            }
        }
        // Groups that carry each other: no order satisfies both, so take index order.
        for (int g = 0; g < numGroups; ++g)
            if (valid(g) && !done[g])
            {
                computeGroup(g);
                done[g] = true;
            }
    }

    void balanceLowEndIfAsked()
    {
        if (!in.lowEndBalance || !learned.learnedMixLtasValid || reference.profile[0].valid == 0)
            return;
        LowEndInput balance;
        for (int g = 0; g < numGroups; ++g)
        {
            auto& b = balance.groups[g];
            const auto& pass = learned.passRecords[g];
            b.valid = valid(g);
            b.eqGainDb = groups[g].correction.eqGainDb;
            b.groupGainDb = groups[g].correction.groupGainDb;
            std::copy_n(learnedLtas(g), numBands, b.spectrum.begin());
            b.busValid = pass.busValid != 0;
            std::copy_n(pass.busLtas, numBands, b.busLtas.begin());
            b.carrierGroups = pass.carrierGroups;
            b.includedGroups = pass.includedGroups;
            b.nested = nested[g];
        }
        balance.learnedMixLtas = learned.learnedMixLtas;
        std::copy_n(reference.profile[0].ltas, numBands, balance.referenceMixLtas.begin());
        balanceLowEnd(balance);
        for (int g = 0; g < numGroups; ++g)
            if (valid(g))
                groups[g].correction.eqGainDb = balance.groups[g].eqGainDb;
    }

    void decideWidths()
    {
        for (int g = 0; g < numGroups; ++g)
            out.widthDecisions[g] =
                valid(g) ? computeAutoWidth(reference.width[g], referenceStem(g).width, learnedWidthPrint(g),
                                            learnedWidth(g), groups[g].correction)
                         : WidthDecision {};
    }

    void computeFineCurves()
    {
        for (int g = 0; g < numGroups; ++g)
        {
            FineCurveInput f;
            f.groupValid = valid(g);
            f.referenceValid = referenceStem(g).valid != 0;
            f.eqGainDb = groups[g].correction.eqGainDb;
            f.learnedFine = &learnedFinePrint(g);
            f.learnedLtas = learnedLtas(g);
            f.referenceFine = &reference.fine[g];
            f.referenceLtas = referenceStem(g).ltas;
            f.hasNestedGroups = nested[g] != 0;
            f.busSourced = busSourced(g);
            f.smoothing = smoothing(g);
            f.eqFromHz = eqFrom(g);
            f.eqToHz = eqTo(g);
            out.groupFineDb[g] = fineCorrectionCurve(f);
        }
    }

    void runAutoEqIfPending()
    {
        out.smoothingChecksum = smoothingChecksum(in.eqSmoothing, in.stemAmounts);
        if (!in.autoEqPending)
            return;
        out.autoEqConsumed = true;
        if (!in.defaults.eqAuto)
            return;
        out.autoEq = decideAutoEq(groups, in.defaults);
        if (out.autoEq)
            out.autoEqLogLine = autoEqLogLine(*out.autoEq, reference.name.toStdString(), in.nowMs);
    }

    void run()
    {
        computeInNestingOrder();
        balanceLowEndIfAsked();
        decideWidths();
        computeFineCurves();
        if (in.withSettings)
            runAutoEqIfPending();
        for (int g = 0; g < numGroups; ++g)
            out.corrections[g] = groups[g].correction;
    }
};
} // namespace

float smoothingChecksum(float eqSmoothing, const StemAmounts& stemAmounts) noexcept
{
    // Distinct weights, so that moving one group's smoothing never cancels another's.
    constexpr float weights[numGroups] = { 2.74f, 4.11f, 5.48f, 6.85f, 8.22f, 9.59f, 10.96f };
    float sum = eqSmoothing;
    for (int g = 0; g < numGroups; ++g)
        sum += weights[g] * stemAmounts[g][smoothingOffset];
    return sum;
}

std::array<uint32_t, numGroups> nestedMasks(const std::array<LearnedGroup, numGroups>& groups,
                                            const std::array<LearnedPass, numGroups>& passes) noexcept
{
    std::array<uint32_t, numGroups> nested {};
    for (int g = 0; g < numGroups; ++g)
        for (int h = 0; h < numGroups; ++h)
            if (g != h && groups[g].valid != 0 && groups[h].valid != 0 && has(passes[g].carrierGroups, h))
                nested[h] |= 1u << g;
    return nested;
}

CorrectionsResult computeCorrections(const Reference& reference, const Learned& learned,
                                     const CorrectionsInput& in)
{
    CorrectionsResult out;
    Driver(reference, learned, in, out).run();
    return out;
}
} // namespace MatchMath
