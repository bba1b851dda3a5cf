#include "ChannelLayouts.h"

namespace TonequillShared
{
bool isSupportedLayout(const juce::AudioProcessor::BusesLayout& layout) noexcept
{
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    const auto in = layout.getMainInputChannelSet();
    const auto out = layout.getMainOutputChannelSet();
    return (in == stereo && out == stereo) || (in == mono && (out == mono || out == stereo));
}

InputView::InputView(juce::AudioBuffer<float>& block, int inputChannels) noexcept
    : whole(block), mono(inputChannels == 1 && block.getNumChannels() > 1),
      // Up to 32 channels a referring buffer keeps its pointers inside itself.
      view(block.getArrayOfWritePointers(), mono ? 1 : 0, mono ? block.getNumSamples() : 0)
{
}

void InputView::spreadToOutputs() noexcept
{
    if (!mono)
        return;
    for (int ch = 1; ch < whole.getNumChannels(); ++ch)
        whole.copyFrom(ch, 0, whole, 0, 0, whole.getNumSamples());
}
} // namespace TonequillShared
