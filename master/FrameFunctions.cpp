#include "FrameFunctions.h"

#include "MasterEditor.h"
#include "MasterProcessor.h"

namespace
{
using Args = juce::Array<juce::var>;
using Done = NativeFunctionTable::Completion;
} // namespace

namespace FrameFunctions
{
void add(NativeFunctionTable& table, MasterProcessor& processor)
{
    const auto editorOf = [&processor] { return dynamic_cast<MasterEditor*>(processor.getActiveEditor()); };
    table.add("beginTutorial",
              [editorOf](const Args& args, Done done)
              {
                  auto* editor = editorOf();
                  done(editor == nullptr
                           ? juce::String("unavailable")
                           : editor->tour().begin(!args.isEmpty() && static_cast<bool>(args[0])));
              });
    table.add("tutorialVisible",
              [editorOf](const Args&, Done done)
              {
                  auto* editor = editorOf();
                  done(editor != nullptr && editor->tour().visible());
              });
    table.add("cancelTutorial",
              [editorOf](const Args&, Done done)
              {
                  if (auto* editor = editorOf())
                      editor->tour().cancel();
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
