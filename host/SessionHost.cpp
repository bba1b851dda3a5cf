/*
 * Loads a session's plug-ins and files, renders it block by block and writes the results. load()
 * must succeed first, then render() plays, then finish() saves states, recordings and the report
 * and turns errors noted during play into the result. Beside the audio runs drive(), which works
 * the master's page for commands, an import, Learn and a capture; it is called either from a
 * thread of its own or from the render thread between blocks. The two sides meet in a few atomics:
 * playedSamples tells drive() how far the audio is, and endAt() moves endSample to shorten the
 * session.
 */
#include "SessionHost.h"
#include "tools/write_whole.hpp"

#include "LoadedExports.h"

#include "shared/AudioFileLimits.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace host
{
// Tempo and metre are fixed at 120 bpm in 4/4, so the position in quarter notes is twice the
// seconds: sample 96000 at 48000 Hz is 2 s and 4 quarter notes. Called by plug-ins while they
// process, it reads the position render() sets before each block.
juce::Optional<juce::AudioPlayHead::PositionInfo> SessionPlayHead::getPosition() const
{
    PositionInfo info;
    const auto samples = samplePosition.load(std::memory_order_relaxed);
    const double seconds = static_cast<double>(samples) / sampleRate;
    constexpr double bpm = 120.0;
    info.setTimeInSamples(samples);
    info.setTimeInSeconds(seconds);
    info.setBpm(bpm);
    info.setTimeSignature(TimeSignature { 4, 4 });
    info.setPpqPosition(seconds * bpm / 60.0);
    info.setIsPlaying(playing.load(std::memory_order_relaxed));
    return info;
}

juce::String lv2UriOfBundle(const juce::File& bundle)
{
    // The subject of the statement "<uri> a lv2:Plugin" in the manifest.
    const auto manifest = bundle.getChildFile("manifest.ttl").loadFileAsString();
    // A plain text scan and not a Turtle parser: each <...> is tried as a subject until one is
    // followed by the word "a" and lv2:Plugin. A prefix line fails because its bracket is followed
    // by a full stop. Without a manifest the text is empty and so is the result.
    for (int open = manifest.indexOfChar('<'); open >= 0; open = manifest.indexOfChar(open + 1, '<'))
    {
        const int close = manifest.indexOfChar(open, '>');
        if (close < 0)
            break;
        const auto uri = manifest.substring(open + 1, close);
        auto rest = manifest.substring(close + 1);
        if (uri.isEmpty() || uri.containsAnyOf(" \t\r\n") || !juce::CharacterFunctions::isWhitespace(rest[0]))
            continue;
        rest = rest.trimStart();
        if (!rest.startsWith("a") || !juce::CharacterFunctions::isWhitespace(rest[1]))
            continue;
        rest = rest.substring(1).trimStart();
        // lv2:Plugin is ten characters long, so rest[10] is the one after it; a letter or digit
        // there means a longer name that only begins the same.
        if (rest.startsWith("lv2:Plugin") && !juce::CharacterFunctions::isLetterOrDigit(rest[10]))
            return uri;
    }
    return {};
}

bool parameterMatches(const juce::AudioProcessorParameter& parameter, const juce::String& key)
{
    // A key may be the parameter's display name or its id; the name is tried first, since a
    // parameter that is not a hosted one has no id to compare.
    if (parameter.getName(1024) == key)
        return true;
    const auto* hosted = dynamic_cast<const juce::HostedAudioProcessorParameter*>(&parameter);
    if (hosted == nullptr)
        return false;
    const auto id = hosted->getParameterID();
    // LV2 ids end in ":" and the plug-in's own id; JUCE's VST3 plug-ins publish the hash
    // of their id with the top bit cleared.
    const auto vst3Id = static_cast<uint32_t>(key.hashCode()) & 0x7fffffffu;
    // The hash was made unsigned before its top bit was cleared, so a hash of -1 becomes
    // 4294967295 and then 2147483647, compared here as decimal text.
    return id == key || id.endsWith(":" + key) || id == juce::String(vst3Id);
}

SessionHost::SessionHost()
{
    // The LV2 format is added only when a session loads an LV2 plug-in: it writes the LV2
    // specification bundles into a temporary folder as it is made.
    formats.addFormat(new juce::VST3PluginFormat());
}

SessionHost::~SessionHost()
{
    // The driving thread still calls the master's page, so it ends before the plug-ins are
    // released.
    stopDriving();
    for (auto* channel : allChannels())
        for (auto& plugin : channel->plugins)
            plugin.instance->releaseResources();
}

std::unique_ptr<juce::AudioPluginInstance> SessionHost::loadPlugin(const juce::File& bundle, double rate,
                                                                   int blockSize, juce::String& error)
{
    juce::OwnedArray<juce::PluginDescription> found;
    const auto extension = bundle.getFileExtension().toLowerCase();
    if (extension == ".lv2" && !hasLv2Format)
    {
        formats.addFormat(new juce::LV2PluginFormat());
        hasLv2Format = true;
    }
    for (auto* format : formats.getFormats())
    {
        if (extension == ".vst3" && format->getName() == "VST3")
        {
            format->findAllTypesForFile(found, bundle.getFullPathName());
        }
        else if (extension == ".lv2" && format->getName() == "LV2")
        {
            // LV2 plug-ins are known by URI once their folder has been scanned. Of two bundles
            // with one URI the first scanned wins, so exactly the named bundle is scanned: from
            // a folder of this run's own that holds a link to it and nothing else.
            const auto uri = lv2UriOfBundle(bundle);
            if (uri.isEmpty())
            {
                error = "no LV2 plug-in in " + bundle.getFullPathName();
                return nullptr;
            }
            std::error_code failed;
            // The path with links resolved, so one bundle reached by two paths counts as the same;
            // the error_code form reports a missing bundle instead of throwing.
            const juce::File real(
                std::filesystem::canonical(bundle.getFullPathName().toStdString(), failed).string());
            if (failed)
            {
                error = "no LV2 plug-in in " + bundle.getFullPathName();
                return nullptr;
            }
            // The same bundle may serve several channels; a different bundle with a URI already
            // taken is refused, because the format would go on giving the first one.
            if (const auto known = lv2Bundles.find(uri); known != lv2Bundles.end() && known->second != real)
            {
                error = bundle.getFullPathName() + " holds the plug-in " + uri + ", as " +
                        known->second.getFullPathName() + " does: a session names one of them";
                return nullptr;
            }
            // True only the first time a URI is seen, so a bundle is linked and scanned once per
            // host.
            if (lv2Bundles.emplace(uri, real).second)
            {
                // A folder no one else can have made or can write to (the run's temporary
                // folder, or /tmp when it could not be made).
                auto pattern = juce::File::getSpecialLocation(juce::File::tempDirectory)
                                   .getChildFile("tonequill-lv2-XXXXXX")
                                   .getFullPathName()
                                   .toStdString();
                // mkdtemp replaces the X's in `pattern` itself, so the folder's name is read from
                // it afterwards.
                const bool made = ::mkdtemp(pattern.data()) != nullptr;
                const juce::File folder(pattern);
                if (!made || !real.createSymbolicLink(folder.getChildFile(bundle.getFileName()), false))
                {
                    // Forgotten again, or a later attempt would take this bundle as scanned.
                    lv2Bundles.erase(uri);
                    error = "cannot make a folder for " + bundle.getFullPathName();
                    return nullptr;
                }
                format->searchPathsForPlugins(juce::FileSearchPath(folder.getFullPathName()), false, false);
            }
            format->findAllTypesForFile(found, uri);
        }
    }
    if (found.isEmpty())
    {
        error = "no plug-in found in " + bundle.getFullPathName() + " (a .vst3 or .lv2 bundle is expected)";
        return nullptr;
    }
    return formats.createPluginInstance(*found[0], rate, blockSize, error);
}

// Builds the channel's chain in list order and gets each plug-in ready to process. A plug-in joins
// the channel only once it is fully prepared, so after a failure the half-set one is dropped here
// and the caller gives up on the session.
bool SessionHost::loadChannel(Channel& channel, juce::String& error)
{
    int channels = 2;
    for (const auto& pluginSpec : channel.spec.plugins)
    {
        Plugin plugin;
        plugin.spec = pluginSpec;
        plugin.instance = loadPlugin(pluginSpec.path, spec.sampleRate, spec.blockSize, error);
        if (plugin.instance == nullptr)
        {
            error = channel.spec.name + ": " + error;
            return false;
        }
        auto& p = *plugin.instance;

        juce::AudioProcessor::BusesLayout stereo;
        stereo.inputBuses.add(juce::AudioChannelSet::stereo());
        stereo.outputBuses.add(juce::AudioChannelSet::stereo());
        p.setBusesLayout(stereo); // keeps the plug-in's own layout when it refuses stereo

        p.setPlayHead(playHead.get());
        juce::AudioProcessor::TrackProperties properties;
        properties.name = channel.spec.name;
        p.updateTrackProperties(properties);

        if (pluginSpec.loadState != juce::File())
        {
            juce::MemoryBlock state;
            if (!pluginSpec.loadState.loadFileAsData(state))
            {
                error = "cannot read the state " + pluginSpec.loadState.getFullPathName();
                return false;
            }
            p.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        }
        if (pluginSpec.loadPreset != juce::File())
        {
            // A VST3 host hands a preset's bytes to the plug-in's component; JUCE's hosting
            // takes them wrapped the way it saves them.
            juce::MemoryBlock bytes;
            if (p.getPluginDescription().pluginFormatName != "VST3")
            {
                error = channel.spec.name + ": a preset loads into VST3 plug-ins only";
                return false;
            }
            if (!pluginSpec.loadPreset.loadFileAsData(bytes))
            {
                error = "cannot read the preset " + pluginSpec.loadPreset.getFullPathName();
                return false;
            }
            juce::XmlElement wrapped("VST3PluginState");
            // The preset becomes the component part of the XML that JUCE's VST3 hosting writes for
            // a state, with the bytes as base64 text inside it; copyXmlToBinary adds the framing
            // setStateInformation looks for.
            wrapped.createNewChildElement("IComponent")->addTextElement(bytes.toBase64Encoding());
            juce::MemoryBlock state;
            juce::AudioProcessor::copyXmlToBinary(wrapped, state);
            p.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        }
        // Applied after a state and a preset, so a value named in the session wins over the one
        // they carry.
        for (const auto& [key, value] : pluginSpec.parameters)
        {
            juce::AudioProcessorParameter* match = nullptr;
            for (auto* parameter : p.getParameters())
                if (parameterMatches(*parameter, key))
                    match = parameter;
            if (match == nullptr)
            {
                error = channel.spec.name + ": " + p.getName() + " has no parameter " + key;
                return false;
            }
            match->setValueNotifyingHost(value);
        }

        p.setNonRealtime(!spec.realtime);
        p.setRateAndBufferSizeDetails(spec.sampleRate, spec.blockSize);
        // Rate, block size and the realtime flag are set before this, as a plug-in sizes its
        // buffers here. Processing later never exceeds spec.blockSize.
        p.prepareToPlay(spec.sampleRate, spec.blockSize);
        // Input and output share one buffer in JUCE, so it must hold the larger count: 2 in and 6
        // out need 6 channels, and a plug-in without channels still gets 1.
        plugin.channels = std::max({ 1, p.getTotalNumInputChannels(), p.getTotalNumOutputChannels() });
        channels = std::max(channels, plugin.channels);
        channel.plugins.push_back(std::move(plugin));
    }
    channel.block.setSize(channels, spec.blockSize);
    // A gain of 0 dB gives 1.0 and -6 dB about 0.5; -1000 dB or less counts as silence.
    channel.gain = juce::Decibels::decibelsToGain(channel.spec.gainDb, -1000.0f);
    return true;
}

bool SessionHost::load(const SessionSpec& sessionSpec, juce::String& error)
{
    spec = sessionSpec;
    playHead = std::make_unique<SessionPlayHead>(spec.sampleRate);

    juce::AudioFormatManager readers;
    readers.registerBasicFormats();

    int64_t longest = 0;
    for (const auto& trackSpec : spec.tracks)
    {
        Channel track;
        track.spec = trackSpec;
        track.loop = trackSpec.loop;
        std::unique_ptr<juce::AudioFormatReader> reader(readers.createReaderFor(trackSpec.file));
        if (reader == nullptr)
        {
            error = "cannot read " + trackSpec.file.getFullPathName();
            return false;
        }
        if (const auto why = TonequillShared::unreadableFrames(*reader); !why.empty())
        {
            error = "cannot read " + trackSpec.file.getFullPathName() + ": " + juce::String(why);
            return false;
        }
        if (std::abs(reader->sampleRate - spec.sampleRate) > 0.5)
        {
            error = trackSpec.file.getFullPathName() + " is at " + juce::String(reader->sampleRate) +
                    " Hz, the session at " + juce::String(spec.sampleRate) + " Hz";
            return false;
        }
        const int length = static_cast<int>(reader->lengthInSamples);
        // Mono files play on both channels, as a DAW pans a mono clip to the centre.
        track.source.setSize(2, length);
        reader->read(&track.source, 0, length, 0, true, true);
        longest = std::max<int64_t>(longest, length);
        tracks.push_back(std::move(track));
    }
    // With "seconds" the length is exact; otherwise a longest file of 144000 samples and a tail of
    // 1 s at 48000 Hz give 192000. A looping track counts with one pass of its file.
    totalSamples = spec.seconds
                       ? static_cast<int64_t>(std::llround(*spec.seconds * spec.sampleRate))
                       : longest + static_cast<int64_t>(std::llround(spec.tailSeconds * spec.sampleRate));
    if (!spec.commands.empty())
        spec.realtime = true;
    // A Learn session ticks the plug-ins' timers from its audio, so it may render at any
    // speed; with an import or a take a worker or the audio helper runs on the clock too.
    drivenTimers = spec.learn && !spec.import && !spec.capture && spec.commands.empty();
    if (spec.learn)
    {
        spec.realtime = spec.realtime || !drivenTimers;
        const double importSeconds = spec.import ? spec.import->timeout : 0.0;
        // The longest the session can need, replacing the length above: at 4, timeout 180 and then
        // 10 are 194 s, or 9312000 samples at 48000 Hz. When Learn ends sooner, serviceLearn
        // brings the end forward with endAt().
        totalSamples = static_cast<int64_t>(std::llround(
            (importSeconds + spec.learn->at + spec.learn->timeout + spec.learn->then) * spec.sampleRate));
    }
    if (spec.capture)
        spec.realtime = true; // the helper records what plays on the clock
    endSample = totalSamples;

    for (const auto& busSpec : spec.buses)
    {
        Channel bus;
        bus.spec = busSpec;
        buses.push_back(std::move(bus));
    }
    mix.spec = spec.mix;

    // The mix is not in the list and gives -1, which render() reads as "send to the mix"; the
    // parser has refused other unknown names.
    auto indexOfBus = [this](const juce::String& name)
    {
        for (size_t i = 0; i < buses.size(); ++i)
            if (buses[i].spec.name == name)
                return static_cast<int>(i);
        return -1;
    };
    for (auto* list : { &tracks, &buses })
    {
        for (auto& channel : *list)
        {
            channel.target = indexOfBus(channel.spec.output);
            if (!loadChannel(channel, error))
                return false;
            // Sized for the longest possible run, so the render thread copies without allocating;
            // finish() cuts off what was not played.
            if (channel.spec.write != juce::File())
                channel.recorded.setSize(2, static_cast<int>(totalSamples));
        }
    }
    if (!loadChannel(mix, error))
        return false;
    if (mix.spec.write != juce::File())
        mix.recorded.setSize(2, static_cast<int>(totalSamples));

    if (spec.learn || spec.capture || !spec.commands.empty())
    {
        if (!MasterDriver::masterLoaded())
        {
            error = "the session drives the master, but no loaded plug-in is a Tonequill Master";
            return false;
        }
        // Plug-ins are loaded by now, as the search for their timer function needs. When none has
        // it, driving falls back to a thread on the clock.
        if (drivenTimers)
            drivenTimers = takeOverTimers();
        if (!drivenTimers)
            startDriving();
    }
    return true;
}

bool SessionHost::takeOverTimers()
{
    timerDrives.clear();
    for (void* f : findLoadedExports("tonequillTimerDrive"))
        timerDrives.push_back(reinterpret_cast<TimerDriveFunction>(f));
    if (timerDrives.empty())
    {
        // Plug-ins that cannot be driven keep their clock, and the session plays in real
        // time with them.
        spec.realtime = true;
        return false;
    }
    for (auto* drive : timerDrives)
        drive(1, 0.0);
    return true;
}

// Must run on a thread other than the message thread, which has to be free to run the callback
// this waits for.
void SessionHost::tickOnRenderedTime(int64_t played)
{
    // The message thread runs the ticks while the render thread waits, as if the clock
    // had run for exactly the audio played; the session's own drive follows, still
    // between the same two blocks.
    juce::WaitableEvent done;
    // Only the audio since the last tick counts: 512 samples at 48000 Hz advance the timers by
    // about 10.67 ms.
    const double ms = static_cast<double>(played - ticked) * 1000.0 / spec.sampleRate;
    ticked = played;
    juce::MessageManager::callAsync(
        [this, ms, &done]
        {
            for (auto* timers : timerDrives)
                timers(0, ms);
            done.signal();
        });
    done.wait();
    // Called here and not in the callback, because the master's commands need the message thread
    // while the caller waits for the answer.
    drive();
}

void SessionHost::startDriving()
{
    const auto interval = std::chrono::milliseconds(spec.learn || spec.capture ? 50 : 5);
    driving = true;
    driver = std::thread(
        [this, interval]
        {
            while (driving.load())
            {
                drive();
                std::this_thread::sleep_for(interval);
            }
        });
}

// May be called again after the thread has ended: render(), finish() and the destructor each call
// it. It returns after the pass under way, so no master command of that thread is still running.
void SessionHost::stopDriving()
{
    driving = false;
    if (driver.joinable())
        driver.join();
}

void SessionHost::endAt(int64_t sample)
{
    // The recordings hold totalSamples and no more, so the end is kept within them.
    endSample = std::clamp<int64_t>(sample, 0, totalSamples);
}

void SessionHost::drive()
{
    sendDueCommands();
    if (spec.learn)
        serviceLearn();
    if (spec.capture)
        serviceCapture();
}

void SessionHost::sendDueCommands()
{
    const int64_t played = playedSamples.load();
    // Commands are sorted by time, so the loop can stop at the first not due. One at 1.0 s and
    // 48000 Hz is due at sample 48000; with blocks of 512 the count goes from 47616 to 48128, and
    // 48128 is the earliest that can be logged.
    while (commandsSent < spec.commands.size() &&
           played >= static_cast<int64_t>(std::llround(spec.commands[commandsSent].at * spec.sampleRate)))
    {
        const auto& c = spec.commands[commandsSent++];
        auto* entry = new juce::DynamicObject();
        entry->setProperty("command", c.command);
        entry->setProperty("argument", c.argument);
        entry->setProperty("sample", static_cast<juce::int64>(played));
        entry->setProperty("answer", master.command(c.command, c.argument));
        commandLog.add(juce::var(entry));
    }
}

// Advances a small state machine by one step per pass: wait for the start, ask for the take, then
// poll until a path appears or the time runs out. Once `ended` is set it does nothing more.
void SessionHost::serviceCapture()
{
    auto& run = captureRun;
    const auto& capture = *spec.capture;
    const int64_t played = playedSamples.load();
    const auto seconds = [this](double s) { return static_cast<int64_t>(std::llround(s * spec.sampleRate)); };
    if (run.ended)
        return;
    if (!run.started)
    {
        if (played < seconds(capture.at))
            return;
        run.started = true;
        run.startSample = played;
        run.status = master.command("startCapture", capture.seconds);
        if (static_cast<int>(run.status["masters"]) == 0)
        {
            run.ended = true;
            run.error = "no Tonequill Master is alive to ask for a take";
        }
        return;
    }
    run.status = master.command("captureStatus");
    if (run.status["path"].toString().isNotEmpty())
    {
        run.ended = true;
        endAt(played + seconds(1.0));
    }
    else if (played - run.startSample > seconds(capture.timeout))
    {
        run.ended = true;
        run.error = "no take within " + juce::String(capture.timeout) + " s (record state " +
                    run.status["recordState"].toString() + ", helper alive " +
                    run.status["helperAlive"].toString() + ")";
    }
}

// One step per pass, like serviceCapture: import if there is one, wait, press the button, then
// poll. Problems are kept in run.error for finish() to return, and each outcome sets `ended` and
// moves the session's end.
void SessionHost::serviceLearn()
{
    auto& run = learnRun;
    const auto& learn = *spec.learn;
    const int64_t played = playedSamples.load();
    const auto seconds = [this](double s) { return static_cast<int64_t>(std::llround(s * spec.sampleRate)); };
    if (run.ended)
        return;
    if (spec.import && driveImport(played))
        return;

    if (!run.started)
    {
        if (played < importRun.finishSample + seconds(learn.at))
            return;
        run.started = true;
        run.startSample = played;
        if (pressLearn(learn.group, run.error))
        {
            run.status = master.command("learnStatus");
            // Phases 0 and 4 are the ones the polling below treats as stopped and finished; seen
            // straight after the press, either means that Learn did not begin.
            const int phase = run.status["phase"];
            if (static_cast<int>(run.status["masters"]) == 0)
                run.error = "no Tonequill Master is alive to learn";
            else if (phase == 0 || phase == 4)
                run.error = "the master refused to learn: " + run.status["message"].toString();
        }
        if (run.error.isNotEmpty())
        {
            run.ended = true;
            endAt(played);
        }
        return;
    }

    // On the render thread the status is read every 50 ms of rendered audio, as often as
    // the clock-driven session reads it.
    if (drivenTimers)
    {
        // At 48000 Hz 50 ms are 2400 samples: with blocks of 512 a distance of 2048 is skipped and
        // 2560 is read, so every fifth block asks. A negative `polled` lets the first one through.
        if (polled >= 0 && played - polled < seconds(0.05))
            return;
        polled = played;
    }
    run.status = master.command("learnStatus");
    const int phase = run.status["phase"];
    if (phase == 4)
    {
        run.ended = true;
        run.finishSample = played;
        endAt(played + seconds(learn.then));
    }
    else if (phase == 0)
    {
        run.ended = true;
        run.error = "Learn stopped: " + run.status["message"].toString();
        endAt(played);
    }
    else if (played - run.startSample > seconds(learn.timeout))
    {
        run.ended = true;
        run.status = master.command("cancelLearn");
        run.error = "Learn did not finish within " + juce::String(learn.timeout) + " s (phase " +
                    juce::String(phase) + "): " + run.status["message"].toString();
        endAt(played);
    }
}

// Turns a refusal into an error text: an `error` set by startLearn is kept, and an answer that
// converts to false is reported with the name of the call and its JSON.
bool SessionHost::pressLearn(int group, juce::String& error)
{
    const auto answer = master.startLearn(group, error);
    if (error.isEmpty() && !static_cast<bool>(answer))
        error = (group < 0 ? "startLearn" : "relearnGroup") + juce::String(" answered ") +
                juce::JSON::toString(answer, true);
    return error.isEmpty();
}

// Returns true as long as Learn has to hold back, which includes the pass on which the import
// fails, and false once it is done. One import moves through start, polling and loading over
// several passes.
bool SessionHost::driveImport(int64_t played)
{
    auto& run = importRun;
    if (run.ended)
        return false;
    const auto fail = [&](const juce::String& why)
    {
        run.ended = true;
        run.error = why;
        learnRun.ended = true; // Learn never starts
        endAt(played);
        return true;
    };
    if (!run.started)
    {
        run.started = true;
        run.startSample = played;
        // The start goes over as a whole number rounded down: 12.7 becomes 12, and -1 stays -1.
        run.status = master.command("importReference", static_cast<int>(std::floor(spec.import->start)),
                                    spec.import->file.getFullPathName());
        if (static_cast<int>(run.status["masters"]) == 0)
            return fail("no Tonequill Master is alive to import");
        if (!static_cast<bool>(run.status["started"]))
            return fail("the master refused to start the import");
        return true;
    }
    run.status = master.command("importStatus");
    const auto job = run.status["import"];
    if (static_cast<bool>(job["running"]))
    {
        if (played - run.startSample >
            static_cast<int64_t>(std::llround(spec.import->timeout * spec.sampleRate)))
        {
            master.command("cancelImport");
            return fail("the import did not finish within " + juce::String(spec.import->timeout) + " s");
        }
        return true;
    }
    if (job["error"].toString().isNotEmpty())
        return fail("the import failed: " + job["error"].toString());
    const auto entries = run.status["entries"];
    if (!entries.isArray() || entries.size() == 0)
        return fail("the import left no library entry");
    run.entry = entries[0].toString();
    const auto loaded = master.command("loadReference", 0, run.entry);
    if (loaded["error"].toString().isNotEmpty())
        return fail(loaded["error"].toString());
    run.ended = true;
    run.finishSample = played;
    return false;
}

void SessionHost::processChannel(Channel& channel, int n, int64_t position)
{
    for (auto& plugin : channel.plugins)
    {
        // A view on the channel's own memory, cut to this plug-in's channels and to n samples, so
        // each plug-in works in place on what the one before it left.
        juce::AudioBuffer<float> view(channel.block.getArrayOfWritePointers(), plugin.channels, n);
        midi.clear();
        plugin.instance->processBlock(view, midi);
    }
    // Only channels with a "write" path have a recording. It is taken after the plug-ins and
    // before the channel's gain, which sendTo applies as the block is summed on.
    if (channel.recorded.getNumSamples() > 0)
        for (int c = 0; c < 2; ++c)
            channel.recorded.copyFrom(c, static_cast<int>(position), channel.block,
                                      std::min(c, channel.block.getNumChannels() - 1), 0, n);
}

// Plays on the calling thread: tracks first, then buses in list order, then the mix, so a bus has
// received its inputs before it runs. The caller must not be the message thread, which the timer
// ticks and the last status need.
void SessionHost::render()
{
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const int blockSize = spec.blockSize;
    playHead->playing = true;

    for (int64_t position = 0; position < endSample.load(); position += blockSize)
    {
        // The last block may be short: an end at 1000 with blocks of 512 gives 512 and then 488.
        // The end can also drop between the two reads, hence the test for n below.
        const int n = static_cast<int>(std::min<int64_t>(blockSize, endSample.load() - position));
        if (n <= 0)
            break;
        playHead->samplePosition = position;
        for (auto& bus : buses)
            bus.block.clear();
        mix.block.clear();

        auto sendTo = [&](Channel& from)
        {
            auto& to = from.target >= 0 ? buses[static_cast<size_t>(from.target)] : mix;
            for (int c = 0; c < 2; ++c)
                to.block.addFrom(c, 0, from.block, std::min(c, from.block.getNumChannels() - 1), 0, n,
                                 from.gain);
        };

        for (auto& track : tracks)
        {
            track.block.clear();
            const int64_t length = track.source.getNumSamples();
            if (track.loop && length > 0)
            {
                for (int done = 0; done < n;)
                {
                    // A block can span the file's end: 512 samples from position 512 in a file of
                    // 1000 are copied as 488 from 512 and then 24 from 0.
                    const int from = static_cast<int>((position + done) % length);
                    const int count = std::min(n - done, static_cast<int>(length - from));
                    for (int c = 0; c < 2; ++c)
                        track.block.copyFrom(c, done, track.source, c, from, count);
                    done += count;
                }
            }
            else
            {
                // Zero once the file has run out, with the rest of the cleared block left silent:
                // 1000 samples at position 512 give 488, at position 1024 none. The plug-ins still
                // run, so their tails are heard.
                const int available =
                    static_cast<int>(std::clamp<int64_t>(length - position, 0, static_cast<int64_t>(n)));
                for (int c = 0; c < 2 && available > 0; ++c)
                    track.block.copyFrom(c, 0, track.source, c, static_cast<int>(position), available);
            }
            processChannel(track, n, position);
            sendTo(track);
        }
        for (auto& bus : buses)
        {
            processChannel(bus, n, position);
            sendTo(bus);
        }
        processChannel(mix, n, position);
        // Pairs with the release in startTake, so the buffer it sized and cleared is seen here
        // before the flag.
        if (takeRunning.load(std::memory_order_acquire))
        {
            const int filled = takeFilled.load(std::memory_order_relaxed);
            // A take's last block is cut at its end, and the flag then drops so that
            // takeIfComplete may read the buffer.
            const int count = std::min(n, take.getNumSamples() - filled);
            for (int c = 0; c < take.getNumChannels(); ++c)
                take.copyFrom(c, filled, mix.block, std::min(c, mix.block.getNumChannels() - 1), 0, count);
            takeFilled.store(filled + count, std::memory_order_relaxed);
            if (filled + count >= take.getNumSamples())
                takeRunning.store(false, std::memory_order_release);
        }
        // Published after the block is complete, so drive() counts only audio that has been
        // rendered.
        playedSamples = position + n;
        if (drivenTimers)
            tickOnRenderedTime(position + n);

        // Waits until a time counted from the start and not from the last block, so late wake-ups
        // do not add up.
        if (spec.realtime)
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(
                            static_cast<double>(position + n) / spec.sampleRate)));
    }
    playHead->playing = false;
    // No driving thread remains after this, so learnRun can be written below without a clash.
    stopDriving();
    // Read while the message thread still runs the page's functions.
    if (spec.learn && learnRun.ended && learnRun.error.isEmpty())
        learnRun.status = master.command("learnStatus"); // as the session ends
}

