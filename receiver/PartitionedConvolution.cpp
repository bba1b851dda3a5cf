#include "PartitionedConvolution.h"

#include <algorithm>
#include <cmath>

namespace
{
using Complex = juce::dsp::Complex<float>;

int log2Of(int powerOfTwo) noexcept
{
    int order = 0;
    while ((1 << order) < powerOfTwo)
        ++order;
    return order;
}

int ceilDiv(int a, int b) noexcept
{
    return (a + b - 1) / b;
}

// acc += h x over m bins, split complex.
void multiplyAdd(float* accRe, float* accIm, const float* hr, const float* hi, const float* xr,
                 const float* xi, int m) noexcept
{
    for (int j = 0; j < m; ++j)
    {
        accRe[j] += hr[j] * xr[j] - hi[j] * xi[j];
        accIm[j] += hr[j] * xi[j] + hi[j] * xr[j];
    }
}

void storeSplit(const std::vector<Complex>& spectrum, float* re, float* im) noexcept
{
    for (size_t j = 0; j < spectrum.size(); ++j)
    {
        re[j] = spectrum[j].real();
        im[j] = spectrum[j].imag();
    }
}

template <typename T> void zero(std::vector<T>& v) noexcept
{
    std::fill(v.begin(), v.end(), T {});
}
} // namespace

std::vector<ConvolutionLevel> convolutionLayout(int headSize, int irLength)
{
    const int n = std::max(irLength, 1);
    const int cap = 16 * headSize;
    int size = 4 * headSize;
    std::vector<ConvolutionLevel> layout;
    int covered = std::min(n, 2 * size);
    layout.push_back({ headSize, 0, ceilDiv(covered, headSize) });
    // Each level starts at twice its partition size: one period to compute a block's
    // contribution, read in the period after.
    while (covered < n)
    {
        const int next = std::min(4 * size, cap);
        const int end = next > size ? std::min(n, 2 * next) : n;
        layout.push_back({ size, covered, ceilDiv(end - covered, size) });
        covered = end;
        size = next;
    }
    return layout;
}

std::unique_ptr<ConvolutionKernel> buildConvolutionKernel(const float* ir, int length, int headSize)
{
    auto kernel = std::make_unique<ConvolutionKernel>();
    kernel->headSize = headSize;
    for (const ConvolutionLevel& layout : convolutionLayout(headSize, length))
    {
        ConvolutionKernel::Level level;
        level.layout = layout;
        const int t = layout.partitionSize;
        const int m = 2 * t;
        level.re.assign(static_cast<size_t>(layout.numPartitions * m), 0.0f);
        level.im.assign(static_cast<size_t>(layout.numPartitions * m), 0.0f);
        juce::dsp::FFT fft(log2Of(m));
        std::vector<Complex> in(static_cast<size_t>(m)), out(static_cast<size_t>(m));
        for (int p = 0; p < layout.numPartitions; ++p)
        {
            zero(in);
            const int first = layout.offset + p * t;
            for (int i = 0; i < t && first + i < length; ++i)
                in[static_cast<size_t>(i)] = { ir[first + i], 0.0f };
            fft.perform(in.data(), out.data(), false);
            for (int j = 0; j < m; ++j)
            {
                level.re[static_cast<size_t>(p * m + j)] = out[static_cast<size_t>(j)].real();
                level.im[static_cast<size_t>(p * m + j)] = out[static_cast<size_t>(j)].imag();
            }
        }
        kernel->levels.push_back(std::move(level));
    }
    return kernel;
}

// ---------------------------------------------------------------------------------------
// The head: zero latency, partitions of the host's block size; the current block's
// spectrum is taken again after every piece of it.
struct PartitionedConvolution::Head
{
    int size = 0;       // B
    int bins = 0;       // 2B
    int partitions = 0; // ring length
    int slot = 0;
    int position = 0;
    std::unique_ptr<juce::dsp::FFT> fft;
    std::vector<Complex> window, spectrum, result[2];
    std::vector<float> historyRe, historyIm;
    std::vector<float> accRe[2], accIm[2];

