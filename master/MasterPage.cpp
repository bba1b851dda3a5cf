#include "MasterPage.h"

#include "MasterProcessor.h"

#include <webui/PageFiles.h>

namespace MasterPage
{
std::vector<WebPage::Slider> sliders(juce::AudioProcessor& processor)
{
    std::vector<WebPage::Slider> found;
    for (const auto* name : sliderNames)
        for (auto* parameter : processor.getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter);
                ranged != nullptr && ranged->getParameterID() == name)
                found.push_back({ name, ranged });
    return found;
}

NativeFunctionTable makeFunctions(MasterProcessor&)
{
    // The page's functions are registered here, in the order the page's table lists them.
    return {};
}

std::unique_ptr<WebPage> make(MasterProcessor& processor, PageBridge::Options options)
{
    return std::make_unique<WebPage>(TonequillWeb::providerFor("index.html"), makeFunctions(processor),
                                     sliders(processor), options);
}

PageSeam::Entry seamEntry(MasterProcessor& processor)
{
    return { "master", [] { return juce::String(); },
             [&processor](PageBridge::Options options) { return make(processor, options); } };
}
} // namespace MasterPage
