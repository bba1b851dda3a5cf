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

template <typename Value>
std::string list(int n, Value&& value)
{
    std::ostringstream s;
    s << "[";
    for (int i = 0; i < n; ++i)
        s << (i == 0 ? "" : ", ") << value(i);
    s << "]";
    return s.str();
}

std::string moduleText()
{
    std::ostringstream s;
    s << "// Made by the build from the plug-ins' stem groups and band layout: do not edit.\n\n";
    s << "/** Display names of the stem groups, by code. */\n";
    s << "export const GROUP_NAMES = "
      << list(ts::numStemGroups, [](int g) { return quoted(ts::stemGroupName(g)); }) << ";\n";
    s << "/** Centres (Hz) of the correction's peaking bands, and their Q. */\n";
    s << "export const BAND_HZ = " << list(ts::numEqBands, [](int k) { return number(ts::eqBandCentreHz(k)); })
      << ";\n";
    s << "export const BAND_Q = " << number(ts::eqBandQ) << ";\n";
    s << "/** Centres (Hz) of the fine spectrum's bands. */\n";
    s << "export const FINE_HZ = "
      << list(ts::numFineBands, [](int j) { return number(ts::fineBandCentreHz(j)); }) << ";\n";
    s << "/** Centres (Hz) of the long-term spectrum's bands. */\n";
    s << "export const LTAS_HZ = "
      << list(ts::numLtasBands, [](int i) { return number(ts::ltasBandCentreHz(i)); }) << ";\n";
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
