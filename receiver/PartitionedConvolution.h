#pragma once
// Uniformly partitioned overlap-save convolution with no added latency, for the detail
// filter. Both channels of a stereo block travel through one complex FFT (left in the real
// part, right in the imaginary part), which is exact for a real impulse response.
//
// Why not juce::dsp::Convolution: its engine uses real-only FFTs, and FFTW's real transforms
// of 256 points and more allocate and free a work buffer on every call, on the render
// thread. FFTW's complex transforms of power-of-two sizes do not, and are used here.
//
// The impulse response spectra (a "kernel") are built off the render thread and installed
// by pointer; the render thread crossfades from the old kernel to the new one.

#include <juce_dsp/juce_dsp.h>

#include <memory>
#include <vector>

/** The spectra of one impulse response cut into partitions of `partitionSize` samples. */
struct ConvolutionKernel
{
    int partitionSize = 0;
    int numPartitions = 0;
    std::vector<float> re; // numPartitions x (2 x partitionSize), split complex
    std::vector<float> im;
};

/** Builds the kernel of `length` samples of `ir` for partitions of `partitionSize` (a power
    of two). Allocates: never on the render thread. */
std::unique_ptr<ConvolutionKernel> buildConvolutionKernel(const float* ir, int length, int partitionSize);

class PartitionedConvolution
{
public:
    /** The partition size used for blocks of up to `maxBlockSize` samples. */
    static int partitionSizeFor(int maxBlockSize) noexcept;

    /** Allocates for impulse responses of up to `maxIrLength` samples; drops any kernel.
        Crossfades between kernels last `fadeLength` samples. */
    void prepare(int maxBlockSize, int maxIrLength, int fadeLength);

    /** Clears the input history and ends a crossfade; the kernel stays. */
    void reset() noexcept;

    int partitionSize() const noexcept { return blockSize; }
    bool hasKernel() const noexcept { return kernel != nullptr; }
    bool fading() const noexcept { return fadeRemaining > 0; }

    /** True when `k` fits this preparation (partition size and length). */
    bool accepts(const ConvolutionKernel& k) const noexcept;

    /** Starts a crossfade to `k` (which accepts() must allow, and only when not fading).
        Returns the kernel no longer needed, for freeing off the render thread. */
    std::unique_ptr<ConvolutionKernel> install(std::unique_ptr<ConvolutionKernel> k) noexcept;

    /** Convolves n samples of one or two channels in place. No allocation. Without a kernel
        the audio passes unchanged. */
    void process(float* const* channels, int numChannels, int n) noexcept;

private:
    void processPiece(float* const* channels, int numChannels, int start, int len) noexcept;
    void accumulate(const ConvolutionKernel& k, float* accRe, float* accIm) const noexcept;
    void convolveCurrent(const ConvolutionKernel& k, const float* accRe, const float* accIm,
                         juce::dsp::Complex<float>* out) noexcept;

    int blockSize = 0;  // B, the partition size
    int fftSize = 0;    // 2B
    int maxPartitions = 0;
    int slot = 0;       // ring position of the block being filled
    int position = 0;   // samples of the current block already taken
    int fadeLength = 1;
    int fadeRemaining = 0;
    std::unique_ptr<juce::dsp::FFT> fft;
    std::vector<juce::dsp::Complex<float>> window; // previous block, then the current one
    std::vector<juce::dsp::Complex<float>> spectrum;
    std::vector<juce::dsp::Complex<float>> result;
    std::vector<juce::dsp::Complex<float>> oldResult;
    std::vector<float> historyRe, historyIm; // maxPartitions input spectra, split complex
    std::vector<float> accRe, accIm, oldAccRe, oldAccIm;
    std::unique_ptr<ConvolutionKernel> kernel;
    std::unique_ptr<ConvolutionKernel> oldKernel;
};
