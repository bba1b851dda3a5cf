#include "PartitionedConvolution.h"

#include <algorithm>
#include <cmath>

namespace
{
int log2Of(int powerOfTwo) noexcept
{
    int order = 0;
    while ((1 << order) < powerOfTwo)
        ++order;
    return order;
}
} // namespace

std::unique_ptr<ConvolutionKernel> buildConvolutionKernel(const float* ir, int length, int partitionSize)
{
    auto k = std::make_unique<ConvolutionKernel>();
    const int m = 2 * partitionSize;
    k->partitionSize = partitionSize;
    k->numPartitions = std::max(1, (length + partitionSize - 1) / partitionSize);
    k->re.assign(static_cast<size_t>(k->numPartitions * m), 0.0f);
    k->im.assign(static_cast<size_t>(k->numPartitions * m), 0.0f);
    juce::dsp::FFT fft(log2Of(m));
    std::vector<juce::dsp::Complex<float>> in(static_cast<size_t>(m)), out(static_cast<size_t>(m));
    for (int p = 0; p < k->numPartitions; ++p)
    {
        std::fill(in.begin(), in.end(), juce::dsp::Complex<float> {});
        for (int i = 0; i < partitionSize && p * partitionSize + i < length; ++i)
            in[static_cast<size_t>(i)] = { ir[p * partitionSize + i], 0.0f };
        fft.perform(in.data(), out.data(), false);
        for (int j = 0; j < m; ++j)
        {
            k->re[static_cast<size_t>(p * m + j)] = out[static_cast<size_t>(j)].real();
            k->im[static_cast<size_t>(p * m + j)] = out[static_cast<size_t>(j)].imag();
        }
    }
    return k;
}

int PartitionedConvolution::partitionSizeFor(int maxBlockSize) noexcept
{
    int b = 16;
    while (b < maxBlockSize)
        b *= 2;
    return b;
}

void PartitionedConvolution::prepare(int maxBlockSize, int maxIrLength, int newFadeLength)
{
    blockSize = partitionSizeFor(maxBlockSize);
    fftSize = 2 * blockSize;
    maxPartitions = std::max(1, (maxIrLength + blockSize - 1) / blockSize);
    fadeLength = std::max(1, newFadeLength);
    fft = std::make_unique<juce::dsp::FFT>(log2Of(fftSize));
    const auto m = static_cast<size_t>(fftSize);
    window.assign(m, {});
    spectrum.assign(m, {});
    result.assign(m, {});
    oldResult.assign(m, {});
    historyRe.assign(m * static_cast<size_t>(maxPartitions), 0.0f);
    historyIm.assign(m * static_cast<size_t>(maxPartitions), 0.0f);
    accRe.assign(m, 0.0f);
    accIm.assign(m, 0.0f);
    oldAccRe.assign(m, 0.0f);
    oldAccIm.assign(m, 0.0f);
    kernel.reset();
    oldKernel.reset();
    reset();
}

void PartitionedConvolution::reset() noexcept
{
    std::fill(window.begin(), window.end(), juce::dsp::Complex<float> {});
    std::fill(historyRe.begin(), historyRe.end(), 0.0f);
    std::fill(historyIm.begin(), historyIm.end(), 0.0f);
    std::fill(accRe.begin(), accRe.end(), 0.0f);
    std::fill(accIm.begin(), accIm.end(), 0.0f);
    slot = 0;
    position = 0;
    fadeRemaining = 0;
}

bool PartitionedConvolution::accepts(const ConvolutionKernel& k) const noexcept
{
    return k.partitionSize == blockSize && k.numPartitions <= maxPartitions &&
           k.re.size() == static_cast<size_t>(k.numPartitions * fftSize);
}

std::unique_ptr<ConvolutionKernel> PartitionedConvolution::install(std::unique_ptr<ConvolutionKernel> k) noexcept
{
    auto released = std::move(oldKernel);
    oldKernel = std::move(kernel);
    kernel = std::move(k);
    fadeRemaining = fadeLength;
    // The old kernel's sum over the earlier blocks is still valid for the block under way;
    // the new kernel's is computed now.
    std::swap(accRe, oldAccRe);
    std::swap(accIm, oldAccIm);
    if (kernel != nullptr)
        accumulate(*kernel, accRe.data(), accIm.data());
    return released;
}

