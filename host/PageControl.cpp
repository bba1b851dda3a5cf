/*
 * Talks to the plug-in binaries through a C function they export, passing a command, an integer
 * and text and getting JSON back in a buffer. find() must run after the plug-ins are loaded and
 * before the other calls, which walk the list it fills. open, close and ask turn a kind and track
 * into a binary and an index, then send the command there.
 */
#include "PageControl.h"

#include "LoadedExports.h"

#include <string>

namespace host
{
namespace
{
juce::var error(const juce::String& text)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("error", text);
    return juce::var(object);
}
} // namespace

void PageControl::find()
{
    functions = findLoadedFunctions<Function>("tonequillPageSeam");
}

juce::var PageControl::call(Function f, const juce::String& command, int argument,
                            const juce::String& text) const
{
    // The function writes into this zero-filled 64 KB buffer and is told its size; the text is
    // read up to the first zero byte, and a reply that is not JSON comes back as a void var.
    std::string reply(64 * 1024, '\0');
    f(command.toRawUTF8(), argument, text.toRawUTF8(), reply.data(), static_cast<int>(reply.size()));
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

// Asks the binaries for their pages in turn and stops at the first match; for the kind "master"
// the track is not compared.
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
    return ask(kind, track, late ? "openLate" : "open");
}

juce::var PageControl::close(const juce::String& kind, const juce::String& track) const
{
    return ask(kind, track, "close");
}

juce::var PageControl::ask(const juce::String& kind, const juce::String& track, const juce::String& command,
                           const juce::String& text) const
{
    Function f = nullptr;
    int index = -1;
    if (!locate(kind, track, f, index))
        return error("no " + kind + " on " + track);
    return call(f, command, index, text);
}
} // namespace host
