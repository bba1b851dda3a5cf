#include "FrameTransform.h"

#include <algorithm>
#include <cmath>

namespace TonequillShared
{
namespace
{
constexpr double gridRate = analysisGridRate;
constexpr double pi = 3.14159265358979323846;

bool isPowerOfTwo(int n) noexcept
{
    return n > 0 && (n & (n - 1)) == 0;
}

int orderOf(int n) noexcept
{
    int order = 0;
    while ((1 << order) < n)
        ++order;
    return order;
}
} // namespace

FrameTransform::FrameTransform(double sampleRate) : rate(sampleRate)
{
    const double fs = sampleRate > 0.0 ? sampleRate : gridRate;
    length = analysisFrameLength(fs);
    // A full-scale sine reads the same at every rate when the bins are scaled back to
    // 2048 points; at 44.1 kHz nothing is scaled, so the spectra read exactly as before.
    const double scale = static_cast<double>(analysisFftSize) / length;

    const bool onGrid = length >= analysisFftSize && isPowerOfTwo(length) &&
                        static_cast<double>(length) * gridRate == static_cast<double>(analysisFftSize) * fs;
    if (onGrid)
    {
        direct = std::make_unique<RealFft>(orderOf(length));
        directBuffer = std::make_unique<FftBuffer>(length);
        directScale = static_cast<float>(scale);
        in = directBuffer->time();
        return;
    }

    // X_k = sum_n x_n e^(-2 pi i a n k), a = (44100/2048)/fs. With nk = (n² + k² - (k - n)²)/2,
    // X_k = c_k sum_n (x_n c_n) conj(c_(k - n)), c_m = e^(-pi i a m²): a convolution,
    // computed circularly over chirpSize >= length + 1025 - 1 points.
    const int bins = analysisNumBins;
    chirpSize = 1 << orderOf(length + bins - 1);
    const double a = gridRate / analysisFftSize / fs;
    const auto chirp = [a](int m)
    {
        // a m² reduced to a turn first: m² reaches 10^8, where single turns still count.
        const double md = m;
        const double angle = -pi * std::fmod(a * md * md, 2.0);
        return std::complex<double>(std::cos(angle), std::sin(angle));
    };
    chirpFft = std::make_unique<ComplexFft>(orderOf(chirpSize));
    chirped = std::make_unique<ComplexBuffer>(chirpSize);
    transformed = std::make_unique<ComplexBuffer>(chirpSize);
    convolved = std::make_unique<ComplexBuffer>(chirpSize);
    chirpInput.assign(static_cast<size_t>(length), 0.0f);
    in = chirpInput.data();

    preChirp.resize(static_cast<size_t>(length));
    for (int n = 0; n < length; ++n)
        preChirp[static_cast<size_t>(n)] = std::complex<float>(chirp(n));

    // conj(c_m) for m = 0..1024 at the start, for m = -(length - 1)..-1 wrapped to the end.
    auto* b = convolved->data();
    std::fill(b, b + chirpSize, std::complex<float>());
    for (int m = 0; m < bins; ++m)
        b[m] = std::complex<float>(std::conj(chirp(m)));
    for (int m = 1; m < length; ++m)
        b[chirpSize - m] = std::complex<float>(std::conj(chirp(m)));
    chirpFft->forward(*convolved, *transformed);
    kernel.assign(transformed->data(), transformed->data() + chirpSize);

    // The inverse transform is unscaled: 1/chirpSize goes into the last chirp.
    nyquistBins = std::min(bins, static_cast<int>(std::floor(0.5 * fs / (gridRate / analysisFftSize))) + 1);
    postChirp.resize(static_cast<size_t>(bins));
    for (int k = 0; k < bins; ++k)
        postChirp[static_cast<size_t>(k)] = std::complex<float>(chirp(k) * (scale / chirpSize));

    auto* x = chirped->data();
    std::fill(x, x + chirpSize, std::complex<float>());
}

FrameTransform::~FrameTransform() = default;

void FrameTransform::forward(std::complex<float>* bins) noexcept
{
    if (direct != nullptr)
    {
        direct->forward(*directBuffer);
        const auto* x = directBuffer->bins();
        if (length == analysisFftSize)
            std::copy(x, x + analysisNumBins, bins);
        else
            for (int k = 0; k < analysisNumBins; ++k)
                bins[k] = x[k] * directScale;
        return;
    }

    // Samples past the frame stay zero from the constructor.
    auto* x = chirped->data();
    for (int n = 0; n < length; ++n)
        x[n] = preChirp[static_cast<size_t>(n)] * in[n];
    chirpFft->forward(*chirped, *transformed);
    auto* y = transformed->data();
    for (int j = 0; j < chirpSize; ++j)
        y[j] *= kernel[static_cast<size_t>(j)];
    chirpFft->inverse(*transformed, *convolved);
    const auto* z = convolved->data();
    for (int k = 0; k < nyquistBins; ++k)
        bins[k] = z[k] * postChirp[static_cast<size_t>(k)];
    std::fill(bins + nyquistBins, bins + analysisNumBins, std::complex<float>());
}
} // namespace TonequillShared