void PartitionedConvolution::process(float* const* channels, int numChannels, int n) noexcept
{
    if (fft == nullptr)
        return;
    for (int done = 0; done < n;)
    {
        const int len = std::min(n - done, blockSize - position);
        processPiece(channels, numChannels, done, len);
        done += len;
    }
}

void PartitionedConvolution::accumulate(const ConvolutionKernel& k, float* outRe, float* outIm) const noexcept
{
    // Sum over the completed blocks: partition p meets the block p blocks back.
    const int m = fftSize;
    std::fill(outRe, outRe + m, 0.0f);
    std::fill(outIm, outIm + m, 0.0f);
    for (int p = 1; p < k.numPartitions; ++p)
    {
        const int s = (slot - p + maxPartitions) % maxPartitions;
        const float* hr = k.re.data() + p * m;
        const float* hi = k.im.data() + p * m;
        const float* xr = historyRe.data() + s * m;
        const float* xi = historyIm.data() + s * m;
        for (int j = 0; j < m; ++j)
        {
            outRe[j] += hr[j] * xr[j] - hi[j] * xi[j];
            outIm[j] += hr[j] * xi[j] + hi[j] * xr[j];
        }
    }
}

void PartitionedConvolution::convolveCurrent(const ConvolutionKernel& k, const float* sumRe, const float* sumIm,
                                             juce::dsp::Complex<float>* out) noexcept
{
    const int m = fftSize;
    const float* hr = k.re.data();
    const float* hi = k.im.data();
    const float* xr = historyRe.data() + slot * m;
    const float* xi = historyIm.data() + slot * m;
    for (int j = 0; j < m; ++j)
        spectrum[static_cast<size_t>(j)] = { sumRe[j] + hr[j] * xr[j] - hi[j] * xi[j],
                                             sumIm[j] + hr[j] * xi[j] + hi[j] * xr[j] };
    fft->perform(spectrum.data(), out, true);
}

void PartitionedConvolution::processPiece(float* const* channels, int numChannels, int start, int len) noexcept
{
    const int b = blockSize;
    const int m = fftSize;
    float* left = channels[0] + start;
    float* right = numChannels > 1 ? channels[1] + start : nullptr;

    if (position == 0)
    {
        // A new block: the sums over the completed blocks change once per block.
        if (kernel != nullptr)
            accumulate(*kernel, accRe.data(), accIm.data());
        if (fadeRemaining > 0 && oldKernel != nullptr)
            accumulate(*oldKernel, oldAccRe.data(), oldAccIm.data());
    }

    for (int i = 0; i < len; ++i)
        window[static_cast<size_t>(b + position + i)] = { left[i], right != nullptr ? right[i] : 0.0f };
    fft->perform(window.data(), spectrum.data(), false);
    float* xr = historyRe.data() + slot * m;
    float* xi = historyIm.data() + slot * m;
    for (int j = 0; j < m; ++j)
    {
        xr[j] = spectrum[static_cast<size_t>(j)].real();
        xi[j] = spectrum[static_cast<size_t>(j)].imag();
    }

    const bool haveNew = kernel != nullptr;
    if (haveNew)
        convolveCurrent(*kernel, accRe.data(), accIm.data(), result.data());
    const bool fadingNow = fadeRemaining > 0;
    const bool haveOld = fadingNow && oldKernel != nullptr;
    if (haveOld)
        convolveCurrent(*oldKernel, oldAccRe.data(), oldAccIm.data(), oldResult.data());

    if (haveNew || fadingNow)
    {
        for (int i = 0; i < len; ++i)
        {
            const auto idx = static_cast<size_t>(b + position + i);
            // Without a kernel the signal passes as it is (a unit impulse).
            const juce::dsp::Complex<float> dry { left[i], right != nullptr ? right[i] : 0.0f };
            juce::dsp::Complex<float> y = haveNew ? result[idx] : dry;
            if (fadeRemaining > 0)
            {
                const float a = 1.0f - static_cast<float>(fadeRemaining) / static_cast<float>(fadeLength);
                const juce::dsp::Complex<float> old = haveOld ? oldResult[idx] : dry;
                y = old + a * (y - old);
                --fadeRemaining;
            }
            left[i] = y.real();
            if (right != nullptr)
                right[i] = y.imag();
        }
    }

    position += len;
    if (position == b)
    {
        std::copy(window.begin() + b, window.end(), window.begin());
        std::fill(window.begin() + b, window.end(), juce::dsp::Complex<float> {});
        slot = (slot + 1) % maxPartitions;
        position = 0;
    }
}
