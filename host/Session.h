#pragma once
// A session as a small JSON file: tracks that play WAV files, buses, and the mix bus, each
// with a chain of plug-ins; where to write the results. Relative paths are taken from the
// session file's folder; a path that begins with "~/" lies in the user's home folder (so a
// session can name the installed plug-ins, "~/.vst3/TonequillMaster.vst3", for any user).
//
// {
//   "sampleRate": 48000, "blockSize": 512, "realtime": false, "tail": 1.0,
//   "tracks": [ { "name": "Kick", "file": "kick.wav", "output": "Drums", "gainDb": 0, "loop": false,
//                 "plugins": [ ... ], "write": "kick-out.wav" } ],
//   "buses":  [ { "name": "Drums", "output": "mix", "plugins": [ ... ] } ],
//   "mix":    { "plugins": [ { "path": "TonequillMaster.vst3",
//                              "parameters": { "amountEq": 0.5 },
//                              "loadState": "in.state", "saveState": "out.state",
//                              "loadPreset": "own-bytes.state" } ],
//               "write": "mix.wav" },
//   "report": "report.json",
//   "learn": { "at": 4.0, "group": -1, "then": 10.0, "timeout": 180 },
//   "import": { "file": "song.wav", "start": -1, "timeout": 300 },
//   "capture": { "at": 2.0, "seconds": 10, "timeout": 40 },
//   "commands": [ { "at": 1.0, "command": "auditionStem", "argument": 0 } ]
// }
//
// "learn" has the master on the mix bus run Learn: `at` seconds into the session the host
// opens the master's page and presses its Learn button (or relearns one group) through the
// page's own bridge call, and the session plays on until `then` seconds after Learn
// has finished; more than `timeout` seconds of Learn is a failure. The plug-ins' timers
// that drive Learn tick on the rendered audio (the report's "timers" says "rendered"), so
// such a session renders as fast as it can unless it asks for real time; with an import,
// a take or commands they run on the clock and the session plays in real time.
//
// "import" (only with "learn") has that master import `file` as a reference first, as the
// page does: the file chosen, previewed and confirmed, the excerpt from `start` seconds
// (-1: the preview's own choice, the loudest 30 s); more than `timeout` seconds is a failure. The new library
// entry becomes the master's reference, and Learn's `at` counts from the import's end.
//
// "capture" has the master ask the audio helper for a take of what the computer plays
// `at` seconds into the session, `seconds` long, and waits up to `timeout` seconds for
// the master to pick the take up; the report names it. Such a session plays in real time.
//
// "commands" are sent to the master on the mix bus once `at` seconds have played (one of
// MasterDriver's commands, carried out on the master's page, with its integer argument).
// Such a session plays in real time too, so a command lands where the clock says.

#include <juce_core/juce_core.h>

#include <optional>
#include <utility>
#include <vector>

namespace host
{
struct PluginSpec
{
    juce::File path;                                        // a .vst3 or .lv2 bundle
    std::vector<std::pair<juce::String, float>> parameters; // id or name -> normalised value
    juce::File loadState;                                   // a state the host saved ("saveState")
    juce::File loadPreset; // the plug-in's own state bytes, as a VST3 preset carries them
    juce::File saveState;
};

struct ChannelSpec
{
    juce::String name;
    juce::String output = "mix"; // "mix" or the name of a bus listed after this one
    float gainDb = 0.0f;
    std::vector<PluginSpec> plugins;
    juce::File write; // the channel's output after its plug-ins; none when empty path
};

struct TrackSpec : ChannelSpec
{
    juce::File file;   // WAV (or any format JUCE reads) at the session's rate
    bool loop = false; // plays the file over and over instead of once
};

struct LearnSpec
{
    double at = 0.0;
    int group = -1;
    double then = 0.0;
    double timeout = 300.0;
};

struct CommandSpec
{
    double at = 0.0;
    juce::String command;
    int argument = 0;
};

struct ImportSpec
{
    juce::File file;
    double start = -1.0;
    double timeout = 300.0;
};

struct CaptureSpec
{
    double at = 0.0;
    int seconds = 30;
    double timeout = 60.0;
};

struct SessionSpec
{
    double sampleRate = 48000.0;
    int blockSize = 512;
    bool realtime = false;
    double tailSeconds = 0.0;
    std::optional<double> seconds; // play exactly this long; default: the longest file plus the tail
    std::vector<TrackSpec> tracks;
    std::vector<ChannelSpec> buses;
    ChannelSpec mix;
    juce::File report;
    std::optional<LearnSpec> learn;
    std::optional<ImportSpec> import;
    std::optional<CaptureSpec> capture;
    std::vector<CommandSpec> commands; // in the order of `at`
};

/** Parses a session description. Relative paths are resolved against `baseFolder`.
    False with `error` set when the text is not a valid session. */
bool parseSession(const juce::String& jsonText, const juce::File& baseFolder, SessionSpec& out,
                  juce::String& error);
} // namespace host
