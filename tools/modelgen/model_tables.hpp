// Every tensor of the three kinds of model file, written from the file layout alone: the
// generator shares no table or code with the loaders, so a file it writes is an outside
// check of what the loaders accept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace modelgen
{

enum class model_kind
{
    ht4, // hybrid transformer, 4 sources
    ht6, // hybrid transformer, 6 sources
    v3   // hybrid v3 (drum separator)
};

// How a tensor's values are drawn, after the way trained layers of its kind look.
enum class value_kind
{
    uniform,     // uniform in [-scale, scale]: weights and biases (scale 1/sqrt(fan-in))
    norm_weight, // near 1
    norm_bias,   // near 0
    layer_scale  // small positive
};

struct tensor_entry
{
    std::string name;
    std::vector<std::int32_t> dims; // outermost first, as written in the record
    value_kind kind = value_kind::uniform;
    double scale = 1.0;
};

std::vector<tensor_entry> model_table(model_kind kind);
std::uint32_t model_magic(model_kind kind);

} // namespace modelgen
