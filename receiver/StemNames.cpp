/*
 * Guesses a stem group from a track name. The name is decoded from UTF-8, cut into lower-case
 * words at separators, case changes and digit boundaries, and then matched against two ordered
 * tables, phrases first and single words second. The first rule that matches decides, so the order
 * of the tables is part of the result. A name without a match gives -1.
 */
#include "StemNames.h"

#include "shared/Utf8.h"

#include <array>
#include <locale>

namespace StemNames
{
namespace
{
// glibc has a built-in C.UTF-8 with full Unicode classes and case maps; the object is
// used directly, never installed as the process's locale.
const std::ctype<wchar_t>& unicodeCtype()
{
    // Static, because the facet returned by reference lives only as long as a locale that holds
    // it. A name the system lacks makes the constructor throw, and the next one is tried.
    static const std::locale locale = []
    {
        for (const char* name : { "C.UTF-8", "C.utf8", "en_US.UTF-8" })
        {
            try
            {
                return std::locale(name);
            }
            catch (const std::runtime_error&)
            {
            }
        }
        return std::locale::classic();
    }();
    return std::use_facet<std::ctype<wchar_t>>(locale);
}

constexpr char32_t replacement = 0xFFFD;

// Bytes that do not decode become U+FFFD rather than being dropped. That is a symbol and not a
// letter, so `splitWords` ends a word there.
std::u32string decodeUtf8(std::string_view s)
{
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();)
    {
        const auto c = TonequillShared::decodeUtf8At(s, i);
        out.push_back(c.valid ? c.code : replacement);
        i += c.length;
    }
    return out;
}

// Picks the shortest form for the code point. For 0xE9 the two-byte branch gives 0xC0 | 3 = 0xC3
// and 0x80 | 0x29 = 0xA9.
void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80)
        out.push_back(static_cast<char>(c));
    else if (c < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    else if (c < 0x10000)
    {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

struct Classes
{
    const std::ctype<wchar_t>& ct = unicodeCtype();

    bool isLetter(char32_t c) const { return ct.is(std::ctype_base::alpha, static_cast<wchar_t>(c)); }
    bool isDigit(char32_t c) const
    {
        return c < 256 && ct.is(std::ctype_base::digit, static_cast<wchar_t>(c));
    }
    bool isWordChar(char32_t c) const { return isLetter(c) || isDigit(c); }
    char32_t lower(char32_t c) const { return static_cast<char32_t>(ct.tolower(static_cast<wchar_t>(c))); }
    char32_t upper(char32_t c) const { return static_cast<char32_t>(ct.toupper(static_cast<wchar_t>(c))); }
    // Case is judged by whether the mapping changes the character. Letters of scripts without case
    // are neither upper nor lower, so they cause no case split.
    bool isUpper(char32_t c) const { return lower(c) != c; }
    bool isLower(char32_t c) const { return upper(c) != c; }
};

// A trailing `*` makes the pattern a prefix: "kick*" matches "kicks", while "sub" matches only
// "sub". The words arrive in lower case, so patterns must be written in lower case too.
bool hasWord(const std::vector<std::string>& words, std::string_view pattern)
{
    if (!pattern.empty() && pattern.back() == '*')
    {
        const auto prefix = pattern.substr(0, pattern.size() - 1);
        for (const auto& w : words)
            if (std::string_view(w).starts_with(prefix))
                return true;
        return false;
    }
    for (const auto& w : words)
        if (w == pattern)
            return true;
    return false;
}

// Finds the pair written together, with or without a plural s, or as two neighbouring words.
// "Hihats" matches as "hihat" plus "s"; "HiHat" was split into "hi" and "hat" and matches as
// neighbours. The second word needs only to begin with `second`, so "hi hats" matches as well.
bool hasPhrase(const std::vector<std::string>& words, std::string_view first, std::string_view second)
{
    const std::string joined = std::string(first) + std::string(second);
    for (size_t i = 0; i < words.size(); ++i)
    {
        const auto& w = words[i];
        if (w == joined || w == joined + "s")
            return true;
        if (w == first && i + 1 < words.size() && std::string_view(words[i + 1]).starts_with(second))
            return true;
    }
    return false;
}

struct Phrase
{
    std::string_view first, second;
};

struct PhraseRule
{
    std::vector<Phrase> phrases;
    int group;
};

struct WordRule
{
    std::vector<std::string_view> keywords;
    int group;
};

// Pairs whose meaning differs from their single words belong here: "Bass Drum" gives 0, where
// "bass*" in the word table would give 3.
const std::array<PhraseRule, 4>& phraseRules()
{
    static const std::array<PhraseRule, 4> rules { {
        { { { "bass", "drum" }, { "kick", "drum" } }, 0 },
        { { { "hi", "hat" }, { "open", "hat" }, { "closed", "hat" } }, 2 },
        { { { "low", "end" }, { "sub", "bass" } }, 3 },
        { { { "snare", "drum" } }, 1 },
    } };
    return rules;
}

// Earlier rules win, whatever the order of the words in the name. "bassoon*" has to stand before
// "bass*", which would also match it. "808 Kick" gives 3 because the rule with "808*" precedes the
// one with "kick*", and "Drum Kick" gives 0 because "kick*" precedes "drum*".
const std::array<WordRule, 8>& wordRules()
{
    static const std::array<WordRule, 8> rules { {
        { { "bassoon*", "harmonica*" }, 4 },
        { { "bass*", "808*", "sub", "subs", "reese*" }, 3 },
        { { "kick*", "kik*", "bd" }, 0 },
        { { "snare*", "snr", "clap*", "rim", "rims", "rimshot*", "snap", "snaps", "sd", "tom", "toms",
            "floortom*" },
          1 },
        { { "hat", "hats", "hihat*", "hh", "cymbal*", "ride", "rides", "crash*", "shaker*", "tamb*", "oh",
            "ch", "splash", "china", "perc*" },
          2 },
        { { "drum*", "beat", "beats", "kit", "kits", "breaks" }, 6 },
        { { "vocal*", "vox*", "voc", "vocs", "voice*", "sing*", "choir*", "harmony", "harmonies", "adlib*",
            "acapella*", "accapella*", "rap", "raps", "bv", "bvs", "bgv*" },
          5 },
        { { "synth*",   "keys",    "key",     "piano*",  "guitar*",       "gtr*",    "pad",      "pads",
            "pluck*",   "string*", "brass",   "horn*",   "organ*",        "rhodes",  "wurli*",   "arp*",
            "melod*",   "chord*",  "sample*", "music",   "instrumental*", "fx",      "sfx",      "bell*",
            "harp*",    "flute*",  "sax*",    "violin*", "cello*",        "mallet*", "marimba*", "vibes",
            "texture*", "atmos*",  "riser*",  "sweep*",  "ambien*",       "drone*" },
          4 },
    } };
    return rules;
}
} // namespace

// "LeadVox2" becomes "lead", "vox", "2". An empty name, or one made only of separators, gives no
// words.
std::vector<std::string> splitWords(std::string_view utf8Name)
{
    const Classes classes;
    std::vector<std::string> words;
    std::string current;
    auto flush = [&]
    {
        if (!current.empty())
        {
            words.push_back(std::move(current));
            // A moved-from string has unspecified contents, so it is emptied before the next word
            // starts.
            current.clear();
        }
    };

    // The previous character in its original case, or 0 at the start of a word, where there is
    // nothing to compare with.
    char32_t prev = 0;
    for (const char32_t c : decodeUtf8(utf8Name))
    {
        if (!classes.isWordChar(c))
        {
            flush();
            prev = 0;
            continue;
        }
        if (prev != 0)
        {
            // Only a step from lower to upper case splits, so "BGVs" stays one word, "bgvs", and
            // can match "bgv*".
            const bool caseStep = classes.isUpper(c) && classes.isLower(prev);
            // Splits in both directions: "808Kick" gives "808" and "kick". Keywords that mix
            // digits and letters could therefore never match.
            const bool digitStep = classes.isDigit(c) != classes.isDigit(prev);
            if (caseStep || digitStep)
                flush();
        }
        appendUtf8(current, classes.lower(c));
        prev = c;
    }
    flush();
    return words;
}

int guessStemFromUtf8(std::string_view utf8Name)
{
    const auto words = splitWords(utf8Name);
    if (words.empty())
        return -1;
    // Every phrase is tried before any single word, so a phrase anywhere in the name outranks all
    // keywords.
    for (const auto& rule : phraseRules())
        for (const auto& phrase : rule.phrases)
            if (hasPhrase(words, phrase.first, phrase.second))
                return rule.group;
    for (const auto& rule : wordRules())
        for (const auto keyword : rule.keywords)
            if (hasWord(words, keyword))
                return rule.group;
    return -1;
}

int guessStemFromTrackName(const juce::String& name)
{
    // The view points into `name`, which outlives the call, and the result keeps no reference to
    // it.
    return guessStemFromUtf8(name.toRawUTF8());
}
} // namespace StemNames
