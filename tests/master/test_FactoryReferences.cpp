// The compiled-in factory references: the committed documents, their resource table, and
// how the library lists them.

#include "master/library/FactoryReferences.h"
#include "master/library/LibraryStore.h"

#include "PresetData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace
{
// Reads the documents from the source tree, not from the compiled-in copies, so the tests can
// compare the two.
juce::File factoryFolder()
{
    return juce::File(TQ_SOURCE_DIR).getChildFile("master/factory");
}

// Owns a scratch folder for one test. createTempFile only picks an unused name, so the constructor
// has to create the folder; the destructor removes it with its contents, also when a failed ASSERT
// leaves the test early.
struct TempFolder
{
    juce::File root = juce::File::createTempFile("tq-factory");
    TempFolder() { root.createDirectory(); }
    ~TempFolder() { root.deleteRecursively(); }
};
} // namespace

namespace
{
// The six field values of a document in the stored form, in order, or nothing when the
// text differs from that form anywhere outside the values. Done by hand: the Base64
// values run to kilobytes, deeper than the standard library's regex can recurse.
std::vector<std::string> storedFields(const std::string& text)
{
    // Seven fixed pieces enclose the six values. Key order and spacing are part of the form, so
    // the same JSON with other whitespace is refused.
    static const char* const around[] = { "{\"version\": 1, \"id\": \"",
                                          "\", \"name\": \"",
                                          "\", \"genre\": \"",
                                          "\", \"profile\": \"",
                                          "\", \"width\": \"",
                                          "\", \"fine\": \"",
                                          "\"}" };
    std::vector<std::string> fields;
    size_t at = 0;
    // Each pass matches one fixed piece at the position reached, then takes the value that follows
    // it.
    for (size_t i = 0; i < std::size(around); ++i)
    {
        const std::string piece = around[i];
        if (text.compare(at, piece.size(), piece) != 0)
            return {};
        at += piece.size();
        // After the closing piece the text must end exactly here; one trailing newline is enough
        // to return no fields.
        if (i + 1 == std::size(around))
            return at == text.size() ? fields : std::vector<std::string> {};
        // A value ends at the first quote, with no handling of escapes. A name with an escaped
        // quote would be cut there and fail at the next piece.
        const size_t end = text.find('"', at);
        if (end == std::string::npos)
            return {};
        fields.push_back(text.substr(at, end - at));
        // Stays on the closing quote, because the next fixed piece begins with that quote.
        at = end;
    }
    // The last pass of the loop returns in either case, so control does not get here; the line
    // gives the function a final return value.
    return {};
}
} // namespace

TEST(FactoryReferences, EveryDocumentHasTheStoredForm)
{
    const auto files = factoryFolder().findChildFiles(juce::File::findFiles, false, "*.tqpreset");
    ASSERT_GE(files.size(), 24);
    const std::regex fileName("factory-gt-[0-9a-f]{10}\\.tqpreset");
    std::map<std::string, int> perGenre;
    for (const auto& f : files)
    {
        SCOPED_TRACE(f.getFileName());
        EXPECT_TRUE(std::regex_match(f.getFileName().toStdString(), fileName));
        juce::MemoryBlock bytes;
        ASSERT_TRUE(f.loadFileAsData(bytes));
        const std::string text(static_cast<const char*>(bytes.getData()), bytes.getSize());
        // A line break is 0x0a, below 0x20, so this check also proves that the document is a
        // single line.
        for (const unsigned char c : text)
            ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "not one line of ASCII";
        const auto m = storedFields(text);
        ASSERT_EQ(m.size(), 6u) << "not the stored form";
        EXPECT_TRUE(std::regex_match(m[0], std::regex("factory-gt-[0-9a-f]{10}"))) << m[0];
        EXPECT_EQ(m[0] + ".tqpreset", f.getFileName().toStdString());
        // The name carries the label shown to people, such as "R&B template 2", while the genre
        // field holds a lower-case key such as "rnb". The number may not start with a zero.
        EXPECT_TRUE(std::regex_match(
            m[1], std::regex("(Pop|R&B|Rock|Electronic|Hip-hop|Country) template [1-9][0-9]*")))
            << m[1];
        EXPECT_TRUE(std::regex_match(m[2], std::regex("[a-z]+"))) << m[2];
        // Fields 3 to 5 are the profile, width and fine blocks. Only the Base64 alphabet is
        // checked here; the decoded sizes follow below.
        for (size_t i = 3; i < 6; ++i)
            EXPECT_TRUE(!m[i].empty() &&
                        std::all_of(m[i].begin(), m[i].end(),
                                    [](unsigned char c)
                                    { return std::isalnum(c) || c == '+' || c == '/' || c == '='; }))
                << "field " << i << " is not Base64";
        ++perGenre[m[2]];

        // The parser is given a pointer and a length, so text must stay alive during the call.
        const auto parsed = FactoryReferences::parse({ { text.data(), static_cast<int>(text.size()) } });
        ASSERT_EQ(parsed.size(), 1u);
        EXPECT_EQ(parsed[0].profile.getSize(), 1184u);
        EXPECT_EQ(parsed[0].width.getSize(), 544u);
        EXPECT_EQ(parsed[0].fine.getSize(), 6300u);
        // Writing the parsed form gives the same bytes back.
        EXPECT_EQ(FactoryReferences::write(parsed[0]).toStdString(), text);
    }
    const std::map<std::string, int> expected { { "country", 4 }, { "electronic", 4 }, { "hiphop", 4 },
                                                { "pop", 4 },     { "rnb", 4 },        { "rock", 4 } };
    // Comparing whole maps fixes both the set of genres and four documents in each, so an added or
    // missing genre fails as well. This makes the total exactly 24, tighter than the lower bound
    // above.
    EXPECT_EQ(perGenre, expected);
}

