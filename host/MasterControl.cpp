#include "MasterControl.h"

#include "LoadedExports.h"

#include <string>

namespace host
{
void MasterControl::find()
{
    functions = findLoadedFunctions<Function>("tonequillMasterControl");
}

juce::var MasterControl::call(const juce::String& command, int argument, const juce::String& text) const
{
    juce::var chosen;
    for (auto* f : functions)
    {
        // The answers are a few short fields; one that did not fit would not parse and
        // counts as no master.
        std::string reply(64 * 1024, '\0');
        f(command.toRawUTF8(), argument, text.toRawUTF8(), reply.data(), static_cast<int>(reply.size()));
        const auto answer = juce::JSON::parse(juce::String::fromUTF8(reply.c_str()));
        if (chosen.isVoid() ||
            (static_cast<int>(chosen["masters"]) == 0 && static_cast<int>(answer["masters"]) > 0))
            chosen = answer;
    }
    return chosen;
}
} // namespace host
