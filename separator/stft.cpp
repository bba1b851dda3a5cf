#include "separator/stft.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <xmmintrin.h>

namespace sepnet
{
namespace
{

constexpr int fft_size = stft_buffers::frame_size;
constexpr int hop = stft_buffers::hop;
constexpr int bins = fft_size / 2 + 1;
constexpr int edge = fft_size / 2;
// A real transform of 4096 points is a complex one of 2048 over the sample pairs.
constexpr int half = fft_size / 2;
constexpr int lanes = stft_buffers::lanes;
constexpr Eigen::Index plane = Eigen::Index(bins) * lanes;

// Twiddle factors in float, worked out in double.
struct fft_tables
{
    // The radix-4 stages of the 2048-point transform (n = 2048, 512, 128, 32, 8), each with
    // n / 4 rows of w, w^2, w^3 (real, imaginary) for w = exp(-2 pi i p / n).
    std::vector<float> radix4;
    // exp(-2 pi i k / 4096), k < 2048: joins the even and odd samples' spectra.
    std::vector<float> join_re, join_im;
};

const fft_tables& tables()
{
    static const fft_tables t = []
    {
        fft_tables r;
        const double pi = 3.14159265358979323846;
        for (int n = half; n >= 8; n /= 4)
            for (int p = 0; p < n / 4; ++p)
                for (int m = 1; m <= 3; ++m)
                {
                    const double angle = -2.0 * pi * m * p / n;
                    r.radix4.push_back(static_cast<float>(std::cos(angle)));
                    r.radix4.push_back(static_cast<float>(std::sin(angle)));
                }
        for (int k = 0; k < half; ++k)
        {
            const double angle = -2.0 * pi * k / fft_size;
            r.join_re.push_back(static_cast<float>(std::cos(angle)));
            r.join_im.push_back(static_cast<float>(std::sin(angle)));
        }
        return r;
    }();
    return t;
}

} // namespace

namespace detail
{

// Unscaled forward 2048-point DFT of `lanes` sequences at once, point n of sequence l at
// [n * lanes + l] of re and im. Self-sorting radix-4 stages and a last radix-2 one; every
// butterfly runs over the lanes (and the stage's strides), so the loops are vector loops.
// The work arrays are overwritten; the result comes back in re and im. Built for AVX2 and
// for any x86-64, chosen when the program loads.
__attribute__((target_clones("avx512f", "avx2", "default"))) void
dft_lanes(float* __restrict re, float* __restrict im, float* __restrict work_re, float* __restrict work_im,
          const float* twiddles)
{
    float* xr = re;
    float* xi = im;
    float* yr = work_re;
    float* yi = work_im;
    Eigen::Index run = lanes; // stride s times the lanes
    for (int n = half; n >= 8; n /= 4)
    {
        const int quarter = n / 4;
        for (int p = 0; p < quarter; ++p)
        {
            const float* w = twiddles + 6 * p;
            const float w1r = w[0], w1i = w[1], w2r = w[2], w2i = w[3], w3r = w[4], w3i = w[5];
            const float* ar = xr + Eigen::Index(p) * run;
            const float* ai = xi + Eigen::Index(p) * run;
            const float* br = ar + Eigen::Index(quarter) * run;
            const float* bi = ai + Eigen::Index(quarter) * run;
            const float* cr = br + Eigen::Index(quarter) * run;
            const float* ci = bi + Eigen::Index(quarter) * run;
            const float* dr = cr + Eigen::Index(quarter) * run;
            const float* di = ci + Eigen::Index(quarter) * run;
            float* o0r = yr + Eigen::Index(4 * p) * run;
            float* o0i = yi + Eigen::Index(4 * p) * run;
            float* o1r = o0r + run;
            float* o1i = o0i + run;
            float* o2r = o1r + run;
            float* o2i = o1i + run;
            float* o3r = o2r + run;
            float* o3i = o2i + run;
            // The stage reads x and writes y, which never overlap.
#pragma GCC ivdep
            for (Eigen::Index j = 0; j < run; ++j)
            {
                const float apc_r = ar[j] + cr[j], apc_i = ai[j] + ci[j];
                const float amc_r = ar[j] - cr[j], amc_i = ai[j] - ci[j];
                const float bpd_r = br[j] + dr[j], bpd_i = bi[j] + di[j];
                const float bmd_r = br[j] - dr[j], bmd_i = bi[j] - di[j];
                o0r[j] = apc_r + bpd_r;
                o0i[j] = apc_i + bpd_i;
                const float s1r = amc_r + bmd_i, s1i = amc_i - bmd_r;
                o1r[j] = w1r * s1r - w1i * s1i;
                o1i[j] = w1r * s1i + w1i * s1r;
                const float s2r = apc_r - bpd_r, s2i = apc_i - bpd_i;
                o2r[j] = w2r * s2r - w2i * s2i;
                o2i[j] = w2r * s2i + w2i * s2r;
                const float s3r = amc_r - bmd_i, s3i = amc_i + bmd_r;
                o3r[j] = w3r * s3r - w3i * s3i;
                o3i[j] = w3r * s3i + w3i * s3r;
            }
        }
        twiddles += 6 * quarter;
        run *= 4;
        std::swap(xr, yr);
        std::swap(xi, yi);
    }
    // n = 2: five radix-4 stages left the data in the work arrays.
#pragma GCC ivdep
    for (Eigen::Index j = 0; j < run; ++j)
    {
        const float ar = xr[j], ai = xi[j], br = xr[run + j], bi = xi[run + j];
        yr[j] = ar + br;
        yi[j] = ai + bi;
        yr[run + j] = ar - br;
        yi[run + j] = ai - bi;
    }
}

// Spectrum of 4096 real samples from the 2048-point transform z of their pairs
// (z[n] = x[2n] + i x[2n + 1]), halved: bins 0 .. 2048 into out.
__attribute__((target_clones("avx512f", "avx2", "default"))) void
join_halves(const float* __restrict zr, const float* __restrict zi, float* __restrict out_re,
            float* __restrict out_im, const float* join_re, const float* join_im)
{
    for (int l = 0; l < lanes; ++l)
    {
        out_re[l] = zr[l] + zi[l];
        out_im[l] = 0.0f;
        out_re[Eigen::Index(half) * lanes + l] = zr[l] - zi[l];
        out_im[Eigen::Index(half) * lanes + l] = 0.0f;
    }
    for (int k = 1; k < half; ++k)
    {
        const float wr = join_re[k], wi = join_im[k];
        const float* ar = zr + Eigen::Index(k) * lanes;
        const float* ai = zi + Eigen::Index(k) * lanes;
        const float* br = zr + Eigen::Index(half - k) * lanes;
        const float* bi = zi + Eigen::Index(half - k) * lanes;
        float* xr = out_re + Eigen::Index(k) * lanes;
        float* xi = out_im + Eigen::Index(k) * lanes;
        for (int l = 0; l < lanes; ++l)
        {
            // Even samples' spectrum e = (z[k] + conj z[-k]) / 2, odd samples' o = (z[k] - conj z[-k]) / 2i.
            const float er = ar[l] + br[l], ei = ai[l] - bi[l];
            const float or_ = ai[l] + bi[l], oi = br[l] - ar[l];
            xr[l] = 0.5f * (er + (wr * or_ - wi * oi));
            xi[l] = 0.5f * (ei + (wr * oi + wi * or_));
        }
    }
}

// The inverse of join_halves, doubled: the 2048 points whose unscaled inverse transform
// gives 4096 times the samples in pairs. The imaginary parts of bins 0 and 2048 are not read.
__attribute__((target_clones("avx512f", "avx2", "default"))) void
split_halves(const float* __restrict x_re, const float* __restrict x_im, float* __restrict zr,
             float* __restrict zi, const float* join_re, const float* join_im)
{
    for (int l = 0; l < lanes; ++l)
    {
        const float top = x_re[Eigen::Index(half) * lanes + l];
        zr[l] = x_re[l] + top;
        zi[l] = x_re[l] - top;
    }
    for (int k = 1; k < half; ++k)
    {
        const float wr = join_re[k], wi = join_im[k];
        const float* ar = x_re + Eigen::Index(k) * lanes;
        const float* ai = x_im + Eigen::Index(k) * lanes;
        const float* br = x_re + Eigen::Index(half - k) * lanes;
        const float* bi = x_im + Eigen::Index(half - k) * lanes;
        float* outr = zr + Eigen::Index(k) * lanes;
        float* outi = zi + Eigen::Index(k) * lanes;
        for (int l = 0; l < lanes; ++l)
        {
            // s = x[k] + conj x[-k], d = (x[k] - conj x[-k]) conj(w^k); z = s + i d.
            const float sr = ar[l] + br[l], si = ai[l] - bi[l];
            const float dr = ar[l] - br[l], di = ai[l] + bi[l];
            const float ur = dr * wr + di * wi, ui = di * wr - dr * wi;
            outr[l] = sr - ui;
            outi[l] = si + ur;
        }
    }
}

} // namespace detail

stft_buffers::stft_buffers(int length)
    : frame_count(length / hop + 1), bin_count(bins), pad_length(edge),
      waveform(Eigen::MatrixXf::Zero(2, length)), window(Eigen::VectorXf::Zero(fft_size)),
      window_sum(Eigen::VectorXf::Zero(Eigen::Index(frame_count) * hop + (fft_size - hop))),
      pad_start(Eigen::VectorXf::Zero(edge)), pad_end(Eigen::VectorXf::Zero(edge)),
      padded_waveform(Eigen::VectorXf::Zero(Eigen::Index(length) + fft_size)),
      overlap_sum(Eigen::VectorXf::Zero(Eigen::Index(length) + fft_size)),
      lane_spectra(Eigen::VectorXf::Zero(4 * plane)), spectrogram(2, bins, frame_count)
{
    // The forward transform writes every value of the spectrogram: its pages are first
    // touched there, not cleared here first.
    for (int i = 0; i < fft_size; ++i)
        window[i] = (1.0f - std::cos((static_cast<float>(i) * 6.2831855f) * (1.0f / fft_size))) * 0.5f;
    for (int j = 0; j < frame_count; ++j)
        window_sum.segment(Eigen::Index(j) * hop, fft_size) += window.cwiseAbs2();
}

stft_buffers::~stft_buffers() = default;

void pad_signal(stft_buffers& b)
{
    const Eigen::Index n = b.padded_waveform.size() - fft_size;
    auto& p = b.padded_waveform;
    if (n >= edge)
    {
        b.pad_start = p.segment(edge, edge).reverse();
        b.pad_end = p.segment(n, edge).reverse();
        p.head(edge) = b.pad_start;
        p.tail(edge) = b.pad_end;
        return;
    }
    // Shorter than the padding: keep mirroring, edge samples repeated, as far as needed.
    for (Eigen::Index i = 0; i < edge; ++i)
    {
        const auto mirror = [n](Eigen::Index k)
        {
            if (n == 0)
                return Eigen::Index(-1);
            k %= 2 * n;
            if (k < 0)
                k += 2 * n;
            return k < n ? k : 2 * n - 1 - k;
        };
        const Eigen::Index before = mirror(-1 - i);
        const Eigen::Index after = mirror(n + i);
        p[edge - 1 - i] = before < 0 ? 0.0f : p[edge + before];
        p[edge + n + i] = after < 0 ? 0.0f : p[edge + after];
    }
}

namespace
{

// The spectrogram holds (re, im) of (channel, bin, frame), channel fastest.
float* spectrum_value(stft_buffers& b, int channel, int bin, Eigen::Index frame)
{
    return reinterpret_cast<float*>(b.spectrogram.data()) + 2 * (channel + 2 * (bin + bins * frame));
}

// Moving between one frame per array and the lane order, four lanes and four points at a
// time through a 4 x 4 register transpose; one strided scalar move per value before.

// Windowed frames (nullptr: a lane without a frame, zero) into lane order, sample pair i of
// frame l at [i * lanes + l]: even samples to re, odd to im, scaled by 1/64.
void pack_frames(const float* const* frames, const float* window, float* re, float* im)
{
    const __m128 scale = _mm_set1_ps(0.015625f);
    for (int l0 = 0; l0 < lanes; l0 += 4)
        for (int i = 0; i < half; i += 4)
        {
            __m128 even[4], odd[4];
            for (int q = 0; q < 4; ++q)
            {
                const float* x = frames[l0 + q];
                if (x == nullptr)
                {
                    even[q] = odd[q] = _mm_setzero_ps();
                    continue;
                }
                const __m128 a =
                    _mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(x + 2 * i), _mm_loadu_ps(window + 2 * i)), scale);
                const __m128 b = _mm_mul_ps(
                    _mm_mul_ps(_mm_loadu_ps(x + 2 * i + 4), _mm_loadu_ps(window + 2 * i + 4)), scale);
                even[q] = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
                odd[q] = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
            }
            _MM_TRANSPOSE4_PS(even[0], even[1], even[2], even[3]);
            _MM_TRANSPOSE4_PS(odd[0], odd[1], odd[2], odd[3]);
            for (int k = 0; k < 4; ++k)
            {
                _mm_storeu_ps(re + (i + k) * lanes + l0, even[k]);
                _mm_storeu_ps(im + (i + k) * lanes + l0, odd[k]);
            }
        }
}

