#include "PageControl.h"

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

juce::var error(const juce::String& text)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("error", text);
    return juce::var(object);
}
} // namespace

void PageControl::find()
{
    functions.clear();
    std::vector<std::string> names;
    dl_iterate_phdr(collectName, &names);
    for (const auto& name : names)
    {
        void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (handle == nullptr)
            continue;
        if (auto* f = reinterpret_cast<Function>(dlsym(handle, "tonequillPageControl")))
            if (std::find(functions.begin(), functions.end(), f) == functions.end())
                functions.push_back(f);
        dlclose(handle);
    }
}

juce::var PageControl::call(Function f, const juce::String& command, int argument) const
{
    std::string reply(64 * 1024, '\0');
    f(command.toRawUTF8(), argument, reply.data(), static_cast<int>(reply.size()));
    return juce::JSON::parse(juce::String::fromUTF8(reply.c_str()));
}

juce::var PageControl::list() const
{
    juce::Array<juce::var> all;
    for (auto* f : functions)
    {
        const auto answer = call(f, "list", 0); // kept: the pages array lives inside it
        if (const auto* pages = answer["pages"].getArray())
            for (const auto& page : *pages)
                all.add(page);
    }
    return all;
}

bool PageControl::locate(const juce::String& kind, const juce::String& track, Function& found,
                         int& index) const
{
    for (auto* f : functions)
    {
        const auto answer = call(f, "list", 0);
        if (const auto* pages = answer["pages"].getArray())
            for (const auto& page : *pages)
                if (page["kind"].toString() == kind &&
                    (kind == "master" || page["track"].toString() == track))
                {
                    found = f;
                    index = page["index"];
                    return true;
                }
    }
    return false;
}

juce::var PageControl::open(const juce::String& kind, const juce::String& track, bool late) const
{
    Function f = nullptr;
    int index = -1;
    if (!locate(kind, track, f, index))
        return error("no " + kind + " on " + track);
    return call(f, late ? "openLate" : "open", index);
}

juce::var PageControl::close(const juce::String& kind, const juce::String& track) const
{
    Function f = nullptr;
    int index = -1;
    if (!locate(kind, track, f, index))
        return error("no " + kind + " on " + track);
    return call(f, "close", index);
}
} // namespace host