    void prepare(const ConvolutionLevel& layout)
    {
        size = layout.partitionSize;
        bins = 2 * size;
        partitions = layout.numPartitions;
        fft = std::make_unique<juce::dsp::FFT>(log2Of(bins));
        const auto m = static_cast<size_t>(bins);
        window.assign(m, {});
        spectrum.assign(m, {});
        historyRe.assign(m * static_cast<size_t>(partitions), 0.0f);
        historyIm.assign(m * static_cast<size_t>(partitions), 0.0f);
        for (int k = 0; k < 2; ++k)
        {
            result[k].assign(m, {});
            accRe[k].assign(m, 0.0f);
            accIm[k].assign(m, 0.0f);
        }
    }

    void clear() noexcept
    {
        zero(window);
        zero(historyRe);
        zero(historyIm);
        for (int k = 0; k < 2; ++k)
        {
            zero(accRe[k]);
            zero(accIm[k]);
        }
        slot = 0;
        position = 0;
    }

    // Sum over the completed blocks for kernel slot k.
    void accumulate(const ConvolutionKernel::Level& level, int k) noexcept
    {
        zero(accRe[k]);
        zero(accIm[k]);
        for (int p = 1; p < level.layout.numPartitions; ++p)
        {
            const int s = (slot - p + partitions) % partitions;
            multiplyAdd(accRe[k].data(), accIm[k].data(), level.re.data() + p * bins,
                        level.im.data() + p * bins, historyRe.data() + s * bins, historyIm.data() + s * bins,
                        bins);
        }
    }
};

// A delayed level: partitions of `size`, starting at twice that in the response.
struct PartitionedConvolution::Level
{
    int index = 0; // in the kernel's levels
    int size = 0;  // T
    int bins = 0;  // 2T
    int partitions = 0;
    int ring = 0;
    int position = 0; // within the current period
    int unitsDone = 0;
    int warmBoundaries = 0; // periods until the newest kernel's output is whole
    std::unique_ptr<juce::dsp::FFT> fft;
    std::vector<Complex> input, window, spectrum, scratch;
    std::vector<float> historyRe, historyIm;
    std::vector<float> accRe[2], accIm[2];
    std::vector<Complex> current[2], next[2]; // read in this period / computed for the next

    void prepare(const ConvolutionLevel& layout, int levelIndex)
    {
        index = levelIndex;
        size = layout.partitionSize;
        bins = 2 * size;
        partitions = layout.numPartitions;
        fft = std::make_unique<juce::dsp::FFT>(log2Of(bins));
        const auto t = static_cast<size_t>(size);
        const auto m = static_cast<size_t>(bins);
        input.assign(t, {});
        window.assign(m, {});
        spectrum.assign(m, {});
        scratch.assign(m, {});
        historyRe.assign(m * static_cast<size_t>(partitions), 0.0f);
        historyIm.assign(m * static_cast<size_t>(partitions), 0.0f);
        for (int k = 0; k < 2; ++k)
        {
            accRe[k].assign(m, 0.0f);
            accIm[k].assign(m, 0.0f);
            current[k].assign(t, {});
            next[k].assign(t, {});
        }
    }

    void clearSlot(int k) noexcept
    {
        zero(accRe[k]);
        zero(accIm[k]);
        zero(current[k]);
        zero(next[k]);
    }

    void clear() noexcept
    {
        zero(input);
        zero(window);
        zero(historyRe);
        zero(historyIm);
        clearSlot(0);
        clearSlot(1);
        ring = position = unitsDone = warmBoundaries = 0;
    }

    int units() const noexcept { return partitions + 2; }

    // Unit 0 transforms the last two blocks, units 1..P add one partition each, the last
    // turns each kernel's sum into its output for the next period.
    void runUnit(int unit, const std::unique_ptr<ConvolutionKernel> (&kernels)[2],
                 const bool (&heard)[2]) noexcept
    {
        if (unit == 0)
        {
            fft->perform(window.data(), spectrum.data(), false);
            storeSplit(spectrum, historyRe.data() + ring * bins, historyIm.data() + ring * bins);
            return;
        }
        if (unit <= partitions)
        {
            const int p = unit - 1;
            const int s = (ring - p + partitions) % partitions;
            for (int k = 0; k < 2; ++k)
            {
                const ConvolutionKernel* kernel = kernels[k].get();
                if (!heard[k] || static_cast<int>(kernel->levels.size()) <= index)
                    continue;
                const auto& level = kernel->levels[static_cast<size_t>(index)];
                if (p >= level.layout.numPartitions)
                    continue;
                multiplyAdd(accRe[k].data(), accIm[k].data(), level.re.data() + p * bins,
                            level.im.data() + p * bins, historyRe.data() + s * bins,
                            historyIm.data() + s * bins, bins);
            }
            return;
        }
        for (int k = 0; k < 2; ++k)
        {
            if (!heard[k])
                continue;
            if (static_cast<int>(kernels[k]->levels.size()) <= index)
            {
                zero(next[k]);
                continue;
            }
            for (int j = 0; j < bins; ++j)
                spectrum[static_cast<size_t>(j)] = { accRe[k][static_cast<size_t>(j)],
                                                     accIm[k][static_cast<size_t>(j)] };
            fft->perform(spectrum.data(), scratch.data(), true);
            std::copy(scratch.begin() + size, scratch.end(), next[k].begin());
            zero(accRe[k]);
            zero(accIm[k]);
        }
    }

