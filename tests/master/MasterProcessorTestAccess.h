#pragma once
// The tests' one window into a master's internals: references to the members a test sets
// up or inspects where no public operation reaches them. Use `internals(p).member`.

#include "master/MasterProcessor.h"

struct MasterProcessorTestAccess
{
    explicit MasterProcessorTestAccess(MasterProcessor& p)
        : parameters(p.parameters), mixAnalyzer(p.mixAnalyzer), processorLock(p.processorLock),
          importName(p.importName), fineBackfillDone(p.fineBackfillDone), fineBackfillId(p.fineBackfillId),
          lastJobMessage(p.lastJobMessage),

          hostTransportKnown(p.hostTransportKnown), hostPlaying(p.hostPlaying), audioMs(p.audioMs),

          stemsMirror(p.stemsMirror), referenceJob(p.referenceJob)
    {
    }

    decltype(MasterProcessor::parameters)& parameters;
    decltype(MasterProcessor::mixAnalyzer)& mixAnalyzer;
    decltype(MasterProcessor::processorLock)& processorLock;
    decltype(MasterProcessor::importName)& importName;
    decltype(MasterProcessor::fineBackfillDone)& fineBackfillDone;
    decltype(MasterProcessor::fineBackfillId)& fineBackfillId;
    decltype(MasterProcessor::lastJobMessage)& lastJobMessage;
    decltype(MasterProcessor::hostTransportKnown)& hostTransportKnown;
    decltype(MasterProcessor::hostPlaying)& hostPlaying;
    decltype(MasterProcessor::audioMs)& audioMs;
    decltype(MasterProcessor::stemsMirror)& stemsMirror;
    decltype(MasterProcessor::referenceJob)& referenceJob;
};

inline MasterProcessorTestAccess internals(MasterProcessor& p)
{
    return MasterProcessorTestAccess(p);
}