namespace
{
bool writeWav(const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, juce::String& error)
{
    // Written beside the target under a name of its own, renamed only when whole: a full
    // disk leaves no cut-off file under the target's name.
    file.getParentDirectory().createDirectory();
    // A sibling lies in the same folder, so the final step is a rename and not a copy; the process
    // number keeps two runs apart.
    const auto partial =
        file.getSiblingFile(file.getFileName() + ".partial-" + juce::String(static_cast<int>(::getpid())));
    const auto fail = [&](const juce::String& why)
    {
        partial.deleteFile();
        error = "cannot write " + file.getFullPathName() + ": " + why;
        return false;
    };
    partial.deleteFile();
    {
        // This scope closes the writer before the size is measured, as closing is what completes
        // the file.
        auto stream = partial.createOutputStream();
        if (stream == nullptr)
            return fail("cannot create " + partial.getFullPathName());
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(
            stream.get(), rate, static_cast<unsigned>(audio.getNumChannels()), 32, {}, 0));
        if (writer == nullptr)
            return fail("cannot start a WAV file");
        auto* const out = stream.release(); // the writer owns it now
        if (!writer->writeFromAudioSampleBuffer(audio, 0, audio.getNumSamples()) || !writer->flush() ||
            out->getStatus().failed())
            return fail("the write failed (is the disk full?)");
    }
    // Four bytes per sample and channel: 48000 stereo samples are 384000 bytes. The header comes
    // on top, so a whole file is larger than this.
    const auto expected = static_cast<int64_t>(audio.getNumSamples()) * audio.getNumChannels() * 4;
    if (partial.getSize() < expected)
        return fail("the file was cut short (is the disk full?)");
    if (!partial.moveFileTo(file))
        return fail("cannot rename " + partial.getFullPathName());
    return true;
}

