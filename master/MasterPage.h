#pragma once
// The master's page without its window: the page's server, the five host parameters as
// page sliders and the native functions. The editor shows it; tests open it headless.

#include <platform/PageSeam.h>
#include <platform/WebPage.h>
#include <shared/ParameterIds.h>

class MasterProcessor;

namespace MasterPage
{
/** The sliders' names, which are also their parameters' ids, in registration order. */
inline constexpr const auto& sliderNames = TonequillShared::ParameterIds::master;

/** The five relays' parameters, found by id among the processor's parameters. */
std::vector<WebPage::Slider> sliders(juce::AudioProcessor& processor);

/** The native functions of the master page. */
NativeFunctionTable makeFunctions(MasterProcessor& processor);

/** The page served: "index.html" at the root, the sliders and the functions. */
std::unique_ptr<WebPage> make(MasterProcessor& processor, PageBridge::Options options = {});

/** The processor's entry for the test seam. */
PageSeam::Entry seamEntry(MasterProcessor& processor);
} // namespace MasterPage