TEST(FactoryReferences, TheResourceTableListsEveryDocumentInCodeOrder)
{
    const auto files = factoryFolder().findChildFiles(juce::File::findFiles, false, "*.tqpreset");
    ASSERT_EQ(PresetData::namedResourceListSize, files.size());
    // The strict comparison also rules out duplicate resource names.
    for (int i = 1; i < PresetData::namedResourceListSize; ++i)
        EXPECT_LT(juce::String(PresetData::namedResourceList[i - 1]),
                  juce::String(PresetData::namedResourceList[i]));

    const char* name = PresetData::namedResourceList[0];
    const juce::String original = PresetData::getNamedResourceOriginalFilename(name);
    // The resource name is the file name without its dashes and with the dot turned into an
    // underscore: factory-gt-0000000001.tqpreset becomes factorygt0000000001_tqpreset.
    EXPECT_EQ(original.removeCharacters("-").replaceCharacter('.', '_'), juce::String(name));
    // Starts at -1, which no resource can have as its size, so the checks prove that the call
    // wrote the value.
    int size = -1;
    EXPECT_NE(PresetData::getNamedResource(name, size), nullptr);
    EXPECT_EQ(size, factoryFolder().getChildFile(original).getSize());
    size = -1;
    // Lookup takes the resource name, not the original file name; a miss gives null and sets the
    // size to 0.
    EXPECT_EQ(PresetData::getNamedResource(original.toRawUTF8(), size), nullptr);
    EXPECT_EQ(size, 0);

    const auto& presets = factoryPresets();
    ASSERT_EQ(static_cast<int>(presets.size()), PresetData::namedResourceListSize);
    // The preset list keeps the order of the resource table, so its first id belongs to resource
    // 0.
    EXPECT_EQ(presets.front().id + ".tqpreset", original);
    // Compares addresses: the lookup returns a pointer into the shared list, not a copy.
    EXPECT_EQ(findFactoryPreset(presets.back().id), &presets.back());
    // Ids match by exact case and in full, so neither the upper-case id nor the bare prefix finds
    // anything.
    EXPECT_EQ(findFactoryPreset(presets.back().id.toUpperCase()), nullptr);
    EXPECT_EQ(findFactoryPreset("factory-gt-"), nullptr);
}

// A user browsing a genre reads its templates as 1, 2, 3, 4: the list keeps the documents'
// order, so their ids must sort in the order of the numbers in their names.
TEST(FactoryReferences, EachGenreListsItsTemplatesInTheOrderOfTheirNumbers)
{
    std::map<std::string, std::vector<int>> numbers;
    // Numbers are collected in list order and not sorted, so the comparison below tests the order
    // itself. "Pop template 3" gives the text after its last space, 3.
    for (const auto& p : factoryPresets())
        numbers[p.genre.toStdString()].push_back(
            p.name.fromLastOccurrenceOf(" ", false, false).getIntValue());
    ASSERT_EQ(numbers.size(), 6u);
    for (const auto& [genre, list] : numbers)
        EXPECT_EQ(list, (std::vector<int> { 1, 2, 3, 4 })) << genre;
}

