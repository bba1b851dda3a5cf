// Whole runs of the two separator programs on a 30-second stereo 44.1 kHz recording, with
// complete generated model files, at 1, 2 and 4 worker threads. Each run is a child process,
// so its wall time and peak resident memory are the program's own. Each run reports:
//   wall_s          wall time of the child, spawn to exit
//   GFLOP/s         the network's arithmetic for this input and thread count over the wall time
//   GFLOP/cpu_s     the same over the child's CPU time (user + system): on a loaded machine the
//                   workers wait for cores, and this is the rate while they have one
//   of_sgemm        that rate over (best single-thread 2048^3 sgemm rate of this run x threads)
//   peak_RSS_MB     the child's peak resident set (ru_maxrss)
//   per_worker_MB   (peak RSS - weight record) / threads: what each worker adds to the
//                   weights that all workers share
//   load1           the one-minute load average when the run ended: the machine is shared
//
// With TQ_BASELINE_BIN_DIR naming a folder that holds other builds of the two programs (an
// older commit, say), each run of a program is preceded by the same run of that build, named
// "baseline/...": before and after side by side, under the same load.
//
// Before the programs, four single-thread sgemm run at once, one per worker thread: their
// rate over four times the single one is what the machine gives four workers at best.
//
// Last, the four-source network run by PyTorch (torch_reference_run.py: torch's own layers in
// single precision, the same segments, torch's threads set to 4), beside the program's run at
// 4 threads. Its network_s is the time of the segments alone, without Python's start, the
// model file and the decoding, which the program's wall time includes.
//
// The arithmetic is counted here once, from the layer shapes of one 343980-sample segment,
// times the segments the chunked inference runs for the input at that thread count. Counted
// as 2 x multiply-adds: every convolution and transposed convolution (all taps, including
// those over zero padding, as the patch products compute them), the channel samplers, every
// product of the cross-domain transformer (projections, scores, weighted sums, feed-forward),
// the LSTM's matrix-vector products, the LSTM output projection, and the local attention
// (projections, scores with their decay terms, weighted sums). Not counted: STFT and inverse
// STFT (about 1 GFLOP a segment, a few tenths of a percent), norms, activations, GLU,
// element-wise sums, the overlap-add.
#include "separator/parallel_driver.hpp"
#include "separator/tensor.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <Eigen/Dense>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int sample_rate = 44100;
constexpr long input_samples = 30L * sample_rate;

// ---------------------------------------------------------------------------------------------
// Arithmetic of one segment, in multiply-adds.

constexpr double frames = 336;                         // STFT frames of a segment, at every frequency level
constexpr double fl[4] = { 512, 128, 32, 8 };          // frequency rows after encoder i
constexpr double tl[4] = { 85995, 21499, 5375, 1344 }; // time samples after encoder i
constexpr double width[4] = { 48, 96, 192, 384 };      // channels of level i
constexpr double freq_in[4] = { 4, 48, 96, 192 };
constexpr double time_in[4] = { 2, 48, 96, 192 };

// Residual DConv block of two layers over `positions` (rows x steps): a kernel-3 convolution
// C -> hidden and a 1x1 convolution hidden -> 2C in each layer.
double dconv(double c, double hidden, double positions)
{
    return 2 * positions * (hidden * c * 3 + 2 * c * hidden);
}

// Encoder levels 0 to 3 of both branches: strided convolution, DConv, 1x1 rewrite to 2C.
double encoders_0_3(double dconv_divisor)
{
    double m = 0;
    for (int i = 0; i < 4; ++i)
    {
        const double c = width[i];
        const double f = fl[i] * frames;
        m += f * c * freq_in[i] * 8 + dconv(c, c / dconv_divisor, f) + f * 2 * c * c;
        m += tl[i] * c * time_in[i] * 8 + dconv(c, c / dconv_divisor, tl[i]) + tl[i] * 2 * c * c;
    }
    return m;
}