bool writeWhole(const juce::File& file, const void* data, size_t size, juce::String& error)
{
    file.getParentDirectory().createDirectory();
    std::string why;
    if (tools::writeWholeFile(file.getFullPathName().toStdString(), data, size, why))
        return true;
    error = juce::String(why);
    return false;
}
} // namespace

juce::var SessionHost::describe(const Channel& channel)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("name", channel.spec.name);
    juce::Array<juce::var> plugins;
    for (const auto& plugin : channel.plugins)
    {
        auto* p = new juce::DynamicObject();
        p->setProperty("name", plugin.instance->getName());
        p->setProperty("format", plugin.instance->getPluginDescription().pluginFormatName);
        p->setProperty("path", plugin.spec.path.getFullPathName());
        p->setProperty("inputChannels", plugin.instance->getTotalNumInputChannels());
        p->setProperty("outputChannels", plugin.instance->getTotalNumOutputChannels());
        juce::Array<juce::var> parameters;
        for (auto* parameter : plugin.instance->getParameters())
        {
            auto* entry = new juce::DynamicObject();
            if (const auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(parameter))
                entry->setProperty("id", hosted->getParameterID());
            entry->setProperty("name", parameter->getName(1024));
            entry->setProperty("value", parameter->getValue());
            parameters.add(juce::var(entry));
        }
        p->setProperty("parameters", parameters);
        plugins.add(juce::var(p));
    }
    object->setProperty("plugins", plugins);
    return juce::var(object);
}

