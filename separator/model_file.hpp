// Model files: a four-byte magic, then records back to back, each a small header, a name
// and a run of little-endian binary16 values. This file holds what both loaders share:
// the record header reader, the five tensor readers, the binary16 widening and the
// message printer.
#pragma once

#include "separator/tensor.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace sepnet
{

// Field types of the weight records are the layers' tensor types (the layers take the
// weights as they are), dynamic matrices and vectors.

// Fields are allocated at their final shapes and left untouched: the loader's threads touch
// them first as they widen the records into them (faulting 300 MB in on one thread was a
// fifth of loading), and zero every field that no record filled, so a model file that lacks
// a record never leaves a weight unset. The larger fields ask for huge pages before that first
// touch, to be faulted in 2 MiB at a time instead of 4 KiB.
inline tensor1d new_weight1d(Eigen::Index d0)
{
    tensor1d t(d0);
    detail::prefer_huge_pages(t.data(), t.size());
    return t;
}
inline tensor3d new_weight3d(Eigen::Index d0, Eigen::Index d1, Eigen::Index d2)
{
    return detail::new_tensor(d0, d1, d2);
}
inline tensor4d new_weight4d(Eigen::Index d0, Eigen::Index d1, Eigen::Index d2, Eigen::Index d3)
{
    tensor4d t(d0, d1, d2, d3);
    detail::prefer_huge_pages(t.data(), t.size());
    return t;
}

inline Eigen::MatrixXf new_weight_matrix(Eigen::Index rows, Eigen::Index cols)
{
    Eigen::MatrixXf m(rows, cols);
    detail::prefer_huge_pages(m.data(), m.size());
    return m;
}
inline Eigen::VectorXf new_weight_vector(Eigen::Index size)
{
    Eigen::VectorXf v(size);
    detail::prefer_huge_pages(v.data(), v.size());
    return v;
}

// Longest record name we accept; real names are well under a hundred bytes, and a longer
// length field means the file is not a model file or we lost our place in it.
constexpr std::int32_t max_record_name_length = 1024;

struct record_header
{
    // Dims a record does not give count as 1, so a 3-dim record fits a 4-D field.
    std::array<std::int32_t, 4> dims { 1, 1, 1, 1 };
    // Product of the given dims (1 for a record of no dims).
    std::int64_t element_count = 1;
    std::string name;
};

enum class header_result
{
    record,      // a complete header and name were read
    end_of_file, // the file ended inside the header or name: loading is over, successfully
    invalid      // the header cannot describe any field: loading fails (message printed)
};

// Reads one record header and its name. `caller` names the loader in messages.
header_result read_record_header(std::FILE* file, record_header& header, const char* caller);

// Each reader copies one record's data (the stream is at its first byte) into a field
// allocated at its final shape. Returns 2 x element count, or 0 after printing why: the
// record's shape does not fit the field (nothing is read then), the file ends inside the
// record, or a value is an infinity or NaN.
std::uint64_t load_single_tensor1d(std::FILE* file, const std::string& name, tensor1d& field,
                                   const std::array<std::int32_t, 4>& dims, std::int64_t element_count);
std::uint64_t load_single_tensor3d(std::FILE* file, const std::string& name, tensor3d& field,
                                   const std::array<std::int32_t, 4>& dims, std::int64_t element_count);
std::uint64_t load_single_tensor4d(std::FILE* file, const std::string& name, tensor4d& field,
                                   const std::array<std::int32_t, 4>& dims, std::int64_t element_count);
std::uint64_t load_single_matrix(std::FILE* file, const std::string& name, Eigen::MatrixXf& field,
                                 const std::array<std::int32_t, 4>& dims, std::int64_t element_count);
std::uint64_t load_single_vector(std::FILE* file, const std::string& name, Eigen::VectorXf& field,
                                 const std::array<std::int32_t, 4>& dims, std::int64_t element_count);

// Exact binary16 -> binary32 widening; NaN payloads are kept, signalling NaNs stay signalling.
std::uint32_t half_to_float_bits(std::uint16_t h) noexcept;
float half_to_float(std::uint16_t h) noexcept;

// printf-style into a 1024-byte buffer (longer text is cut to 1023 characters), written to
// std::cerr when `stream` is stderr and to std::cout otherwise. No flush.
void my_fprintf(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The table from tensor name to field that each loader builds for its record, and the loop
// that reads every record into its field.
using field_ref = std::variant<tensor1d*, tensor3d*, tensor4d*, Eigen::MatrixXf*, Eigen::VectorXf*>;
using field_table = std::unordered_map<std::string, field_ref>;

struct load_totals
{
    std::uint32_t records = 0;
    std::uint64_t bytes = 0;
    // Names of `fields` that no record filled, sorted.
    std::vector<std::string> missing;
};

// Reads records until the end of the file. Returns false (after printing why) on a record
// header beyond the format's limits, a file that ends inside a record, a name not in
// `fields`, or a record its reader rejects (wrong shape, values that are not finite); the
// caller closes the file. Up to `threads` threads, the caller's among them, widen the
// records into their fields; every field is complete when it returns.
bool read_model_records(std::FILE* file, const field_table& fields, const char* caller, load_totals& totals,
                        int threads = 1);

// The load both loaders are: its console lines, the file opened (a regular file only), the
// magic read, the records read into their fields, and the closing line with the totals.
// `fields_for_magic(magic)` decides on the magic: for one its loader knows it prints the model
// line, shapes the record for that model and returns the record's field table; for any other it
// returns nothing and the load fails. `loader_name` names the loader in messages. Up to
// `threads` threads widen the records into the fields. Returns false after printing why.
bool load_model_file(const std::string& path, const char* loader_name,
                     const std::function<std::optional<field_table>(std::uint32_t magic)>& fields_for_magic,
                     std::vector<std::string>& missing_records, int threads);

} // namespace sepnet
