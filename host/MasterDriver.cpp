/*
 * Carries out named commands by calling functions of the master's page over HTTP, and answers with
 * a JSON object describing how the master stands afterwards. command() picks the action and then
 * runs status() whatever the outcome, so a failed command still brings the master's state along
 * with its error. Page functions go through call(), which gets the address from pageUrl(), while
 * requests to the page seam are handed to the message thread. The state kept between commands is
 * the cached url, which call() clears on an error so that the next lookup starts afresh.
 */
#include "MasterDriver.h"

#include "PageCall.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace host
{
namespace
{
/** Runs `f` on the message thread and waits for its result; the default value when the
    message thread did not run it within `seconds` (the session has ended). */
juce::var onMessageThread(std::function<juce::var()> f, int seconds = 20)
{
    // Waiting here for a job queued to this same thread would block until the timeout, so the job
    // runs directly.
    if (juce::MessageManager::getInstance()->isThisTheMessageThread())
        return f();
    // Shared with the queued job: after a timeout the job may still run and set its value, and the
    // promise must be alive then. For the same reason `f` must own what it uses rather than refer
    // to the caller's locals.
    auto result = std::make_shared<std::promise<juce::var>>();
    auto future = result->get_future();
    juce::MessageManager::callAsync([f = std::move(f), result] { result->set_value(f()); });
    // Indexing the void result by name gives void again, so pageUrl() then sees an empty address
    // and answerChooser() sees false.
    if (future.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready)
        return {};
    return future.get();
}

// A relative path is taken from this process's working directory; an absolute one comes back
// unchanged.
juce::File resolved(const juce::String& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile(path);
}
} // namespace

bool MasterDriver::masterLoaded()
{
    PageControl pages;
    pages.find();
    const auto list = pages.list(); // kept: the array lives inside it
    if (const auto* all = list.getArray())
        for (const auto& page : *all)
            if (page["kind"].toString() == "master")
                return true;
    return false;
}

juce::String MasterDriver::pageUrl(juce::String& error)
{
    // Handed out without asking whether the page still answers; call() finds that out and clears
    // the address.
    if (url.isNotEmpty())
        return url;
    // A master page that already has an address is preferred, so that an open page is shared. An
    // entry with an empty address is passed over, and open() runs when no entry is left.
    const auto opened = onMessageThread(
        []
        {
            PageControl pages;
            pages.find();
            const auto list = pages.list();
            if (const auto* all = list.getArray())
                for (const auto& page : *all)
                    if (page["kind"].toString() == "master" && page["url"].toString().isNotEmpty())
                        return page;
            return pages.open("master", {}, false);
        });
    // An empty address is as good as no cache: the next lookup asks again.
    url = opened["url"].toString();
    if (url.isEmpty())
        error = "the master's page did not open: " +
                (opened.isVoid() ? juce::String("no answer") : opened["error"].toString());
    return url;
}

// Success is judged by `error` alone, because a page function may rightly answer void.
juce::var MasterDriver::call(const juce::String& name, const juce::Array<juce::var>& args,
                             juce::String& error)
{
    // A page closed since (a test may close it) is opened afresh once.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        // Wipes the first attempt's failure, so a second attempt that succeeds leaves no error. It
        // also means that callers must look at `error` before they make their next call.
        error.clear();
        const auto address = pageUrl(error);
        if (address.isEmpty())
            return {};
        auto answer = callPageFunction(address, name, args, error);
        if (error.isEmpty())
            return answer;
        // Without this pageUrl() would return the same address again and the second attempt could
        // not reach a newly opened page.
        url.clear();
    }
    return {};
}

juce::var MasterDriver::seam(const juce::String& command, const juce::String& text)
{
    // The strings are captured by value, since the job can run after a timed-out caller has
    // returned.
    return onMessageThread(
        [command, text]
        {
            PageControl pages;
            pages.find();
            return pages.ask("master", {}, command, text);
        });
}