juce::AudioProcessorParameter* SessionHost::findParameter(const juce::String& channel,
                                                          const juce::String& key)
{
    for (auto* c : allChannels())
    {
        if (c == &mix ? channel != "mix" : c->spec.name != channel)
            continue;
        for (auto& plugin : c->plugins)
            for (auto* parameter : plugin.instance->getParameters())
                if (parameterMatches(*parameter, key))
                    return parameter;
    }
    return nullptr;
}

juce::AudioPluginInstance* SessionHost::findPlugin(const juce::String& channel)
{
    for (auto* c : allChannels())
        if ((c == &mix ? channel == "mix" : c->spec.name == channel) && !c->plugins.empty())
            return c->plugins.front().instance.get();
    return nullptr;
}

bool SessionHost::startTake(double seconds)
{
    // Refuses to start while a take runs, since render() is then writing into the buffer that
    // would be resized. The length must be above 0 and at most 60 s; the negated test also refuses
    // NaN.
    if (takeRunning.load(std::memory_order_acquire) || !(seconds > 0.0) || seconds > 60.0)
        return false;
    take.setSize(2, static_cast<int>(std::llround(seconds * spec.sampleRate)));
    take.clear();
    takeFilled.store(0, std::memory_order_relaxed);
    // Raised last, with release, so render() never sees the flag before the buffer and the count
    // are ready.
    takeRunning.store(true, std::memory_order_release);
    return true;
}

