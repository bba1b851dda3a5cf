// Record headers, tensor readers, binary16 widening and the message printer.
#include "separator/model_file.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using namespace sepnet;

// Routes std::cout / std::cerr into strings while alive.
class console_capture
{
public:
    // Each rdbuf call installs a string buffer and hands back the stream's previous one, which is
    // kept for the destructor. Only output that goes through std::cout or std::cerr is caught; a
    // direct write to the C stdout or stderr is not.
    console_capture() : old_out_(std::cout.rdbuf(out_.rdbuf())), old_err_(std::cerr.rdbuf(err_.rdbuf())) {}
    // Puts the saved buffers back before the members die; otherwise std::cout and std::cerr would
    // go on writing into destroyed string streams. Captures may be nested, as long as they end in
    // reverse order, since each one restores what it found.
    ~console_capture()
    {
        std::cout.rdbuf(old_out_);
        std::cerr.rdbuf(old_err_);
    }
    std::string out() const { return out_.str(); }
    std::string err() const { return err_.str(); }

private:
    // The string streams must stay declared ahead of the saved pointers: members are initialised
    // in declaration order, and the initialisers of the pointers already use out_ and err_.
    std::ostringstream out_, err_;
    std::streambuf* old_out_;
    std::streambuf* old_err_;
};

// A scratch binary file for the readers, which take a std::FILE*. std::tmpfile gives a file that
// disappears when it is closed, so the destructor is all the cleanup a case needs.
struct temp_stream
{
    std::FILE* file = std::tmpfile();
    ~temp_stream() { std::fclose(file); }

    // Writes the bytes and returns to the start, so the reader sees them from offset 0 and a later
    // ftell tells how many bytes it consumed.
    void put(const std::vector<unsigned char>& bytes)
    {
        // An empty vector may have a null data pointer, so the write is skipped; the stream is
        // then simply an empty file.
        if (!bytes.empty())
            std::fwrite(bytes.data(), 1, bytes.size(), file);
        // Besides moving to offset 0, this is the repositioning C demands between writing to an
        // update stream and reading from it.
        std::rewind(file);
    }
};

// Appends the value as four bytes, lowest first, whatever the byte order of the host. The cast to
// unsigned makes negative values well defined: -2 becomes FE FF FF FF.
void put_i32(std::vector<unsigned char>& out, std::int32_t v)
{
    for (int b = 0; b < 4; ++b)
        out.push_back(static_cast<unsigned char>(static_cast<std::uint32_t>(v) >> (8 * b)));
}

// Appends the pattern low byte first: 0x3C00 is stored as 00 3C.
void put_half(std::vector<unsigned char>& out, std::uint16_t h)
{
    out.push_back(static_cast<unsigned char>(h & 0xFF));
    out.push_back(static_cast<unsigned char>(h >> 8));
}

// binary16 pattern of a small non-negative integer (exact up to 2048).
std::uint16_t half_of_int(int n)
{
    // Zero has no leading one bit, so the exponent below would come out as -1; its pattern is all
    // zero bits.
    if (n == 0)
        return 0;
    // e is the position of the highest set bit. For n = 5, e = 2: the exponent field is 2 + 15 =
    // 17, giving 0x4400, and 5 << 8 = 0x500 loses its implicit leading one to the mask, leaving
    // 0x100. The result 0x4500 is 5.0. Callers pass at most 2047, which keeps the shift 10 - e
    // from going negative.
    const int e = std::bit_width(static_cast<unsigned>(n)) - 1;
    return static_cast<std::uint16_t>(((e + 15) << 10) | ((n << (10 - e)) & 0x3FF));
}

// ---------------------------------------------------------------------------------------
// Widening