    void boundary() noexcept
    {
        for (int k = 0; k < 2; ++k)
            std::swap(current[k], next[k]);
        std::copy(window.begin() + size, window.end(), window.begin());
        std::copy(input.begin(), input.end(), window.begin() + size);
        ring = (ring + 1) % partitions;
        position = 0;
        unitsDone = 0;
        warmBoundaries = std::max(0, warmBoundaries - 1);
    }
};

// ---------------------------------------------------------------------------------------
PartitionedConvolution::PartitionedConvolution() = default;
PartitionedConvolution::~PartitionedConvolution() = default;

int PartitionedConvolution::partitionSizeFor(int maxBlockSize) noexcept
{
    int b = 16;
    while (b < maxBlockSize)
        b *= 2;
    return b;
}

void PartitionedConvolution::prepare(int maxBlockSize, int maxIrLength, int newFadeLength)
{
    headSize = partitionSizeFor(maxBlockSize);
    fadeLength = std::max(1, newFadeLength);
    const auto layout = convolutionLayout(headSize, maxIrLength);
    head = std::make_unique<Head>();
    head->prepare(layout[0]);
    levels.clear();
    for (size_t l = 1; l < layout.size(); ++l)
    {
        levels.push_back(std::make_unique<Level>());
        levels.back()->prepare(layout[l], static_cast<int>(l));
    }
    mixNew.assign(static_cast<size_t>(headSize), {});
    mixOld.assign(static_cast<size_t>(headSize), {});
    kernels[0].reset();
    kernels[1].reset();
    newest = 0;
    reset();
}

void PartitionedConvolution::reset() noexcept
{
    if (head == nullptr)
        return;
    head->clear();
    for (auto& level : levels)
        level->clear();
    warming = false;
    fadeRemaining = 0;
    clean = true;
}

bool PartitionedConvolution::accepts(const ConvolutionKernel& k) const noexcept
{
    if (head == nullptr || k.headSize != headSize || k.levels.empty() || k.levels.size() > levels.size() + 1)
        return false;
    for (size_t l = 0; l < k.levels.size(); ++l)
    {
        const ConvolutionLevel& have = k.levels[l].layout;
        const int size = l == 0 ? head->size : levels[l - 1]->size;
        const int partitions = l == 0 ? head->partitions : levels[l - 1]->partitions;
        if (have.partitionSize != size || have.numPartitions > partitions ||
            k.levels[l].re.size() != static_cast<size_t>(have.numPartitions * 2 * size))
            return false;
    }
    return true;
}

std::unique_ptr<ConvolutionKernel>
PartitionedConvolution::install(std::unique_ptr<ConvolutionKernel> k) noexcept
{
    const int slot = 1 - newest;
    auto released = std::move(kernels[slot]);
    kernels[slot] = std::move(k);
    newest = slot;
    if (kernels[slot] != nullptr)
        head->accumulate(kernels[slot]->levels[0], slot);
    bool anyLevel = false;
    for (auto& level : levels)
    {
        level->clearSlot(slot);
        // Joining mid-period leaves this period's sum incomplete: whole after two boundaries.
        level->warmBoundaries = clean ? 0 : 2;
        anyLevel = true;
    }
    warming = anyLevel && !clean;
    fadeRemaining = warming ? 0 : fadeLength;
    return released;
}

void PartitionedConvolution::process(float* const* channels, int numChannels, int n) noexcept
{
    if (head == nullptr)
        return;
    for (int done = 0; done < n;)
    {
        const int len = std::min(n - done, headSize - head->position);
        processPiece(channels, numChannels, done, len);
        done += len;
    }
}

