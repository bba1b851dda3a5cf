/*
 * Assembles the master page from the processor: host parameters become sliders, and the native
 * functions of five groups become one ordered table. The page object joins both with the served
 * index.html. The seam entry goes through the same make function as any other caller, so a page
 * opened that way has the same sliders and functions. The functions keep references to the
 * processor, which must therefore outlive every page made from it.
 */
#include "master/MasterPage.h"

#include "master/FrameFunctions.h"
#include "master/LibraryFunctions.h"
#include "master/MasterProcessor.h"
#include "master/MasterStatus.h"
#include "master/page/ImportFunctions.h"
#include "master/page/MatchFunctions.h"

#include <webui/PageFiles.h>

namespace MasterPage
{
// The outer loop runs over the names, so the result follows their order and not the processor's. A
// name without a matching ranged parameter is skipped silently, which makes the list shorter. The
// pointers are borrowed; the processor keeps the parameters.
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

namespace
{
// Every native function of the page, in the order the page's table registers them.
const char* const functionOrder[] = {
    "debugLog",
    "getHostName",
    "getStatus",
    "getEqCurves",
    "chooseReferenceFile",
    "dropBegin",
    "dropChunk",
    "dropEnd",
    "startCapture",
    "stopCapture",
    "cancelCapture",
    "cancelImport",
    "clearReference",
    "beginTutorial",
    "tutorialVisible",
    "cancelTutorial",
    "unloadMatch",
    "configureSetup",
    "confirmSetup",
    "setComparison",
    "setLevelMatch",
    "startLearn",
    "forgetMatchSettings",
    "setSideEq",
    "relearnGroup",
    "cancelLearn",
    "setAudition",
    "assignReceiver",
    "setStemAmount",
    "setStemFilter",
    "setStemEqRange",
    "setStemTrim",
    "getUserDefaults",
    "setUserDefaults",
    "resetUserDefaults",
    "setAutoEqMode",
    "resetSettings",
    "setStemWidthAlgo",
    "setWidthAlgo",
    "getMeters",
    "setPreviewSelection",
    "setPreviewPlaying",
    "previewSeek",
    "confirmPreview",
    "cancelPreview",
    "getPreviewPeaks",
    "getCaptureMeter",
    "pingRecordMonitor",
    "applyCapture",
    "discardCapture",
    "getLibrary",
    "getPresetFolders",
    "setPresetFolders",
    "saveMatchAs",
    "getCurrentReferenceId",
    "loadReference",
    "deleteReference",
    "renameReference",
    "audioAccess",
    "checkForUpdate",
    "openUpdatePage",
    "copyToClipboard",
    "getUiState",
    "setUiState",
    "resizeWindow",
};
} // namespace

// A name registered by a group but absent from functionOrder still works, only its place changes.
// Renaming a function means changing both the group and the list, or it drops to the end.
NativeFunctionTable makeFunctions(MasterProcessor& processor)
{
    // Each group of functions registers into one pool; the page's table then takes them in
    // its own order, which interleaves the groups.
    NativeFunctionTable pool;
    MasterStatus::add(pool, processor);
    // The match group gets the parts it works on instead of the whole processor. Its two callbacks
    // tell the host that state outside the parameters changed, and pass a stems file to the import
    // service.
    MatchFunctions::add(
        pool,
        { processor.matchSession(), processor.learnDriver(), processor.monitoring(), processor.blockLink(),
          [&processor]
          {
              processor.updateHostDisplay(
                  juce::AudioProcessorListener::ChangeDetails().withNonParameterStateChanged(true));
          },
          [&processor](const juce::File& stems) { processor.importService().mirrorStems(stems); } });
    LibraryFunctions::add(pool, processor);
    FrameFunctions::add(pool, processor);
    ImportFunctions::add(pool, processor.importService(), processor.monitoring(), processor.helperLink());

    // If the pool held "extra", "getMeters" and "getStatus", the table would become "getStatus",
    // "getMeters", "extra". A listed name that no group registered is passed over.
    NativeFunctionTable table;
    for (const auto* name : functionOrder)
        if (auto function = pool.find(name))
            table.add(name, std::move(function));
    // A function missing from the order list still reaches the page, after the others.
    for (const auto& name : pool.names())
        if (!table.contains(name))
            table.add(name, pool.find(name));
    return table;
}

// Each call builds its own function table and slider list, so pages share only the processor
// behind them.
std::unique_ptr<WebPage> make(MasterProcessor& processor, PageBridge::Options options)
{
    return std::make_unique<WebPage>(TonequillWeb::providerFor("index.html"), makeFunctions(processor),
                                     sliders(processor), options);
}

// Nothing is built here. The page is made when the second function is called, with the options
// given then.
PageSeam::Entry seamEntry(MasterProcessor& processor)
{
    return { "master", [] { return juce::String(); },
             [&processor](PageBridge::Options options) { return make(processor, options); } };
}
} // namespace MasterPage
