/*
 * Gives the tour to one window by locking tutorial.lock, and notes in tutorial.json that it was
 * seen. After begin answers "main" the lock stays held until visible, cancel or the destructor;
 * only visible writes the record. The system drops the lock when the process ends, so a crash does
 * not block the tour.
 */
#include "master/page/TutorialPrefs.h"

#include "platform/FileReplace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace TutorialPrefs
{
Session::Session(juce::File f) : folder(std::move(f)) {}

Session::~Session()
{
    release();
}

void Session::release()
{
    held = false;
    if (lockDescriptor >= 0)
    {
        flock(lockDescriptor, LOCK_UN);
        close(lockDescriptor);
        lockDescriptor = -1;
    }
}

juce::String Session::begin(bool force)
{
    // A lock still held from an earlier begin would make the flock below fail, even within this
    // process.
    release();
    if (!folder.createDirectory())
        return "unavailable";
    // Close-on-exec: a program this process starts must not inherit, and so keep, the lock.
    lockDescriptor = open(folder.getChildFile("tutorial.lock").getFullPathName().toRawUTF8(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockDescriptor < 0)
        return "unavailable";
    if (flock(lockDescriptor, LOCK_EX | LOCK_NB) != 0)
    {
        release();
        return "busy";
    }
    // Read only once the lock is held, so a record written by the previous holder is seen.
    const auto record = folder.getChildFile("tutorial.json");
    const auto parsed = record.existsAsFile() ? juce::JSON::parse(record.loadFileAsString()) : juce::var();
    if (!force && parsed.isObject() && static_cast<bool>(parsed["firstRunSeen"]))
    {
        release();
        return "none";
    }
    held = true;
    return "main";
}

bool Session::visible()
{
    bool recorded = false;
    if (held)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty("firstRunSeen", true);
        const auto text = juce::JSON::toString(juce::var(object)).replace("\r\n", "\n").replace("\n", "\r\n");
        recorded = tq::platform::replaceFileText(folder.getChildFile("tutorial.json"), text);
    }
    release();
    return recorded;
}

void Session::cancel()
{
    release();
}
} // namespace TutorialPrefs
