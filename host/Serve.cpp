#include "Serve.h"

#include "MasterControl.h"
#include "PageControl.h"

#include <iostream>
#include <string>
#include <thread>

namespace host
{
namespace
{
juce::var object(std::initializer_list<std::pair<const char*, juce::var>> fields)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [key, value] : fields)
        o->setProperty(key, value);
    return juce::var(o);
}

void writeLine(const juce::var& answer)
{
    std::cout << juce::JSON::toString(answer, true) << std::endl; // flushed: a test waits for it
}
} // namespace

juce::var runCommand(SessionHost& session, PageControl& pages, const juce::var& command, bool& quit)
{
    const auto cmd = command["cmd"].toString();
    if (cmd == "quit")
    {
        quit = true;
        return object({ { "quit", true } });
    }
    if (cmd == "pages")
    {
        pages.find();
        auto list = pages.list();
        if (const auto* all = list.getArray())
            for (const auto& page : *all)
                if (page["url"].toString().isEmpty())
                    pages.open(page["kind"].toString(), page["track"].toString(), false);
        return object({ { "pages", pages.list() } });
    }
    if (cmd == "open" || cmd == "close")
    {
        pages.find();
        const auto kind = command["kind"].toString();
        const auto track = command["track"].toString();
        return cmd == "open" ? pages.open(kind, track, static_cast<bool>(command["late"]))
                             : pages.close(kind, track);
    }
    if (cmd == "set" || cmd == "get")
    {
        auto* parameter = session.findParameter(command["channel"].toString(), command["key"].toString());
        if (parameter == nullptr)
            return object({ { "error", "no parameter " + command["key"].toString() + " on " +
                                           command["channel"].toString() } });
        if (cmd == "set")
        {
            // As a host's automation lane writes it: one gesture around the change.
            parameter->beginChangeGesture();
            parameter->setValueNotifyingHost(static_cast<float>(static_cast<double>(command["value"])));
            parameter->endChangeGesture();
        }
        return object({ { "value", static_cast<double>(parameter->getValue()) } });
    }
    if (cmd == "master")
    {
        // The master binaries' own control commands (HostControl), e.g. "chooseFile".
        MasterControl control;
        control.find();
        return control.call(command["command"].toString(), static_cast<int>(command["argument"]),
                            command["text"].toString());
    }
    return object({ { "error", "unknown command " + cmd } });
}

void serve(SessionHost& session)
{
    auto pages = std::make_shared<PageControl>();
    pages->find();

    std::thread renderer(
        [&session]
        {
            session.render();
            juce::MessageManager::getInstance()->stopDispatchLoop();
        });

    // Standard input is read on a thread of its own; each command runs on the message
    // thread, where the plug-ins' pages and parameters live.
    std::thread reader(
        [&session, pages]
        {
            std::string line;
            bool quit = false;
            while (!quit && std::getline(std::cin, line))
            {
                if (juce::String(line).trim().isEmpty())
                    continue;
                juce::WaitableEvent done;
                juce::MessageManager::callAsync(
                    [&]
                    {
                        juce::var command;
                        if (!juce::JSON::parse(juce::String::fromUTF8(line.c_str()), command).wasOk() ||
                            !command.isObject())
                            writeLine(object({ { "error", "not a JSON command" } }));
                        else
                            writeLine(runCommand(session, *pages, command, quit));
                        done.signal();
                    });
                done.wait(-1);
            }
            session.stop();
        });

    writeLine(object({ { "ready", true } }));
    juce::MessageManager::getInstance()->runDispatchLoop();
    renderer.join();
    // The reader ends with its input; a test that quit has closed it.
    if (reader.joinable())
        reader.detach();
}
} // namespace host
