#include "separator/model_file.hpp"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

namespace sepnet
{

namespace
{

bool read_i32(std::FILE* file, std::int32_t& value)
{
    unsigned char bytes[4];
    if (std::fread(bytes, 1, 4, file) != 4)
        return false;
    const std::uint32_t u = std::uint32_t(bytes[0]) | (std::uint32_t(bytes[1]) << 8) |
                            (std::uint32_t(bytes[2]) << 16) | (std::uint32_t(bytes[3]) << 24);
    value = static_cast<std::int32_t>(u);
    return true;
}

header_result cut_header(const char* caller)
{
    my_fprintf(stderr, "%s: the model file ends inside a record header: it is cut short\n", caller);
    return header_result::invalid;
}

// Field dims padded with 1 to four entries.
using field_dims = std::array<Eigen::Index, 4>;

bool record_fits(const field_dims& field, int rank, const std::array<std::int32_t, 4>& dims,
                 std::int64_t element_count)
{
    const Eigen::Index field_count = field[0] * field[1] * field[2] * field[3];
    if (field_count != element_count)
        return false;
    for (int d = 0; d < 4; ++d)
    {
        const Eigen::Index want = d < rank ? field[d] : 1;
        if (dims[d] != want)
            return false;
    }
    return true;
}

void print_shape_line(const char* reader, int rank, const std::array<std::int32_t, 4>& dims,
                      const field_dims& field)
{
    const auto f = [&](int d) { return static_cast<int>(field[d]); };
    switch (rank)
    {
    case 1:
        my_fprintf(stderr, "%s: model file shape: [%d], model shape: [%d]\n", reader, dims[0], f(0));
        break;
    case 2:
        my_fprintf(stderr, "%s: model file shape: [%d, %d], model shape: [%d, %d]\n", reader, dims[0],
                   dims[1], f(0), f(1));
        break;
    case 3:
        my_fprintf(stderr, "%s: model file shape: [%d, %d, %d], model shape: [%d, %d, %d]\n", reader, dims[0],
                   dims[1], dims[2], f(0), f(1), f(2));
        break;
    default:
        my_fprintf(stderr, "%s: model file shape: [%d, %d, %d, %d], model shape: [%d, %d, %d, %d]\n", reader,
                   dims[0], dims[1], dims[2], dims[3], f(0), f(1), f(2), f(3));
        break;
    }
}

// Shared body of the five readers. `dst` is the field's column-major storage; the record's
// row-major values land at the same index tuple.
std::uint64_t read_record_data(std::FILE* file, const std::string& name, float* dst, const field_dims& field,
                               int rank, const std::array<std::int32_t, 4>& dims, std::int64_t element_count,
                               const char* reader, const char* what)
{
    if (!record_fits(field, rank, dims, element_count))
    {
        my_fprintf(stderr, "%s: %s '%s' has wrong size in model file\n", reader, what, name.c_str());
        print_shape_line(reader, rank, dims, field);
        return 0;
    }

    const auto count = static_cast<std::size_t>(element_count);
    std::unique_ptr<std::uint16_t[]> values(new std::uint16_t[count]);
    // One read per record.
    const std::size_t got = std::fread(values.get(), sizeof(std::uint16_t), count, file);
    // A file cut inside a record is no model: its network would run on zeros.
    if (got < count)
    {
        my_fprintf(stderr, "%s: %s '%s' ends after %zu of its %zu values: the model file is cut short\n",
                   reader, what, name.c_str(), got, count);
        return 0;
    }
    if constexpr (std::endian::native == std::endian::big)
    {
        for (std::size_t i = 0; i < got; ++i)
            values[i] = static_cast<std::uint16_t>((values[i] >> 8) | (values[i] << 8));
    }
    // Infinities and NaNs (all exponent bits set) would turn every output into NaN.
    std::size_t not_finite = 0;
    for (std::size_t i = 0; i < count; ++i)
        not_finite += (values[i] & 0x7C00u) == 0x7C00u;
    if (not_finite != 0)
    {
        my_fprintf(stderr, "%s: %s '%s' holds %zu values that are infinite or not a number\n", reader, what,
                   name.c_str(), not_finite);
        return 0;
    }

    // The record is a row-major (d0 x rest) matrix and the field a column-major (d0 x rest)
    // one whose columns are the record's with (i1, i2, i3) reversed: a transpose with a
    // column permutation. Done in square tiles so that reads and writes both stay in cache.
    const Eigen::Index d0 = field[0], d1 = field[1], d2 = field[2], d3 = field[3];
    const Eigen::Index rest = d1 * d2 * d3;
    std::vector<Eigen::Index> column(static_cast<std::size_t>(rest)); // field column of record column c
    Eigen::Index c = 0;
    for (Eigen::Index i1 = 0; i1 < d1; ++i1)
        for (Eigen::Index i2 = 0; i2 < d2; ++i2)
            for (Eigen::Index i3 = 0; i3 < d3; ++i3)
                column[static_cast<std::size_t>(c++)] = i1 + d1 * (i2 + d2 * i3);

    // Every half value widened once per process: a table lookup costs less than the branches
    // of the conversion, which ran for every value of every record.
    static const std::vector<float> widened = []
    {
        std::vector<float> table(std::size_t(1) << 16);
        for (std::size_t h = 0; h < table.size(); ++h)
            table[h] = half_to_float(static_cast<std::uint16_t>(h));
        return table;
    }();
    const float* const to_float = widened.data();

    constexpr Eigen::Index tile = 32;
    const std::uint16_t* src = values.get();
    for (Eigen::Index r0 = 0; r0 < d0; r0 += tile)
    {
        const Eigen::Index r1 = std::min(d0, r0 + tile);
        for (Eigen::Index c0 = 0; c0 < rest; c0 += tile)
        {
            const Eigen::Index c1 = std::min(rest, c0 + tile);
            for (Eigen::Index cc = c0; cc < c1; ++cc)
            {
                float* out = dst + d0 * column[static_cast<std::size_t>(cc)];
                for (Eigen::Index r = r0; r < r1; ++r)
                    out[r] = to_float[src[r * rest + cc]];
            }
        }
    }
    return 2 * static_cast<std::uint64_t>(element_count);
}

} // namespace

std::uint32_t half_to_float_bits(std::uint16_t h) noexcept
{
    std::uint32_t o = static_cast<std::uint32_t>(h & 0x7FFFu) << 13;
    const std::uint32_t exponent = o & 0x0F800000u;
    if (exponent == 0x0F800000u)
    {
        o |= 0x70000000u; // infinity or NaN: all-ones exponent, fraction (payload) unchanged
    }
    else if (exponent == 0)
    {
        // Zero or subnormal: build 2^-14 + h's fraction in a normal binary32, then remove
        // the 2^-14; the subtraction is exact.
        o += 0x38800000u;
        o = std::bit_cast<std::uint32_t>(std::bit_cast<float>(o) - std::bit_cast<float>(0x38800000u));
    }
    else
    {
        o += 0x38000000u; // rebias the exponent from 15 to 127
    }
    return o | (static_cast<std::uint32_t>(h & 0x8000u) << 16);
}

float half_to_float(std::uint16_t h) noexcept
{
    return std::bit_cast<float>(half_to_float_bits(h));
}

void my_fprintf(std::FILE* stream, const char* format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0)
        return;
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1);
    std::ostream& out = stream == stderr ? std::cerr : std::cout;
    out.write(buffer, static_cast<std::streamsize>(length));
}

