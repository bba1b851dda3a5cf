/*
 * Turns a model kind and a set of options into a binary file: a four-byte magic, then records,
 * each with a header of dimensions and name followed by binary16 values. write_model_file checks
 * the names in the options against the kind's table, picks and orders the records, draws their
 * values and appends them to a partial file that is renamed at the end. Each record's random
 * stream starts from the seed and its name. Errors travel back as text, an empty string meaning
 * success.
 */
#include "tools/modelgen/model_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

namespace modelgen
{

namespace
{

struct closer
{
    // Serves the early exits, where the partial file is thrown away; the successful path closes by
    // hand and checks the result.
    void operator()(std::FILE* f) const { std::fclose(f); }
};

std::uint64_t splitmix64(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::uint64_t name_hash(const std::string& name)
{
    std::uint64_t h = 0xCBF29CE484222325ull; // FNV-1a
    for (unsigned char c : name)
        h = (h ^ c) * 0x100000001B3ull;
    return h;
}

// Takes the state by value, so each call starts its stream afresh and a smaller count yields a
// prefix of what a larger one yields. A negative count gives no values.
std::vector<std::uint16_t> draw(std::uint64_t state, std::int64_t count, value_kind kind, double scale)
{
    std::vector<std::uint16_t> values(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    for (auto& v : values)
    {
        const double u = double(splitmix64(state) >> 40) * 0x1p-24; // [0, 1)
        double x = 0;
        switch (kind)
        {
        case value_kind::uniform:
        case value_kind::norm_bias:
            // Maps [0, 1) to [-scale, scale): u = 0.25 with scale 0.1 gives -0.05. Rounding to
            // binary16 can still land on scale itself.
            x = (2 * u - 1) * scale;
            break;
        case value_kind::norm_weight:
            x = 1 + (2 * u - 1) * scale;
            break;
        case value_kind::layer_scale:
            x = scale * (0.2 + 1.8 * u);
            break;
        }
        v = float_to_half(static_cast<float>(x));
    }
    return values;
}

// Multiplies the dimensions and answers false once the product passes 2^31. No dimensions mean one
// value, a zero or negative one means none: {3, 4} gives 12, {} gives 1, {3, -1} gives 0.
bool value_count(const std::vector<std::int32_t>& dims, std::int64_t& count)
{
    count = 1;
    for (const std::int32_t d : dims)
    {
        // Cannot overflow: count is at most 2^31 here and the factor is below 2^31, so the product
        // stays under 2^62.
        count *= std::max<std::int32_t>(d, 0);
        if (count > (std::int64_t(1) << 31))
            return false;
    }
    return true;
}

// Least significant byte first whatever the machine: 258 becomes 02 01 00 00.
void put_i32(std::vector<unsigned char>& out, std::int32_t value)
{
    const auto u = static_cast<std::uint32_t>(value);
    for (int b = 0; b < 4; ++b)
        out.push_back(static_cast<unsigned char>(u >> (8 * b)));
}

// The name is stored by length, without a terminator. The header holds no count of values, so a
// shortened record still declares its full dimensions. values_written must not exceed
// values.size().
bool write_record(std::FILE* file, const std::string& name, const std::vector<std::int32_t>& dims,
                  const std::vector<std::uint16_t>& values, std::size_t values_written)
{
    std::vector<unsigned char> bytes;
    bytes.reserve(8 + 4 * dims.size() + name.size());
    put_i32(bytes, static_cast<std::int32_t>(dims.size()));
    put_i32(bytes, static_cast<std::int32_t>(name.size()));
    for (const std::int32_t d : dims)
        put_i32(bytes, d);
    bytes.insert(bytes.end(), name.begin(), name.end());
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        return false;
    if constexpr (std::endian::native == std::endian::little)
        return std::fwrite(values.data(), 2, values_written, file) == values_written;
    std::vector<unsigned char> data;
    data.reserve(2 * values_written);
    for (std::size_t i = 0; i < values_written; ++i)
    {
        data.push_back(static_cast<unsigned char>(values[i] & 0xFF));
        data.push_back(static_cast<unsigned char>(values[i] >> 8));
    }
    return std::fwrite(data.data(), 1, data.size(), file) == data.size();
}

} // namespace

std::uint16_t float_to_half(float value)
{
    const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
    const std::uint32_t ax = x & 0x7FFFFFFFu;
    if (ax > 0x7F800000u)
        return static_cast<std::uint16_t>(sign | 0x7E00u); // NaN
    // The largest finite binary16 is 65504 and the next step would be 65536; their midpoint 65520
    // is a tie that rounds up.
    if (ax >= 0x477FF000u)
        return static_cast<std::uint16_t>(sign | 0x7C00u); // at or past 65520: infinity
    if (ax < 0x38800000u)
    {
        // Below the smallest normal: a multiple of 2^-24, rounded to nearest even by the
        // default rounding mode (the scaling by 2^24 is exact).
        const float units = std::nearbyint(std::bit_cast<float>(ax) * 0x1p24f);
        // units can round up to 1024, which is 0x400, the bit pattern of the smallest normal
        // value, so that case needs no branch.
        return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(units));
    }
    // Moves the exponent bias from 127 to 15 and drops 13 mantissa bits: 1.0 is 0x3F800000, which
    // leaves 0x07800000 and then 0x3C00.
    std::uint32_t h = (ax - 0x38000000u) >> 13;
    // The dropped bits decide the rounding, 0x1000 being exactly half. 0x3F801000 ties at the even
    // 0x3C00 and stays; 0x3F803000 ties at the odd 0x3C01 and goes up to 0x3C02.
    const std::uint32_t rest = ax & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u)))
        ++h; // a carry into the exponent is the right result
    return static_cast<std::uint16_t>(sign | h);
}

