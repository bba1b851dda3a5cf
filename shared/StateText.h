#pragma once
// Checks on the XML text of a restored plug-in state before JUCE's parser sees it. The
// parser recurses once per element level and once per entity expansion, so text a host
// hands back (outside input) could exhaust the stack of the host's process.

#include <juce_core/juce_core.h>

namespace TonequillShared
{
/** Deepest element nesting a state of ours may have; what we write is two levels deep. */
inline constexpr int stateNestingLimit = 64;

/** True when the element nesting of the text goes deeper than `limit` (comments, CDATA,
    declarations and quoted attribute values are skipped). */
bool xmlNestsDeeperThan(const juce::String& text, int limit);

/** True when the text holds a document type or entity declaration anywhere. No state of
    ours has one, and entities are what the parser expands without a bound. */
bool xmlHasDeclarations(const juce::String& text);

/** True when the text is fit to be parsed as a state: no declarations and no nesting
    beyond `stateNestingLimit`. */
bool isSafeStateXml(const juce::String& text);
} // namespace TonequillShared