// Bins 0 .. 2048 in lane order to each lane's spectrum (nullptr: not stored), whose bin k
// takes (re, im) at [4 k] and [4 k + 1] (the other channel's values sit between).
void unpack_spectra(const float* re, const float* im, float* const* spectra)
{
    for (int l0 = 0; l0 < lanes; l0 += 4)
    {
        if (spectra[l0] == nullptr)
            break;
        int k = 0;
        for (; k + 4 <= bins; k += 4)
        {
            __m128 r[4], m[4];
            for (int q = 0; q < 4; ++q)
            {
                r[q] = _mm_loadu_ps(re + (k + q) * lanes + l0);
                m[q] = _mm_loadu_ps(im + (k + q) * lanes + l0);
            }
            _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
            _MM_TRANSPOSE4_PS(m[0], m[1], m[2], m[3]);
            for (int q = 0; q < 4 && spectra[l0 + q] != nullptr; ++q)
            {
                float* s = spectra[l0 + q] + 4 * k;
                const __m128 low = _mm_unpacklo_ps(r[q], m[q]);
                const __m128 high = _mm_unpackhi_ps(r[q], m[q]);
                _mm_storel_pi(reinterpret_cast<__m64*>(s), low);
                _mm_storeh_pi(reinterpret_cast<__m64*>(s + 4), low);
                _mm_storel_pi(reinterpret_cast<__m64*>(s + 8), high);
                _mm_storeh_pi(reinterpret_cast<__m64*>(s + 12), high);
            }
        }
        for (; k < bins; ++k)
            for (int q = 0; q < 4 && spectra[l0 + q] != nullptr; ++q)
            {
                spectra[l0 + q][4 * k] = re[k * lanes + l0 + q];
                spectra[l0 + q][4 * k + 1] = im[k * lanes + l0 + q];
            }
    }
}

