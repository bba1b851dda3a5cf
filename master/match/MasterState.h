#pragma once
// The master's saved state: the parameter tree with the reference, the learned records,
// the match settings and the match memory set on its root as attributes, in the host's
// XML-in-a-memory-block form. Encoding and decoding work on a plain record, so every
// legacy layout and every malformed input is testable without a processor.
//
// A restored state is outside input: every record size is checked before it is decoded,
// every float that is not finite or out of its range is replaced, every id is checked.

#include "master/library/LibraryIds.h"
#include "master/match/LearnedRecords.h"
#include "master/match/MatchSettings.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace MasterState
{
inline constexpr int numGroups = TonequillShared::numStemGroups;
inline constexpr int settingsLayout = 3;

using Reference = ::Reference;
using Learned = ::Learned;

/** Everything the state holds besides the parameters. */
struct Record
{
    int32_t setupDrums = 0;
    int32_t setupAbsent = 0;
    bool setupAccepted = false;
    bool levelMatch = true;
    Reference reference;
    Learned learned;
    MatchSettings::Members settings;
    bool lowEndBalance = false;
    MatchSettings::Memory matchMemory;
    juce::String memoryOwner;
};

/** Sets the record's attributes on `tree` (a copy of the parameter tree) in save order.
    Attributes this save does not set are removed, so values restored earlier never pass
    on as if they were current. Other properties (the page's "uiState") are kept. */
void writeAttributes(const Record& record, juce::ValueTree& tree);

/** The tree as "VC2!", the XML text's length, the one-line XML text and a 0 byte. */
void writeBinary(const juce::ValueTree& tree, juce::MemoryBlock& destData);

/** Drops a parameter value that is no finite number, so the parameter takes its default. */
void sanitiseParameterValues(juce::ValueTree& tree);

/** The XML element of saved bytes, or null when they are no state (too short, wrong
    magic, a length of 0 or less, no XML, or nested beyond any state we write). */
std::unique_ptr<juce::XmlElement> parseBinary(const void* data, int sizeInBytes);

/** Reads a restored tree into `record`, which holds the processor's current values on
    entry: steps that leave a value untouched keep it. `parameters` are the parameter
    values as restored from the same tree. The learned records and the reference are
    reset first; the library completes the reference's id. Nothing here reads a stem: hit
    levels the reference lacks are measured later, on a worker (ImportService). */
void readAttributes(const juce::ValueTree& tree, const MatchSettings::Parameters& parameters,
                    const ReferenceLibrary& library, Record& record);

/** The bytes of a memory-block text when its size prefix is one of `sizes`; nothing
    otherwise. The prefix is checked before anything is allocated. */
std::optional<juce::MemoryBlock> decodeBlock(const juce::String& text, std::initializer_list<size_t> sizes);

// Restored records: every float word that is not finite takes the default record's value,
// correction values are held to their ranges, names are terminated.
void sanitise(TonequillShared::StemProfile& r) noexcept;
void sanitise(TonequillShared::WidthPrint& r) noexcept;
void sanitise(TonequillShared::FinePrint& r) noexcept;
void sanitise(LearnedGroup& r) noexcept;
void sanitise(LearnedPass& r) noexcept;
} // namespace MasterState
