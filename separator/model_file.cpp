#include "separator/model_file.hpp"

#include "separator/regular_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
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

// Lays records out into their fields on worker threads while the caller reads the next ones:
// widening and transposing a large model, and the first touch of its fields, take longer
// than reading its file. The records waiting for a worker hold at most `most_waiting` values,
// so a fast reader does not hold a second copy of the model.
class record_layout_pool
{
public:
    explicit record_layout_pool(int threads)
    {
        for (int i = 0; i < threads; ++i)
        {
            try
            {
                workers.emplace_back([this] { work(); });
            }
            catch (const std::system_error&)
            {
                break; // the workers there are do the work, or the caller does it
            }
        }
    }
    record_layout_pool(const record_layout_pool&) = delete;
    record_layout_pool& operator=(const record_layout_pool&) = delete;
    ~record_layout_pool() { stop(); }

    void submit(std::function<void()> job, std::size_t values)
    {
        if (workers.empty())
        {
            job();
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        room.wait(lock, [&] { return waiting_values == 0 || waiting_values + values <= most_waiting; });
        jobs.push_back({ std::move(job), values });
        waiting_values += values;
        ++unfinished;
        ready.notify_one();
    }

    // Waits until every record given so far is in its field.
    void wait_idle()
    {
        std::unique_lock<std::mutex> lock(mutex);
        room.wait(lock, [&] { return unfinished == 0; });
    }

    // Waits for every record; rethrows what a layout threw (out of memory).
    void finish()
    {
        stop();
        if (failure)
            std::rethrow_exception(std::exchange(failure, nullptr));
    }

private:
    void stop()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            closing = true;
        }
        ready.notify_all();
        for (std::thread& t : workers)
            t.join();
        workers.clear();
    }

    struct job_entry
    {
        std::function<void()> run;
        std::size_t values = 0;
    };

    void work()
    {
        for (;;)
        {
            job_entry job;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [&] { return closing || !jobs.empty(); });
                if (jobs.empty())
                    return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            try
            {
                job.run();
            }
            catch (...)
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (!failure)
                    failure = std::current_exception();
            }
            job.run = nullptr; // the record's values go before the next one is admitted
            {
                const std::lock_guard<std::mutex> lock(mutex);
                waiting_values -= job.values;
                --unfinished;
            }
            room.notify_all();
        }
    }

    static constexpr std::size_t most_waiting = std::size_t(32) << 20;
    std::mutex mutex;
    std::condition_variable ready, room;
    std::deque<job_entry> jobs;
    std::size_t waiting_values = 0;
    std::size_t unfinished = 0;
    bool closing = false;
    std::exception_ptr failure;
    std::vector<std::thread> workers;
};

// Widens a record's values into its field. `dst` is the field's column-major storage; the
// record's row-major values land at the same index tuple.
void lay_out_record(const std::uint16_t* src, float* dst, const field_dims& field)
{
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
}

// Shared body of the five readers: reads and checks the record, then has it laid out into
// its field, by `layout` when there is one.
std::uint64_t read_record_data(std::FILE* file, const std::string& name, float* dst, const field_dims& field,
                               int rank, const std::array<std::int32_t, 4>& dims, std::int64_t element_count,
                               const char* reader, const char* what, record_layout_pool* layout = nullptr)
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

    if (layout != nullptr)
        layout->submit([values = std::shared_ptr<std::uint16_t[]>(std::move(values)), dst, field]
                       { lay_out_record(values.get(), dst, field); },
                       count);
    else
        lay_out_record(values.get(), dst, field);
    return 2 * static_cast<std::uint64_t>(element_count);
}

// A field's dims as its reader checks them, and the names its messages give.
struct field_shape
{
    field_dims dims;
    int rank;
    const char* reader;
    const char* what;
};

field_shape shape_of(const tensor1d& f)
{
    return { { f.dimension(0), 1, 1, 1 }, 1, "load_single_tensor1d", "tensor" };
}
field_shape shape_of(const tensor3d& f)
{
    return { { f.dimension(0), f.dimension(1), f.dimension(2), 1 }, 3, "load_single_tensor3d", "tensor" };
}
field_shape shape_of(const tensor4d& f)
{
    return { { f.dimension(0), f.dimension(1), f.dimension(2), f.dimension(3) },
             4,
             "load_single_tensor4d",
             "tensor" };
}
field_shape shape_of(const Eigen::MatrixXf& f)
{
    return { { f.rows(), f.cols(), 1, 1 }, 2, "load_single_matrix", "tensor" };
}
field_shape shape_of(const Eigen::VectorXf& f)
{
    return { { f.size(), 1, 1, 1 }, 1, "load_single_vector", "vector" };
}

template <typename Field>
std::uint64_t load_single(std::FILE* file, const std::string& name, Field& field,
                          const std::array<std::int32_t, 4>& dims, std::int64_t element_count,
                          record_layout_pool* layout = nullptr)
{
    const field_shape shape = shape_of(field);
    return read_record_data(file, name, field.data(), shape.dims, shape.rank, dims, element_count,
                            shape.reader, shape.what, layout);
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
    return load_single(file, name, field, dims, element_count);
}