// Points 0 .. 2047 of lanes 0 .. count - 1 to frames of 4096 samples, point i to samples 2i
// (re) and 2i + 1 (im) of frame l at [4096 l].
void unpack_frames(const float* re, const float* im, int count, float* frames)
{
    for (int l0 = 0; l0 < count; l0 += 4)
        for (int i = 0; i < half; i += 4)
        {
            __m128 r[4], m[4];
            for (int q = 0; q < 4; ++q)
            {
                r[q] = _mm_loadu_ps(re + (i + q) * lanes + l0);
                m[q] = _mm_loadu_ps(im + (i + q) * lanes + l0);
            }
            _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
            _MM_TRANSPOSE4_PS(m[0], m[1], m[2], m[3]);
            for (int q = 0; q < 4 && l0 + q < count; ++q)
            {
                float* frame = frames + Eigen::Index(l0 + q) * fft_size + 2 * i;
                _mm_storeu_ps(frame, _mm_unpacklo_ps(r[q], m[q]));
                _mm_storeu_ps(frame + 4, _mm_unpackhi_ps(r[q], m[q]));
            }
        }
}

} // namespace

void stft(stft_buffers& b)
{
    if (b.spectrogram.dimension(2) != b.frame_count)
        b.spectrogram.resize(2, bins, b.frame_count);
    const fft_tables& t = tables();
    float* re = b.lane_spectra.data();
    float* im = re + plane;
    float* out_re = im + plane;
    float* out_im = out_re + plane;
    const float* window = b.window.data();
    const Eigen::Index n = b.waveform.cols();
    for (int channel = 0; channel < 2; ++channel)
    {
        b.padded_waveform.segment(edge, n) = b.waveform.row(channel).transpose();
        pad_signal(b);
        for (int first = 0; first < b.frame_count; first += lanes)
        {
            const int count = std::min(lanes, b.frame_count - first);
            const float* frames[lanes] = {};
            for (int l = 0; l < count; ++l)
                frames[l] = b.padded_waveform.data() + Eigen::Index(first + l) * hop;
            pack_frames(frames, window, re, im);
            detail::dft_lanes(re, im, out_re, out_im, t.radix4.data());
            detail::join_halves(re, im, out_re, out_im, t.join_re.data(), t.join_im.data());
            float* spectra[lanes] = {};
            for (int l = 0; l < count; ++l)
                spectra[l] = spectrum_value(b, channel, 0, first + l);
            unpack_spectra(out_re, out_im, spectra);
        }
    }
}

