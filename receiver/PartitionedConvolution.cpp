/*
 * Convolves one or two channels in place with an impulse response, without added latency, by
 * overlap-save in the frequency domain with partitions that grow along the response. Left and
 * right travel as the real and imaginary part of one complex signal, so one transform serves both.
 * The kernel builder and prepare take their split from the same layout function, which lets a
 * prepared engine run any kernel that accepts approves. After prepare, install puts a kernel in
 * the slot that is not newest and process renders it. Both slots share one input history, so the
 * change to a new kernel is a crossfade.
 */
#include "PartitionedConvolution.h"

#include <algorithm>
#include <cmath>

namespace
{
using TonequillShared::AlignedFloats;
using TonequillShared::SplitComplexFft;

// Smallest order whose power of two reaches the argument: 512 gives 9, and 1 gives 0. A value
// between powers is rounded up, so a transform made from it would be longer than the buffers sized
// from the value itself; partition sizes therefore have to be powers of two.
int log2Of(int powerOfTwo) noexcept
{
    int order = 0;
    while ((1 << order) < powerOfTwo)
        ++order;
    return order;
}

// For a >= 0 and b > 0. It makes a partly filled last partition count as a whole one: 100 samples
// in partitions of 64 need 2.
int ceilDiv(int a, int b) noexcept
{
    return (a + b - 1) / b;
}

// The kernels hold bins 0..T of each partition's 2T: a real response's spectrum is
// conjugate-symmetric, H[2T - j] = conj(H[j]), so the upper half is read from the lower
// one backwards. That halves what the multiply-adds read of the kernels.

// Hands write(j, re, im) each bin's product h x of the 2T bins.
template <typename Write>
inline void forEachProduct(const float* hr, const float* hi, const float* xr, const float* xi, int t,
                           Write&& write) noexcept
{
    // Bins 0 and t are their own mirror images, so this loop takes both and the next one starts at
    // t + 1. The input needs all 2T bins: with left in the real and right in the imaginary part,
    // its spectrum has no such symmetry.
    for (int j = 0; j <= t; ++j)
        write(j, hr[j] * xr[j] - hi[j] * xi[j], hr[j] * xi[j] + hi[j] * xr[j]);
    for (int j = t + 1; j < 2 * t; ++j)
    {
        // With t = 4, bin 5 reads kernel bin 3 and bin 7 reads bin 1. The signs of the hi terms
        // are flipped against the first loop because the mirrored value is the conjugate.
        const int m = 2 * t - j;
        write(j, hr[m] * xr[j] + hi[m] * xi[j], hr[m] * xi[j] - hi[m] * xr[j]);
    }
}

// out = h x.
void multiply(float* __restrict outRe, float* __restrict outIm, const float* hr, const float* hi,
              const float* xr, const float* xi, int t) noexcept
{
    forEachProduct(hr, hi, xr, xi, t,
                   [=](int j, float re, float im)
                   {
                       outRe[j] = re;
                       outIm[j] = im;
                   });
}

// acc += h x.
void multiplyAdd(float* __restrict accRe, float* __restrict accIm, const float* hr, const float* hi,
                 const float* xr, const float* xi, int t) noexcept
{
    forEachProduct(hr, hi, xr, xi, t,
                   [=](int j, float re, float im)
                   {
                       accRe[j] += re;
                       accIm[j] += im;
                   });
}

// out = acc + h x.
void multiplyAddInto(float* __restrict outRe, float* __restrict outIm, const float* accRe, const float* accIm,
                     const float* hr, const float* hi, const float* xr, const float* xi, int t) noexcept
{
    forEachProduct(hr, hi, xr, xi, t,
                   [=](int j, float re, float im)
                   {
                       outRe[j] = accRe[j] + re;
                       outIm[j] = accIm[j] + im;
                   });
}

void zero(AlignedFloats& v) noexcept
{
    std::fill(v.data(), v.data() + v.size(), 0.0f);
}

std::unique_ptr<AlignedFloats> floats(int n)
{
    return std::make_unique<AlignedFloats>(n);
}

// Zero or a negative value selects the default of 16 head sizes. An explicit cap is raised to the
// head size, so no delayed level gets partitions smaller than the head's.
int largestOrDefault(int headSize, int largestPartition) noexcept
{
    return largestPartition > 0 ? std::max(largestPartition, headSize) : 16 * headSize;
}
} // namespace

