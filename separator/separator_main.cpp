// The driver of both separator programs: read one recording, load a model, run the
// segment-parallel inference and write one 32-bit float WAV file per network output.
// Built twice: as tonequill-separator (hybrid transformer) and, with
// TQ_DRUM_SEPARATOR defined, as tonequill-drumsep (hybrid v3).

#include "separator/audio_file_io.hpp"
#include "separator/parallel_driver.hpp"
#include "separator/wav_writer.hpp"

#ifdef TQ_DRUM_SEPARATOR
#include "separator/htv3_inference.hpp"
#include "separator/htv3_model.hpp"
#else
#include "separator/ht_inference.hpp"
#include "separator/ht_model.hpp"
#endif

#include <cblas.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace
{
const char* const stemNames[] = { "drums", "bass", "other", "vocals", "guitar", "piano" };

#ifdef TQ_DRUM_SEPARATOR
struct Flavour
{
    using model_type = sepnet_v3::htv3_model;
    static bool load(const std::string& path, model_type* m, int threads)
    {
        return sepnet_v3::load_htv3_model(path, m, threads);
    }
    static int sources(const model_type&) { return 4; }
    static std::string startLine(const model_type&) { return "Starting hybrid v3 inference"; }
    static Eigen::Tensor<float, 3> infer(const model_type& m, Eigen::MatrixXf audio, int threads)
    {
        return sepnetthreaded_v3::threaded_inference(m, std::move(audio), threads, "");
    }
};
#else
struct Flavour
{
    using model_type = sepnet::ht_model;
    static bool load(const std::string& path, model_type* m, int threads)
    {
        return sepnet::load_ht_model(path, m, threads);
    }
    static int sources(const model_type& m) { return m.is_4sources ? 4 : 6; }
    static std::string startLine(const model_type& m)
    {
        return "Starting hybrid transformer (" + std::to_string(sources(m)) + "-source) inference";
    }
    static Eigen::Tensor<float, 3> infer(const model_type& m, Eigen::MatrixXf audio, int threads)
    {
        return sepnetthreaded::threaded_inference(m, std::move(audio), threads, "");
    }
};
#endif

// The thread count as a whole decimal number and nothing else ("4x" is refused, not read
// as 4). False when there is no number, it does not fit, or text follows it.
bool parseThreadCount(const std::string& text, int& out)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || *end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return false;
    out = static_cast<int>(value);
    return true;
}

std::string quoted(const std::string& path)
{
    std::string q = "\"";
    for (char c : path)
    {
        if (c == '"' || c == '\\')
            q += '\\';
        q += c;
    }
    return q + "\"";
}

// Memory grows with the input and with the thread count: every worker holds its part's
// input, its network's layer outputs and its result beside the whole recording and the
// joined result. One minute of input peaked at 0.53 GB at one thread, 1.18 GB at four and
// 2.05 GB at eight (a four-source model). Longer inputs are refused while they decode.
constexpr double longestInputSeconds = 15 * 60;

// A crafted file can make a codec library raise a signal (libvorbis divides by a value from
// the setup header). Such a run ends with a line that says so and status 1, not a bare signal.
class DecoderCrashReport
{
public:
    explicit DecoderCrashReport(const std::string& path)
    {
        message() = "[ERROR] the decoder crashed on " + path + " (a damaged or crafted file)\n";
        struct sigaction action
        {
        };
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(signals); ++i)
            sigaction(signals[i], &action, &previous[i]);
    }
    ~DecoderCrashReport()
    {
        for (size_t i = 0; i < std::size(signals); ++i)
            sigaction(signals[i], &previous[i], nullptr);
    }
    DecoderCrashReport(const DecoderCrashReport&) = delete;
    DecoderCrashReport& operator=(const DecoderCrashReport&) = delete;

private:
    static std::string& message()
    {
        static std::string text;
        return text;
    }
    static void onSignal(int)
    {
        // Only async-signal-safe calls: the text was made before decoding began.
        const std::string& text = message();
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        ::_exit(1);
    }

    static constexpr int signals[] = { SIGFPE, SIGSEGV, SIGBUS, SIGILL };
    struct sigaction previous[std::size(signals)] {};
};

// The layers make and free outputs of tens of megabytes many times a segment. On 4 KiB pages
// their page faults and TLB misses cost up to a sixth of a run (the drum network at one
// thread: 17.6 s against 14.7 s). glibc's allocator backs its memory with transparent huge
// pages when its "hugetlb" tunable asks for it, and tunables are read only when a program
// starts: so the program starts itself once more with the tunable added. A tunable the
// caller set already, either way, is kept; where the restart fails the run goes on as it is.
void startOnHugePages(char** argv)
{
    const char* const name = "GLIBC_TUNABLES";
    const char* const current = std::getenv(name);
    const std::string before = current != nullptr ? current : "";
    if (before.find("glibc.malloc.hugetlb") != std::string::npos)
        return;
    const std::string tunables =
        before.empty() ? "glibc.malloc.hugetlb=1" : before + ":glibc.malloc.hugetlb=1";
    if (::setenv(name, tunables.c_str(), 1) != 0)
        return;
    ::execv("/proc/self/exe", argv);
    if (current != nullptr)
        ::setenv(name, current, 1);
    else
        ::unsetenv(name);
}

