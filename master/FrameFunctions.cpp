#include "master/FrameFunctions.h"

#include "master/MasterEditor.h"
#include "master/MasterProcessor.h"
#include "master/page/Clipboard.h"
#include "master/page/UpdateCheck.h"

#include <platform/Spawn.h>

namespace
{
using Args = juce::Array<juce::var>;
using Done = NativeFunctionTable::Completion;
const juce::Identifier uiStateKey { "uiState" };
} // namespace

namespace FrameFunctions
{
void add(NativeFunctionTable& table, MasterProcessor& processor)
{
    table.add("debugLog",
              [](const Args& args, Done done)
              {
                  // The page reports the errors it catches; nothing keeps them.
                  juce::ignoreUnused(juce::String("JS: ") +
                                     (args.isEmpty() ? juce::String() : args[0].toString()));
                  done(juce::var());
              });
    table.add("getHostName", [](const Args&, Done done)
              { done(juce::String(juce::PluginHostType().getHostDescription())); });

    // The process's update service, taken on the first check and kept while this page lives.
    auto updates = std::make_shared<std::shared_ptr<UpdateCheck::Service>>();
    table.add("checkForUpdate",
              [updates](const Args&, Done done)
              {
                  if (*updates == nullptr)
                      *updates = UpdateCheck::Service::shared();
                  (*updates)->start(std::move(done));
              });
    table.add("openUpdatePage",
              [](const Args&, Done done)
              {
                  const auto host = UpdateCheck::updatePageHost();
                  if (host.isNotEmpty())
                      tq::platform::spawnDetached(
                          "/usr/bin/xdg-open",
                          { ("https://" + host + UpdateCheck::updatePagePath).toStdString() });
                  done(juce::var());
              });
    table.add("copyToClipboard",
              [](const Args& args, Done done)
              {
                  const auto text = args.isEmpty() ? juce::String() : args[0].toString();
                  done(text.isNotEmpty() && Clipboard::copyText(text));
              });
    table.add("getUiState",
              [&processor](const Args&, Done done) { done(processor.stateProperty(uiStateKey).toString()); });
    table.add("setUiState",
              [&processor](const Args& args, Done done)
              {
                  // Reaches the host with the next state it asks for; no undo, no notice.
                  processor.setStateProperty(uiStateKey,
                                             args.isEmpty() ? juce::String() : args[0].toString());
                  done(juce::var());
              });

    const auto editorOf = [&processor] { return dynamic_cast<MasterEditor*>(processor.getActiveEditor()); };
    // An editor's page uses the editor's hold on the tour. A page without a window (the session
    // host's pages) holds it itself, made on first use and let go with the page, so the tour
    // still shows once per user and in one page at a time there.
    auto ownTour = std::make_shared<std::unique_ptr<TutorialPrefs::Session>>();
    const auto tourOf = [editorOf, ownTour]() -> TutorialPrefs::Session&
    {
        if (auto* editor = editorOf())
            return editor->tour();
        if (*ownTour == nullptr)
            *ownTour = std::make_unique<TutorialPrefs::Session>(
                MasterWindow::settingsFile("tutorial.lock").getParentDirectory());
        return **ownTour;
    };
    table.add("beginTutorial", [tourOf](const Args& args, Done done)
              { done(tourOf().begin(!args.isEmpty() && static_cast<bool>(args[0]))); });
    table.add("tutorialVisible", [tourOf](const Args&, Done done) { done(tourOf().visible()); });
    table.add("cancelTutorial",
              [tourOf](const Args&, Done done)
              {
                  tourOf().cancel();
                  done(juce::var());
              });
    table.add("resizeWindow",
              [editorOf](const Args& args, Done done)
              {
                  // Headless pages have no window to resize: they answer 0.
                  auto* editor = editorOf();
                  done(editor == nullptr
                           ? 0
                           : editor->resizeStep(args.isEmpty() ? juce::String() : args[0].toString()));
              });
}
} // namespace FrameFunctions