// Worked example for headSize 64, irLength 10000 and the default cap of 1024: the head takes
// samples 0 to 511 in 8 partitions of 64, the next level 512 to 2047 in 6 of 256, and the last one
// the rest from 2048 in 8 of 1024. A response that ends within the head's reach gets no delayed
// level.
std::vector<ConvolutionLevel> convolutionLayout(int headSize, int irLength, int largestPartition)
{
    // An empty response still gets one head partition, so layout[0] exists for every caller.
    const int n = std::max(irLength, 1);
    const int cap = largestOrDefault(headSize, largestPartition);
    int size = std::min(4 * headSize, cap);
    std::vector<ConvolutionLevel> layout;
    // The head has to reach as far as twice the first delayed partition size, because that level
    // cannot deliver anything earlier.
    int covered = std::min(n, 2 * size);
    layout.push_back({ headSize, 0, ceilDiv(covered, headSize) });
    // Each level starts at twice its partition size: one period to compute a block's
    // contribution, read in the period after.
    while (covered < n)
    {
        const int next = std::min(4 * size, cap);
        // A level hands over where the next larger size may start, at twice that size. Once the
        // size has reached the cap there is no larger one, and this level takes all that is left,
        // which also ends the loop.
        const int end = next > size ? std::min(n, 2 * next) : n;
        layout.push_back({ size, covered, ceilDiv(end - covered, size) });
        covered = end;
        size = next;
    }
    return layout;
}