void printUsage(std::ostream& out, const char* program)
{
    out << "Usage: " << program << " <model file> <wav file> <out dir> <num threads>" << std::endl;
}

int usage(const char* program)
{
    printUsage(std::cerr, program);
    return 1;
}

// Makes the output folder and proves that a file can be made in it, before minutes of
// inference are spent on a run whose outputs could not be kept. The folders it made are
// removed again (while still empty) when the run ends before writing anything.
class OutputFolder
{
public:
    explicit OutputFolder(std::string folder) : folder(std::move(folder)) {}
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;
    ~OutputFolder()
    {
        if (!used)
            for (const auto& made : created)
                ::rmdir(made.c_str());
    }

    bool prepare(std::string& why)
    {
        std::error_code error;
        for (auto p = std::filesystem::absolute(folder, error);
             !p.empty() && !std::filesystem::exists(p, error); p = p.parent_path())
        {
            created.push_back(p.string());
            if (p == p.parent_path())
                break;
        }
        std::filesystem::create_directories(folder, error);
        if (error)
        {
            why = "cannot create the output folder " + folder + ": " + error.message();
            return false;
        }
        if (!std::filesystem::is_directory(folder, error))
        {
            why = "the output folder " + folder + " is not a folder";
            return false;
        }
        std::string probe = (std::filesystem::path(folder) / ".write-check-XXXXXX").string();
        const int fd = ::mkstemp(probe.data());
        if (fd < 0)
        {
            why = "cannot write in the output folder " + folder + ": " + std::strerror(errno);
            return false;
        }
        ::close(fd);
        ::unlink(probe.c_str());
        return true;
    }

    void keep() { used = true; }

private:
    std::string folder;
    std::vector<std::string> created; // deepest first
    bool used = false;
};

// Answers -1 when the run goes on, or the exit status when it ends here.
int checkOptions(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            printUsage(std::cout, argv[0]);
            return 0;
        }
        if (arg.size() > 1 && arg[0] == '-' && !std::isdigit(static_cast<unsigned char>(arg[1])))
        {
            std::cerr << "[ERROR] unknown option " << arg << std::endl;
            return usage(argv[0]);
        }
    }
    return argc != 5 ? usage(argv[0]) : -1;
}

// The recording as two rows of samples (a mono file on both); false when it cannot be
// separated, with the reason said.
bool readInput(const std::string& inputPath, Eigen::MatrixXf& audio)
{
    auto record = std::make_unique<afr::AudioData>();
    auto reader = std::make_unique<afr::AudioFileIO>();
    reader->SetMaximumSeconds(longestInputSeconds);
    try
    {
        const DecoderCrashReport crashReport(inputPath);
        reader->Load(*record, inputPath);
    }
    catch (const afr::UnsupportedExtensionEx& e)
    {
        std::cerr << "[ERROR] " << e.what() << ": " << inputPath << std::endl;
        return false;
    }
    catch (const std::exception&)
    {
        return false; // the reader has said why, in its own line
    }

    if (record->sampleRate != 44100)
    {
        std::cerr << "[ERROR] separator_main only supports the following sample rate (Hz): 44100"
                  << std::endl;
        return false;
    }
    const int32_t channels = record->channelCount;
    const uint64_t frames = channels > 0 ? record->samples.size() / static_cast<uint64_t>(channels) : 0;
    std::cout << "Input samples: " << frames << std::endl;
    std::cout << "Length in seconds: " << record->lengthSeconds << std::endl;
    std::cout << "Number of channels: " << channels << std::endl;
    if (channels != 1 && channels != 2)
    {
        std::cerr << "[ERROR] separator_main only supports mono and stereo audio" << std::endl;
        return false;
    }

    const auto n = static_cast<Eigen::Index>(frames);
    if (!sepnetthreaded::thread_count_fits(n, 1))
    {
        std::cerr << "[ERROR] separator_main needs at least " << sepnetthreaded::shortest_part
                  << " input samples (1.5 seconds)" << std::endl;
        return false;
    }
    audio.resize(2, n);
    const float* s = record->samples.data();
    for (Eigen::Index i = 0; i < n; ++i)
    {
        audio(0, i) = channels == 1 ? s[i] : s[2 * i];
        audio(1, i) = channels == 1 ? s[i] : s[2 * i + 1];
    }
    return true;
}

// The network, or null when the file does not hold one whole.
std::unique_ptr<Flavour::model_type> loadModel(const std::string& modelPath, int threads)
{
    auto model = std::make_unique<Flavour::model_type>();
    bool loaded = Flavour::load(modelPath, model.get(), threads);
    // A file that lacks records loads, but its network would run on zero weights.
    if (loaded && !model->missing_records.empty())
    {
        std::cerr << "[ERROR] the model file lacks " << model->missing_records.size()
                  << " of the network's tensors, the first is '" << model->missing_records.front() << "'"
                  << std::endl;
        loaded = false;
    }
    std::cout << "ht_model_load returned " << (loaded ? "true" : "false") << std::endl;
    if (!loaded)
    {
        std::cerr << "Error loading model" << std::endl;
        return nullptr;
    }
    return model;
}

