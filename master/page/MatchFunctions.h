#pragma once
// The page's functions behind Learn, the Before/After comparison, the group settings and the
// user defaults. Every one runs on the message thread and answers before it returns.

#include <platform/NativeFunctionTable.h>

#include <juce_core/juce_core.h>

#include <functional>

class BlockLink;
class LearnDriver;
class MatchSession;
class Monitoring;

namespace MatchFunctions
{
/** What the functions act on; every part outlives the table. */
struct Parts
{
    MatchSession& match;
    LearnDriver& learn;
    Monitoring& monitor;
    BlockLink& block;
    /** The state changed beyond the parameters: the host marks the project changed. */
    std::function<void()> tellHost;
    /** Makes the data folder's "stems" a copy of a folder (none: absent). */
    std::function<void(const juce::File&)> mirrorStems;
};

void add(NativeFunctionTable& table, Parts parts);
} // namespace MatchFunctions