// Turns the response into scaled partition spectra, level by level. A length of 0 gives a single
// partition of zeros and so silence, unlike a null kernel, which passes the input through.
std::unique_ptr<ConvolutionKernel> buildConvolutionKernel(const float* ir, int length, int headSize,
                                                          int largestPartition)
{
    auto kernel = std::make_unique<ConvolutionKernel>();
    kernel->headSize = headSize;
    for (const ConvolutionLevel& layout : convolutionLayout(headSize, length, largestPartition))
    {
        ConvolutionKernel::Level level;
        level.layout = layout;
        const int t = layout.partitionSize;
        const int m = 2 * t;
        const int stored = t + 1;
        // Partitions lie end to end, t + 1 bins each: with t = 256, partition 2 starts at element
        // 514. The render code indexes with the same stride, and accepts checks the array sizes
        // against it.
        level.re.assign(static_cast<size_t>(layout.numPartitions * stored), 0.0f);
        level.im.assign(static_cast<size_t>(layout.numPartitions * stored), 0.0f);
        const SplitComplexFft fft(log2Of(m));
        AlignedFloats inRe(m), inIm(m), outRe(m), outIm(m);
        // The render thread's inverse transforms are unscaled.
        const float scale = 1.0f / static_cast<float>(m);
        for (int p = 0; p < layout.numPartitions; ++p)
        {
            zero(inRe);
            const int first = layout.offset + p * t;
            // Only the lower half of the 2T window is filled. The zeros above it keep the circular
            // wrap-around in the first half of each result, which is thrown away. The last
            // partition may also run past the end of the response and is padded with zeros.
            for (int i = 0; i < t && first + i < length; ++i)
                inRe.data()[i] = ir[first + i];
            fft.forward(inRe.data(), inIm.data(), outRe.data(), outIm.data());
            for (int j = 0; j < stored; ++j)
            {
                level.re[static_cast<size_t>(p * stored + j)] = outRe.data()[j] * scale;
                level.im[static_cast<size_t>(p * stored + j)] = outIm.data()[j] * scale;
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
    // Ring index of the block now being filled; the blocks before it lie at the preceding indices,
    // modulo the ring length.
    int slot = 0;
    // Samples of the current block already taken in; below B between calls, since a full block
    // moves on at once.
    int position = 0;
    std::unique_ptr<SplitComplexFft> fft;
    // The window holds the previous block in its first half and the current one in its second,
    // with zeros where samples are still to come.
    std::unique_ptr<AlignedFloats> windowRe, windowIm, spectrumRe, spectrumIm, resultRe, resultIm;
    std::unique_ptr<AlignedFloats> historyRe, historyIm;
    // For each kernel slot, the part of the output spectrum that stays fixed during a block:
    // partitions 1 and up on completed blocks.
    std::unique_ptr<AlignedFloats> accRe[2], accIm[2];

    void prepare(const ConvolutionLevel& layout)
    {
        size = layout.partitionSize;
        bins = 2 * size;
        partitions = layout.numPartitions;
        fft = std::make_unique<SplitComplexFft>(log2Of(bins));
        windowRe = floats(bins);
        windowIm = floats(bins);
        spectrumRe = floats(bins);
        spectrumIm = floats(bins);
        resultRe = floats(bins);
        resultIm = floats(bins);
        historyRe = floats(bins * partitions);
        historyIm = floats(bins * partitions);
        for (int k = 0; k < 2; ++k)
        {
            accRe[k] = floats(bins);
            accIm[k] = floats(bins);
        }
    }

    // Spectrum and result buffers are left out because each piece overwrites them before reading
    // them.
    void clear() noexcept
    {
        for (auto* v : { windowRe.get(), windowIm.get(), historyRe.get(), historyIm.get(), accRe[0].get(),
                         accIm[0].get(), accRe[1].get(), accIm[1].get() })
            zero(*v);
        slot = 0;
        position = 0;
    }

    // Sum over the completed blocks for kernel slot k.
    void accumulate(const ConvolutionKernel::Level& level, int k) noexcept
    {
        float* re = accRe[k]->data();
        float* im = accIm[k]->data();
        // With a single partition nothing would overwrite the sum, and whatever a previous kernel
        // left in this slot would be heard.
        if (level.layout.numPartitions < 2)
        {
            zero(*accRe[k]);
            zero(*accIm[k]);
            return;
        }
        for (int p = 1; p < level.layout.numPartitions; ++p)
        {
            // With 8 partitions, slot 2 and p = 5 this reads ring entry 5. As p stays below the
            // ring length, the result is never the current slot.
            const int s = (slot - p + partitions) % partitions;
            const float* hr = level.re.data() + p * (size + 1);
            const float* hi = level.im.data() + p * (size + 1);
            const float* xr = historyRe->data() + s * bins;
            const float* xi = historyIm->data() + s * bins;
            if (p == 1)
                multiply(re, im, hr, hi, xr, xi, size);
            else
                multiplyAdd(re, im, hr, hi, xr, xi, size);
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
    // How many of the period's units() steps have run; it has to reach units() before boundary
    // swaps the outputs.
    int unitsDone = 0;
    // Set by install and counted down in boundary; the crossfade waits until it is 0 in each
    // level.
    int warmBoundaries = 0; // periods until the newest kernel's output is whole
    std::unique_ptr<SplitComplexFft> fft;
    std::unique_ptr<AlignedFloats> inputRe, inputIm, windowRe, windowIm;
    std::unique_ptr<AlignedFloats> historyRe, historyIm;
    std::unique_ptr<AlignedFloats> accRe[2], accIm[2];
    // Each kernel's inverse transform of the period before (read at offset T in this
    // period) and of this one (read in the next).
    std::unique_ptr<AlignedFloats> currentRe[2], currentIm[2], nextRe[2], nextIm[2];

    void prepare(const ConvolutionLevel& layout, int levelIndex)
    {
        index = levelIndex;
        size = layout.partitionSize;
        bins = 2 * size;
        partitions = layout.numPartitions;
        fft = std::make_unique<SplitComplexFft>(log2Of(bins));
        inputRe = floats(size);
        inputIm = floats(size);
        windowRe = floats(bins);
        windowIm = floats(bins);
        historyRe = floats(bins * partitions);
        historyIm = floats(bins * partitions);
        for (int k = 0; k < 2; ++k)
        {
            accRe[k] = floats(bins);
            accIm[k] = floats(bins);
            currentRe[k] = floats(bins);
            currentIm[k] = floats(bins);
            nextRe[k] = floats(bins);
            nextIm[k] = floats(bins);
        }
    }

    void clearSlot(int k) noexcept
    {
        for (auto* v : { accRe[k].get(), accIm[k].get(), currentRe[k].get(), currentIm[k].get(),
                         nextRe[k].get(), nextIm[k].get() })
            zero(*v);
    }

    void clear() noexcept
    {
        for (auto* v : { inputRe.get(), inputIm.get(), windowRe.get(), windowIm.get(), historyRe.get(),
                         historyIm.get() })
            zero(*v);
        clearSlot(0);
        clearSlot(1);
        ring = position = unitsDone = warmBoundaries = 0;
    }

    // One forward transform, one multiply-add step per partition, and one inverse step.
    int units() const noexcept { return partitions + 2; }

    // Unit 0 transforms the last two blocks, units 1..P add one partition each, the last
    // turns each kernel's sum into its output for the next period.
    void runUnit(int unit, const std::unique_ptr<ConvolutionKernel> (&kernels)[2],
                 const bool (&heard)[2]) noexcept
    {
        if (unit == 0)
        {
            // The window was completed by the last boundary, so it stays still while this period's
            // new input gathers in the input buffers.
            fft->forward(windowRe->data(), windowIm->data(), historyRe->data() + ring * bins,
                         historyIm->data() + ring * bins);
            return;
        }
        if (unit <= partitions)
        {
            const int p = unit - 1;
            const int s = (ring - p + partitions) % partitions;
            for (int k = 0; k < 2; ++k)
            {
                const ConvolutionKernel* kernel = kernels[k].get();
                // A kernel may have fewer levels than the engine was prepared for, or fewer
                // partitions in this one; it simply adds nothing there.
                if (!heard[k] || static_cast<int>(kernel->levels.size()) <= index)
                    continue;
                const auto& level = kernel->levels[static_cast<size_t>(index)];
                if (p >= level.layout.numPartitions)
                    continue;
                const float* hr = level.re.data() + p * (size + 1);
                const float* hi = level.im.data() + p * (size + 1);
                const float* xr = historyRe->data() + s * bins;
                const float* xi = historyIm->data() + s * bins;
                // The first partition starts the period's sum; one that joined mid-period
                // (after install cleared it) adds to what it has.
                if (p == 0)
                    multiply(accRe[k]->data(), accIm[k]->data(), hr, hi, xr, xi, size);
                else
                    multiplyAdd(accRe[k]->data(), accIm[k]->data(), hr, hi, xr, xi, size);
            }
            return;
        }
        for (int k = 0; k < 2; ++k)
        {
            if (!heard[k])
                continue;
            // The buffers are swapped each period, so skipping the write would play an old output
            // again.
            if (static_cast<int>(kernels[k]->levels.size()) <= index)
            {
                zero(*nextRe[k]);
                zero(*nextIm[k]);
                continue;
            }
            fft->inverse(accRe[k]->data(), accIm[k]->data(), nextRe[k]->data(), nextIm[k]->data());
        }
    }

    // Ends a period once all its units have run. A block gathered in one period is transformed and
    // summed in the next and heard in the one after, a delay of two partition sizes, which is
    // exactly where the level starts in the response.
    void boundary() noexcept
    {
        for (int k = 0; k < 2; ++k)
        {
            std::swap(currentRe[k], nextRe[k]);
            std::swap(currentIm[k], nextIm[k]);
        }
        for (auto [window, input] :
             { std::pair { windowRe.get(), inputRe.get() }, std::pair { windowIm.get(), inputIm.get() } })
        {
            // The newer block has to move down before the fresh input takes its place;
            // overlap-save needs the two latest blocks side by side.
            std::copy(window->data() + size, window->data() + bins, window->data());
            std::copy(input->data(), input->data() + size, window->data() + size);
        }
        // The next unit 0 writes at this index, over the oldest spectrum in the ring.
        ring = (ring + 1) % partitions;
        position = 0;
        unitsDone = 0;
        warmBoundaries = std::max(0, warmBoundaries - 1);
    }
};

// ---------------------------------------------------------------------------------------
PartitionedConvolution::PartitionedConvolution() = default;
// Defined here, where Head and Level are complete types, as deleting them through a unique_ptr
// requires.
PartitionedConvolution::~PartitionedConvolution() = default;

// Next power of two, at least 16: 480 gives 512, and 0 gives 16.
int PartitionedConvolution::partitionSizeFor(int maxBlockSize) noexcept
{
    int b = 16;
    while (b < maxBlockSize)
        b *= 2;
    return b;
}

// Allocates all the buffers for responses up to maxIrLength and drops both kernels, so the input
// passes through until one is installed.
void PartitionedConvolution::prepare(int maxBlockSize, int maxIrLength, int newFadeLength,
                                     int largestPartition)
{
    headSize = partitionSizeFor(maxBlockSize);
    largest = largestOrDefault(headSize, largestPartition);
    fadeLength = std::max(1, newFadeLength);
    const auto layout = convolutionLayout(headSize, maxIrLength, largest);
    head = std::make_unique<Head>();
    head->prepare(layout[0]);
    levels.clear();
    for (size_t l = 1; l < layout.size(); ++l)
    {
        levels.push_back(std::make_unique<Level>());
        // Level l of the layout is stored at levels[l - 1], because entry 0 is the head; the index
        // passed on is the one into the kernel's own levels.
        levels.back()->prepare(layout[l], static_cast<int>(l));
    }
    for (int k = 0; k < 2; ++k)
    {
        mixRe[k] = floats(headSize);
        mixIm[k] = floats(headSize);
    }
    kernels[0].reset();
    kernels[1].reset();
    newest = 0;
    reset();
}

// Clears the signal history but keeps the installed kernels. A change still in progress ends at
// once, with the newest kernel at full level.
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

// Checks that a kernel fits the prepared buffers. Partition sizes have to match level by level,
// while fewer levels or partitions are fine, so a shorter response passes.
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
            k.levels[l].re.size() != static_cast<size_t>(have.numPartitions * (size + 1)) ||
            k.levels[l].im.size() != k.levels[l].re.size())
            return false;
    }
    return true;
}

// Takes ownership of k and returns the kernel it displaces, so that one is not destroyed here. k
// has to be null, meaning pass-through, or a kernel that accepts approves: its levels[0] is read
// at once, and the render code indexes by its layout.
std::unique_ptr<ConvolutionKernel>
PartitionedConvolution::install(std::unique_ptr<ConvolutionKernel> k) noexcept
{
    const int slot = 1 - newest;
    auto released = std::move(kernels[slot]);
    kernels[slot] = std::move(k);
    newest = slot;
    // The head can catch up immediately, because the spectra of all the blocks it needs are still
    // in its ring; only delayed levels have to warm up.
    if (kernels[slot] != nullptr)
        head->accumulate(kernels[slot]->levels[0], slot);
    bool anyLevel = false;
    for (auto& level : levels)
    {
        // The slot still holds sums and outputs of the displaced kernel, to which a mid-period
        // start would otherwise add.
        level->clearSlot(slot);
        // Joining mid-period leaves this period's sum incomplete: whole after two boundaries.
        level->warmBoundaries = clean ? 0 : 2;
        anyLevel = true;
    }
    // Before any input has arrived the history is silent and nothing can be missing, so the fade
    // starts at once. Otherwise the old kernel plays alone until the levels are warm.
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
        // A piece ends at the latest with the head's block. With headSize 512 and calls of 480
        // samples, the second call splits into 32 and 448. Level sizes that are multiples of the
        // head size are then never overrun either.
        const int len = std::min(n - done, headSize - head->position);
        processPiece(channels, numChannels, done, len);
        done += len;
    }
}

// Renders len samples in place. The channels are read as input by the head, by a null kernel and
// by each level, so nothing may be written to them before the mix at the end. channels[0] has to
// exist; channels beyond the second are left untouched.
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
    // Fixed for the whole piece, even if the fade runs out within it. A null kernel does not count
    // as heard, since its output is just the input copied below.
    heard[newest] = kernels[newest] != nullptr;
    heard[old] = kernels[old] != nullptr && (warming || fadeRemaining > 0);

    // Head.
    if (h.position == 0)
        for (int k = 0; k < 2; ++k)
            if (heard[k])
                h.accumulate(kernels[k]->levels[0], k);
    // Later samples of the block are still zero in the window. That does no harm, because an
    // output sample depends only on input up to its own time.
    std::copy(left, left + len, h.windowRe->data() + b + h.position);
    if (right != nullptr)
        std::copy(right, right + len, h.windowIm->data() + b + h.position);
    else
        std::fill(h.windowIm->data() + b + h.position, h.windowIm->data() + b + h.position + len, 0.0f);
    float* xr = h.historyRe->data() + h.slot * m;
    float* xi = h.historyIm->data() + h.slot * m;
    // Each piece overwrites the current ring entry, so after the block's last piece it holds the
    // spectrum of the whole block, ready for accumulate.
    h.fft->forward(h.windowRe->data(), h.windowIm->data(), xr, xi);
    for (int k = 0; k < 2; ++k)
    {
        float* mixR = mixRe[k]->data();
        float* mixI = mixIm[k]->data();
        if (kernels[k] == nullptr)
        {
            // The unit impulse.
            std::copy(left, left + len, mixR);
            if (right != nullptr)
                std::copy(right, right + len, mixI);
            else
                std::fill(mixI, mixI + len, 0.0f);
            continue;
        }
        if (!heard[k])
            continue;
        const auto& level = kernels[k]->levels[0];
        multiplyAddInto(h.spectrumRe->data(), h.spectrumIm->data(), h.accRe[k]->data(), h.accIm[k]->data(),
                        level.re.data(), level.im.data(), xr, xi, b);
        h.fft->inverse(h.spectrumRe->data(), h.spectrumIm->data(), h.resultRe->data(), h.resultIm->data());
        // Only the second half of the inverse is free of wrap-around, and of that only the samples
        // of this piece are new.
        std::copy_n(h.resultRe->data() + b + h.position, len, mixR);
        std::copy_n(h.resultIm->data() + b + h.position, len, mixI);
    }

    // Delayed levels: read this period's output, take the input, spread the work.
    for (auto& levelPtr : levels)
    {
        Level& level = *levelPtr;
        for (int k = 0; k < 2; ++k)
        {
            if (!heard[k])
                continue;
            // The output is read at the position before this piece, so this has to come before
            // position advances and before boundary swaps the buffers.
            const float* outRe = level.currentRe[k]->data() + level.size + level.position;
            const float* outIm = level.currentIm[k]->data() + level.size + level.position;
            float* mixR = mixRe[k]->data();
            float* mixI = mixIm[k]->data();
            for (int i = 0; i < len; ++i)
            {
                mixR[i] += outRe[i];
                mixI[i] += outIm[i];
            }
        }
        std::copy(left, left + len, level.inputRe->data() + level.position);
        if (right != nullptr)
            std::copy(right, right + len, level.inputIm->data() + level.position);
        else
            std::fill(level.inputIm->data() + level.position, level.inputIm->data() + level.position + len,
                      0.0f);
        level.position += len;
        // Rounded up, so the work keeps pace with the input and is complete when the period ends.
        // With 8 units and a size of 256, position 64 asks for 2 units, position 65 for 3 and
        // position 256 for all 8.
        const int target = (level.units() * level.position + level.size - 1) / level.size;
        while (level.unitsDone < target)
            level.runUnit(level.unitsDone++, kernels, heard);
        if (level.position == level.size)
            level.boundary();
    }

    // Mix and write back.
    const float* newRe = mixRe[newest]->data();
    const float* newIm = mixIm[newest]->data();
    const float* oldRe = mixRe[old]->data();
    const float* oldIm = mixIm[old]->data();
    if (warming)
    {
        std::copy_n(oldRe, len, left);
        if (right != nullptr)
            std::copy_n(oldIm, len, right);
    }
    else if (fadeRemaining > 0)
    {
        for (int i = 0; i < len; ++i)
        {
            // The fade can end inside a piece; the remaining samples come from the newest kernel
            // alone.
            if (fadeRemaining == 0)
            {
                left[i] = newRe[i];
                if (right != nullptr)
                    right[i] = newIm[i];
                continue;
            }
            // Runs from 0 up to just below 1: a fadeLength of 4 gives 0, 0.25, 0.5 and 0.75, and
            // the sample after that is entirely new.
            const float a = 1.0f - static_cast<float>(fadeRemaining) / static_cast<float>(fadeLength);
            left[i] = oldRe[i] + a * (newRe[i] - oldRe[i]);
            if (right != nullptr)
                right[i] = oldIm[i] + a * (newIm[i] - oldIm[i]);
            --fadeRemaining;
        }
    }
    else
    {
        std::copy_n(newRe, len, left);
        if (right != nullptr)
            std::copy_n(newIm, len, right);
    }

    // Checked after the mix, so the fade begins with the next piece, the first to read whole
    // outputs from every level.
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
        for (auto* window : { h.windowRe.get(), h.windowIm.get() })
        {
            // The finished block becomes the previous one, and the upper half is zeroed so that
            // the next block's transforms do not see old samples in places not yet filled.
            std::copy(window->data() + b, window->data() + m, window->data());
            std::fill(window->data() + b, window->data() + m, 0.0f);
        }
        // The new slot holds the oldest spectrum, which no sum needs any more; the next piece
        // writes over it.
        h.slot = (h.slot + 1) % h.partitions;
        h.position = 0;
    }
}