// Decoder k (input width 384 / 2^k): 3x3 (frequency) or kernel-3 (time) rewrite to 2C, an
// optional DConv, and the kernel-8 transposed convolution, every input position feeding 8
// outputs of every output channel.
double decoders(double dconv_divisor, double freq_last_out, double time_last_out)
{
    double m = 0;
    for (int k = 0; k < 4; ++k)
    {
        const double c = width[3 - k];
        const double f = fl[3 - k] * frames;
        const double l = tl[3 - k];
        const double fout = k == 3 ? freq_last_out : c / 2;
        const double tout = k == 3 ? time_last_out : c / 2;
        m += f * 2 * c * c * 9 + f * c * fout * 8;
        m += l * 2 * c * c * 3 + l * c * tout * 8;
        if (dconv_divisor > 0)
            m += dconv(c, c / dconv_divisor, f) + dconv(c, c / dconv_divisor, l);
    }
    return m;
}

// One transformer layer: queries lq long, keys lk long, d features; in-projection of queries
// (d^2) and keys and values (2 d^2), scores and weighted sums (2 lq lk d), out-projection
// (d^2) and the 4d-wide feed-forward (8 d^2).
double transformer_layer(double lq, double lk, double d)
{
    return lq * d * d + 2 * lk * d * d + 2 * lq * lk * d + lq * d * d + 8 * lq * d * d;
}

double hybrid_transformer_segment(int sources)
{
    const bool four = sources == 4;
    const double d = four ? 512 : 384;
    const double lf = 8 * frames, lt = 1344;
    double m = encoders_0_3(8) + decoders(8, 4.0 * sources, 2.0 * sources);
    if (four)
        m += 2 * (lf + lt) * 384 * 512; // channel up- and down-samplers
    m += 3 * (transformer_layer(lf, lf, d) + transformer_layer(lt, lt, d));
    m += 2 * (transformer_layer(lf, lt, d) + transformer_layer(lt, lf, d));
    return m;
}

// Deep DConv block of the v3 network: per layer a kernel-3 convolution C -> H, the two-layer
// bidirectional LSTM (input and recurrent products per step and direction), the 2H -> H
// projection, the local attention (three H x H projections, the 16-channel decay projection,
// scores of 4 heads with 4 decay terms each, weighted sums, output projection) and the
// 1x1 convolution H -> 2C.
double deep_dconv(double c, double h, double t)
{
    const double lstm = 2 * t * (4 * h * h + 4 * h * h) + 2 * t * (4 * h * 2 * h + 4 * h * h);
    const double attention = 3 * t * h * h + t * 16 * h + t * t * h + 4 * t * t * 4 + t * t * h + t * h * h;
    return 2 * (t * h * c * 3 + lstm + t * 2 * h * h + attention + t * 2 * c * h);
}

double hybrid_v3_segment()
{
    double m = encoders_0_3(4) + decoders(0, 16, 8);
    // Time encoder 4, then frequency encoder 4 with its deep block and rewrite.
    m += frames * 768 * 384 * 8;
    m += frames * 768 * 384 * 8 + deep_dconv(768, 192, frames) + frames * 1536 * 768;
    // Shared encoder 5 and shared decoder 0, over 168 steps.
    m += 168.0 * 1536 * 768 * 4 + deep_dconv(1536, 384, 168) + 168.0 * 3072 * 1536;
    m += 168.0 * 3072 * 1536 * 3 + 168.0 * 1536 * 768 * 4;
    // Frequency decoder 1 and time decoder 0.
    m += frames * 1536 * 768 * 9 + frames * 768 * 384 * 8;
    m += frames * 768 * 384 * 8;
    return m;
}

// Segments all workers run together. Each part carries its contexts, and the chunked inference
// pads it by the shift range and drops a random offset below that range before cutting it at
// the segment stride; the count is taken at both ends of the offset range.
struct segment_count
{
    int fewest = 0, most = 0;
};

