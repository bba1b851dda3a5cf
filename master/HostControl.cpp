/*
 * Keeps the list of master processors alive in this binary and runs text commands on them,
 * answering in JSON. Adding and removing a processor changes two tables under one lock: the list
 * itself and the page test seam's registrations. A command copies the list under that lock,
 * releases it, acts on the processors in the copy, and then reports the state of the first one.
 * Loading a library entry and listing the entries work straight from the library folder on disk.
 */
#include "HostControl.h"

#include "ImportFunctions.h"
#include "MasterPage.h"
#include "MasterProcessor.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace HostControl
{
namespace
{
// This one mutex guards both the registry and the page seams, so the two change together. As
// function-local statics they are built on first use, whatever the order of static initialisation
// elsewhere.
std::mutex& registryLock()
{
    static std::mutex m;
    return m;
}

std::vector<MasterProcessor*>& registry()
{
    static std::vector<MasterProcessor*> masters;
    return masters;
}

// Each master's membership of the page test seam, for as long as it is registered here.
std::map<MasterProcessor*, std::unique_ptr<PageSeam::Registration>>& pageSeams()
{
    static std::map<MasterProcessor*, std::unique_ptr<PageSeam::Registration>> seams;
    return seams;
}
} // namespace

void add(MasterProcessor& p)
{
    const std::lock_guard lock(registryLock());
    registry().push_back(&p);
    // Assigning by key replaces an earlier registration of the same processor, whereas the list
    // above takes a second entry. A processor is therefore added once and removed once.
    pageSeams()[&p] = std::make_unique<PageSeam::Registration>(MasterPage::seamEntry(p));
}

void remove(MasterProcessor& p)
{
    const std::lock_guard lock(registryLock());
    auto& masters = registry();
    // Removal is by address and takes out every matching entry; a processor that was not in the
    // list leaves it unchanged.
    masters.erase(std::remove(masters.begin(), masters.end(), &p), masters.end());
    pageSeams().erase(&p); // closes a page the seam opened while the processor is whole
}

namespace
{
/** Installs library entry `id`'s records as the master's reference. */
juce::String loadEntry(MasterProcessor& p, const juce::String& id)
{
    // The profile is the one required record. A missing entry, a missing file or a size other than
    // the record's returns the error text before the master's present reference is touched.
    const auto entry = LibraryIds::userEntryDir(id, p.referenceLibrary());
    Reference reference;
    juce::MemoryBlock profile, width, fine;
    if (entry == juce::File() || !entry.getChildFile("profile.bin").loadFileAsData(profile) ||
        profile.getSize() != sizeof reference.profile)
        return "no library entry " + id.quoted();
    // These two records are optional, so their load results are ignored. A missing file leaves its
    // block empty, the size tests below then fail, and that part of the new reference keeps its
    // initial state.
    entry.getChildFile("width.bin").loadFileAsData(width);
    entry.getChildFile("fine.bin").loadFileAsData(fine);
    std::memcpy(static_cast<void*>(reference.profile.data()), profile.getData(), profile.getSize());
    // "width.bin" holds the mix first; the reference keeps the seven groups.
    if (width.getSize() == sizeof(TonequillShared::WidthPrint) * (1 + MasterProcessor::numGroups))
        std::memcpy(static_cast<void*>(reference.width.data()),
                    static_cast<const char*>(width.getData()) + sizeof(TonequillShared::WidthPrint),
                    sizeof reference.width);
    if (fine.getSize() == sizeof reference.fine)
        std::memcpy(static_cast<void*>(reference.fine.data()), fine.getData(), sizeof reference.fine);
    reference.libraryId = id;
    reference.name = entry.getChildFile("name.txt").loadFileAsString().trim();
    reference.loaded = true;
    // The reference is replaced before it is published, and corrections are computed from it last.
    // While a learn runs the recompute is left out, because finishLearn does it when it commits
    // its results.
    p.replaceReference(reference);
    p.publishProfile();
    if (p.learned().learned && p.learnDriver().isIdle())
        p.recomputeCorrections();
    return {};
}

/** The ids of the library's user entries, newest first, read from the folder itself. */
juce::Array<juce::var> entryIds(const MasterProcessor& p)
{
    // The folder names are compared as numbers, not as text: 1000 sorts above 999 here, while a
    // text sort would put 999 first. A folder without a profile is left out, since loadEntry would
    // refuse it.
    std::vector<juce::int64> times;
    for (const auto& f : p.libraryDir().findChildFiles(juce::File::findDirectories, false))
        if (LibraryIds::isUserId(f.getFileName()) && f.getChildFile("profile.bin").existsAsFile())
            times.push_back(f.getFileName().getLargeIntValue());
    std::sort(times.rbegin(), times.rend());
    juce::Array<juce::var> ids;
    for (const auto t : times)
        ids.add(juce::String(t));
    return ids;
}
} // namespace

// The status commands have no branch in the loop below: they change nothing and fall through to
// the report, which the acting commands get as well.
juce::String call(const juce::String& command, int argument, const juce::String& text)
{
    // Processors are created and destroyed on the message thread, where this runs too, so
    // the copy stays valid while the commands run.
    std::vector<MasterProcessor*> masters;
    {
        const std::lock_guard lock(registryLock());
        masters = registry();
    }

    auto* answer = new juce::DynamicObject();
    // The var shares ownership of the object, so the early return frees it too. The raw pointer
    // stays usable for as long as this var lives.
    const juce::var result(answer);
    answer->setProperty("masters", static_cast<int>(masters.size()));

    const bool importCommand = command == "importReference" || command == "cancelImport" ||
                               command == "importStatus" || command == "loadReference";
    const bool known = importCommand || command == "startLearn" || command == "cancelLearn" ||
                       command == "learnStatus" || command == "startCapture" || command == "captureStatus" ||
                       command == "auditionStem" || command == "stopAudition" || command == "chooseFile";
    // An unknown command is answered before a processor is touched. That answer holds only the
    // error and the number of masters.
    if (!known)
    {
        answer->setProperty("error", "unknown command " + command.quoted());
        return juce::JSON::toString(result, true);
    }
    // The page's next file chooser answers with this file instead of a dialog.
    if (command == "chooseFile")
        ImportFunctions::answerNextChooser(juce::File::getCurrentWorkingDirectory().getChildFile(text));
    // Masters share one answer object. With several of them "started" and "auditionStarted" hold
    // the last master's result, while an "error" from one stays even if a later master succeeds.
    for (auto* p : masters)
    {
        if (command == "startLearn")
            p->learnDriver().start(argument);
        else if (command == "cancelLearn")
            p->learnDriver().cancel();
        else if (command == "startCapture")
            p->helperLink().startCapture(argument);
        else if (command == "auditionStem")
            answer->setProperty("auditionStarted", p->monitoring().startStemAudition(argument));
        else if (command == "stopAudition")
            p->monitoring().stopAudition();
        else if (command == "importReference")
        {
            // A relative path is resolved against the process's working directory; an absolute
            // path is taken as it stands.
            const auto file = juce::File::getCurrentWorkingDirectory().getChildFile(text);
            const auto name = file.getFileNameWithoutExtension();
            answer->setProperty("started", p->startImport(file, name, argument));
        }
        else if (command == "cancelImport")
            p->stopImport();
        else if (command == "loadReference")
        {
            const auto error = loadEntry(*p, text);
            if (error.isNotEmpty())
                answer->setProperty("error", error);
        }
    }
    // The report describes the master that has been registered longest. Without a master a known
    // command answers with "masters" set to 0 and nothing more.
    if (!masters.empty())
    {
        const auto& p = *masters.front();
        answer->setProperty("phase", static_cast<int>(p.learnDriver().progress().phase));
        answer->setProperty("learned", p.learned().learned);
        answer->setProperty("message", p.learnDriver().progress().message);
        answer->setProperty("notice", p.learnDriver().progress().notice);
        // The null test comes first, so a master without a shared block reports false instead of
        // reading through the pointer.
        answer->setProperty("correctionsActive",
                            p.sharedBlock() != nullptr &&
                                TonequillShared::load(p.sharedBlock()->correctionsActive) != 0);
        const CaptureStatus capture = p.helperLink().captureStatus();
        answer->setProperty("helperAlive", capture.alive);
        answer->setProperty("recordState", static_cast<int>(capture.recordState));
        answer->setProperty("path", p.helperLink().pendingTakePath());
        answer->setProperty("name", p.helperLink().pendingTakeName());
        answer->setProperty("outputMode", static_cast<int>(p.monitoring().currentOutputMode()));
        // How Learn found each group routed: a check of the whole match can say which
        // receivers carried which groups, not only that the sound came out right.
        juce::Array<juce::var> groups;
        for (int g = 0; g < TonequillShared::numStemGroups; ++g)
        {
            const auto gi = static_cast<size_t>(g);
            auto* group = new juce::DynamicObject();
            group->setProperty("valid", p.learned().groupRecords[gi].valid != 0);
            group->setProperty("carrierGroups", static_cast<int>(p.learned().passRecords[gi].carrierGroups));
            group->setProperty("includedGroups",
                               static_cast<int>(p.learned().passRecords[gi].includedGroups));
            groups.add(juce::var(group));
        }
        answer->setProperty("groups", groups);
        if (importCommand)
        {
            auto* job = new juce::DynamicObject();
            job->setProperty("running", p.importJob().running.load());
            job->setProperty("phase", static_cast<int>(p.importJob().stage.load()));
            job->setProperty("progress", static_cast<double>(p.importJob().progress.load()));
            // The notes are fetched once, so the error and the job's name come from the same call.
            const auto notes = p.importNotes();
            job->setProperty("error", notes.message);
            job->setProperty("jobName", notes.name);
            answer->setProperty("import", juce::var(job));
            // The folder is scanned again for each import command, so an entry stored since the
            // last call shows up here.
            answer->setProperty("entries", entryIds(p));
        }
    }
    return juce::JSON::toString(result, true);
}
} // namespace HostControl
