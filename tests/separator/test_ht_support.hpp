// Shared pieces of the hybrid transformer network tests: generated model files (seeded random
// weights, written once per test run), and batches of cases run against the PyTorch reference
// (ht_reference.py), which reads the same model files.
#pragma once

#include "separator/ht_encoders.hpp"
#include "separator/ht_model.hpp"
#include "separator/tensor.hpp"
#include "tests/separator/test_network_reference.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace ht_test
{

inline std::filesystem::path fixture_dir()
{
    return reference_test::fixture_dir("htnet");
}

// The generated file of a model kind; the seed differs between kinds so a mix-up shows.
inline std::string model_path(bool four_sources)
{
    const auto path = fixture_dir() / (four_sources ? "ht4.bin" : "ht6.bin");
    reference_test::generate_model_file(
        path, four_sources ? modelgen::model_kind::ht4 : modelgen::model_kind::ht6, four_sources ? 41 : 61);
    return path.string();
}

// Loaded once per process and shared, read only, by every test.
inline const sepnet::ht_model& model(bool four_sources)
{
    static std::map<bool, std::unique_ptr<sepnet::ht_model>> loaded;
    auto& slot = loaded[four_sources];
    if (!slot)
    {
        slot = reference_test::load_quietly<sepnet::ht_model>(model_path(four_sources),
                                                              [](const std::string& path, sepnet::ht_model* m)
                                                              { return sepnet::load_ht_model(path, m); });
        EXPECT_EQ(slot->is_4sources, four_sources);
    }
    return *slot;
}

// The shared tolerances, tensor files and random inputs.
using namespace reference_test;

// Cases of the hybrid transformer network, on the generated file of a model kind.
class reference_batch : public reference_test::reference_batch
{
public:
    explicit reference_batch(const std::string& name)
        : reference_test::reference_batch(fixture_dir() / name, "ht_reference.py")
    {
    }

    int job(const std::string& op, bool four_sources, const std::string& params = "")
    {
        return add_job(op, model_path(four_sources), params);
    }
};

struct level_case
{
    bool four_sources;
    const char* op; // freq_encoder, time_encoder, freq_decoder, time_decoder
    int index;
    Eigen::Index in_channels;
    Eigen::Index rows_or_length; // F for the frequency branch, L for the time branch
};

// Runs each level on random input (and skip) and compares with the reference, per operation.
// Frequency-branch inputs have a few frames: every frame is computed the same way.
inline void check_levels(const std::string& name, const std::vector<level_case>& cases)
{
    constexpr Eigen::Index frames = 5;
    using sepnet::tensor3d;
    reference_batch batch(name);
    unsigned seed = 1;
    for (const auto& c : cases)
    {
        const std::string op = c.op;
        const bool freq = op.rfind("freq", 0) == 0;
        const bool decoder = op.find("decoder") != std::string::npos;
        const auto& m = model(c.four_sources);
        const tensor3d x = freq ? random_fill(tensor3d(c.in_channels, c.rows_or_length, frames), seed++)
                                : random_fill(tensor3d(1, c.in_channels, c.rows_or_length), seed++);
        const int id = batch.job(op, c.four_sources, std::to_string(c.index));
        batch.input(id, "x", store(x));
        tensor3d out;
        if (decoder)
        {
            const tensor3d skip = random_fill(tensor3d(x.dimensions()), seed++);
            batch.input(id, "skip", store(skip));
            if (freq)
                sepnet::apply_freq_decoder(m, c.index, x, out, skip);
            else
                sepnet::apply_time_decoder(m, c.index, x, out, skip);
        }
        else if (freq)
            sepnet::apply_freq_encoder(m, c.index, x, out);
        else
            sepnet::apply_time_encoder(m, c.index, x, out);
        batch.expect(id, op + " " + std::to_string(c.index) + (c.four_sources ? " (4)" : " (6)"), store(out),
                     { measure::peak, 1e-5 });
    }
    batch.run_and_compare();
}

} // namespace ht_test
