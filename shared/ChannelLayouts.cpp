#include "ChannelLayouts.h"

#include <algorithm>
#include <cmath>

namespace TonequillShared
{
bool isSupportedLayout(const juce::AudioProcessor::BusesLayout& layout) noexcept
{
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    const auto in = layout.getMainInputChannelSet();
    const auto out = layout.getMainOutputChannelSet();
    // Stereo in and mono out is refused: Ardour's VST3 hosting asks for it on a mono track
    // and then sends two output channels all the same, which the VST3 wrapper answers with
    // silence. Refused, it runs the plug-in stereo with a second input wired to nothing,
    // and SoleChannel finds the mono track in that.
    return (in == stereo && out == stereo) || (in == mono && (out == mono || out == stereo));
}

// --- SoleChannel --------------------------------------------------------------------------

void SoleChannel::prepare(double sampleRate) noexcept
{
    const double rate = sampleRate > 0.0 && std::isfinite(sampleRate) ? sampleRate : 48000.0;
    window = std::max<int64_t>(1, static_cast<int64_t>(std::llround(std::min(rate, 1.0e7) * windowSeconds)));
    silentFor[0] = silentFor[1] = window;
    sole = 0;
}

int SoleChannel::observe(const juce::AudioBuffer<float>& block, int inputChannels) noexcept
{
    if (inputChannels < 2 || block.getNumChannels() < 2)
    {
        sole = -1;
        return sole;
    }
    const int n = block.getNumSamples();
    bool carried[2] = { false, false };
    for (int ch = 0; ch < 2; ++ch)
    {
        // The last sample other than zero, found from the end: a live channel stops the
        // search at once.
        int last = -1;
        if (!block.hasBeenCleared())
        {
            const float* x = block.getReadPointer(ch);
            for (int i = n - 1; i >= 0; --i)
                if (x[i] != 0.0f)
                {
                    last = i;
                    break;
                }
        }
        carried[ch] = last >= 0;
        // Capped at the window: beyond it the count says nothing more and cannot overflow.
        silentFor[ch] = carried[ch] ? n - 1 - last : std::min(window, silentFor[ch] + n);
    }

    if (sole >= 0 && carried[1 - sole])
        sole = -1;
    if (sole < 0)
    {
        for (int ch = 0; ch < 2; ++ch)
            if (silentFor[1 - ch] >= window && silentFor[ch] < window)
                sole = ch;
    }
    return sole;
}

// --- InputView ----------------------------------------------------------------------------

namespace
{
int soleOf(const juce::AudioBuffer<float>& block, int inputChannels, int soleChannel) noexcept
{
    return inputChannels >= 2 && soleChannel >= 0 && soleChannel < std::min(2, block.getNumChannels())
               ? soleChannel
               : -1;
}
} // namespace

InputView::InputView(juce::AudioBuffer<float>& block, int inputChannels, int soleChannel) noexcept
    : whole(block), monoBus(inputChannels == 1 && block.getNumChannels() >= 1),
      sole(soleOf(block, inputChannels, soleChannel)),
      // Up to 32 channels a referring buffer keeps its pointers inside itself.
      layoutChannel(block.getArrayOfWritePointers(), monoBus ? 1 : 0, monoBus ? block.getNumSamples() : 0),
      trackChannel(block.getArrayOfWritePointers() + std::max(sole, 0), oneChannel() ? 1 : 0,
                   oneChannel() ? block.getNumSamples() : 0)
{
}

void InputView::finishOutputs() noexcept
{
    if (monoBus)
    {
        for (int ch = 1; ch < whole.getNumChannels(); ++ch)
            whole.copyFrom(ch, 0, whole, 0, 0, whole.getNumSamples());
    }
    else if (sole >= 0)
    {
        whole.clear(1 - sole, 0, whole.getNumSamples());
    }
}
} // namespace TonequillShared