std::vector<std::uint16_t> tensor_values(const tensor_entry& entry, std::uint64_t seed, std::int64_t count)
{
    return draw(seed * 0x9E3779B97F4A7C15ull ^ name_hash(entry.name), count, entry.kind, entry.scale);
}

std::vector<std::uint16_t> extra_values(const std::string& name, std::uint64_t seed, std::int64_t count)
{
    return draw(seed * 0x9E3779B97F4A7C15ull ^ name_hash("extra:" + name), count, value_kind::uniform, 1.0);
}

bool parse_model_kind(const std::string& text, model_kind& kind)
{
    if (text == "ht4")
        kind = model_kind::ht4;
    else if (text == "ht6")
        kind = model_kind::ht6;
    else if (text == "v3")
        kind = model_kind::v3;
    else
        return false;
    return true;
}

namespace
{
// Every tensor an option names must be one of the model's.
std::string unknown_name(const std::vector<tensor_entry>& table, const write_options& options)
{
    const auto known = [&](const std::string& name) {
        return std::any_of(table.begin(), table.end(), [&](const tensor_entry& e) { return e.name == name; });
    };
    for (const auto* names : { &options.only, &options.omit })
        for (const std::string& name : *names)
            if (!known(name))
                return "no tensor named " + name;
    for (const auto& [name, dims] : options.dims)
        if (!known(name))
            return "no tensor named " + name;
    if (!options.cut.empty() && !known(options.cut))
        return "no tensor named " + options.cut;
    return {};
}

// The records to write, in the order to write them: the table's, less those left out, with
// the dimensions asked for, shuffled when asked, and the record to cut moved last.
std::string choose_records(std::vector<tensor_entry>& table, const write_options& options,
                           std::vector<tensor_entry>& records)
{
    if (options.magic_only)
        return {};
    for (tensor_entry& e : table)
    {
        // Walking the table, not the options, keeps the table's order and writes a name listed
        // twice just once. A name both listed and omitted is left out.
        const bool listed = options.only.empty() ||
                            std::find(options.only.begin(), options.only.end(), e.name) != options.only.end();
        const bool omitted =
            std::find(options.omit.begin(), options.omit.end(), e.name) != options.omit.end();
        if (listed && !omitted)
            records.push_back(e);
    }
    // For a name given twice the later dims win; dims for a record left out above have no effect.
    for (const auto& [name, dims] : options.dims)
        for (tensor_entry& e : records)
            if (e.name == name)
                e.dims = dims;
    if (options.shuffle)
    {
        std::mt19937_64 rng(options.seed);
        std::shuffle(records.begin(), records.end(), rng);
    }
    if (!options.cut.empty())
    {
        const auto cut = std::find_if(records.begin(), records.end(),
                                      [&](const tensor_entry& e) { return e.name == options.cut; });
        if (cut == records.end())
            return "record to cut is not written: " + options.cut;
        // Keeps the other records in order: cutting B from A B C D gives A C D B. Done after the
        // shuffle, which would move it again.
        std::rotate(cut, cut + 1, records.end());
    }
    return {};
}
} // namespace

