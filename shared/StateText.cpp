/*
 * Screens state text before it is parsed, by a substring search for declarations and a single
 * forward scan that counts open elements. The scan uses a counter instead of recursion, so deep
 * nesting costs it no stack.
 */
#include "StateText.h"

#include <cstring>

namespace TonequillShared
{
bool xmlNestsDeeperThan(const juce::String& text, int limit)
{
    const char* s = text.toRawUTF8();
    int depth = 0;
    while (*s != 0)
    {
        if (*s != '<')
        {
            ++s;
            continue;
        }
        if (std::strncmp(s, "<!--", 4) == 0)
        {
            // Tags inside a comment must not count. One that is never closed swallows the rest of
            // the text, which ends the scan.
            const char* end = std::strstr(s + 4, "-->");
            s = end != nullptr ? end + 3 : s + std::strlen(s);
            continue;
        }
        if (std::strncmp(s, "<![CDATA[", 9) == 0)
        {
            const char* end = std::strstr(s + 9, "]]>");
            s = end != nullptr ? end + 3 : s + std::strlen(s);
            continue;
        }
        const bool closing = s[1] == '/';
        const bool special = s[1] == '!' || s[1] == '?';
        ++s;
        char quote = 0;
        bool selfClosing = false;
        // Quotes are tracked because a '>' inside an attribute value does not end the tag.
        for (; *s != 0; ++s)
        {
            if (quote != 0)
            {
                if (*s == quote)
                    quote = 0;
            }
            else if (*s == '"' || *s == '\'')
                quote = *s;
            else if (*s == '>')
            {
                selfClosing = s[-1] == '/';
                ++s;
                break;
            }
        }
        if (special)
            continue;
        // With limit 1, "<a><b/></a>" passes, since a self-closing element adds no depth, while
        // "<a><b>" reaches 2 and is refused at once.
        if (closing)
            --depth;
        else if (!selfClosing && ++depth > limit)
            return true;
    }
    return false;
}

bool xmlHasDeclarations(const juce::String& text)
{
    // Case is ignored although the parser's keyword is upper case: a refused state costs
    // nothing, and "<" inside our attribute values is always written as an escape.
    return text.containsIgnoreCase("<!DOCTYPE") || text.containsIgnoreCase("<!ENTITY");
}

bool isSafeStateXml(const juce::String& text)
{
    return !xmlHasDeclarations(text) && !xmlNestsDeeperThan(text, stateNestingLimit);
}
} // namespace TonequillShared
