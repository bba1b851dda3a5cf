// Writes the page module that carries the suite's group names and band layout, so the
// pages draw with the very values the plug-ins compute with.
//
//   tq-page-layout OUTPUT.js
//
// The file is rewritten only when its text changes, so an unchanged layout does not make
// the page data build again.

#include "shared/BandLayout.h"
#include "shared/StemGroups.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace ts = TonequillShared;

namespace
{
// The shortest text that reads back as the same single-precision value.
std::string number(float v)
{
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, v).ptr;
    return std::string(text, end);
}

std::string quoted(const char* text)
{
    std::ostringstream s;
    s << '"' << text << '"';
    return s.str();
}

template <typename Value> std::string list(int n, Value&& value)
{
    std::ostringstream s;
    s << "[";
    for (int i = 0; i < n; ++i)
        s << (i == 0 ? "" : ", ") << value(i);
    s << "]";
    return s.str();
}

// One exported constant with the comment above it.
void constant(std::ostream& s, const char* comment, const char* name, const std::string& value)
{
    if (comment != nullptr)
        s << "/** " << comment << " */\n";
    s << "export const " << name << " = " << value << ";\n";
}

std::string moduleText()
{
    std::ostringstream s;
    s << "// Made by the build from the plug-ins' stem groups and band layout: do not edit.\n\n";
    constant(s, "Display names of the stem groups, by code.", "GROUP_NAMES",
             list(ts::numStemGroups, [](int g) { return quoted(ts::stemGroupName(g)); }));
    constant(s, "Centres (Hz) of the correction's peaking bands, and their Q.", "BAND_HZ",
             list(ts::numEqBands, [](int k) { return number(ts::eqBandCentreHz(k)); }));
    constant(s, nullptr, "BAND_Q", number(ts::eqBandQ));
    constant(s, "Centres (Hz) of the fine spectrum's bands.", "FINE_HZ",
             list(ts::numFineBands, [](int j) { return number(ts::fineBandCentreHz(j)); }));
    constant(s, "Centres (Hz) of the long-term spectrum's bands.", "LTAS_HZ",
             list(ts::numLtasBands, [](int i) { return number(ts::ltasBandCentreHz(i)); }));
    return s.str();
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: tq-page-layout OUTPUT.js\n");
        return 2;
    }
    const std::string text = moduleText();
    {
        std::ifstream old(argv[1], std::ios::binary);
        if (old && std::string(std::istreambuf_iterator<char>(old), {}) == text)
            return 0;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out)
    {
        std::fprintf(stderr, "tq-page-layout: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
