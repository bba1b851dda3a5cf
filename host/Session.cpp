/*
 * Turns a session's JSON text into a SessionSpec, checking it as it goes. parseSession runs the
 * parts in a fixed order and stops at the first failure, leaving a message in `error`: Learn has
 * to be known before an import is accepted, and buses before the tracks that feed them. The mix is
 * read last, followed by a test that there is something to play. On failure `out` may be partly
 * filled and should not be used.
 */
#include "Session.h"

#include <algorithm>

#include <set>

namespace host
{
namespace
{
// An empty or absent entry gives an empty File, which callers take as "not asked for"; "kick.wav"
// under /a gives /a/kick.wav, and an absolute path ignores the base.
juce::File fileAt(const juce::var& v, const juce::File& base)
{
    const auto text = v.toString();
    if (text.isEmpty())
        return {};
    return juce::File::isAbsolutePath(text) ? juce::File(text) : base.getChildFile(text);
}

bool parsePlugins(const juce::var& list, const juce::File& base, std::vector<PluginSpec>& out,
                  juce::String& error)
{
    if (list.isVoid())
        return true;
    if (!list.isArray())
    {
        error = "\"plugins\" must be a list";
        return false;
    }
    for (const auto& item : *list.getArray())
    {
        if (!item.isObject() || item["path"].toString().isEmpty())
        {
            error = "every plug-in needs a \"path\"";
            return false;
        }
        PluginSpec p;
        p.path = fileAt(item["path"], base);
        p.loadState = fileAt(item["loadState"], base);
        p.saveState = fileAt(item["saveState"], base);
        p.loadPreset = fileAt(item["loadPreset"], base);
        if (auto* params = item["parameters"].getDynamicObject())
        {
            for (const auto& prop : params->getProperties())
            {
                const double v = prop.value;
                // Negated so that a value that is not a number fails as well; 0 and 1 themselves
                // pass.
                if (!(v >= 0.0 && v <= 1.0))
                {
                    error = "parameter " + prop.name.toString() + " must lie in 0..1";
                    return false;
                }
                p.parameters.emplace_back(prop.name.toString(), static_cast<float>(v));
            }
        }
        out.push_back(std::move(p));
    }
    return true;
}

bool parseChannel(const juce::var& v, const juce::File& base, ChannelSpec& out, juce::String& error)
{
    out.name = v["name"].toString();
    // Without an "output" the channel keeps the default from ChannelSpec, the mix.
    if (v.hasProperty("output"))
        out.output = v["output"].toString();
    out.gainDb = static_cast<float>(static_cast<double>(v.getProperty("gainDb", 0.0)));
    out.write = fileAt(v["write"], base);
    return parsePlugins(v["plugins"], base, out.plugins, error);
}
} // namespace

namespace
{
// The rate, block size, play length and report file.
bool parseTimes(const juce::var& root, const juce::File& baseFolder, SessionSpec& out, juce::String& error)
{
    out.sampleRate = root.getProperty("sampleRate", 48000.0);
    out.blockSize = root.getProperty("blockSize", 512);
    out.realtime = root.getProperty("realtime", false);
    out.tailSeconds = root.getProperty("tail", 0.0);
    // Left unset when absent, so the host can tell "no length given" from a length of 0.
    if (root.hasProperty("seconds"))
        out.seconds = static_cast<double>(root["seconds"]);
    out.report = fileAt(root["report"], baseFolder);
    // The limits are inclusive: 8000 and 768000 Hz, blocks of 1 and 65536 samples, and a length of
    // 0 seconds all pass.
    if (out.sampleRate < 8000.0 || out.sampleRate > 768000.0 || out.blockSize < 1 || out.blockSize > 65536 ||
        out.tailSeconds < 0.0 || (out.seconds && *out.seconds < 0.0))
    {
        error = "sampleRate, blockSize, tail or seconds out of range";
        return false;
    }
    return true;
}

// Buses and tracks, each feeding the mix or a bus that exists.
bool parseChannels(const juce::var& root, const juce::File& baseFolder, SessionSpec& out, juce::String& error)
{
    // Checked up front, since getArray() on a value of another type gives null and the loops below
    // would pass over it in silence.
    for (const char* list : { "tracks", "buses" })
        if (root.hasProperty(list) && !root[list].isArray())
        {
            error = juce::String("\"") + list + "\" must be a list";
            return false;
        }
    if (root.hasProperty("mix") && (!root["mix"].isObject() || root["mix"].isArray()))
    {
        error = "\"mix\" must be an object";
        return false;
    }

    std::set<juce::String> names;
    if (const auto* buses = root["buses"].getArray())
    {
        for (const auto& b : *buses)
        {
            ChannelSpec bus;
            if (!parseChannel(b, baseFolder, bus, error))
                return false;
            // insert() reports false for a name already in the set, which is how a duplicate is
            // caught; "mix" is kept for the mix bus so that an output name has one meaning.
            if (bus.name.isEmpty() || bus.name == "mix" || !names.insert(bus.name).second)
            {
                error = "every bus needs a unique name other than \"mix\"";
                return false;
            }
            out.buses.push_back(std::move(bus));
        }
    }
    // A bus feeds the mix or a bus listed after it, so one pass in list order sums them all.
    for (size_t i = 0; i < out.buses.size(); ++i)
    {
        const auto& target = out.buses[i].output;
        bool ok = target == "mix";
        // The search starts one past the bus itself, so feeding itself or an earlier bus fails.
        // With Drums, Sub in that order, Drums may feed Sub but Sub may not feed Drums, which
        // rules out loops.
        for (size_t j = i + 1; j < out.buses.size() && !ok; ++j)
            ok = out.buses[j].name == target;
        if (!ok)
        {
            error = "bus " + out.buses[i].name + " feeds \"" + target +
                    "\", which is neither the mix nor a later bus";
            return false;
        }
    }

    if (const auto* tracks = root["tracks"].getArray())
    {
        for (const auto& t : *tracks)
        {
            TrackSpec track;
            if (!parseChannel(t, baseFolder, track, error))
                return false;
            track.file = fileAt(t["file"], baseFolder);
            track.loop = t.getProperty("loop", false);
            if (track.name.isEmpty() || track.file == juce::File())
            {
                error = "every track needs a \"name\" and a \"file\"";
                return false;
            }
            // Tracks may feed a bus at any place in the list, as they are summed before the buses
            // run.
            const bool known = track.output == "mix" || names.count(track.output) > 0;
            if (!known)
            {
                error = "track " + track.name + " feeds an unknown bus \"" + track.output + "\"";
                return false;
            }
            out.tracks.push_back(std::move(track));
        }
    }
    return true;
}

bool parseLearnAndImport(const juce::var& root, const juce::File& baseFolder, SessionSpec& out,
                         juce::String& error)
{
    if (const auto learn = root["learn"]; !learn.isVoid())
    {
        LearnSpec l;
        l.at = learn.getProperty("at", 0.0);
        l.group = learn.getProperty("group", -1);
        l.then = learn.getProperty("then", 0.0);
        l.timeout = learn.getProperty("timeout", l.timeout);
        // The three times are bounded together: at 4, timeout 180 and then 10 make 194 seconds,
        // well under 3600. The host sizes its recordings from this sum, so it has to stay bounded.
        if (!learn.isObject() || !(l.at >= 0.0) || !(l.then >= 0.0) || !(l.timeout > 0.0) ||
            l.at + l.timeout + l.then > 3600.0)
        {
            error = "\"learn\" needs at, then and timeout in seconds (at most an hour in all)";
            return false;
        }
        out.learn = l;
        // Learn sets the end of the session itself, so a fixed length would contradict it.
        if (out.seconds)
        {
            error = "a session with \"learn\" ends after Learn, not after \"seconds\"";
            return false;
        }
    }

    if (const auto import = root["import"]; !import.isVoid())
    {
        ImportSpec i;
        const auto file = import.getProperty("file", {}).toString();
        i.start = import.getProperty("start", -1.0);
        i.timeout = import.getProperty("timeout", i.timeout);
        if (!import.isObject() || file.isEmpty() || !(i.timeout > 0.0) || i.timeout > 3600.0 || !out.learn)
        {
            error = "\"import\" needs a file and a timeout of at most an hour, and a \"learn\" to follow it";
            return false;
        }
        i.file = baseFolder.getChildFile(file);
        out.import = i;
    }
    return true;
}

// What the session does on the master's page besides Learn.
bool parseCaptureAndCommands(const juce::var& root, SessionSpec& out, juce::String& error)
{
    if (const auto capture = root["capture"]; !capture.isVoid())
    {
        CaptureSpec c;
        c.at = capture.getProperty("at", 0.0);
        c.seconds = capture.getProperty("seconds", c.seconds);
        c.timeout = capture.getProperty("timeout", c.timeout);
        // getProperty on something that is not an object gives the defaults, so the type can be
        // tested here together with the ranges.
        if (!capture.isObject() || !(c.at >= 0.0) || !(c.timeout > 0.0) || c.at + c.timeout > 3600.0)
        {
            error = "\"capture\" needs at and timeout in seconds (at most an hour in all)";
            return false;
        }
        out.capture = c;
    }

    if (const auto commands = root["commands"]; !commands.isVoid())
    {
        if (!commands.isArray())
        {
            error = "\"commands\" must be a list";
            return false;
        }
        for (const auto& c : *commands.getArray())
        {
            CommandSpec command;
            // The default of -1 makes a command without "at" fail the test below, where 0 would
            // run it at the start.
            command.at = c.getProperty("at", -1.0);
            command.command = c.getProperty("command", {}).toString();
            command.argument = c.getProperty("argument", 0);
            if (!c.isObject() || !(command.at >= 0.0) || command.command.isEmpty())
            {
                error = "each command needs \"at\" (seconds) and \"command\"";
                return false;
            }
            out.commands.push_back(command);
        }
        // The host sends commands from the front and stops at the first that is not due, so they
        // must be in order of time; the stable sort keeps the written order for equal times.
        std::stable_sort(out.commands.begin(), out.commands.end(),
                         [](const CommandSpec& a, const CommandSpec& b) { return a.at < b.at; });
    }
    return true;
}

} // namespace

bool parseSession(const juce::String& jsonText, const juce::File& baseFolder, SessionSpec& out,
                  juce::String& error)
{
    juce::var root;
    const auto result = juce::JSON::parse(jsonText, root);
    // isObject() holds for an array too, so arrays are ruled out by name.
    if (result.failed() || !root.isObject() || root.isArray())
    {
        error = "the session is not a JSON object: " + result.getErrorMessage();
        return false;
    }

    // Starts from the defaults, so nothing from an earlier parse stays in `out`.
    out = SessionSpec();
    if (!parseTimes(root, baseFolder, out, error) || !parseChannels(root, baseFolder, out, error) ||
        !parseLearnAndImport(root, baseFolder, out, error) || !parseCaptureAndCommands(root, out, error))
        return false;

    const auto mix = root["mix"];
    if (mix.isObject() && !parseChannel(mix, baseFolder, out.mix, error))
        return false;
    // Set after parsing, so a "name" or "output" given for the mix has no effect.
    out.mix.name = "mix";
    out.mix.output = {};

    // A session with no track and no plug-in plays nothing; one with plug-ins only plays
    // them on silence for as long as "seconds" (or Learn) says.
    bool anyPlugin = !out.mix.plugins.empty();
    for (const auto& bus : out.buses)
        anyPlugin = anyPlugin || !bus.plugins.empty();
    for (const auto& track : out.tracks)
        anyPlugin = anyPlugin || !track.plugins.empty();
    // Tracks alone suffice, as their files give a length; without them there must be a plug-in and
    // a length from "seconds" or "learn".
    if (out.tracks.empty() && (!anyPlugin || (!out.seconds && !out.learn)))
    {
        error = "the session has nothing to play: it needs \"tracks\", or plug-ins and \"seconds\"";
        return false;
    }
    return true;
}
} // namespace host
