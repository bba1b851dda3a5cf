// Shared pieces of the hybrid v3 network tests: one generated model file (seeded random
// weights, written once per test run and loaded once per process), and batches of cases run
// against the PyTorch reference (htv3_reference.py), which reads the same model file.
#pragma once

#include "separator/htv3_model.hpp"
#include "separator/tensor.hpp"
#include "tests/separator/test_network_reference.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace htv3_test
{

inline std::filesystem::path fixture_dir()
{
    return reference_test::fixture_dir("htv3net");
}

inline const std::string& model_path()
{
    static const std::string path = []
    {
        const auto p = fixture_dir() / "v3.bin";
        reference_test::generate_model_file(p, modelgen::model_kind::v3, 73);
        return p.string();
    }();
    return path;
}

// Loaded once per process and shared, read only, by every test.
inline const sepnet_v3::htv3_model& model()
{
    static const std::unique_ptr<sepnet_v3::htv3_model> loaded =
        reference_test::load_quietly<sepnet_v3::htv3_model>(
            model_path(), [](const std::string& path, sepnet_v3::htv3_model* m)
            { return sepnet_v3::load_htv3_model(path, m); });
    return *loaded;
}

// The shared tolerances, tensor files and random inputs.
using namespace reference_test;

// Cases of the hybrid v3 network, on its generated model file. The reference's output (its
// timings) goes to the test's log.
class reference_batch : public reference_test::reference_batch
{
public:
    explicit reference_batch(const std::string& name)
        : reference_test::reference_batch(fixture_dir() / name, "htv3_reference.py")
    {
    }

    int job(const std::string& op, const std::string& params = "")
    {
        return add_job(op, model_path(), params);
    }

    void run_and_compare() { std::printf("%s", reference_test::reference_batch::run_and_compare().c_str()); }
};

} // namespace htv3_test
