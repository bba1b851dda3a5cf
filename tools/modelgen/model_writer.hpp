// Writes model files of the three kinds with seeded random values, whole or with records
// missing, re-shaped, reordered, duplicated or cut short, so that loaders and networks can
// be tested without trained weights.
#pragma once

#include "tools/modelgen/model_tables.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace modelgen
{

using named_dims = std::pair<std::string, std::vector<std::int32_t>>;

struct write_options
{
    std::uint64_t seed = 1;
    bool shuffle = false;               // records in a seeded random order
    bool magic_only = false;            // no records at all
    std::vector<std::string> only;      // when not empty, only these records
    std::vector<std::string> omit;      // records left out
    std::vector<named_dims> dims;       // records written with these dims (0 to any number of them)
    std::string cut;                    // record written last, its data cut short...
    std::int64_t cut_values = 0;        // ...after this many values, ending the file
    std::vector<named_dims> extra;      // further records of any name, after the table's
    std::optional<std::uint32_t> magic; // another magic than the kind's
};

// Returns an empty string on success, else what went wrong.
std::string write_model_file(const std::string& path, model_kind kind, const write_options& options);

// The binary16 values of a table tensor for a seed: a stream of its own per name, so they do
// not depend on which other records a file holds or in which order.
std::vector<std::uint16_t> tensor_values(const tensor_entry& entry, std::uint64_t seed, std::int64_t count);

// Values of an extra record (uniform in [-1, 1]); differ from the table tensor of the same name.
std::vector<std::uint16_t> extra_values(const std::string& name, std::uint64_t seed, std::int64_t count);

// Nearest binary16, ties to even; overflow gives infinity, NaN stays NaN.
std::uint16_t float_to_half(float value);

bool parse_model_kind(const std::string& text, model_kind& kind);

} // namespace modelgen