TEST(HalfWidening, KnownPatterns)
{
    // Results are compared as bit patterns because float comparison cannot do this job: a NaN is
    // unequal to itself, and -0.0 equals 0.0. Example of a subnormal: 0x03FF is 1023 * 2^-24,
    // which as a normal float has exponent field 112 and nine fraction bits set, hence 0x387FC000.
    const struct
    {
        std::uint16_t half;
        std::uint32_t bits;
    } cases[] = {
        { 0x3C00, 0x3F800000 },                         // 1.0
        { 0xC000, 0xC0000000 },                         // -2.0
        { 0x7BFF, 0x477FE000 },                         // 65504, largest finite
        { 0x0001, 0x33800000 },                         // 2^-24, smallest subnormal
        { 0x03FF, 0x387FC000 },                         // largest subnormal
        { 0x0400, 0x38800000 },                         // smallest normal
        { 0x0000, 0x00000000 }, { 0x8000, 0x80000000 }, // -0.0 keeps its sign
        { 0x7C00, 0x7F800000 },                         // +inf
        { 0xFC00, 0xFF800000 },                         // -inf
        { 0x7E00, 0x7FC00000 },                         // quiet NaN
        { 0x7C01, 0x7F802000 },                         // signalling NaN stays signalling, payload kept
        { 0xFFFF, 0xFFFFE000 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(half_to_float_bits(c.half), c.bits) << std::hex << c.half;
}

TEST(HalfWidening, AllPatternsMatchNumpy)
{
    const auto path = std::filesystem::path(testing::TempDir()) / "tq_half_widening.bin";
    {
        // The inner block closes, and so flushes, the file before the script below opens it.
        std::ofstream out(path, std::ios::binary);
        // The counter is wider than 16 bits on purpose: a 16-bit one would wrap from 65535 to 0
        // and the loop would not end.
        for (std::uint32_t h = 0; h < 65536; ++h)
        {
            const std::uint32_t bits = half_to_float_bits(static_cast<std::uint16_t>(h));
            // The two conversion functions must agree bit for bit, NaN payloads included, so the
            // float is cast back to its bits rather than compared as a number.
            EXPECT_EQ(bits, std::bit_cast<std::uint32_t>(half_to_float(static_cast<std::uint16_t>(h))));
            // Written byte by byte, so the file is little-endian on any host: four bytes per
            // pattern, with pattern h at offset 4 * h.
            const unsigned char le[4] = { static_cast<unsigned char>(bits),
                                          static_cast<unsigned char>(bits >> 8),
                                          static_cast<unsigned char>(bits >> 16),
                                          static_cast<unsigned char>(bits >> 24) };
            out.write(reinterpret_cast<const char*>(le), 4);
        }
    }
    // The script does the comparison; this test sees only its exit status, where 0 means
    // agreement.
    const std::string command =
        std::string("/usr/bin/python3 ") + TQ_TEST_DIR + "/check_half_widening.py " + path.string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::filesystem::remove(path);
}

// ---------------------------------------------------------------------------------------
// Record header

struct header_case
{
    const char* label;
    std::vector<unsigned char> bytes;
    header_result result;
    // dims, count and name are checked only when result is record. Rows for the other outcomes
    // just fill these places, and only their result and message count.
    std::array<std::int32_t, 4> dims;
    std::int64_t count;
    std::string name;
    std::string message;
};

// Lays out a header as dim count, name length, dims, then the name without a terminator. Neither n
// nor length is checked against what follows, so a case can state more than it delivers: n = 3
// with the single dim 48 makes a file that ends inside the dims.
std::vector<unsigned char> header_bytes(std::int32_t n, std::int32_t length, std::vector<std::int32_t> dims,
                                        const std::string& name)
{
    std::vector<unsigned char> b;
    put_i32(b, n);
    put_i32(b, length);
    for (auto d : dims)
        put_i32(b, d);
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

TEST(RecordHeader, ReadsOrEndsOrRefuses)
{
    constexpr auto rec = header_result::record;
    constexpr auto eof = header_result::end_of_file;
    constexpr auto bad = header_result::invalid;
    // 2^31 - 1, the largest dim a header can state. Two such factors still fit a signed 64-bit
    // count (about 2^62); the third one overflows it.
    const std::int32_t big = std::numeric_limits<std::int32_t>::max();
    const std::string long_name(1024, 'n');
    const header_case cases[] = {
        { "three dims", header_bytes(3, 3, { 48, 4, 8 }, "w.x"), rec, { 48, 4, 8, 1 }, 1536, "w.x", "" },
        { "four dims", header_bytes(4, 1, { 2, 3, 4, 5 }, "w"), rec, { 2, 3, 4, 5 }, 120, "w", "" },
        { "no dims", header_bytes(0, 1, {}, "w"), rec, { 1, 1, 1, 1 }, 1, "w", "" },
        { "negative dim count", header_bytes(-2, 1, {}, "w"), rec, { 1, 1, 1, 1 }, 1, "w", "" },
        { "empty name", header_bytes(1, 0, { 7 }, ""), rec, { 7, 1, 1, 1 }, 7, "", "" },
        { "longest name", header_bytes(1, 1024, { 7 }, long_name), rec, { 7, 1, 1, 1 }, 7, long_name, "" },
        { "count past 32 bits",
          header_bytes(2, 1, { 65536, 65536 }, "w"),
          rec,
          { 65536, 65536, 1, 1 },
          std::int64_t(1) << 32,
          "w",
          "" },
        { "empty file", {}, eof, { 1, 1, 1, 1 }, 1, "", "" },
        // A file that ends inside a header is cut short, not complete.
        { "ends inside the dims",
          header_bytes(3, 1, { 48 }, ""),
          bad,
          {},
          0,
          "",
          "caller: the model file ends inside a record header: it is cut short\n" },
        { "ends inside the name",
          header_bytes(1, 5, { 48 }, "ab"),
          bad,
          {},
          0,
          "",
          "caller: the model file ends inside a record header: it is cut short\n" },
        { "ends inside the name length",
          { 1, 0, 0, 0, 5, 0 },
          bad,
          {},
          0,
          "",
          "caller: the model file ends inside a record header: it is cut short\n" },
        { "five dims",
          header_bytes(5, 1, { 1, 1, 1, 1, 8 }, "w"),
          bad,
          {},
          0,
          "",
          "caller: record header has 5 dims, at most 4 are allowed\n" },
        { "negative name length",
          header_bytes(1, -1, { 8 }, ""),
          bad,
          {},
          0,
          "",
          "caller: record header has a name length of -1 bytes, allowed are 0 to 1024\n" },
        { "absurd name length",
          header_bytes(1, 1025, { 8 }, std::string(1025, 'n')),
          bad,
          {},
          0,
          "",
          "caller: record header has a name length of 1025 bytes, allowed are 0 to 1024\n" },
        { "count overflows",
          header_bytes(4, 1, { big, big, big, big }, "w"),
          bad,
          {},
          0,
          "",
          "caller: record 'w' has dims whose product overflows\n" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        temp_stream s;
        s.put(c.bytes);
        record_header h;
        console_capture console;
        // The last argument is the prefix of the reader's messages, which is why the expected
        // texts start with "caller: ".
        const header_result got = read_record_header(s.file, h, "caller");
        EXPECT_EQ(got, c.result);
        // An exact match, so it also demands silence where message is empty: neither an accepted
        // header nor a clean end of file may print anything.
        EXPECT_EQ(console.err(), c.message);
        if (got == header_result::record)
        {
            EXPECT_EQ(h.dims, c.dims);
            EXPECT_EQ(h.element_count, c.count);
            EXPECT_EQ(h.name, c.name);
            // The reader must stop right behind the name, since in a model file the record's
            // values start there. One byte too many or too few would shift all the data that
            // follows.
            EXPECT_EQ(std::ftell(s.file), static_cast<long>(c.bytes.size()));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Tensor readers

enum class field_kind
{
    t1,
    t3,
    t4,
    matrix,
    vector
};

// One destination field of any kind, prefilled with a sentinel, and read through the
// field's own indexing.
struct any_field
{
    field_kind kind;
    // Unused dims stay 1, so one four-deep loop can walk a field of any kind.
    std::array<Eigen::Index, 4> dims { 1, 1, 1, 1 };
    tensor1d t1;
    tensor3d t3;
    tensor4d t4;
    Eigen::MatrixXf matrix;
    Eigen::VectorXf vector;

    // d needs one entry per index of the kind, and four at most, because it is copied into dims.
    any_field(field_kind k, std::vector<Eigen::Index> d) : kind(k)
    {
        std::copy(d.begin(), d.end(), dims.begin());
        // The test records hold no negative finite value, so a -7 found later proves that the
        // element was not overwritten.
        const float sentinel = -7.0f;
        switch (kind)
        {
        case field_kind::t1:
            t1 = tensor1d(d[0]);
            t1.setConstant(sentinel);
            break;
        case field_kind::t3:
            t3 = tensor3d(d[0], d[1], d[2]);
            t3.setConstant(sentinel);
            break;
        case field_kind::t4:
            t4 = tensor4d(d[0], d[1], d[2], d[3]);
            t4.setConstant(sentinel);
            break;
        case field_kind::matrix:
            matrix = Eigen::MatrixXf::Constant(d[0], d[1], sentinel);
            break;
        case field_kind::vector:
            vector = Eigen::VectorXf::Constant(d[0], sentinel);
            break;
        }
    }

    // Indices the kind does not have are ignored; the caller's loops keep them at 0 because the
    // matching dims are 1. The vector case leaves the switch so that every path ends in a return.
    float at(Eigen::Index i, Eigen::Index j, Eigen::Index k, Eigen::Index l) const
    {
        switch (kind)
        {
        case field_kind::t1:
            return t1(i);
        case field_kind::t3:
            return t3(i, j, k);
        case field_kind::t4:
            return t4(i, j, k, l);
        case field_kind::matrix:
            return matrix(i, j);
        case field_kind::vector:
            break;
        }
        return vector(i);
    }

    // Calls the reader that belongs to the kind and passes on its result: the bytes read, or 0 for
    // a refused record. The name "w" turns up in the expected messages.
    std::uint64_t read(std::FILE* f, const std::array<std::int32_t, 4>& dims_in, std::int64_t count)
    {
        switch (kind)
        {
        case field_kind::t1:
            return load_single_tensor1d(f, "w", t1, dims_in, count);
        case field_kind::t3:
            return load_single_tensor3d(f, "w", t3, dims_in, count);
        case field_kind::t4:
            return load_single_tensor4d(f, "w", t4, dims_in, count);
        case field_kind::matrix:
            return load_single_matrix(f, "w", matrix, dims_in, count);
        case field_kind::vector:
            break;
        }
        return load_single_vector(f, "w", vector, dims_in, count);
    }
};

struct reader_case
{
    const char* label;
    field_kind kind;
    std::vector<Eigen::Index> field_dims;
    std::vector<std::int32_t> record_dims;
    std::string message; // empty: accepted
};

TEST(TensorReaders, AcceptOrRejectByShape)
{
    using enum field_kind;
    // Several refused rows have the right number of elements in the wrong shape, such as 4 x 4 for
    // 16 or 48 x 512 for 512 x 48, so comparing counts would not be enough. A message lists only
    // as many record dims as the field has: the square appears as [4], and dims 4, 2, 1, 3 appear
    // as [4, 2, 1] for a 3-D field.
    const reader_case cases[] = {
        { "4-dim record into a 3-D field", t3, { 48, 4, 8 }, { 48, 4, 8, 1 }, "" },
        { "3-dim record into a 4-D field", t4, { 384, 192, 8, 1 }, { 384, 192, 8 }, "" },
        { "1-D tensor", t1, { 96 }, { 96 }, "" },
        { "vector", vector, { 1536 }, { 1536 }, "" },
        { "vector from a column", vector, { 1536 }, { 1536, 1 }, "" },
        { "matrix", matrix, { 12, 5 }, { 12, 5 }, "" },
        { "matrix column from a vector record", matrix, { 768, 1 }, { 768 }, "" },
        { "3-D with uneven dims", t3, { 2, 3, 5 }, { 2, 3, 5 }, "" },
        { "4-D with all dims in play", t4, { 4, 3, 3, 2 }, { 4, 3, 3, 2 }, "" },
        { "transposed dims",
          t3,
          { 48, 96, 8 },
          { 96, 48, 8 },
          "load_single_tensor3d: tensor 'w' has wrong size in model file\n"
          "load_single_tensor3d: model file shape: [96, 48, 8], model shape: [48, 96, 8]\n" },
        { "vector one short",
          vector,
          { 1536 },
          { 1535 },
          "load_single_vector: vector 'w' has wrong size in model file\n"
          "load_single_vector: model file shape: [1535], model shape: [1536]\n" },
        { "1-D from a square",
          t1,
          { 16 },
          { 4, 4 },
          "load_single_tensor1d: tensor 'w' has wrong size in model file\n"
          "load_single_tensor1d: model file shape: [4], model shape: [16]\n" },
        { "transposed matrix",
          matrix,
          { 512, 48 },
          { 48, 512 },
          "load_single_matrix: tensor 'w' has wrong size in model file\n"
          "load_single_matrix: model file shape: [48, 512], model shape: [512, 48]\n" },
        { "4-D with more output channels",
          t4,
          { 48, 16, 8, 1 },
          { 48, 24, 8, 1 },
          "load_single_tensor4d: tensor 'w' has wrong size in model file\n"
          "load_single_tensor4d: model file shape: [48, 24, 8, 1], model shape: [48, 16, 8, 1]\n" },
        { "further dim not 1",
          t3,
          { 4, 2, 3 },
          { 4, 2, 1, 3 },
          "load_single_tensor3d: tensor 'w' has wrong size in model file\n"
          "load_single_tensor3d: model file shape: [4, 2, 1], model shape: [4, 2, 3]\n" },
        { "empty record",
          t1,
          { 8 },
          { 0 },
          "load_single_tensor1d: tensor 'w' has wrong size in model file\n"
          "load_single_tensor1d: model file shape: [0], model shape: [8]\n" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        // Dims the record does not state are 1, the same convention the header tests expect from
        // read_record_header.
        std::array<std::int32_t, 4> dims { 1, 1, 1, 1 };
        std::int64_t count = 1;
        for (std::size_t d = 0; d < c.record_dims.size(); ++d)
        {
            dims[d] = c.record_dims[d];
            count *= c.record_dims[d];
        }
        // Data in file order: value p at row-major position p.
        std::vector<unsigned char> bytes;
        // The modulo keeps each value within the integers that binary16 holds exactly, so the
        // check below can compare without a tolerance. Position 2049, for instance, holds 1.
        for (std::int64_t p = 0; p < count; ++p)
            put_half(bytes, half_of_int(static_cast<int>(p % 2048)));
        temp_stream s;
        s.put(bytes);

        any_field field(c.kind, c.field_dims);
        console_capture console;
        const std::uint64_t got = field.read(s.file, dims, count);
        EXPECT_EQ(console.err(), c.message);
        if (!c.message.empty())
        {
            EXPECT_EQ(got, 0u);
            EXPECT_EQ(std::ftell(s.file), 0) << "a rejected record must not be read";
            EXPECT_EQ(field.at(0, 0, 0, 0), -7.0f);
            continue;
        }
        // Two bytes per binary16 value: the 1536 values of the first row make 3072.
        EXPECT_EQ(got, static_cast<std::uint64_t>(2 * count));
        EXPECT_EQ(std::ftell(s.file), static_cast<long>(2 * count));
        // Element (i, j, k, l) of the field holds the record's value (i, j, k, l).
        const auto& fd = field.dims;
        // p follows the record's row-major order, with the last index moving fastest. In the 2 x 3
        // x 5 case, element (1, 2, 3) is value 1 * 15 + 2 * 5 + 3 = 28. Going through at() makes
        // the check independent of how the field stores its elements.
        std::int64_t p = 0;
        // Mismatches are counted, so a wrong element order gives one failure per case instead of
        // one for each of up to 589824 elements.
        int wrong = 0;
        for (Eigen::Index i = 0; i < fd[0]; ++i)
            for (Eigen::Index j = 0; j < fd[1]; ++j)
                for (Eigen::Index k = 0; k < fd[2]; ++k)
                    for (Eigen::Index l = 0; l < fd[3]; ++l, ++p)
                        wrong += field.at(i, j, k, l) != static_cast<float>(p % 2048);
        EXPECT_EQ(wrong, 0);
    }
}

// A record the file ends inside, or one holding infinities or NaNs, is refused: its network
// would run on zeros or give NaN everywhere.
TEST(TensorReaders, RecordCutShortOrNotFiniteIsRefused)
{
    using enum field_kind;
    struct value_case
    {
        const char* label;
        int count;            // values written of the 24 the record states
        std::uint16_t poison; // written at position 3 when non-zero
        // Only a part of the expected output, looked for with find, so that one row serves all
        // five readers.
        std::string message;
    };
    const value_case cases[] = {
        { "cut after 5 values", 5, 0, "ends after 5 of its 24 values: the model file is cut short" },
        { "NaN", 24, 0x7E00, "holds 1 values that are infinite or not a number" },
        { "negative infinity", 24, 0xFC00, "holds 1 values that are infinite or not a number" },
        { "signalling NaN", 24, 0x7C01, "holds 1 values that are infinite or not a number" },
    };
    for (const value_case& c : cases)
        for (const field_kind kind : { t1, t3, t4, matrix, vector })
        {
            SCOPED_TRACE(std::string(c.label) + ", kind " + std::to_string(int(kind)));
            // Each shape holds exactly 24 values (2 * 3 * 4, 2 * 3 * 2 * 2, 6 * 4 and 24), the
            // count passed to read. The shape is therefore accepted, and only the data can cause
            // the refusal.
            const std::vector<Eigen::Index> shape = kind == t3   ? std::vector<Eigen::Index> { 2, 3, 4 }
                                                    : kind == t4 ? std::vector<Eigen::Index> { 2, 3, 2, 2 }
                                                    : kind == matrix ? std::vector<Eigen::Index> { 6, 4 }
                                                                     : std::vector<Eigen::Index> { 24 };
            std::array<std::int32_t, 4> dims { 1, 1, 1, 1 };
            for (std::size_t d = 0; d < shape.size(); ++d)
                dims[d] = static_cast<std::int32_t>(shape[d]);
            std::vector<unsigned char> bytes;
            // Apart from the poison, the values are the finite numbers 1 to 24, so the readers
            // must count exactly one bad value. In the cut case the file stops after 10 bytes
            // while the record still claims 24 values.
            for (int p = 0; p < c.count; ++p)
                put_half(bytes, p == 3 && c.poison != 0 ? c.poison : half_of_int(p + 1));
            temp_stream s;
            s.put(bytes);

            any_field field(kind, shape);
            console_capture console;
            // These faults show only once the data is read, so unlike a shape mismatch nothing is
            // asserted here about the stream position or the field's contents.
            EXPECT_EQ(field.read(s.file, dims, 24), 0u);
            EXPECT_NE(console.err().find(c.message), std::string::npos) << console.err();
        }
}

// ---------------------------------------------------------------------------------------
// my_fprintf

TEST(MyFprintf, RoutesByStreamAndCutsAt1023Characters)
{
    const std::string long_text(2000, 'x');
    // Exactly at the limit, so it must come through whole, while the 2000 characters lose their
    // tail.
    const std::string exact(1023, 'y');
    temp_stream other;
    console_capture console;
    my_fprintf(stderr, "%s: failed to load %s\n", "load_ht_model", "a.b");
    my_fprintf(stdout, "%u tensors\n", 3u);
    my_fprintf(other.file, "to %s\n", "stdout"); // any stream but stderr is the console output
    EXPECT_EQ(console.err(), "load_ht_model: failed to load a.b\n");
    EXPECT_EQ(console.out(), "3 tensors\nto stdout\n");
    // Nothing may reach the file itself; its text was expected in the captured std::cout just
    // above.
    EXPECT_EQ(std::ftell(other.file), 0);

    // Opened while the first capture is still alive, so these outputs start from empty strings. It
    // is destroyed first and gives the streams back to the outer capture, which then restores the
    // real ones.
    console_capture cut;
    my_fprintf(stderr, "%s", long_text.c_str());
    my_fprintf(stdout, "%s", exact.c_str());
    EXPECT_EQ(cut.err(), long_text.substr(0, 1023));
    EXPECT_EQ(cut.out(), exact);
}

} // namespace
