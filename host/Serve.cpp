/*
 * Runs a session that plays while JSON commands arrive on standard input. Three threads share the
 * work: one renders, one reads lines, and the calling message thread dispatches. The reader posts
 * a command to the message thread and waits for it, so commands run one at a time and their
 * answers keep the order of the input; the master's commands run on the reader itself. Quit or the
 * end of the input stops the session, the renderer then returns and ends the message loop, and
 * serve() can leave.
 */
#include "Serve.h"

#include "MasterDriver.h"
#include "PageControl.h"

#include <juce_audio_formats/juce_audio_formats.h>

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
        // Looked up anew, so the list covers the modules loaded at this moment and not those found
        // when serving began.
        pages.find();
        auto list = pages.list();
        if (const auto* all = list.getArray())
            for (const auto& page : *all)
                if (page["url"].toString().isEmpty())
                    pages.open(page["kind"].toString(), page["track"].toString(), false);
        // Listed a second time, because the addresses of pages just opened are not in the first
        // list.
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
            // The value is normalised to 0..1; a command without "value" converts to 0.
            parameter->setValueNotifyingHost(static_cast<float>(static_cast<double>(command["value"])));
            parameter->endChangeGesture();
        }
        // Read back from the parameter, so the answer is what it holds after the change, which may
        // differ from the number sent.
        return object({ { "value", static_cast<double>(parameter->getValue()) } });
    }
    if (cmd == "saveState" || cmd == "loadState")
    {
        // As a DAW saves a project and reopens it: the plug-in's whole state, base64.
        auto* plugin = session.findPlugin(command["channel"].toString());
        if (plugin == nullptr)
            return object({ { "error", "no plug-in on " + command["channel"].toString() } });
        juce::MemoryBlock state;
        if (cmd == "saveState")
        {
            plugin->getStateInformation(state);
            return object({ { "state", state.toBase64Encoding() } });
        }
        // Text that decodes to no bytes is refused as well, so the plug-in is not handed an empty
        // state.
        if (!state.fromBase64Encoding(command["state"].toString()) || state.isEmpty())
            return object({ { "error", "state is not base64" } });
        plugin->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        return object({ { "loaded", true } });
    }
    if (cmd == "take")
        return object({ { "started", session.startTake(static_cast<double>(command["seconds"])) } });
    if (cmd == "writeTake")
    {
        // The take of the mix bus as a 32-bit float WAV, once it is complete.
        const auto take = session.takeIfComplete();
        // An empty buffer stands for a take still running and also for none ever started, so a
        // test can ask again until it gets true.
        if (take.getNumSamples() == 0)
            return object({ { "written", false } });
        const auto path = command["file"].toString();
        if (!juce::File::isAbsolutePath(path))
            return object({ { "error", "the take's file needs an absolute path" } });
        const juce::File file(path);
        // A JUCE file stream opens an existing file at its end, so an old take has to go first.
        file.deleteFile();
        std::unique_ptr<juce::OutputStream> out(file.createOutputStream());
        if (out == nullptr)
            return object({ { "error", "cannot write " + path } });
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(out.get(), session.sampleRate(), 2, 32, {}, 0));
        if (writer == nullptr)
            return object({ { "error", "cannot write " + path } });
        out.release(); // the writer owns the stream now
        writer->writeFromAudioSampleBuffer(take, 0, take.getNumSamples());
        return object({ { "written", true } });
    }
    return object({ { "error", "unknown command " + cmd } });
}

void serve(SessionHost& session)
{
    // Shared with the reader, which is detached below and may outlive this function.
    auto pages = std::make_shared<PageControl>();
    pages->find();

    std::thread renderer(
        [&session]
        {
            session.render();
            // Playback has ended, so the message loop in serve() is let go.
            juce::MessageManager::getInstance()->stopDispatchLoop();
        });

    // Standard input is read on a thread of its own; each command runs on the message
    // thread, where the plug-ins' pages and parameters live, except the master's commands:
    // they call the master's page, whose functions run on the message thread.
    std::thread reader(
        [&session, pages]
        {
            MasterDriver master;
            std::string line;
            bool quit = false;
            while (!quit && std::getline(std::cin, line))
            {
                if (juce::String(line).trim().isEmpty())
                    continue;
                juce::var command;
                if (!juce::JSON::parse(juce::String::fromUTF8(line.c_str()), command).wasOk() ||
                    !command.isObject())
                {
                    writeLine(object({ { "error", "not a JSON command" } }));
                    continue;
                }
                if (command["cmd"].toString() == "master")
                {
                    writeLine(master.command(command["command"].toString(),
                                             static_cast<int>(command["argument"]),
                                             command["text"].toString()));
                    continue;
                }
                juce::WaitableEvent done;
                // The lambda borrows command, quit and done from this stack frame; the endless
                // wait below keeps them alive until it has signalled, and makes quit readable here
                // without a lock.
                juce::MessageManager::callAsync(
                    [&]
                    {
                        writeLine(runCommand(session, *pages, command, quit));
                        done.signal();
                    });
                done.wait(-1);
            }
            // Reached by quit and by the end of the input alike; it makes render() return, which
            // starts the shutdown.
            session.stop();
        });

    writeLine(object({ { "ready", true } }));
    // Commands posted earlier wait in the queue until this runs.
    juce::MessageManager::getInstance()->runDispatchLoop();
    renderer.join();
    // The reader ends with its input; a test that quit has closed it.
    if (reader.joinable())
        reader.detach();
}
} // namespace host
