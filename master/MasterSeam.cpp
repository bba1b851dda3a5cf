#include "master/MasterSeam.h"

#include "master/MasterPage.h"
#include "master/MasterProcessor.h"
#include "master/page/ImportFunctions.h"

namespace MasterSeam
{
PageSeam::Entry entry(MasterProcessor& p)
{
    auto e = MasterPage::seamEntry(p);
    // A page the seam opens has no window, nor has the host that opens it: a chooser there
    // shows no dialog (JUCE's own dialog crashes a process without a display).
    e.makePage = [&p](PageBridge::Options options)
    {
        ImportFunctions::chooseWithoutDialogs();
        return MasterPage::make(p, options);
    };
    e.answerChooser = ImportFunctions::answerNextChooser;
    e.details = [&p]
    {
        auto* d = new juce::DynamicObject();
        const juce::var details(d);
        d->setProperty("correctionsActive",
                       p.blockLink().get() != nullptr &&
                           TonequillShared::load(p.blockLink().get()->correctionsActive) != 0);
        d->setProperty("takePath", p.helperLink().pendingTakePath());
        d->setProperty("outputMode", static_cast<int>(p.monitoring().currentOutputMode()));
        juce::Array<juce::var> groups;
        for (const auto& pass : p.matchSession().learned().passRecords)
        {
            auto* g = new juce::DynamicObject();
            g->setProperty("carrierGroups", static_cast<int>(pass.carrierGroups));
            g->setProperty("includedGroups", static_cast<int>(pass.includedGroups));
            groups.add(juce::var(g));
        }
        d->setProperty("groups", groups);
        return details;
    };
    return e;
}
} // namespace MasterSeam
