#include "ReceiverPage.h"

#include "ReceiverProcessor.h"
#include "SlotClient.h"
#include "StemNames.h"

#include <webui/PageFiles.h>

#include <algorithm>
#include <cmath>

using namespace TonequillShared;

namespace ReceiverPage
{
namespace
{
const char* groupName(int stem)
{
    static constexpr const char* names[] = { "Kick",   "Snare",   "Cym/Hats", "Bass", "Everything else",
                                             "Vocals", "Drum bus" };
    return stem >= 0 && stem <= 6 ? names[stem] : "None";
}
} // namespace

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
        if (text.isEmpty() || !text.containsOnly("0123456789+-.eE"))
            return 0;
        number = text.getDoubleValue();
    }
    if (std::isnan(number))
        return 0;
    // Clamp while still a double: converting 1e300 to an integer first is undefined.
    return static_cast<int>(std::trunc(std::clamp(number, -1.0, 7.0)));
}

juce::var makeStatus(ReceiverProcessor& p)
{
    const auto trackName = p.getTrackName();
    const int resolved = p.statusResolvedStem.load();
    const int assigned = p.assignedStem.load();
    const bool categoryKnown =
        assigned != -1 || StemNames::guessStemFromTrackName(trackName) >= 0 || resolved < 0;
    const bool settled = p.statusValid.load() && (assigned != -1 || trackName.isNotEmpty() ||
                                                  juce::Time::getMillisecondCounter() - p.startMs > 1500u);

    auto* status = new juce::DynamicObject();
    status->setProperty("trackName", trackName);
    status->setProperty("resolvedStem", resolved);
    status->setProperty("resolvedStemName", groupName(resolved));
    status->setProperty("assignedStem", assigned);
    status->setProperty("categoryKnown", categoryKnown);
    status->setProperty("wantedStem", p.statusWantedStem.load());
    status->setProperty("covered", p.statusCovered.load());
    status->setProperty("piecesElsewhere", p.statusPiecesElsewhere.load());
    status->setProperty("drumBusElsewhere", p.statusDrumBusElsewhere.load());
    status->setProperty("settled", settled);
    status->setProperty("masterAlive", p.masterAlive.load());
    status->setProperty("correcting", p.correcting.load());
    status->setProperty("meterDb", static_cast<double>(p.preAnalyzer.meterDb.load()));
    return juce::var(status);
}

NativeFunctionTable makeFunctions(ReceiverProcessor& p)
{
    NativeFunctionTable table;
    table.add("getReceiverStatus", [&p](const juce::Array<juce::var>&, NativeFunctionTable::Completion done)
              { done(makeStatus(p)); });

    table.add("setReceiverStem",
              [&p](const juce::Array<juce::var>& args, NativeFunctionTable::Completion done)
              {
                  if (!args.isEmpty())
                  {
                      const int stem = stemArgument(args[0]);
                      p.assignedStem.exchange(stem);
                      p.assignedStemDirty.exchange(false);
                      auto* shared = p.block.load();
                      const int index = p.slotIndex.load();
                      if (shared != nullptr && index >= 0)
                          store(shared->slots[index].assignedStem, static_cast<int32_t>(stem));

                      const int r = p.resolveStem();
                      SlotClient::OtherSlots others;
                      if (shared != nullptr)
                          others = SlotClient::scanOtherSlots(*shared, index, p.nowMs());
                      p.statusWantedStem.store(r);
                      p.statusCovered.store(false);
                      p.statusPiecesElsewhere.store(others.piecesElsewhere);
                      p.statusDrumBusElsewhere.store(others.drumBusElsewhere);
                      p.statusResolvedStem.store(r);
                      if (shared != nullptr && index >= 0)
                          store(shared->slots[index].resolvedStem, static_cast<int32_t>(r));
                      p.updateHostDisplay(
                          juce::AudioProcessor::ChangeDetails().withNonParameterStateChanged(true));
                  }
                  done(p.assignedStem.load());
              });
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