std::uint64_t load_single_tensor3d(std::FILE* file, const std::string& name, tensor3d& field,
                                   const std::array<std::int32_t, 4>& dims, std::int64_t element_count)
{
    return load_single(file, name, field, dims, element_count);
}

std::uint64_t load_single_tensor4d(std::FILE* file, const std::string& name, tensor4d& field,
                                   const std::array<std::int32_t, 4>& dims, std::int64_t element_count)
{
    return load_single(file, name, field, dims, element_count);
}

std::uint64_t load_single_matrix(std::FILE* file, const std::string& name, Eigen::MatrixXf& field,
                                 const std::array<std::int32_t, 4>& dims, std::int64_t element_count)
{
    return load_single(file, name, field, dims, element_count);
}

std::uint64_t load_single_vector(std::FILE* file, const std::string& name, Eigen::VectorXf& field,
                                 const std::array<std::int32_t, 4>& dims, std::int64_t element_count)
{
    return load_single(file, name, field, dims, element_count);
}

} // namespace sepnet

namespace sepnet
{

bool read_model_records(std::FILE* file, const field_table& fields, const char* caller, load_totals& totals,
                        int threads)
{
    // The workers lay out what the reader has read; the reader itself is the first of `threads`.
    record_layout_pool layout(std::max(threads, 1) - 1);
    record_header header;
    std::unordered_map<std::string, bool> filled;
    for (;;)
    {
        const header_result got = read_record_header(file, header, caller);
        if (got == header_result::end_of_file)
        {
            layout.finish();
            for (const auto& [name, field] : fields)
                if (filled.count(name) == 0)
                {
                    totals.missing.push_back(name);
                    std::visit([](auto* target) { target->setZero(); }, field);
                }
            std::sort(totals.missing.begin(), totals.missing.end());
            return true;
        }
        if (got == header_result::invalid)
            return false;

        std::uint64_t bytes = 0;
        const auto field = fields.find(header.name);
        if (field != fields.end())
        {
            // A later record of the same name wins: the earlier one must be in place first.
            if (filled.count(header.name) != 0)
                layout.wait_idle();
            bytes = std::visit(
                [&](auto* target) -> std::uint64_t {
                    return load_single(file, header.name, *target, header.dims, header.element_count,
                                       &layout);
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

namespace
{

// The loader holds the open model file in this, so every path out of it closes it.
struct model_file_closer
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using model_file_ptr = std::unique_ptr<std::FILE, model_file_closer>;

// Reads the four-byte little-endian magic; false when the file is shorter.
bool read_model_magic(std::FILE* file, std::uint32_t& magic)
{
    std::int32_t value = 0;
    if (!read_i32(file, value))
        return false;
    magic = static_cast<std::uint32_t>(value);
    return true;
}

} // namespace

bool load_model_file(const std::string& path, const char* loader_name,
                     const std::function<std::optional<field_table>(std::uint32_t magic)>& fields_for_magic,
                     std::vector<std::string>& missing_records, int threads)
{
    my_fprintf(stderr, "%s: loading model\n", loader_name);
    const auto start = std::chrono::system_clock::now();
    std::cout << "Loading model_file... " << std::endl;

    // Only a regular file: a named pipe would block the open for good.
    std::string why;
    const int fd = afr::OpenRegularFile(path, why);
    model_file_ptr file(fd >= 0 ? fdopen(fd, "rb") : nullptr);
    if (!file)
    {
        if (fd >= 0)
            ::close(fd);
        if (why.empty() || why == "file not found")
            my_fprintf(stderr, "%s: failed to open %s\n", loader_name, path.c_str());
        else
            my_fprintf(stderr, "%s: failed to open %s: it %s\n", loader_name, path.c_str(), why.c_str());
        return false;
    }

    std::cout << "Checking the magic of model_file" << std::endl;
    std::uint32_t magic = 0;
    std::optional<field_table> fields;
    if (read_model_magic(file.get(), magic))
        fields = fields_for_magic(magic);
    if (!fields)
    {
        std::fprintf(stderr, "%s: invalid model data (bad magic)\n", loader_name);
        return false;
    }
    std::cout << "Loading separation model... " << std::endl;
    std::cout << "Loading weights from model_file" << std::endl;

    load_totals totals;
    if (!read_model_records(file.get(), *fields, loader_name, totals, threads))
        return false;
    file.reset();
    missing_records = std::move(totals.missing);

    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - start)
            .count();
    my_fprintf(stdout, "Loaded model (%u tensors, %6.2f MB) in %f s\n", totals.records,
               static_cast<double>(totals.bytes) / 1024.0 / 1024.0,
               static_cast<double>(static_cast<float>(micros) / 1000000.0f));
    return true;
}

} // namespace sepnet