segment_count segments_for(long samples, int requested_threads)
{
    using namespace sepnetthreaded;
    const int threads = usable_thread_count(samples, requested_threads);
    const long part = part_length(samples, threads);
    segment_count count;
    for (int i = 0; i < threads; ++i)
    {
        const long start = i * part;
        const long size = std::min(start + part, samples) - start;
        const long columns = size + 2 * context_length;
        const auto segments = [&](long offset)
        {
            const long shifted = columns + sepnet::shift_range - offset;
            return static_cast<int>((shifted + sepnet::segment_stride - 1) / sepnet::segment_stride);
        };
        count.fewest += segments(sepnet::shift_range - 1);
        count.most += segments(0);
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// Baseline: single-threaded OpenBLAS sgemm, the best rate seen over the whole run.

constexpr int sgemm_size = 2048;
double best_sgemm_rate = 0.0;

// The programs run their layers on transparent huge pages; the baseline's matrices get them
// too, so that the ratio compares the products' own speed, not the page sizes.
Eigen::MatrixXf baseline_matrix()
{
    Eigen::MatrixXf m(sgemm_size, sgemm_size);
    sepnet::detail::prefer_huge_pages(m.data(), m.size());
    m.setRandom();
    return m;
}

double measure_sgemm_rate()
{
    static const Eigen::MatrixXf a = baseline_matrix();
    static const Eigen::MatrixXf b = baseline_matrix();
    static Eigen::MatrixXf c = baseline_matrix();
    for (int r = 0; r < 3; ++r)
    {
        const auto start = clock_type::now();
        cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, sgemm_size, sgemm_size, sgemm_size, 1.0f,
                    a.data(), sgemm_size, b.data(), sgemm_size, 0.0f, c.data(), sgemm_size);
        benchmark::DoNotOptimize(c.data());
        const double t = std::chrono::duration<double>(clock_type::now() - start).count();
        best_sgemm_rate = std::max(best_sgemm_rate, 2.0 * sgemm_size * sgemm_size * sgemm_size / t);
    }
    return best_sgemm_rate;
}

void sgemm_baseline(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(measure_sgemm_rate());
    state.counters["GFLOP/s"] = best_sgemm_rate * 1e-9;
    state.SetLabel(std::string("OpenBLAS core ") + openblas_get_corename());
}

// Four single-thread sgemm at once, each on matrices of its own: their total rate over four
// times the best single rate.
double four_at_once_ratio = 0.0;

void sgemm_four_at_once(benchmark::State& state)
{
    constexpr int workers = 4;
    const double single = measure_sgemm_rate();
    std::vector<Eigen::MatrixXf> a, b, c;
    for (int w = 0; w < workers; ++w)
    {
        a.push_back(baseline_matrix());
        b.push_back(baseline_matrix());
        c.push_back(baseline_matrix());
    }
    double best = 0.0;
    for (auto _ : state)
        for (int r = 0; r < 3; ++r)
        {
            const auto start = clock_type::now();
            std::vector<std::thread> threads;
            for (int w = 0; w < workers; ++w)
                threads.emplace_back(
                    [&, w]
                    {
                        cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, sgemm_size, sgemm_size,
                                    sgemm_size, 1.0f, a[w].data(), sgemm_size, b[w].data(), sgemm_size, 0.0f,
                                    c[w].data(), sgemm_size);
                        benchmark::DoNotOptimize(c[w].data());
                    });
            for (std::thread& t : threads)
                t.join();
            const double t = std::chrono::duration<double>(clock_type::now() - start).count();
            best = std::max(best, workers * 2.0 * sgemm_size * sgemm_size * sgemm_size / t);
        }
    four_at_once_ratio = best / (workers * single);
    double load[1] = { 0 };
    getloadavg(load, 1);
    state.counters["GFLOP/s"] = best * 1e-9;
    state.counters["of_4x_sgemm"] = four_at_once_ratio;
    state.counters["load1"] = load[0];
}

// ---------------------------------------------------------------------------------------------
// Child processes.

struct child_result
{
    int status = -1; // exit status, or -1 when the child did not exit normally
    double seconds = 0;
    double cpu_seconds = 0;
    double peak_rss_bytes = 0;
};

// Runs `argv` with standard output and error in `log`, waits for it and takes its own usage.
child_result run_child(const std::vector<std::string>& argv, const fs::path& log)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    child_result result;
    const auto start = clock_type::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return result;
    int status = 0;
    rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR)
            return result;
    result.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    result.peak_rss_bytes = static_cast<double>(usage.ru_maxrss) * 1024.0; // kilobytes on Linux
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string last_line(const fs::path& log)
{
    std::ifstream in(log);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    return last;
}

