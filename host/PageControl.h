#pragma once
// The plug-in binaries' page seam (each exports tonequillPageSeam), found in the modules
// the host has loaded: lists the plug-ins' pages and opens or closes them without windows,
// for browser tests and for the host's own calls to the master's page.

#include <juce_core/juce_core.h>

#include <vector>

namespace host
{
class PageControl
{
public:
    /** Looks the function up in every shared object loaded now. */
    void find();

    /** Every processor of every binary: [{"kind", "track", "url"}]. Message thread. */
    juce::var list() const;

    /** Opens (or, with `late`, opens with every answer late) the page of the first
        processor of that kind and track; {"url"} or {"error"}. Message thread. */
    juce::var open(const juce::String& kind, const juce::String& track, bool late) const;
    juce::var close(const juce::String& kind, const juce::String& track) const;
    /** Any other seam command (see PageSeam.h: "chooseFile" with a full path, "details") for
        the first processor of that kind and track. Message thread. */
    juce::var ask(const juce::String& kind, const juce::String& track, const juce::String& command,
                  const juce::String& text = {}) const;

private:
    using Function = int (*)(const char* command, int argument, const char* text, char* reply, int replySize);
    juce::var call(Function f, const juce::String& command, int argument,
                   const juce::String& text = {}) const;
    /** The binary and index of the processor, or false. */
    bool locate(const juce::String& kind, const juce::String& track, Function& f, int& index) const;
    std::vector<Function> functions;
};
} // namespace host
