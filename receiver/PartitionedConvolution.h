#pragma once
// Partitioned overlap-save convolution with no added latency, for the detail filter.
//
// The response is cut into levels of growing partition size: a head of small partitions
// (the size of the host's blocks) computed in every block, then levels whose partitions
// are four times larger, each starting at twice its partition size, up to a largest
// partition size. A level's work for one of its blocks is spread evenly over the following
// block period, and its result is read in the period after that, so no host block carries
// a level's whole transform. The cost per sample falls from the response length over the
// block size (uniform partitions) to a few dozen multiply-adds per level.
//
// Both channels travel through one complex FFT (left in the real part, right in the
// imaginary part), which is exact for a real impulse response. The spectra stay split
// (real and imaginary parts in arrays of their own) from the transforms through the
// multiply-adds, which the compiler vectorises only in that layout.
//
// Why not juce::dsp::Convolution: its engine uses real-only FFTs, and FFTW's real
// transforms of 256 points and more allocate and free a work buffer on every call, on
// the render thread. The shared split-complex plans do not.
//
// Kernels (the spectra of a response) are built off the render thread and installed by
// pointer. A new kernel runs silently until every level has produced its output, then
// the render thread crossfades to it.

#include <shared/RealFft.h>

#include <memory>
#include <vector>

/** Partition size, start in the response and number of partitions of one level. */
struct ConvolutionLevel
{
    int partitionSize = 0;
    int offset = 0;
    int numPartitions = 0;
};

/** The levels for a response of `irLength` samples with head partitions of `headSize` and
    no partition larger than `largestPartition` (a power of two; 0 means 16 x headSize). */
std::vector<ConvolutionLevel> convolutionLayout(int headSize, int irLength, int largestPartition = 0);

/** The spectra of one response, level by level, split complex and scaled by
    1 / (2 x partition size) so that the unscaled inverse transform gives the convolution.
    Of each partition's 2 x partition size bins the first partition size + 1 are kept: the
    response is real, so the others are their complex conjugates. */
struct ConvolutionKernel
{
    struct Level
    {
        ConvolutionLevel layout;
        std::vector<float> re;
        std::vector<float> im;
    };
    int headSize = 0;
    std::vector<Level> levels;
};

/** Builds the kernel of `length` samples of `ir` for head partitions of `headSize` (a
    power of two) and partitions of at most `largestPartition` (as for convolutionLayout).
    Allocates: never on the render thread. */
std::unique_ptr<ConvolutionKernel> buildConvolutionKernel(const float* ir, int length, int headSize,
                                                          int largestPartition = 0);

class PartitionedConvolution
{
public:
    PartitionedConvolution();
    ~PartitionedConvolution();

    /** The head partition size used for blocks of up to `maxBlockSize` samples. */
    static int partitionSizeFor(int maxBlockSize) noexcept;

    /** Allocates for responses of up to `maxIrLength` samples with partitions of at most
        `largestPartition` (as for convolutionLayout); drops any kernel. Crossfades between
        kernels last `fadeLength` samples. */
    void prepare(int maxBlockSize, int maxIrLength, int fadeLength, int largestPartition = 0);

    /** Clears the input history; a kernel waiting or fading in becomes the one heard. */
    void reset() noexcept;

    int partitionSize() const noexcept { return headSize; }
    int largestPartition() const noexcept { return largest; }
    bool hasKernel() const noexcept { return kernels[newest] != nullptr; }
    /** A new kernel runs silently until its delayed levels have whole outputs. */
    bool warmingUp() const noexcept { return warming; }
    /** A new kernel is still warming up or fading in; the next must wait. */
    bool fading() const noexcept { return warming || fadeRemaining > 0; }

    /** True when `k` fits this preparation (head size and levels). */
    bool accepts(const ConvolutionKernel& k) const noexcept;

    /** Starts the change to `k` (which accepts() must allow, and only when not fading).
        Returns the kernel no longer needed, for freeing off the render thread. */
    std::unique_ptr<ConvolutionKernel> install(std::unique_ptr<ConvolutionKernel> k) noexcept;

    /** Convolves n samples of one or two channels in place. No allocation. Without a kernel
        the audio passes unchanged. */
    void process(float* const* channels, int numChannels, int n) noexcept;

private:
    struct Level;
    struct Head;
    void processPiece(float* const* channels, int numChannels, int start, int len) noexcept;

    int headSize = 0;
    int largest = 0;
    int fadeLength = 1;
    int fadeRemaining = 0;
    bool warming = false;
    bool clean = true; // nothing processed since the last reset
    std::unique_ptr<Head> head;
    std::vector<std::unique_ptr<Level>> levels;
    std::unique_ptr<ConvolutionKernel> kernels[2];
    int newest = 0;
    // One piece of each kernel's output, split: newest kernel, then the older one.
    std::unique_ptr<TonequillShared::AlignedFloats> mixRe[2], mixIm[2];
};