// Must come before the page function that opens the chooser, as in importReference(), so that the
// answer is waiting when the chooser is asked for.
bool MasterDriver::answerChooser(const juce::File& file, juce::String& error)
{
    if (static_cast<bool>(seam("chooseFile", file.getFullPathName())["armed"]))
        return true;
    error = "the master's file chooser could not be answered";
    return false;
}

juce::var MasterDriver::startLearn(int group, juce::String& error)
{
    // The page's Learn button learns every group; its group menu relearns one.
    return group < 0 ? call("startLearn", {}, error) : call("relearnGroup", { group }, error);
}

juce::var MasterDriver::status(bool import)
{
    auto* answer = new juce::DynamicObject();
    // The var takes a counted reference and owns the object from here on; the raw pointer is only
    // for filling it in and stays valid while `result` lives.
    const juce::var result(answer);
    juce::String error;
    const auto s = call("getStatus", {}, error);
    answer->setProperty("masters", s.isObject() ? 1 : 0);
    // Without a status object there is nothing to fill the other fields from, so the answer holds
    // just "masters" 0 and the error.
    if (!s.isObject())
    {
        answer->setProperty("error", error);
        return result;
    }
    const auto learn = s["learn"];
    answer->setProperty("phase", learn["state"]);
    answer->setProperty("learned", learn["learned"]);
    answer->setProperty("message", learn["message"]);
    answer->setProperty("notice", learn["notice"]);
    answer->setProperty("helperAlive", s["helper"]["alive"]);
    answer->setProperty("recordState", s["helper"]["recordState"]);
    answer->setProperty("name", s["capturePendingName"]);

    const auto details = seam("details")["details"];
    answer->setProperty("correctionsActive", static_cast<bool>(details["correctionsActive"]));
    answer->setProperty("path", details["takePath"].toString());
    answer->setProperty("outputMode", details["outputMode"]);
    juce::Array<juce::var> groups;
    if (const auto* panels = s["panels"].getArray())
        for (int g = 0; g < panels->size(); ++g)
        {
            auto* group = new juce::DynamicObject();
            group->setProperty("valid", static_cast<bool>(panels->getReference(g)["learnedValid"]));
            group->setProperty("carrierGroups", static_cast<int>(details["groups"][g]["carrierGroups"]));
            group->setProperty("includedGroups", static_cast<int>(details["groups"][g]["includedGroups"]));
            groups.add(juce::var(group));
        }
    answer->setProperty("groups", groups);

    if (import)
    {
        // The job runs while it decodes, separates or analyses; "done" and "failed" come
        // only once the completion has stored the entry or given its message.
        const int phase = s["phase"];
        auto* job = new juce::DynamicObject();
        // Phase 3 still counts as running, while 0 and 4 do not.
        job->setProperty("running", phase >= 1 && phase <= 3);
        job->setProperty("phase", phase);
        job->setProperty("progress", s["progress"]);
        job->setProperty("error", s["error"]);
        job->setProperty("jobName", s["jobName"]);
        answer->setProperty("import", juce::var(job));
        juce::Array<juce::var> ids;
        // Keeps the order in which the page lists the entries and drops the factory ones; an
        // answer that is not an array gives an empty list.
        const auto library = call("getLibrary", {}, error);
        if (const auto* entries = library.getArray())
            for (const auto& entry : *entries)
                if (!static_cast<bool>(entry["factory"]))
                    ids.add(entry["id"]);
        answer->setProperty("entries", ids);
    }
    return result;
}

