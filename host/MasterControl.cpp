#include "MasterControl.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <string>

namespace host
{
namespace
{
int collectName(dl_phdr_info* info, size_t, void* names)
{
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
        static_cast<std::vector<std::string>*>(names)->emplace_back(info->dlpi_name);
    return 0;
}
} // namespace

void MasterControl::find()
{
    functions.clear();
    std::vector<std::string> names;
    dl_iterate_phdr(collectName, &names);
    for (const auto& name : names)
    {
        // RTLD_NOLOAD: only a module that is loaded already; the plug-in host keeps it
        // loaded, so the handle can go at once.
        void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (handle == nullptr)
            continue;
        if (auto* f = reinterpret_cast<Function>(dlsym(handle, "tonequillMasterControl")))
            if (std::find(functions.begin(), functions.end(), f) == functions.end())
                functions.push_back(f);
        dlclose(handle);
    }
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