const float* istft_frames(stft_buffers& b, const float* spectrum_re, const float* spectrum_im, int first,
                          int count)
{
    const fft_tables& t = tables();
    float* re = b.lane_spectra.data();
    float* im = re + plane;
    float* work_re = im + plane;
    float* work_im = work_re + plane;
    detail::split_halves(spectrum_re, spectrum_im, re, im, t.join_re.data(), t.join_im.data());
    // The inverse is the forward transform with real and imaginary parts swapped.
    detail::dft_lanes(im, re, work_im, work_re, t.radix4.data());
    // The unscaled inverse gives 4096 times the frame and the spectra are 1/64 of the
    // transform's: 2^-6 puts the frame back to its scale, exactly.
    const float* window = b.window.data();
    float* frames = work_re; // the two work planes, one after the other: room for lanes frames
    unpack_frames(re, im, count, frames);
    for (int l = 0; l < count; ++l)
    {
        float* frame = frames + Eigen::Index(l) * fft_size;
        const float* weight = b.window_sum.data() + Eigen::Index(first + l) * hop;
        for (int i = 0; i < fft_size; ++i)
            frame[i] = (frame[i] * window[i] * 0.015625f) / (weight[i] + 1e-8f);
    }
    return frames;
}

void istft(stft_buffers& b)
{
    float* in_re = b.lane_spectra.data() + 2 * plane;
    float* in_im = in_re + plane;
    const Eigen::Index n = b.waveform.cols();
    for (int channel = 0; channel < 2; ++channel)
    {
        b.overlap_sum.setZero();
        for (int first = 0; first < b.frame_count; first += lanes)
        {
            const int count = std::min(lanes, b.frame_count - first);
            for (int l = 0; l < lanes; ++l)
            {
                if (l >= count)
                {
                    for (int k = 0; k < bins; ++k)
                        in_re[k * lanes + l] = in_im[k * lanes + l] = 0.0f;
                    continue;
                }
                const float* s = spectrum_value(b, channel, 0, first + l);
                for (int k = 0; k < bins; ++k)
                {
                    in_re[k * lanes + l] = s[4 * k];
                    in_im[k * lanes + l] = s[4 * k + 1];
                }
            }
            const float* frames = istft_frames(b, in_re, in_im, first, count);
            for (int l = 0; l < count; ++l)
            {
                float* sum = b.overlap_sum.data() + Eigen::Index(first + l) * hop;
                const float* frame = frames + Eigen::Index(l) * fft_size;
                for (int i = 0; i < fft_size; ++i)
                    sum[i] += frame[i];
            }
        }
        b.waveform.row(channel) = b.overlap_sum.segment(edge, n).transpose();
    }
}

} // namespace sepnet
