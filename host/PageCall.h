#pragma once
// Calls one native function of a plug-in's page over its loopback bridge, as the page's
// own script does: the page's next call number from TOKEN/session, then POST TOKEN/call.
// A late answer is read from the page's event stream.

#include <juce_core/juce_core.h>

namespace host
{
/** Calls `name` with `args` on the page at `rootUrl` ("http://127.0.0.1:PORT/TOKEN/") and
    returns its answer. Blocks up to `timeoutMs`; never call it on the message thread, where
    the page's functions run. On failure answers void with `error` set. */
juce::var callPageFunction(const juce::String& rootUrl, const juce::String& name,
                           const juce::Array<juce::var>& args, juce::String& error, int timeoutMs = 20000);
} // namespace host