header_result read_record_header(std::FILE* file, record_header& header, const char* caller)
{
    header = record_header {};
    std::int32_t n_dims = 0;
    std::int32_t name_length = 0;
    if (std::fgetc(file) == EOF)
        return header_result::end_of_file; // the file ends between records
    std::fseek(file, -1, SEEK_CUR);
    if (!read_i32(file, n_dims) || !read_i32(file, name_length))
        return cut_header(caller);

    if (n_dims > 4)
    {
        my_fprintf(stderr, "%s: record header has %d dims, at most 4 are allowed\n", caller, n_dims);
        return header_result::invalid;
    }
    if (name_length < 0 || name_length > max_record_name_length)
    {
        my_fprintf(stderr, "%s: record header has a name length of %d bytes, allowed are 0 to %d\n", caller,
                   name_length, max_record_name_length);
        return header_result::invalid;
    }

    bool overflow = false;
    std::int64_t count = 1;
    for (std::int32_t d = 0; d < n_dims; ++d)
    {
        if (!read_i32(file, header.dims[static_cast<std::size_t>(d)]))
            return cut_header(caller);
        overflow = overflow || __builtin_mul_overflow(
                                   count, std::int64_t(header.dims[static_cast<std::size_t>(d)]), &count);
    }

    header.name.assign(static_cast<std::size_t>(name_length), '\0');
    if (name_length > 0 && std::fread(header.name.data(), 1, header.name.size(), file) != header.name.size())
        return cut_header(caller);

    if (overflow)
    {
        my_fprintf(stderr, "%s: record '%s' has dims whose product overflows\n", caller, header.name.c_str());
        return header_result::invalid;
    }
    header.element_count = count;
    return header_result::record;
}