juce::AudioBuffer<float> SessionHost::takeIfComplete() const
{
    // No take ever started gives an empty buffer too; a complete one is returned as a copy, which
    // leaves it there to be asked for again.
    if (takeRunning.load(std::memory_order_acquire) || takeFilled.load() < take.getNumSamples())
        return {};
    return take;
}

// Tracks, buses, mix, in the order they are processed. The pointers go into the vectors and hold
// as long as those do not grow or shrink.
std::vector<SessionHost::Channel*> SessionHost::allChannels()
{
    std::vector<Channel*> all;
    for (auto* list : { &tracks, &buses })
        for (auto& channel : *list)
            all.push_back(&channel);
    all.push_back(&mix);
    return all;
}

// Writes what there is before judging the run, so a session whose Learn failed still leaves its
// report. A file that cannot be written ends it at once, with the later ones skipped.
bool SessionHost::finish(juce::String& error)
{
    stopDriving();
    const int played = static_cast<int>(playedSamples.load());
    // A session that ended early leaves unplayed room at the end of its recordings; it is cut off
    // and the played part kept.
    for (auto* channel : allChannels())
        if (channel->recorded.getNumSamples() > played)
            channel->recorded.setSize(2, played, true);

    juce::Array<juce::var> channels;
    for (auto* channel : allChannels())
        channels.add(describe(*channel));

    for (auto* channel : allChannels())
        for (auto& plugin : channel->plugins)
            if (plugin.spec.saveState != juce::File())
            {
                juce::MemoryBlock state;
                plugin.instance->getStateInformation(state);
                if (!writeWhole(plugin.spec.saveState, state.getData(), state.getSize(), error))
                    return false;
            }

    for (auto* channel : allChannels())
        if (channel->spec.write != juce::File() &&
            !writeWav(channel->spec.write, channel->recorded, spec.sampleRate, error))
            return false;

    if (spec.report != juce::File())
    {
        auto* report = new juce::DynamicObject();
        report->setProperty("sampleRate", spec.sampleRate);
        report->setProperty("samples", static_cast<juce::int64>(played));
        report->setProperty("channels", channels);
        // Whether the plug-ins' timers ticked on the rendered audio or on the clock.
        report->setProperty("timers", drivenTimers ? "rendered" : "clock");
        if (spec.learn)
        {
            auto* learn = new juce::DynamicObject();
            learn->setProperty("startSample", static_cast<juce::int64>(learnRun.startSample));
            learn->setProperty("finishSample", static_cast<juce::int64>(learnRun.finishSample));
            learn->setProperty("status", learnRun.status);
            learn->setProperty("error", learnRun.error);
            report->setProperty("learn", juce::var(learn));
        }
        if (spec.import)
        {
            auto* import = new juce::DynamicObject();
            import->setProperty("startSample", static_cast<juce::int64>(importRun.startSample));
            import->setProperty("finishSample", static_cast<juce::int64>(importRun.finishSample));
            import->setProperty("entry", importRun.entry);
            import->setProperty("status", importRun.status);
            import->setProperty("error", importRun.error);
            report->setProperty("import", juce::var(import));
        }
        if (spec.capture)
        {
            auto* capture = new juce::DynamicObject();
            capture->setProperty("path", captureRun.status["path"]);
            capture->setProperty("name", captureRun.status["name"]);
            capture->setProperty("error", captureRun.error);
            report->setProperty("capture", juce::var(capture));
        }
        if (!spec.commands.empty())
            report->setProperty("commands", commandLog);
        const auto text = juce::JSON::toString(juce::var(report)).toStdString();
        if (!writeWhole(spec.report, text.data(), text.size(), error))
            return false;
    }
    // Judged first, because a failed import marks Learn as ended without an error of its own and
    // would otherwise pass for a success.
    if (importRun.error.isNotEmpty())
    {
        error = importRun.error;
        return false;
    }
    if (spec.capture && captureRun.error.isEmpty() && !captureRun.ended)
        captureRun.error = "the session ended before the master picked a take up";
    if (captureRun.error.isNotEmpty())
    {
        error = captureRun.error;
        return false;
    }
    if (learnRun.error.isNotEmpty())
    {
        error = learnRun.error;
        return false;
    }
    if (spec.learn && !learnRun.ended)
    {
        error = "the session ended before Learn did";
        return false;
    }
    return true;
}
} // namespace host
