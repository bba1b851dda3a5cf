#pragma once
// The master binaries' control of Learn, found in the modules the host has loaded. Each
// master binary exports one C function for it (the page's functions take over later);
// a binary without it is simply not reachable.

#include <juce_core/juce_core.h>

#include <vector>

namespace host
{
class MasterControl
{
public:
    /** Looks the function up in every shared object loaded now. */
    void find();
    bool found() const { return !functions.empty(); }

    /** Runs the command in every master binary and returns the answer of the first one
        that has a live master (JSON parsed), or of the last one asked. Message thread. */
    juce::var call(const juce::String& command, int argument = 0, const juce::String& text = {}) const;

private:
    using Function = int (*)(const char* command, int argument, const char* text, char* reply, int replySize);
    std::vector<Function> functions;
};
} // namespace host