// ---------------------------------------------------------------------------------------------
// Fixtures, made at run time in a folder of their own.

fs::path work_folder;

// 30 s of 16-bit stereo: two detuned tone sets with a little noise, different on each side, so
// the standardisation and the network see a real stereo signal.
fs::path input_wav()
{
    const fs::path path = work_folder / "input_30s.wav";
    if (fs::exists(path))
        return path;
    std::vector<std::int16_t> samples(static_cast<std::size_t>(2 * input_samples));
    std::mt19937 engine(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (long i = 0; i < input_samples; ++i)
    {
        const double t = double(i) / sample_rate;
        const double left = 0.3 * std::sin(2 * M_PI * 110 * t) +
                            0.2 * std::sin(2 * M_PI * 440 * t) * (0.5 + 0.5 * std::sin(2 * M_PI * 2 * t));
        const double right = 0.3 * std::sin(2 * M_PI * 111 * t) + 0.2 * std::sin(2 * M_PI * 660 * t);
        samples[static_cast<std::size_t>(2 * i)] = static_cast<std::int16_t>(32767 * (left + noise(engine)));
        samples[static_cast<std::size_t>(2 * i + 1)] =
            static_cast<std::int16_t>(32767 * (right + noise(engine)));
    }
    const auto put = [](std::ofstream& out, std::uint32_t value, int bytes)
    {
        for (int b = 0; b < bytes; ++b)
            out.put(static_cast<char>((value >> (8 * b)) & 0xFF));
    };
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::ofstream out(path, std::ios::binary);
    out.write("RIFF", 4);
    put(out, 36 + data_bytes, 4);
    out.write("WAVEfmt ", 8);
    put(out, 16, 4);
    put(out, 1, 2); // PCM
    put(out, 2, 2);
    put(out, sample_rate, 4);
    put(out, sample_rate * 4, 4);
    put(out, 4, 2);
    put(out, 16, 2);
    out.write("data", 4);
    put(out, data_bytes, 4);
    for (const std::int16_t s : samples)
        put(out, static_cast<std::uint16_t>(s), 2);
    return path;
}

// A complete model file of the kind, written by the project's generator once per run.
fs::path model_file(const std::string& kind)
{
    const fs::path path = work_folder / ("model_" + kind + ".bin");
    if (fs::exists(path))
        return path;
    const child_result r = run_child({ TQ_MODELGEN, "--kind", kind, "--out", path.string() },
                                     work_folder / ("modelgen_" + kind + ".log"));
    if (r.status != 0)
        return {};
    return path;
}

// ---------------------------------------------------------------------------------------------
// Program runs.

struct program_run
{
    std::string program; // file name of the program, "baseline/" first for the baseline build
    std::string path;
    std::string kind; // model kind
    int threads;
    int segments;
    double gflop;
    double seconds = 0, rate = 0, of_sgemm = 0, cpu_rate = 0, peak_mb = 0, per_worker_mb = 0, load1 = 0;
    bool done = false;
};

std::vector<program_run> runs;

double segment_gflop(const std::string& kind)
{
    const double macs =
        kind == "v3" ? hybrid_v3_segment() : hybrid_transformer_segment(kind == "ht4" ? 4 : 6);
    return 2.0 * macs * 1e-9;
}

void run_program(benchmark::State& state, const std::string& program_path, program_run& run)
{
    const fs::path input = input_wav();
    const fs::path model = model_file(run.kind);
    if (model.empty())
    {
        state.SkipWithError("the model generator failed");
        return;
    }
    // The weight record holds every value of the file (two bytes each) as a float.
    const double weight_bytes = 2.0 * static_cast<double>(fs::file_size(model));
    const std::string build = run.program.rfind("baseline/", 0) == 0 ? "baseline_" : "";
    const fs::path out = work_folder / ("out_" + build + run.kind + "_" + std::to_string(run.threads));
    const fs::path log =
        work_folder / ("run_" + build + run.kind + "_" + std::to_string(run.threads) + ".log");
    const double sgemm = measure_sgemm_rate();

    child_result r;
    for (auto _ : state)
    {
        r = run_child(
            { program_path, model.string(), input.string(), out.string(), std::to_string(run.threads) }, log);
        state.SetIterationTime(r.seconds);
    }
    fs::remove_all(out);
    if (r.status != 0)
    {
        state.SkipWithError(("the program failed: " + last_line(log)).c_str());
        return;
    }
    double load[1] = { 0 };
    getloadavg(load, 1);

    run.seconds = r.seconds;
    run.rate = run.gflop * 1e9 / r.seconds;
    run.of_sgemm = run.rate / (sgemm * run.threads);
    run.cpu_rate = run.gflop * 1e9 / r.cpu_seconds;
    run.peak_mb = r.peak_rss_bytes / 1e6;
    run.per_worker_mb = (r.peak_rss_bytes - weight_bytes) / run.threads / 1e6;
    run.load1 = load[0];
    run.done = true;

    state.counters["wall_s"] = r.seconds;
    state.counters["segments"] = run.segments;
    state.counters["GFLOP/s"] = run.rate * 1e-9;
    state.counters["of_sgemm"] = run.of_sgemm;
    state.counters["GFLOP/cpu_s"] = run.cpu_rate * 1e-9;
    state.counters["peak_RSS_MB"] = run.peak_mb;
    state.counters["per_worker_MB"] = run.per_worker_mb;
    state.counters["load1"] = run.load1;
}

// ---------------------------------------------------------------------------------------------
// The PyTorch run of the four-source network.

struct torch_run
{
    int threads = 4;
    double seconds = 0, network_seconds = 0, load1 = 0;
    int segments = 0;
    bool done = false;
};

torch_run torch_reference;

void run_torch(benchmark::State& state)
{
    const fs::path input = input_wav();
    const fs::path model = model_file("ht4");
    if (model.empty())
    {
        state.SkipWithError("the model generator failed");
        return;
    }
    const fs::path log = work_folder / "torch_ht4.log";
    child_result r;
    for (auto _ : state)
    {
        r = run_child({ "/usr/bin/python3", TQ_TORCH_REFERENCE, model.string(), input.string(),
                        std::to_string(torch_reference.threads) },
                      log);
        state.SetIterationTime(r.seconds);
    }
    double network = 0;
    int segments = 0;
    if (r.status != 0 ||
        std::sscanf(last_line(log).c_str(), "network_s %lf segments %d", &network, &segments) != 2)
    {
        state.SkipWithError(("the PyTorch run failed: " + last_line(log)).c_str());
        return;
    }
    double load[1] = { 0 };
    getloadavg(load, 1);
    torch_reference.seconds = r.seconds;
    torch_reference.network_seconds = network;
    torch_reference.segments = segments;
    torch_reference.load1 = load[0];
    torch_reference.done = true;
    state.counters["wall_s"] = r.seconds;
    state.counters["network_s"] = network;
    state.counters["segments"] = segments;
    state.counters["load1"] = load[0];
}

void register_all()
{
    benchmark::RegisterBenchmark("sgemm_2048_single_thread", sgemm_baseline)->Iterations(1);
    benchmark::RegisterBenchmark("sgemm_2048_four_at_once", sgemm_four_at_once)->Iterations(1);

    struct program
    {
        const char* name;
        const char* path;
        std::vector<std::string> kinds;
    };
    std::vector<program> programs { { "tonequill-separator", TQ_SEPARATOR, { "ht4", "ht6" } } };
#ifdef TQ_DRUMSEP
    programs.push_back({ "tonequill-drumsep", TQ_DRUMSEP, { "v3" } });
#endif
    const char* baseline_dir = std::getenv("TQ_BASELINE_BIN_DIR");
    for (const program& p : programs)
        for (const std::string& kind : p.kinds)
            for (const int threads : { 1, 2, 4 })
            {
                const segment_count count = segments_for(input_samples, threads);
                if (count.fewest != count.most)
                    std::fprintf(stderr, "%s %s x%d: %d to %d segments depending on the offsets\n", p.name,
                                 kind.c_str(), threads, count.fewest, count.most);
                const double gflop = count.most * segment_gflop(kind);
                if (baseline_dir != nullptr)
                    runs.push_back({ std::string("baseline/") + p.name,
                                     (fs::path(baseline_dir) / p.name).string(), kind, threads, count.most,
                                     gflop });
                runs.push_back({ p.name, p.path, kind, threads, count.most, gflop });
            }
    // The runs live in a vector that no longer grows: their addresses stay valid.
    for (std::size_t i = 0; i < runs.size(); ++i)
    {
        program_run& run = runs[i];
        const std::string name = run.program + "/" + run.kind + "/threads:" + std::to_string(run.threads);
        benchmark::RegisterBenchmark(name.c_str(),
                                     [&run](benchmark::State& s) { run_program(s, run.path, run); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    }
    benchmark::RegisterBenchmark("torch-reference/ht4/threads:4", run_torch)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("sgemm_2048_single_thread_again", sgemm_baseline)->Iterations(1);
}

void print_summary()
{
    std::printf(
        "\n30 s stereo input (%ld samples); single-thread sgemm %d^3: %.1f GFLOP/s (best of the run)\n",
        input_samples, sgemm_size, best_sgemm_rate * 1e-9);
    if (four_at_once_ratio > 0.0)
        std::printf("four single-thread sgemm at once: %.0f%% of four times one\n", 100 * four_at_once_ratio);
    std::printf("arithmetic per segment: ht4 %.1f GFLOP, ht6 %.1f GFLOP, v3 %.1f GFLOP\n",
                segment_gflop("ht4"), segment_gflop("ht6"), segment_gflop("v3"));
    std::printf("%-28s %-5s %7s %8s %7s %7s %8s %9s %10s %8s %10s %6s\n", "program", "model", "threads",
                "segments", "GFLOP", "wall s", "GFLOP/s", "of sgemm", "GFLOP/cpu", "peak MB", "worker MB",
                "load1");
    std::map<std::string, std::map<int, double>> peaks; // by program and model
    for (const program_run& r : runs)
    {
        if (!r.done)
            continue;
        std::printf("%-28s %-5s %7d %8d %7.0f %7.1f %8.1f %8.0f%% %10.1f %8.0f %10.0f %6.1f\n",
                    r.program.c_str(), r.kind.c_str(), r.threads, r.segments, r.gflop, r.seconds,
                    r.rate * 1e-9, 100 * r.of_sgemm, r.cpu_rate * 1e-9, r.peak_mb, r.per_worker_mb, r.load1);
        peaks[r.program + " " + r.kind][r.threads] = r.peak_mb;
    }
    if (torch_reference.done)
    {
        std::printf("PyTorch, the ht4 network, %d threads: %d segments, %.1f s of network (%.1f s wall), "
                    "load1 %.1f\n",
                    torch_reference.threads, torch_reference.segments, torch_reference.network_seconds,
                    torch_reference.seconds, torch_reference.load1);
        for (const program_run& r : runs)
            if (r.done && r.program == "tonequill-separator" && r.kind == "ht4" &&
                r.threads == torch_reference.threads)
                std::printf(
                    "tonequill-separator ht4 at %d threads, whole run: %.2fx faster than PyTorch's network "
                    "time\n",
                    r.threads, torch_reference.network_seconds / r.seconds);
    }
    // What one more worker costs, independent of how the shared part is estimated.
    for (const auto& [kind, by_threads] : peaks)
        if (by_threads.count(1) && by_threads.count(4))
            std::printf("%s: peak grows by %.0f MB per added worker (1 -> 4 threads)\n", kind.c_str(),
                        (by_threads.at(4) - by_threads.at(1)) / 3);
}

} // namespace

int main(int argc, char** argv)
{
    openblas_set_num_threads(1);
    char folder[] = "/tmp/tq-sepbench-XXXXXX";
    if (!mkdtemp(folder))
    {
        std::perror("mkdtemp");
        return 1;
    }
    work_folder = folder;
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    fs::remove_all(work_folder);
    return 0;
}