std::string write_model_file(const std::string& path, model_kind kind, const write_options& options)
{
    std::vector<tensor_entry> table = model_table(kind);
    if (std::string error = unknown_name(table, options); !error.empty())
        return error;
    std::vector<tensor_entry> records;
    if (std::string error = choose_records(table, options, records); !error.empty())
        return error;

    // Written under a name of its own and renamed only when whole: a full disk never
    // leaves a cut-off model under the model's name.
    const std::string partial = path + ".partial-" + std::to_string(::getpid());
    // Why the last call failed, read before anything else can change errno.
    const auto cannot_write = [&path]() { return "cannot write " + path + ": " + std::strerror(errno); };
    std::unique_ptr<std::FILE, closer> file(std::fopen(partial.c_str(), "wb"));
    if (!file)
        return cannot_write();
    // Removes the partial file on each return until keep is set. It is created only after the open
    // succeeded, and it refers to partial, which must outlive it.
    struct remover
    {
        const std::string& name;
        bool keep = false;
        ~remover()
        {
            if (!keep)
                std::remove(name.c_str());
        }
    } cleanup { partial };
    std::vector<unsigned char> magic;
    put_i32(magic, static_cast<std::int32_t>(options.magic.value_or(model_magic(kind))));
    if (std::fwrite(magic.data(), 1, 4, file.get()) != 4)
        return cannot_write();

    const auto write_one = [&](const std::string& name, const std::vector<std::int32_t>& dims,
                               const std::vector<std::uint16_t>& values)
    {
        std::size_t n = values.size();
        if (!options.cut.empty() && name == options.cut)
            n = static_cast<std::size_t>(std::clamp<std::int64_t>(options.cut_values, 0, std::int64_t(n)));
        return write_record(file.get(), name, dims, values, n);
    };

    // With magic_only the records are empty even when a cut is named, and taking one from a size
    // of zero would wrap. Otherwise choose_records has put the cut record last.
    const bool cut_last = !options.cut.empty() && !records.empty();
    const std::size_t table_records = records.size() - (cut_last ? 1 : 0);
    for (std::size_t r = 0; r < table_records; ++r)
    {
        std::int64_t count = 0;
        if (!value_count(records[r].dims, count))
            return "too many values in " + records[r].name;
        if (!write_one(records[r].name, records[r].dims, tensor_values(records[r], options.seed, count)))
            return cannot_write();
    }
    for (const auto& [name, dims] : options.extra)
    {
        std::int64_t count = 0;
        if (!value_count(dims, count))
            return "too many values in " + name;
        // Bypasses write_one, so an extra that shares the cut record's name is still written
        // whole.
        if (!write_record(file.get(), name, dims, extra_values(name, options.seed, count),
                          std::size_t(count)))
            return cannot_write();
    }
    // Comes after the extras, because the bytes of a record that followed would be read as the
    // rest of the cut one's values.
    if (cut_last)
    {
        const tensor_entry& e = records.back();
        std::int64_t count = 0;
        if (!value_count(e.dims, count))
            return "too many values in " + e.name;
        if (!write_one(e.name, e.dims, tensor_values(e, options.seed, count)))
            return cannot_write();
    }
    // Closing flushes what is still buffered, so a full disk may show up only here, and the rename
    // runs only if that worked. release() keeps the unique_ptr from closing a second time.
    if (std::fclose(file.release()) != 0 || std::rename(partial.c_str(), path.c_str()) != 0)
        return cannot_write();
    cleanup.keep = true;
    return {};
}

} // namespace modelgen