void PartitionedConvolution::processPiece(float* const* channels, int numChannels, int start,
                                          int len) noexcept
{
    clean = false;
    Head& h = *head;
    const int b = h.size;
    const int m = h.bins;
    float* left = channels[0] + start;
    float* right = numChannels > 1 ? channels[1] + start : nullptr;
    const int old = 1 - newest;
    // The older kernel costs nothing once the change to the newest is complete.
    bool heard[2];
    heard[newest] = kernels[newest] != nullptr;
    heard[old] = kernels[old] != nullptr && (warming || fadeRemaining > 0);

    // Head.
    if (h.position == 0)
        for (int k = 0; k < 2; ++k)
            if (heard[k])
                h.accumulate(kernels[k]->levels[0], k);
    for (int i = 0; i < len; ++i)
        h.window[static_cast<size_t>(b + h.position + i)] = { left[i], right != nullptr ? right[i] : 0.0f };
    h.fft->perform(h.window.data(), h.spectrum.data(), false);
    float* xr = h.historyRe.data() + h.slot * m;
    float* xi = h.historyIm.data() + h.slot * m;
    storeSplit(h.spectrum, xr, xi);
    for (int k = 0; k < 2; ++k)
    {
        std::vector<Complex>& mix = k == newest ? mixNew : mixOld;
        if (kernels[k] == nullptr)
        {
            for (int i = 0; i < len; ++i)
                mix[static_cast<size_t>(i)] = { left[i], right != nullptr ? right[i] : 0.0f }; // unit impulse
            continue;
        }
        if (!heard[k])
            continue;
        const auto& level = kernels[k]->levels[0];
        for (int j = 0; j < m; ++j)
        {
            const float hr = level.re[static_cast<size_t>(j)];
            const float hi = level.im[static_cast<size_t>(j)];
            h.spectrum[static_cast<size_t>(j)] = {
                h.accRe[k][static_cast<size_t>(j)] + hr * xr[j] - hi * xi[j],
                h.accIm[k][static_cast<size_t>(j)] + hr * xi[j] + hi * xr[j]
            };
        }
        h.fft->perform(h.spectrum.data(), h.result[k].data(), true);
        for (int i = 0; i < len; ++i)
            mix[static_cast<size_t>(i)] = h.result[k][static_cast<size_t>(b + h.position + i)];
    }

    // Delayed levels: read this period's output, take the input, spread the work.
    for (auto& levelPtr : levels)
    {
        Level& level = *levelPtr;
        for (int k = 0; k < 2; ++k)
        {
            if (!heard[k])
                continue;
            std::vector<Complex>& mix = k == newest ? mixNew : mixOld;
            const Complex* out = level.current[k].data() + level.position;
            for (int i = 0; i < len; ++i)
                mix[static_cast<size_t>(i)] += out[i];
        }
        for (int i = 0; i < len; ++i)
            level.input[static_cast<size_t>(level.position + i)] = { left[i],
                                                                     right != nullptr ? right[i] : 0.0f };
        level.position += len;
        const int target = (level.units() * level.position + level.size - 1) / level.size;
        while (level.unitsDone < target)
            level.runUnit(level.unitsDone++, kernels, heard);
        if (level.position == level.size)
            level.boundary();
    }

    // Mix and write back.
    for (int i = 0; i < len; ++i)
    {
        Complex y;
        if (warming)
        {
            y = mixOld[static_cast<size_t>(i)];
        }
        else if (fadeRemaining > 0)
        {
            const float a = 1.0f - static_cast<float>(fadeRemaining) / static_cast<float>(fadeLength);
            y = mixOld[static_cast<size_t>(i)] +
                a * (mixNew[static_cast<size_t>(i)] - mixOld[static_cast<size_t>(i)]);
            --fadeRemaining;
        }
        else
        {
            y = mixNew[static_cast<size_t>(i)];
        }
        left[i] = y.real();
        if (right != nullptr)
            right[i] = y.imag();
    }

    if (warming)
    {
        bool ready = true;
        for (auto& level : levels)
            ready = ready && level->warmBoundaries == 0;
        if (ready)
        {
            warming = false;
            fadeRemaining = fadeLength;
        }
    }

    h.position += len;
    if (h.position == b)
    {
        std::copy(h.window.begin() + b, h.window.end(), h.window.begin());
        std::fill(h.window.begin() + b, h.window.end(), Complex {});
        h.slot = (h.slot + 1) % h.partitions;
        h.position = 0;
    }
}
