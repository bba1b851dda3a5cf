// Shared pieces of the hybrid transformer network tests: generated model files (seeded random
// weights, written once per test run), and batches of cases run against the PyTorch reference
// (ht_reference.py), which reads the same model files.
#pragma once

#include "separator/ht_encoders.hpp"
#include "separator/ht_model.hpp"
#include "separator/tensor.hpp"
#include "tests/separator/test_tensor_files.hpp"
#include "tools/modelgen/model_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" void openblas_set_num_threads(int);

namespace ht_test
{

inline std::filesystem::path fixture_dir()
{
    const auto dir = std::filesystem::path(TQ_BINARY_DIR) / "test-fixtures" / "htnet";
    std::filesystem::create_directories(dir);
    return dir;
}

// The generated file of a model kind; the seed differs between kinds so a mix-up shows.
inline std::string model_path(bool four_sources)
{
    static std::map<bool, std::string> made;
    auto it = made.find(four_sources);
    if (it != made.end())
        return it->second;
    // CTest runs every test in its own process, several at once: the first one writes the file
    // under a name of its own and renames it into place, so nobody reads a half-written file.
    // Both sides of every comparison read the same file, so an older one serves as well.
    const auto path = fixture_dir() / (four_sources ? "ht4.bin" : "ht6.bin");
    if (!std::filesystem::exists(path))
    {
        const auto part = path.string() + "." + std::to_string(::getpid()) + ".part";
        modelgen::write_options options;
        options.seed = four_sources ? 41 : 61;
        const std::string error = modelgen::write_model_file(
            part, four_sources ? modelgen::model_kind::ht4 : modelgen::model_kind::ht6, options);
        EXPECT_EQ(error, "");
        std::filesystem::rename(part, path);
    }
    made[four_sources] = path.string();
    return path;
}

// Loaded once per process and shared, read only, by every test.
inline const sepnet::ht_model& model(bool four_sources)
{
    static std::map<bool, std::unique_ptr<sepnet::ht_model>> loaded;
    auto& slot = loaded[four_sources];
    if (!slot)
    {
        openblas_set_num_threads(1);
        slot = std::make_unique<sepnet::ht_model>();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ok = sepnet::load_ht_model(model_path(four_sources), slot.get());
        testing::internal::GetCapturedStdout();
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(ok) << errors;
        EXPECT_EQ(slot->is_4sources, four_sources);
    }
    return *slot;
}

using tensor_files::read_file;
using tensor_files::store;
using tensor_files::stored;
using tensor_files::write_file;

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
    explicit reference_batch(const std::string& name) : dir_(fixture_dir() / name)
    {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        jobs_.open(dir_ / "jobs.txt");
    }

    int job(const std::string& op, bool four_sources, const std::string& params = "")
    {
        const int id = next_++;
        jobs_ << id << ' ' << op << ' ' << model_path(four_sources) << ' ' << params << '\n';
        return id;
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
        const std::string command = std::string("/usr/bin/python3 ") + TQ_TEST_DIR + "/ht_reference.py " +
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
        std::printf("%-40s error %.3g (limit %.3g)\n", r.label.c_str(), error, r.tol.limit);
    }

    std::filesystem::path dir_;
    std::ofstream jobs_;
    int next_ = 0;
    std::vector<result> results_;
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