// Writes source `t` of the result as a stereo float WAV in the output folder.
bool writeStem(const Eigen::Tensor<float, 3>& result, int t, Eigen::Index frames,
               const std::string& outputFolder)
{
    std::error_code folderError;
    std::filesystem::create_directories(outputFolder, folderError);
    const std::string path =
        (std::filesystem::path(outputFolder) / ("target_" + std::to_string(t) + "_" + stemNames[t] + ".wav"))
            .string();
    std::cout << "Writing wav file " << quoted(path) << std::endl;

    afr::AudioData out;
    out.channelCount = 2;
    out.sampleRate = 44100;
    out.samples.resize(static_cast<size_t>(frames) * 2);
    for (Eigen::Index i = 0; i < frames; ++i)
    {
        out.samples[static_cast<size_t>(2 * i)] = result(t, 0, i);
        out.samples[static_cast<size_t>(2 * i + 1)] = result(t, 1, i);
    }
    afr::EncoderParams params;
    params.channelCount = 2;
    params.targetFormat = afr::PCMFormat::float32;
    params.dither = afr::DitherType::triangular;
    const int status = afr::encode_wav_to_disk(params, out, path);
    std::cout << "Encoder Status: " << status << std::endl;
    // A stem that could not be written is a failed run: the caller must not take the
    // outputs of a run that ends with a status other than 0.
    if (status != 0)
    {
        std::cerr << "[ERROR] could not write " << path << " (encoder status " << status
                  << (status == 2   ? ": cannot create the file"
                      : status == 3 ? ": the disk is full or the write failed"
                                    : "")
                  << ")" << std::endl;
        return false;
    }
    return true;
}

int run(int argc, char** argv)
{
    if (const int status = checkOptions(argc, argv); status >= 0)
        return status;
    std::cout << "separator_main (Multi-threaded) driver program" << std::endl;

    const std::string modelPath = argv[1];
    const std::string inputPath = argv[2];
    const std::string outputFolder = argv[3];
    int requestedThreads = 0;
    // A count that is no number, or no positive number, is a usage error rather than a run
    // that cannot be split into parts.
    if (!parseThreadCount(argv[4], requestedThreads) || requestedThreads < 1)
    {
        std::cerr << "[ERROR] <num threads> must be a whole number of 1 or more, not '" << argv[4] << "'"
                  << std::endl;
        return usage(argv[0]);
    }

    Eigen::MatrixXf audio;
    if (!readInput(inputPath, audio))
        return 1;

    OutputFolder output(outputFolder);
    std::string folderProblem;
    if (!output.prepare(folderProblem))
    {
        std::cerr << "[ERROR] " << folderProblem << std::endl;
        return 1;
    }

    // Too many threads for a short input are lowered to the most that still give every
    // part its context, rather than reading past the recording.
    const int threads = sepnetthreaded::usable_thread_count(audio.cols(), requestedThreads);
    auto model = loadModel(modelPath, threads);
    if (model == nullptr)
        return 1;

    const int sources = Flavour::sources(*model);
    std::cout << Flavour::startLine(*model) << std::endl;
    // The recording goes to the driver, which gives it back once it has cut the parts.
    const Eigen::Index frames = audio.cols();
    const Eigen::Tensor<float, 3> result = Flavour::infer(*model, std::move(audio), threads);
    model.reset();
    output.keep();
    for (int t = 0; t < sources; ++t)
        if (!writeStem(result, t, frames, outputFolder))
            return 1;
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    startOnHugePages(argv);
    // Each worker thread would otherwise get an arena of its own, which grows its heaps a few
    // megabytes at a time and unmaps a heap as soon as it empties. The memory at each step's edge
    // is mapped in 4 KiB pages rather than huge ones, so the workers faulted hundreds of megabytes
    // in 4 KiB at a time, afresh at every segment (the drum network at four threads: 137,000 small
    // faults against 15,000, 5.3 s against 4.9 s). The main arena grows in huge-page steps, keeps
    // what is freed up to its trim threshold and lets a worker reuse what another freed, with no
    // higher peak. The workers allocate a few large blocks a layer: sharing its lock costs nothing
    // measurable.
    mallopt(M_ARENA_MAX, 1);
    // The driver runs its own worker per part: BLAS stays on the calling thread.
    openblas_set_num_threads(1);
    // A file-size limit fails a stem's write, which is reported like a full disk, rather
    // than ending the run without a word; a run stopped by a signal leaves no partial stem.
    ::signal(SIGXFSZ, SIG_IGN);
    afr::RemovePartialFilesOnStop();
    // Every failure ends in one line and status 1, never an abort with a core file.
    try
    {
        return run(argc, argv);
    }
    catch (const std::bad_alloc&)
    {
        std::cerr << "[ERROR] out of memory" << std::endl;
    }
    catch (const std::exception& e)
    {
        std::cerr << "[ERROR] " << e.what() << std::endl;
    }
    return 1;
}
