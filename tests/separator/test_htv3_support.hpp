// Shared pieces of the hybrid v3 network tests: one generated model file (seeded random
// weights, written once per test run and loaded once per process), and batches of cases run
// against the PyTorch reference (htv3_reference.py), which reads the same model file.
#pragma once

#include "separator/htv3_model.hpp"
#include "separator/tensor.hpp"
#include "tests/separator/test_tensor_files.hpp"
#include "tools/modelgen/model_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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

namespace htv3_test
{

inline std::filesystem::path fixture_dir()
{
    const auto dir = std::filesystem::path(TQ_BINARY_DIR) / "test-fixtures" / "htv3net";
    std::filesystem::create_directories(dir);
    return dir;
}

inline const std::string& model_path()
{
    // CTest runs tests in processes of their own, several at once: the file is written under a
    // name of its own and renamed into place, so nobody reads a half-written one.
    static const std::string path = []
    {
        const auto p = fixture_dir() / "v3.bin";
        if (!std::filesystem::exists(p))
        {
            const auto part = p.string() + "." + std::to_string(::getpid()) + ".part";
            modelgen::write_options options;
            options.seed = 73;
            EXPECT_EQ(modelgen::write_model_file(part, modelgen::model_kind::v3, options), "");
            std::filesystem::rename(part, p);
        }
        return p.string();
    }();
    return path;
}

inline const sepnet_v3::htv3_model& model()
{
    static const std::unique_ptr<sepnet_v3::htv3_model> loaded = []
    {
        openblas_set_num_threads(1);
        auto m = std::make_unique<sepnet_v3::htv3_model>();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ok = sepnet_v3::load_htv3_model(model_path(), m.get());
        testing::internal::GetCapturedStdout();
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(ok) << errors;
        return m;
    }();
    return *loaded;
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

// Error of ours against the reference: the largest deviation relative to the largest reference
// value (one operation), or the RMS deviation relative to the reference's RMS (a whole
// segment, where float32 rounding has passed through every level).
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

    int job(const std::string& op, const std::string& params = "")
    {
        const int id = next_++;
        jobs_ << id << ' ' << op << ' ' << model_path() << ' ' << params << '\n';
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

    void run_and_compare()
    {
        jobs_.close();
        const auto log = dir_ / "reference.log";
        const std::string command = std::string("/usr/bin/python3 ") + TQ_TEST_DIR + "/htv3_reference.py " +
                                    dir_.string() + " > " + log.string() + " 2>&1";
        const int status = std::system(command.c_str());
        std::ifstream in(log);
        const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(status, 0) << command << "\n" << output;
        std::printf("%s", output.c_str());
        for (const auto& r : results_)
            compare(r);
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
    std::ofstream jobs_;
    int next_ = 0;
    std::vector<result> results_;
};

} // namespace htv3_test
