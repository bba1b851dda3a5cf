/*
 * Keeps a process-wide list of live registrations and runs text commands against it, answering
 * each with a JSON object. A registration adds itself when built and removes itself when
 * destroyed. A command works on a copy of the list and picks its target by position, so an index
 * holds only until an earlier registration leaves.
 */
#include "PageSeam.h"

#include "PageJson.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace PageSeam
{
namespace
{
std::mutex& registryLock()
{
    static std::mutex m;
    return m;
}

std::vector<Registration*>& registry()
{
    static std::vector<Registration*> all;
    return all;
}

juce::String answer(std::initializer_list<std::pair<const char*, juce::var>> fields)
{
    // The var built from this raw pointer below takes the reference that frees the object.
    auto* object = new juce::DynamicObject();
    for (const auto& [key, value] : fields)
        object->setProperty(key, value);
    return juce::String::fromUTF8(PageJson::write(juce::var(object)).c_str());
}
} // namespace

Registration::Registration(Entry e) : entry(std::move(e))
{
    const std::lock_guard lock(registryLock());
    registry().push_back(this);
}

Registration::~Registration()
{
    {
        const std::lock_guard lock(registryLock());
        auto& all = registry();
        all.erase(std::remove(all.begin(), all.end(), this), all.end());
    }
    // Closed after leaving the list and outside the lock, while the entry's functions still exist.
    page.reset();
}

juce::String call(const juce::String& command, int argument, const juce::String& text)
{
    std::vector<Registration*> all;
    {
        const std::lock_guard lock(registryLock());
        // The entry's functions run without the lock, which is not recursive: one that made or
        // destroyed a registration would otherwise deadlock.
        all = registry();
    }
    if (command == "list")
    {
        juce::Array<juce::var> pages;
        for (size_t i = 0; i < all.size(); ++i)
        {
            auto* p = new juce::DynamicObject();
            p->setProperty("index", static_cast<int>(i));
            p->setProperty("kind", all[i]->entry.kind);
            p->setProperty("track", all[i]->entry.trackName ? all[i]->entry.trackName() : juce::String());
            p->setProperty("url", all[i]->page != nullptr ? all[i]->page->rootUrl() : juce::String());
            pages.add(juce::var(p));
        }
        return answer({ { "pages", pages } });
    }
    // With two registrations, 0 and 1 pass, while -1 and 2 get the error, whatever the command.
    if (argument < 0 || static_cast<size_t>(argument) >= all.size())
        return answer({ { "error", "no processor " + juce::String(argument) } });
    auto& registration = *all[static_cast<size_t>(argument)];
    if (command == "open" || command == "openLate")
    {
        PageBridge::Options options;
        if (command == "openLate")
            options.callWaitMs = 0;
        // Assignment alone would build the new page before destroying the old one; this closes the
        // old one first.
        registration.page.reset();
        registration.page = registration.entry.makePage(options);
        if (registration.page == nullptr || !registration.page->isServing())
        {
            registration.page.reset();
            return answer({ { "error", "the page could not be served" } });
        }
        return answer({ { "url", registration.page->rootUrl() } });
    }
    if (command == "close")
    {
        registration.page.reset();
        return answer({ { "closed", true } });
    }
    // A relative path or an empty answerChooser falls through to the "unknown command" answer.
    if (command == "chooseFile" && registration.entry.answerChooser && juce::File::isAbsolutePath(text))
    {
        registration.entry.answerChooser(juce::File(text));
        return answer({ { "armed", true } });
    }
    if (command == "details" && registration.entry.details)
        return answer({ { "details", registration.entry.details() } });
    return answer({ { "error", "unknown command " + command } });
}
} // namespace PageSeam