// Returns false with `error` empty when the page itself answered false, so "started" has to be
// read as well as "error".
bool MasterDriver::importReference(const juce::File& file, int startSeconds, juce::String& error)
{
    if (!answerChooser(file, error))
        return false;
    if (!static_cast<bool>(call("chooseReferenceFile", {}, error)))
        return false;
    // The chooser's answer starts the preview's decode; the import is confirmed from the
    // decoded preview, as the user confirms it.
    bool decoding = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;)
    {
        const int state = call("getStatus", {}, error)["preview"]["state"];
        if (error.isNotEmpty())
            return false;
        if (state == 2)
            break;
        // State 0 means failure only after state 1 has been seen; before that the decode may not
        // have begun. Polls of 0, 0, 1, 2 therefore succeed, while 0, 1, 0 fail at the third. The
        // deadline ends a wait in which neither happens.
        if ((state == 0 && decoding) || std::chrono::steady_clock::now() > deadline)
        {
            error = "the master could not preview " + file.getFullPathName();
            return false;
        }
        decoding = decoding || state == 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Zero is a real start, at the beginning of the song; only a negative value keeps the
    // preview's own choice.
    if (startSeconds >= 0)
        call("setPreviewSelection", { startSeconds }, error);
    // The error of the selection is tested first because the confirming call would clear it, and a
    // refused selection must not be confirmed.
    return error.isEmpty() && static_cast<bool>(call("confirmPreview", {}, error));
}

// The status commands match no action and just fall through to the status() call that ends every
// command.
juce::var MasterDriver::command(const juce::String& name, int argument, const juce::String& text)
{
    juce::String error;
    juce::var extra; // the command's own answer field, as {key: value}
    // Replaces `extra` as a whole, so a command can have one field of its own.
    const auto set = [&extra](const char* key, const juce::var& value)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty(key, value);
        extra = juce::var(o);
    };

    if (name == "startLearn")
        startLearn(argument, error);
    else if (name == "cancelLearn")
        call("cancelLearn", {}, error);
    else if (name == "startCapture")
        call("startCapture", { argument }, error);
    else if (name == "chooseFile")
        answerChooser(resolved(text), error);
    else if (name == "importReference")
        set("started", importReference(resolved(text), argument, error));
    else if (name == "cancelImport")
        call("cancelImport", {}, error);
    else if (name == "loadReference")
    {
        // A plain false from the page carries no message, so one is made here; an error that
        // call() has already set is kept.
        if (!static_cast<bool>(call("loadReference", { text }, error)) && error.isEmpty())
            error = "the master could not load library entry " + text.quoted();
    }
    else if (name == "auditionStem")
    {
        // The page's call always answers true; whether the master took the stem shows in
        // what it auditions afterwards: the stem (loading or playing), or, when the stem
        // could not be decoded, the mix given back already. A missing stem leaves it asked
        // for but off, and a call the master ignored (Learn runs, no receiver) changes
        // nothing.
        const auto before = call("getStatus", {}, error)["audition"];
        // `answered` carries the outcome forward, because the getStatus call that follows clears
        // `error`.
        const bool answered = static_cast<bool>(call("setAudition", { argument, 2 }, error));
        const auto after = call("getStatus", {}, error)["audition"];
        const int stem = after["stem"], mode = after["mode"];
        const bool took = stem == argument && mode == 2;
        // Stem -1 with mode 0 proves something only if it was different before. For argument 3,
        // going from (3, 2) to (-1, 0) counts as given back, but (-1, 0) both before and after is
        // a call that changed nothing.
        const bool gaveBack =
            stem == -1 && mode == 0 &&
            !(static_cast<int>(before["stem"]) == -1 && static_cast<int>(before["mode"]) == 0);
        set("auditionStarted", answered && error.isEmpty() && (took || gaveBack));
    }
    else if (name == "stopAudition")
        call("setAudition", { -1, 0 }, error);
    else if (name != "learnStatus" && name != "captureStatus" && name != "importStatus")
        error = "unknown command " + name.quoted();

    // These commands pay for a further getLibrary call in status() to report the job and the
    // entries.
    const bool import = name == "importReference" || name == "cancelImport" || name == "importStatus" ||
                        name == "loadReference";
    // Read after the action, so the fields show its effect as far as the page reports it by now.
    auto answer = status(import);
    if (auto* fields = extra.getDynamicObject())
        for (const auto& field : fields->getProperties())
            answer.getDynamicObject()->setProperty(field.name, field.value);
    // Written last, so the command's own error replaces one that status() may have set.
    if (error.isNotEmpty())
        answer.getDynamicObject()->setProperty("error", error);
    return answer;
}
} // namespace host
