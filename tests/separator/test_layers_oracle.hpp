// Runs batches of layer cases against the Python oracle (tests/separator/layers_oracle.py):
// each case writes its inputs, keeps our result, and after one oracle run every result is
// compared with the oracle's. Tensors travel in their column-major storage order.
#pragma once

#include "separator/tensor.hpp"
#include "tests/separator/test_tensor_files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace layers_test
{

using tensor_files::read_file;
using tensor_files::store;
using tensor_files::stored;
using tensor_files::write_file;

// Random values of a fixed seed per batch, scaled so sums over a layer stay near 1.
class random_source
{
public:
    explicit random_source(unsigned seed) : engine_(seed) {}

    template <typename T> T fill(T t, float scale = 1.0f)
    {
        std::normal_distribution<float> normal(0.0f, scale);
        for (Eigen::Index i = 0; i < t.size(); ++i)
            t.data()[i] = normal(engine_);
        return t;
    }

private:
    std::mt19937 engine_;
};

class oracle_batch
{
public:
    explicit oracle_batch(const std::string& name)
        : dir_(std::filesystem::path(TQ_BINARY_DIR) / "test-fixtures" / ("layers-" + name))
    {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        jobs_.open(dir_ / "jobs.txt");
    }

    // Registers a job; returns its id, under which inputs are written.
    int job(const std::string& op, const std::string& params)
    {
        const int id = next_++;
        jobs_ << id << ' ' << op << ' ' << params << '\n';
        return id;
    }

    void input(int id, const std::string& name, const stored& s) { write_file(dir_ / file(id, name), s); }

    // Our result for output `part` of job id, checked once the oracle has run.
    void expect(int id, const std::string& label, stored ours, double atol, double rtol, int part = 0)
    {
        results_.push_back({ id, part, label, std::move(ours), atol, rtol });
    }

    void run_and_compare()
    {
        jobs_.close();
        const std::string command =
            std::string("/usr/bin/python3 ") + TQ_TEST_DIR + "/layers_oracle.py " + dir_.string();
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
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
        double atol;
        double rtol;
    };

    static std::string file(int id, const std::string& name)
    {
        return std::to_string(id) + "_" + name + ".bin";
    }

    void compare(const result& r)
    {
        const stored expected = read_file(dir_ / file(r.id, "expected" + std::to_string(r.part)));
        ASSERT_EQ(r.ours.dims, expected.dims) << r.label;
        size_t worst = 0;
        double worst_excess = -1.0;
        for (size_t i = 0; i < expected.values.size(); ++i)
        {
            const double e = expected.values[i];
            const double o = r.ours.values[i];
            const double excess = std::isnan(e) != std::isnan(o) ? 1e30
                                  : std::isnan(e)                ? -1.0
                                                  : std::abs(o - e) - (r.atol + r.rtol * std::abs(e));
            if (excess > worst_excess)
            {
                worst_excess = excess;
                worst = i;
            }
        }
        EXPECT_LE(worst_excess, 0.0) << r.label << ": element " << worst << " is " << r.ours.values[worst]
                                     << ", oracle " << expected.values[worst];
    }

    std::filesystem::path dir_;
    std::ofstream jobs_;
    int next_ = 0;
    std::vector<result> results_;
};

} // namespace layers_test
