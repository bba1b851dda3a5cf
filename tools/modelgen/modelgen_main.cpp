// tq-modelgen: writes model files of the separators' three kinds with seeded random values.
#include "tools/modelgen/model_writer.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Goes to stdout for --help, and to stderr with status 2 for an unknown argument or a missing kind
// or output.
const char* const usage =
    "usage: tq-modelgen --kind ht4|ht6|v3 --out FILE [options]\n"
    "       tq-modelgen --kind ht4|ht6|v3 --list\n"
    "  --seed N              seed of the values (default 1)\n"
    "  --shuffle             records in a seeded random order\n"
    "  --magic-only          the magic and no records\n"
    "  --magic HEX           write this magic instead of the kind's\n"
    "  --only NAME           write only the named records (repeatable)\n"
    "  --omit NAME           leave the named record out (repeatable)\n"
    "  --dims NAME=D0,D1,..  write the record with these dims, e.g. 3 instead of 4 (repeatable)\n"
    "  --cut NAME=VALUES     write the record last and end the file after VALUES of its values\n"
    "  --extra NAME=D0,..    append a record of any name with random values (repeatable)\n";

// Splits at the first equals sign, so a name cannot contain one. "a=3,4" gives a with {3, 4}; "a"
// and "=3" are refused. On false, out may hold a partly read result.
bool parse_named_dims(const std::string& text, modelgen::named_dims& out)
{
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    out.first = text.substr(0, eq);
    out.second.clear();
    std::string rest = text.substr(eq + 1);
    if (rest.empty())
        return true; // a record of no dims
    std::size_t pos = 0;
    // The <= lets a trailing comma be refused: for "3," the second round starts at pos 2, equal to
    // the size, and finds an empty item.
    while (pos <= rest.size())
    {
        const auto comma = rest.find(',', pos);
        const std::string item =
            rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        char* end = nullptr;
        const long value = std::strtol(item.c_str(), &end, 10);
        // Leftover text, as in "3x", refuses the item. Negative numbers pass, and value_count
        // later gives such a record no values.
        if (item.empty() || *end != '\0' || value < INT32_MIN || value > INT32_MAX)
            return false;
        out.second.push_back(static_cast<std::int32_t>(value));
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return true;
}

// Returns the status for main to pass on: 1, against the 2 that goes with the usage text.
int fail(const std::string& message)
{
    std::fprintf(stderr, "tq-modelgen: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    modelgen::write_options options;
    std::string out, kind_text;
    bool list = false;
    for (int a = 1; a < argc; ++a)
    {
        const std::string arg = argv[a];
        // Advances a, so the loop does not see the value again. Whatever follows is taken, even
        // text that begins with dashes; null means the command line has ended.
        const auto value = [&]() -> const char* { return a + 1 < argc ? argv[++a] : nullptr; };
        // Acts as soon as it is met, so a bad argument before it is reported instead.
        if (arg == "--help" || arg == "-h")
        {
            std::fputs(usage, stdout);
            return 0;
        }
        if (arg == "--shuffle")
            options.shuffle = true;
        else if (arg == "--magic-only")
            options.magic_only = true;
        else if (arg == "--list")
            list = true;
        else if (arg == "--kind" || arg == "--out" || arg == "--seed" || arg == "--magic" ||
                 arg == "--only" || arg == "--omit" || arg == "--dims" || arg == "--cut" || arg == "--extra")
        {
            const char* v = value();
            if (!v)
                return fail(arg + " needs a value");
            const std::string text = v;
            modelgen::named_dims nd;
            char* end = nullptr;
            if (arg == "--kind")
                kind_text = text;
            else if (arg == "--out")
                out = text;
            else if (arg == "--seed")
            {
                options.seed = std::strtoull(v, &end, 10);
                if (text.empty() || *end != '\0')
                    return fail("bad seed " + text);
            }
            else if (arg == "--magic")
            {
                // Base 16 takes digits with or without 0x. A number too long for 64 bits comes
                // back as the largest one, which the 32-bit limit then refuses.
                const unsigned long long m = std::strtoull(v, &end, 16);
                if (text.empty() || *end != '\0' || m > 0xFFFFFFFFull)
                    return fail("bad magic " + text);
                options.magic = static_cast<std::uint32_t>(m);
            }
            else if (arg == "--only")
                options.only.push_back(text);
            else if (arg == "--omit")
                options.omit.push_back(text);
            else if (!parse_named_dims(text, nd))
                return fail("bad " + arg + " value " + text);
            else if (arg == "--dims")
                options.dims.push_back(nd);
            else if (arg == "--extra")
                options.extra.push_back(nd);
            else // --cut NAME=VALUES
            {
                // The shared parser reads a list, so exactly one number is required here: "a=5"
                // passes, "a=" and "a=1,2" do not. Zero writes the record's header with no values.
                if (nd.second.size() != 1 || nd.second[0] < 0)
                    return fail("bad --cut value " + text);
                // A repeated --cut replaces the earlier one, unlike the options that collect into
                // lists.
                options.cut = nd.first;
                options.cut_values = nd.second[0];
            }
        }
        else
        {
            std::fprintf(stderr, "tq-modelgen: unknown argument %s\n", arg.c_str());
            std::fputs(usage, stderr);
            return 2;
        }
    }

    modelgen::model_kind kind {};
    // Checked after the loop, so options can come in any order. --list needs a kind but no --out.
    if (!modelgen::parse_model_kind(kind_text, kind) || (out.empty() && !list))
    {
        std::fputs(usage, stderr);
        return 2;
    }
    // Returns before writing, so --out and the record options have no effect alongside --list.
    if (list)
    {
        for (const modelgen::tensor_entry& e : modelgen::model_table(kind))
        {
            std::printf("%s", e.name.c_str());
            // Prints, for example, "name 4 x 8"; a tensor without dimensions shows its name alone.
            for (std::size_t d = 0; d < e.dims.size(); ++d)
                std::printf("%s%d", d == 0 ? " " : " x ", e.dims[d]);
            std::printf("\n");
        }
        return 0;
    }
    // A file-size limit fails the write, which is then reported, rather than ending the
    // program without a word and with its partial file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    // Names given to --only, --omit, --dims and --cut are checked in this call, once the kind and
    // so its table are known.
    const std::string error = modelgen::write_model_file(out, kind, options);
    if (!error.empty())
        return fail(error);
    return 0;
}
