// Tensors in files for the Python references: rank, dims (int64), then float32 values in
// storage order. The references read them in Fortran order, so an element keeps its index
// meaning on both sides.
#pragma once

#include "separator/tensor.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace tensor_files
{

// The product of dims equals the number of values; write_file stores no separate count, so
// read_file depends on that.
struct stored
{
    std::vector<std::int64_t> dims;
    std::vector<float> values;
};

// T must own its elements and know its rank at compile time, since the values are copied straight
// from data() in storage order.
template <typename T> stored store(const T& t)
{
    stored s;
    for (int i = 0; i < T::NumDimensions; ++i)
        s.dims.push_back(t.dimension(i));
    s.values.assign(t.data(), t.data() + t.size());
    return s;
}

// Matrices have no NumDimensions, so they take this overload and always get rank 2.
inline stored store(const Eigen::MatrixXf& m)
{
    return { { m.rows(), m.cols() }, std::vector<float>(m.data(), m.data() + m.size()) };
}

// Everything goes out raw in host byte order: a 2 x 3 matrix takes 8 bytes of rank, 16 of dims and
// 24 of values, 48 in all.
inline void write_file(const std::filesystem::path& path, const stored& s)
{
    std::ofstream out(path, std::ios::binary);
    const std::int64_t rank = static_cast<std::int64_t>(s.dims.size());
    out.write(reinterpret_cast<const char*>(&rank), sizeof rank);
    out.write(reinterpret_cast<const char*>(s.dims.data()),
              static_cast<std::streamsize>(sizeof(std::int64_t) * s.dims.size()));
    out.write(reinterpret_cast<const char*>(s.values.data()),
              static_cast<std::streamsize>(sizeof(float) * s.values.size()));
}

inline stored read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    stored s;
    std::int64_t rank = 0;
    in.read(reinterpret_cast<char*>(&rank), sizeof rank);
    s.dims.resize(static_cast<size_t>(rank));
    in.read(reinterpret_cast<char*>(s.dims.data()),
            static_cast<std::streamsize>(sizeof(std::int64_t) * rank));
    // Starting at 1 makes a rank of 0 mean one value, a scalar.
    std::int64_t count = 1;
    for (auto d : s.dims)
        count *= d;
    s.values.resize(static_cast<size_t>(count));
    in.read(reinterpret_cast<char*>(s.values.data()), static_cast<std::streamsize>(sizeof(float) * count));
    // Reading exactly up to the end leaves the stream good; only a read that comes up short sets
    // the fail bit.
    EXPECT_TRUE(in.good()) << "short tensor file " << path;
    return s;
}

} // namespace tensor_files
