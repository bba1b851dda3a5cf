/*
 * Connects the receiver's processor to its page. A poll from the page reads one snapshot of the
 * processor and copies it, with a few derived flags, into an object of named properties. A stem
 * pick goes through stemArgument to the processor's assignStem, and the assignment that results is
 * the answer. The functions and the seam entry hold the processor by reference, so it must outlive
 * both.
 */
#include "ReceiverPage.h"

#include "ReceiverProcessor.h"
#include "StemNames.h"

#include <webui/PageFiles.h>

#include <algorithm>
#include <cmath>

using namespace TonequillShared;

namespace ReceiverPage
{
int stemArgument(const juce::var& value)
{
    double number = 0.0;
    if (value.isBool())
        number = static_cast<bool>(value) ? 1.0 : 0.0;
    else if (value.isInt() || value.isInt64() || value.isDouble())
        number = static_cast<double>(value);
    else if (value.isString())
    {
        const auto text = value.toString().trim();
        // Refuses words such as "nan" or "inf" before parsing. "1e1" passes, parses as 10 and is
        // clamped to 7 below.
        if (text.isEmpty() || !text.containsOnly("0123456789+-.eE"))
            return 0;
        number = text.getDoubleValue();
    }
    // std::clamp hands a NaN back unchanged, and converting that to int would be undefined.
    if (std::isnan(number))
        return 0;
    // Clamp while still a double: converting 1e300 to an integer first is undefined.
    return static_cast<int>(std::trunc(std::clamp(number, -1.0, 7.0)));
}

juce::var makeStatus(ReceiverProcessor& p)
{
    return makeStatus(p.pageStatus(), p.getTrackName());
}

juce::var makeStatus(const Status& s, const juce::String& trackName)
{
    const int resolved = s.resolvedStem;
    const int assigned = s.assignedStem;
    // False only when nothing is assigned, the name gives no guess and a stem was resolved all the
    // same, which makes that stem a mere fallback.
    const bool categoryKnown =
        assigned != -1 || StemNames::guessStemFromTrackName(trackName) >= 0 || resolved < 0;
    // Without a pick or a track name the status counts as settled only after 1500 ms, which leaves
    // a host time to send the name: false at 900 ms, true at 1501.
    const bool settled = s.valid && (assigned != -1 || trackName.isNotEmpty() || s.sinceStartMs > 1500u);

    auto* status = new juce::DynamicObject();
    status->setProperty("trackName", trackName);
    status->setProperty("resolvedStem", resolved);
    status->setProperty("resolvedStemName", stemGroupName(resolved));
    status->setProperty("assignedStem", assigned);
    status->setProperty("categoryKnown", categoryKnown);
    status->setProperty("wantedStem", s.wantedStem);
    status->setProperty("covered", s.covered);
    status->setProperty("piecesElsewhere", s.piecesElsewhere);
    status->setProperty("drumBusElsewhere", s.drumBusElsewhere);
    status->setProperty("settled", settled);
    status->setProperty("masterAlive", s.masterAlive);
    status->setProperty("correcting", s.correcting);
    status->setProperty("meterDb", static_cast<double>(s.meterDb));
    return juce::var(status);
}

NativeFunctionTable makeFunctions(ReceiverProcessor& p)
{
    NativeFunctionTable table;
    table.add("getReceiverStatus", [&p](const juce::Array<juce::var>&, NativeFunctionTable::Completion done)
              { done(makeStatus(p)); });

    // Called without arguments, it changes nothing and answers with the current assignment.
    table.add("setReceiverStem",
              [&p](const juce::Array<juce::var>& args, NativeFunctionTable::Completion done)
              { done(args.isEmpty() ? p.assignedStem() : p.assignStem(stemArgument(args[0]))); });
    return table;
}

std::unique_ptr<WebPage> make(ReceiverProcessor& p, PageBridge::Options options)
{
    return std::make_unique<WebPage>(TonequillWeb::providerFor("receiver.html"), makeFunctions(p),
                                     std::vector<WebPage::Slider> {}, options);
}

PageSeam::Entry seamEntry(ReceiverProcessor& p)
{
    return { "receiver", [&p] { return p.getTrackName(); },
             [&p](PageBridge::Options options) { return make(p, options); } };
}
} // namespace ReceiverPage
