#pragma once
// The tests' one window into a master's internals: references to the members a test sets
// up or inspects where no public operation reaches them. Use `internals(p).member`.

#include "master/MasterProcessor.h"

struct MasterProcessorTestAccess
{
    explicit MasterProcessorTestAccess(MasterProcessor& p)
        : parameters(p.parameters), mixAnalyzer(p.mixAnalyzer),

          hostTransportKnown(p.hostTransportKnown), hostPlaying(p.hostPlaying), audioMs(p.audioMs)
    {
    }

    decltype(MasterProcessor::parameters)& parameters;
    decltype(MasterProcessor::mixAnalyzer)& mixAnalyzer;
    decltype(MasterProcessor::hostTransportKnown)& hostTransportKnown;
    decltype(MasterProcessor::hostPlaying)& hostPlaying;
    decltype(MasterProcessor::audioMs)& audioMs;
};

inline MasterProcessorTestAccess internals(MasterProcessor& p)
{
    return MasterProcessorTestAccess(p);
}