std::uint64_t load_single_tensor1d(std::FILE* file, const std::string& name, tensor1d& field,
                                   const std::array<std::int32_t, 4>& dims, std::int64_t element_count)
{
    return read_record_data(file, name, field.data(), { field.dimension(0), 1, 1, 1 }, 1, dims, element_count,
                            "load_single_tensor1d", "tensor");
}

std::uint64_t load_single_tensor3d(std::FILE* file, const std::string& name, tensor3d& field,
                                   const std::array<std::int32_t, 4>& dims, std::int64_t element_count)
{
    return read_record_data(file, name, field.data(),
                            { field.dimension(0), field.dimension(1), field.dimension(2), 1 }, 3, dims,
                            element_count, "load_single_tensor3d", "tensor");
}

std::uint64_t load_single_tensor4d(std::FILE* file, const std::string& name, tensor4d& field,
                                   const std::array<std::int32_t, 4>& dims, std::int64_t element_count)
{
    return read_record_data(
        file, name, field.data(),
        { field.dimension(0), field.dimension(1), field.dimension(2), field.dimension(3) }, 4, dims,
        element_count, "load_single_tensor4d", "tensor");
}

std::uint64_t load_single_matrix(std::FILE* file, const std::string& name, Eigen::MatrixXf& field,
                                 const std::array<std::int32_t, 4>& dims, std::int64_t element_count)
{
    return read_record_data(file, name, field.data(), { field.rows(), field.cols(), 1, 1 }, 2, dims,
                            element_count, "load_single_matrix", "tensor");
}

std::uint64_t load_single_vector(std::FILE* file, const std::string& name, Eigen::VectorXf& field,
                                 const std::array<std::int32_t, 4>& dims, std::int64_t element_count)
{
    return read_record_data(file, name, field.data(), { field.size(), 1, 1, 1 }, 1, dims, element_count,
                            "load_single_vector", "vector");
}

} // namespace sepnet

namespace sepnet
{

bool read_model_magic(std::FILE* file, std::uint32_t& magic)
{
    std::int32_t value = 0;
    if (!read_i32(file, value))
        return false;
    magic = static_cast<std::uint32_t>(value);
    return true;
}

bool read_model_records(std::FILE* file, const field_table& fields, const char* caller, load_totals& totals)
{
    record_header header;
    std::unordered_map<std::string, bool> filled;
    for (;;)
    {
        const header_result got = read_record_header(file, header, caller);
        if (got == header_result::end_of_file)
        {
            for (const auto& [name, field] : fields)
                if (filled.count(name) == 0)
                    totals.missing.push_back(name);
            std::sort(totals.missing.begin(), totals.missing.end());
            return true;
        }
        if (got == header_result::invalid)
            return false;

        std::uint64_t bytes = 0;
        const auto field = fields.find(header.name);
        if (field != fields.end())
        {
            bytes = std::visit(
                [&](auto* target) -> std::uint64_t
                {
                    using T = std::remove_pointer_t<decltype(target)>;
                    if constexpr (std::is_same_v<T, tensor1d>)
                        return load_single_tensor1d(file, header.name, *target, header.dims,
                                                    header.element_count);
                    else if constexpr (std::is_same_v<T, tensor3d>)
                        return load_single_tensor3d(file, header.name, *target, header.dims,
                                                    header.element_count);
                    else if constexpr (std::is_same_v<T, tensor4d>)
                        return load_single_tensor4d(file, header.name, *target, header.dims,
                                                    header.element_count);
                    else if constexpr (std::is_same_v<T, Eigen::MatrixXf>)
                        return load_single_matrix(file, header.name, *target, header.dims,
                                                  header.element_count);
                    else
                        return load_single_vector(file, header.name, *target, header.dims,
                                                  header.element_count);
                },
                field->second);
        }
        if (bytes == 0)
        {
            my_fprintf(stderr, "%s: failed to load %s\n", caller, header.name.c_str());
            return false;
        }
        totals.bytes += bytes;
        totals.records += 1;
        filled[header.name] = true;
    }
}

} // namespace sepnet