TEST(FactoryReferences, DocumentsThatAreNotReferencesAreLeftOut)
{
    // The first four are text that is not JSON, an id of another form, an empty name and a profile
    // that cannot be decoded. The fifth has neither width nor fine and is still kept.
    const char* docs[] = {
        "not json",
        "{\"id\": \"user-1\", \"name\": \"X\", \"profile\": \"AAAA\"}",
        "{\"id\": \"factory-gt-0000000001\", \"name\": \"\", \"profile\": \"AAAA\"}",
        "{\"id\": \"factory-gt-0000000002\", \"name\": \"Bad\", \"profile\": \"!!!\"}",
        "{\"id\": \"factory-gt-0000000003\", \"name\": \"Kept\", \"genre\": \"pop\", \"profile\": \"AAAA\"}",
    };
    std::vector<std::pair<const char*, int>> list;
    for (const char* d : docs)
        list.emplace_back(d, static_cast<int>(std::strlen(d)));
    // A null pointer with length 0 must be skipped without being read.
    list.emplace_back(nullptr, 0);
    const auto parsed = FactoryReferences::parse(list);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].name, "Kept");
    // Four Base64 characters carry 4 * 6 = 24 bits, hence 3 bytes. The missing fine field comes
    // out as an empty block instead of dropping the document.
    EXPECT_EQ(parsed[0].profile.getSize(), 3u);
    EXPECT_EQ(parsed[0].fine.getSize(), 0u);
}

TEST(FactoryReferences, TheLibraryListsThemAfterTheUsersEntriesAndGuardsTheirNames)
{
    TempFolder tmp;
    // The injected clock returns 5, and the new entry's id is made from it, which is why
    // createEntry must answer "5".
    LibraryStore store(tmp.root.getChildFile("library"), StemMeasure::standard(),
                       [] { return int64_t { 5 }; });
    LibraryStore::EntryContent c;
    c.name = "Mine";
    ASSERT_EQ(store.createEntry(c), "5");
    const auto entries = store.getLibraryEntries();
    const auto& presets = factoryPresets();
    ASSERT_EQ(entries.size(), presets.size() + 1);
    // The user's one entry comes first, so factory preset i stands at index i + 1.
    EXPECT_FALSE(entries[0].factory);
    for (size_t i = 0; i < presets.size(); ++i)
    {
        EXPECT_TRUE(entries[i + 1].factory);
        EXPECT_EQ(entries[i + 1].id, presets[i].id);
        EXPECT_EQ(entries[i + 1].genre, presets[i].genre);
        EXPECT_EQ(entries[i + 1].created, 0);
    }
    // Names clash regardless of case: the upper-case spelling gets the suffix, and the caller's
    // own spelling is kept.
    EXPECT_EQ(store.uniqueLibraryName(presets[0].name.toUpperCase(), {}),
              presets[0].name.toUpperCase() + " (1)");
    EXPECT_TRUE(store.isFactoryId(presets[0].id));
    EXPECT_EQ(LibraryIds::classify(presets[0].id, store), LibraryIds::Kind::factory);
    EXPECT_EQ(store.entryDir(presets[0].id), juce::File()); // no folder, no rename, no delete
    EXPECT_FALSE(store.deleteEntry(presets[0].id));

    // Hit levels come from the preset's own profile; nothing is written.
    const auto records = EntryRecords::unpackProfiles(presets[0].profile);
    ASSERT_TRUE(records.has_value());
    std::array<TonequillShared::StemProfile, 7> stems {};
    stems[0].valid = 1;
    // A starting level far below a real hit, so that a call which left the stem untouched would
    // show.
    stems[0].hit = -100.0f;
    store.fillHitLevels(presets[0].id, stems.data());
    // Stem 0 takes its level from record 1 of the profile, not record 0; the indices are shifted
    // by one.
    EXPECT_EQ(stems[0].hit, (*records)[1].hit);
    EXPECT_GT(stems[0].hit, -60.0f);
}
