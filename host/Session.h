#pragma once
// A session as a small JSON file: tracks that play WAV files, buses, and the mix bus, each
// with a chain of plug-ins; where to write the results. Relative paths are taken from the
// session file's folder.
//
// {
//   "sampleRate": 48000, "blockSize": 512, "realtime": false, "tail": 1.0,
//   "tracks": [ { "name": "Kick", "file": "kick.wav", "output": "Drums", "gainDb": 0,
//                 "plugins": [ ... ], "write": "kick-out.wav" } ],
//   "buses":  [ { "name": "Drums", "output": "mix", "plugins": [ ... ] } ],
//   "mix":    { "plugins": [ { "path": "TonequillMaster.vst3",
//                              "parameters": { "amountEq": 0.5 },
//                              "loadState": "in.state", "saveState": "out.state" } ],
//               "write": "mix.wav" },
//   "report": "report.json"
// }

#include <juce_core/juce_core.h>

#include <optional>
#include <utility>
#include <vector>

namespace host
{
struct PluginSpec
{
    juce::File path; // a .vst3 or .lv2 bundle
    std::vector<std::pair<juce::String, float>> parameters; // id or name -> normalised value
    juce::File loadState;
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
    juce::File file; // WAV (or any format JUCE reads) at the session's rate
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
};

/** Parses a session description. Relative paths are resolved against `baseFolder`.
    False with `error` set when the text is not a valid session. */
bool parseSession(const juce::String& jsonText, const juce::File& baseFolder, SessionSpec& out, juce::String& error);
} // namespace host
