// What the network tests of both families share: generated model files, loaded once with their
// console output kept out of the test's, and batches of cases run against a PyTorch reference
// script (ht_reference.py, htv3_reference.py) that reads the same model files. Each case writes
// its inputs and keeps our result; after one run of the script every result is compared with
// the reference's.
#pragma once

#include "separator/tensor.hpp"
#include "tests/separator/test_tensor_files.hpp"
#include "tools/modelgen/model_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" void openblas_set_num_threads(int);

namespace reference_test
{

using tensor_files::read_file;
using tensor_files::store;
using tensor_files::stored;
using tensor_files::write_file;

// The fixtures of one network family in the build tree.
inline std::filesystem::path fixture_dir(const std::string& family)
{
    const auto dir = std::filesystem::path(TQ_BINARY_DIR) / "test-fixtures" / family;
    std::filesystem::create_directories(dir);
    return dir;
}

// Writes a model file of `kind` at `path` unless one is there. CTest runs every test in its
// own process, several at once: the first one writes the file under a name of its own and
// renames it into place, so nobody reads a half-written file. Both sides of every comparison
// read the same file, so an older one serves as well.
inline void generate_model_file(const std::filesystem::path& path, modelgen::model_kind kind,
                                std::uint64_t seed)
{
    if (std::filesystem::exists(path))
        return;
    const auto part = path.string() + "." + std::to_string(::getpid()) + ".part";
    modelgen::write_options options;
    options.seed = seed;
    EXPECT_EQ(modelgen::write_model_file(part, kind, options), "");
    std::filesystem::rename(part, path);
}

// A record loaded by `load(path, record)` with its console output captured, for tests that
// share it read only; OpenBLAS on one thread, as in the programs.
template <typename Model, typename Loader>
std::unique_ptr<Model> load_quietly(const std::string& path, Loader load)
{
    openblas_set_num_threads(1);
    auto model = std::make_unique<Model>();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = load(path, model.get());
    testing::internal::GetCapturedStdout();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok) << errors;
    return model;
}

template <typename T> T random_fill(T t, unsigned seed, float scale = 1.0f)
{
    std::mt19937 engine(seed);
    std::normal_distribution<float> normal(0.0f, scale);
    for (Eigen::Index i = 0; i < t.size(); ++i)
        t.data()[i] = normal(engine);
    return t;
}

// How far our result may be from the reference's: the largest deviation relative to the
// largest reference value (one operation), or the RMS deviation relative to the reference's
// RMS (a whole network, where float32 rounding has passed through every level).
enum class measure
{
    peak,
    rms
};

struct tolerance
{
    measure kind;
    double limit;
};

class reference_batch
{
public:
    // A fresh folder `dir` for the batch's files; `script` is the reference's file name in
    // the test source folder.
    reference_batch(std::filesystem::path dir, std::string script)
        : dir_(std::move(dir)), script_(std::move(script))
    {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        jobs_.open(dir_ / "jobs.txt");
    }

    void input(int id, const std::string& name, const stored& s)
    {
        write_file(dir_ / (std::to_string(id) + "_" + name + ".bin"), s);
    }

    void expect(int id, const std::string& label, stored ours, tolerance tol, int part = 0)
    {
        results_.push_back({ id, part, label, std::move(ours), tol });
    }

    // Runs the reference and compares every expectation; returns the reference's output.
    std::string run_and_compare()
    {
        jobs_.close();
        const auto log = dir_ / "reference.log";
        const std::string command = "/usr/bin/python3 " + std::string(TQ_TEST_DIR) + "/" + script_ + " " +
                                    dir_.string() + " > " + log.string() + " 2>&1";
        const int status = std::system(command.c_str());
        std::ifstream in(log);
        const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(status, 0) << command << "\n" << output;
        if (status != 0)
            return output;
        for (const auto& r : results_)
            compare(r);
        return output;
    }

protected:
    int add_job(const std::string& op, const std::string& model_path, const std::string& params)
    {
        const int id = next_++;
        jobs_ << id << ' ' << op << ' ' << model_path << ' ' << params << '\n';
        return id;
    }

private:
    struct result
    {
        int id;
        int part;
        std::string label;
        stored ours;
        tolerance tol;
    };

    void compare(const result& r)
    {
        const stored expected =
            read_file(dir_ / (std::to_string(r.id) + "_out" + std::to_string(r.part) + ".bin"));
        ASSERT_EQ(r.ours.dims, expected.dims) << r.label;
        double peak = 0.0, deviation_peak = 0.0, squares = 0.0, deviation_squares = 0.0;
        std::size_t worst = 0;
        bool finite = true;
        for (std::size_t i = 0; i < expected.values.size(); ++i)
        {
            const double e = expected.values[i];
            const double o = r.ours.values[i];
            finite = finite && std::isfinite(o);
            const double d = std::abs(o - e);
            peak = std::max(peak, std::abs(e));
            squares += e * e;
            deviation_squares += d * d;
            if (d > deviation_peak)
            {
                deviation_peak = d;
                worst = i;
            }
        }
        ASSERT_TRUE(finite) << r.label;
        ASSERT_GT(peak, 0.0) << r.label << ": the reference is all zero, the case shows nothing";
        const double error =
            r.tol.kind == measure::peak ? deviation_peak / peak : std::sqrt(deviation_squares / squares);
        EXPECT_LE(error, r.tol.limit) << r.label << ": worst element " << worst << " is "
                                      << r.ours.values[worst] << ", reference " << expected.values[worst];
        std::printf("%-44s error %.3g (limit %.3g)\n", r.label.c_str(), error, r.tol.limit);
    }

    std::filesystem::path dir_;
    std::string script_;
    std::ofstream jobs_;
    int next_ = 0;
    std::vector<result> results_;
};

} // namespace reference_test
