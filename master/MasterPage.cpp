#include "MasterPage.h"

#include "ImportFunctions.h"
#include "LibraryFunctions.h"
#include "MasterEditor.h"
#include "MasterProcessor.h"
#include "MatchFunctions.h"
#include "StatusValues.h"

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

NativeFunctionTable makeFunctions(MasterProcessor& processor)
{
    // The page's functions are registered here, in the order the page's table lists them.
    NativeFunctionTable table;
    table.add("getEqCurves",
              [&processor](const juce::Array<juce::var>&, NativeFunctionTable::Completion done)
              {
                  // A knob change reaches the receivers and the curves with the same call.
                  processor.refreshCorrections();
                  done(StatusValues::eqCurves(processor.learnedRecords, processor.groupFineDb,
                                              processor.eqScalePeakDb));
              });
    // The chooser, upload, capture and cancel functions follow getEqCurves; in the page's
    // table the preview and take functions sit between getMeters and the library
    // functions, and audioAccess after those. The page calls them by name.
    ImportFunctions::add(table, processor);
    MatchFunctions::add(table, processor);
    LibraryFunctions::add(table, processor);
    // The tour's functions sit between the match functions in the page's table; the page
    // calls them by name, so only the registration order differs.
    // The window functions act on this processor's open editor; a page without a window
    // (headless) has no tour to show and no size to change.
    const auto editorOf = [&processor] { return dynamic_cast<MasterEditor*>(processor.getActiveEditor()); };
    table.add("beginTutorial",
              [editorOf](const juce::Array<juce::var>& args, NativeFunctionTable::Completion done)
              {
                  auto* editor = editorOf();
                  done(editor == nullptr
                           ? juce::String("unavailable")
                           : editor->tour().begin(!args.isEmpty() && static_cast<bool>(args[0])));
              });
    table.add("tutorialVisible",
              [editorOf](const juce::Array<juce::var>&, NativeFunctionTable::Completion done)
              {
                  auto* editor = editorOf();
                  done(editor != nullptr && editor->tour().visible());
              });
    table.add("cancelTutorial",
              [editorOf](const juce::Array<juce::var>&, NativeFunctionTable::Completion done)
              {
                  if (auto* editor = editorOf())
                      editor->tour().cancel();
                  done(juce::var());
              });
    table.add("resizeWindow",
              [&processor](const juce::Array<juce::var>& args, NativeFunctionTable::Completion done)
              {
                  // Headless pages have no window to resize: they answer 0.
                  auto* editor = dynamic_cast<MasterEditor*>(processor.getActiveEditor());
                  done(editor == nullptr
                           ? 0
                           : editor->resizeStep(args.isEmpty() ? juce::String() : args[0].toString()));
              });
    return table;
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
