#pragma once
// The test seam that lets a host in the same process open a plug-in's page without a
// window: every processor registers itself for its lifetime; the session host reaches the
// registry through the one C function each plug-in binary exports (platform/export) and
// hands the page's address to a browser under test. Nothing outside the process can call
// it, and the address (with its token) goes only to that host.

#include "WebPage.h"

#include <functional>
#include <memory>

namespace PageSeam
{
/** What one processor offers: its kind ("master", "receiver"), its track's name, and how
    to build its page. A processor whose page opens a file chooser may also let the host
    answer the next one (standing in for the user in the dialog), and may tell a test what
    its page does not show; both stay empty for the others. */
struct Entry
{
    juce::String kind;
    std::function<juce::String()> trackName;
    std::function<std::unique_ptr<WebPage>(PageBridge::Options)> makePage;
    std::function<void(const juce::File&)> answerChooser;
    std::function<juce::var()> details;
};

/** A processor's membership, held as its last member: leaving closes a page the seam
    opened while the processor is still whole. Message thread. */
class Registration
{
public:
    explicit Registration(Entry entry);
    ~Registration();

    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    Entry entry;
    std::unique_ptr<WebPage> page;
};

/** Runs a command on the processors of this binary, in the order they were made:
    "list" -> {"pages": [{"index", "kind", "track", "url"}]} ("url" empty while not open);
    "open" i / "openLate" i -> {"url"}: opens processor i's page ("openLate" answers every
    call late, through the event stream); "close" i -> {"closed": true}; "chooseFile" i with
    `text` a full path -> {"armed": true}: processor i's next file chooser answers with that
    file; "details" i -> {"details"}. Unknown commands or indices, and a processor without
    the seam asked for, answer {"error"}. Message thread. */
juce::String call(const juce::String& command, int argument, const juce::String& text = {});
} // namespace PageSeam
