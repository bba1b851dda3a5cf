#include "master/reference/ReferenceJob.h"

#include "master/reference/ImportMessages.h"
#include "master/reference/StemFiles.h"

#include "platform/Folders.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <new>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr int rateFrames = 44100;
constexpr int scanChunkSeconds = 10;
/** The separators need this many frames of context on each side of a part. */
constexpr int64_t partContext = 33075;

using ImportMessages::cancelled;
using ImportMessages::outOfMemory;
using ImportMessages::silent;
using ImportMessages::unreadable;
using ImportMessages::workFileFailed;
const juce::String stemFilesFailed = "Couldn't write the stem files";

/** Below this RMS (-60 dBFS) an excerpt holds nothing worth measuring. */
constexpr double silenceRms = 0.001;
/** Per 100 ms, how much of the way to its ceiling a silent child's bar moves. */
constexpr float creepStep = 0.05f;

/** Scratch names across every job and preview of this process. */
std::atomic<int> workCounter { 0 };

double rmsOf(const juce::AudioBuffer<float>& audio)
{
    double sum = 0.0;
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
    {
        const float* x = audio.getReadPointer(ch);
        for (int i = 0; i < audio.getNumSamples(); ++i)
            sum += static_cast<double>(x[i]) * x[i];
    }
    const double n = static_cast<double>(audio.getNumSamples()) * audio.getNumChannels();
    return n > 0 ? std::sqrt(sum / n) : 0.0;
}

bool existsAsFile(const juce::File& f)
{
    return f != juce::File() && f.existsAsFile();
}

/** Energy of every whole second of `reader`'s two channels, every fourth sample; false
    when cancelled or unreadable. */
bool secondEnergies(juce::AudioFormatReader& reader, std::vector<double>& energies,
                    const std::atomic<bool>& cancel)
{
    const int64_t seconds = reader.lengthInSamples / rateFrames;
    energies.assign(static_cast<size_t>(seconds), 0.0);
    juce::AudioBuffer<float> chunk(2, scanChunkSeconds * rateFrames);
    for (int64_t first = 0; first < seconds; first += scanChunkSeconds)
    {
        if (cancel.load())
            return false;
        const int count = static_cast<int>(std::min<int64_t>(scanChunkSeconds, seconds - first));
        if (!reader.read(&chunk, 0, count * rateFrames, first * rateFrames, true, true))
            return false;
        const float* l = chunk.getReadPointer(0);
        const float* r = chunk.getReadPointer(1);
        for (int s = 0; s < count; ++s)
        {
            double e = 0.0;
            for (int k = 0; k < 11025; ++k)
            {
                const int i = s * rateFrames + 4 * k;
                e += static_cast<double>(l[i]) * l[i] + static_cast<double>(r[i]) * r[i];
            }
            energies[static_cast<size_t>(first + s)] = e;
        }
    }
    return true;
}
} // namespace

// --- environment -----------------------------------------------------------------------

ReferenceJob::Environment ReferenceJob::systemEnvironment()
{
    Environment e;
    e.dataFolder = juce::File(juce::String::fromUTF8(tq::platform::dataFolder().c_str()));
    e.programFolders = { juce::File("/usr/local/bin"), juce::File("/usr/bin") };
    const auto home = tq::platform::homeFolder();
    if (!home.empty())
        e.programFolders.push_back(
            juce::File(juce::String::fromUTF8(home.c_str())).getChildFile(".local/bin"));
    for (const auto& f : tq::platform::systemModelFolders())
        e.modelFolders.push_back(juce::File(juce::String::fromUTF8(f.c_str())));
    // A refused data folder is empty: nothing may then be looked for below "/".
    if (e.dataFolder != juce::File())
    {
        const auto separatorFolder = e.dataFolder.getChildFile("separator");
        e.programFolders.push_back(separatorFolder);
        e.modelFolders.push_back(separatorFolder);
    }
    return e;
}

ReferenceJob::ReferenceJob(Environment environment) : env(std::move(environment))
{
    // A host that crashed mid-import left its folders behind; nobody else will clear them.
    clearStaleWork(env.dataFolder);
}

juce::String ReferenceJob::unavailableReason() const
{
    if (env.dataFolder != juce::File())
        return {};
    return "Importing is unavailable: the Tonequill data folder (~/.local/share/Tonequill, or "
           "$XDG_DATA_HOME/Tonequill) is a symbolic link, not a folder, or another user's. Make it a "
           "folder of your own, then reopen the plug-in.";
}

juce::String ReferenceJob::uniqueWorkName(const juce::String& prefix)
{
    return prefix + "-" + juce::String(static_cast<int>(::getpid())) + "-" + juce::String(++workCounter);
}

void ReferenceJob::clearStaleWork(const juce::File& dataFolder)
{
    if (dataFolder == juce::File())
        return;
    const auto work = dataFolder.getChildFile("work");
    // A link in its place is refused when a job starts; nothing is cleared through it either.
    if (work.isSymbolicLink())
        return;
    for (const auto& entry : juce::RangedDirectoryIterator(
             work, false, "*", juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles))
    {
        // prefix-PID-N; anything else is not ours to judge.
        const auto parts =
            juce::StringArray::fromTokens(entry.getFile().getFileNameWithoutExtension(), "-", "");
        if (parts.size() != 3 || !parts[1].containsOnly("0123456789") || parts[1].isEmpty())
            continue;
        const int pid = parts[1].getIntValue();
        if (pid <= 0 || pid == static_cast<int>(::getpid()))
            continue;
        if (::kill(pid, 0) != 0 && errno == ESRCH)
        {
            if (entry.isDirectory())
                entry.getFile().deleteRecursively(false);
            else
                entry.getFile().deleteFile();
        }
    }
}

ReferenceJob::~ReferenceJob()
{
    stop();
}

juce::File ReferenceJob::findProgram(const char* name) const
{
    for (const auto& folder : env.programFolders)
    {
        const auto f = folder.getChildFile(name);
        if (!f.existsAsFile())
            continue;
        // A program we would run for the user must be theirs or the system's, and
        // writable by nobody else; a planted one further down the table is not reached.
        if (env.checkProgramOwner && !tq::platform::isTrustedExecutable(f.getFullPathName().toStdString()))
            continue;
        return f;
    }
    return {};
}

juce::File ReferenceJob::findModelFile(const char* name) const
{
    for (const auto& folder : env.modelFolders)
    {
        const auto f = folder.getChildFile(name);
        if (f.existsAsFile())
            return f;
    }
    return {};
}

// --- start and stop ------------------------------------------------------------------------

void ReferenceJob::setCompletion(Completion completion)
{
    if (!running.load())
        onComplete = std::move(completion);
}

void ReferenceJob::refuse()
{
    if (!running.load())
        stage = failed;
}

bool ReferenceJob::start(const juce::File& file, const juce::String& name, double startSeconds,
                         const std::function<void()>& starting)
{
    if (running.load())
        return false;
    if (worker.joinable())
    {
        cancelRequested.exchange(true);
        process.kill();
        worker.join();
    }
    // A cancel that reached the previous import after it had ended is not this one's.
    cancelRequested.exchange(false);
    running.exchange(true);
    stage.exchange(decoding);
    progress.exchange(0.0f);
    if (starting)
        starting();
    worker = std::thread([this, file, name, startSeconds] { workerBody(file, name, startSeconds); });
    return true;
}

void ReferenceJob::stop()
{
    cancelRequested.exchange(true);
    process.signal(SIGTERM);
    if (worker.joinable())
        worker.join();
    cancelRequested.exchange(false);
}

void ReferenceJob::cancel()
{
    if (!running.load())
        return;
    cancelRequested.exchange(true);
    process.signal(SIGTERM);
}

void ReferenceJob::workerBody(juce::File file, juce::String name, double startSeconds)
{
    // Below the host's threads, but not as low as the separators it starts.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);

    const auto jobFolder = newJobFolder();
    Result result;
    if (jobFolder == juce::File())
    {
        result.name = name;
        result.message = workFileFailed;
    }
    else
    {
        result = run(file, name, startSeconds, jobFolder);
    }
    // The last moment a cancel can still keep the entry out of the library.
    if (result.ok && cancelRequested.load())
    {
        result.ok = false;
        result.message = cancelled;
    }

    bool kept = false;
    if (onComplete)
        kept = onComplete(result, jobFolder);
    // "done" only once the entry is stored: a result the completion could not keep is a
    // failure, whose message the completion has already given.
    stage.exchange(result.ok && (kept || !onComplete) ? done : failed);
    // Running until the completion has stored the entry: whoever sees the job stopped
    // finds its entry (or its message) already there.
    running.exchange(false);
    // The song file is deleted only once its entry is safely stored, and only when it is
    // the job's own copy (an upload or a take).
    if (result.ok && kept && isOwnInputFile(file, env.dataFolder))
        file.deleteFile();
    if (jobFolder != juce::File())
        jobFolder.deleteRecursively();
}

juce::File ReferenceJob::newJobFolder()
{
    if (env.dataFolder == juce::File())
        return {};
    const auto work = env.dataFolder.getChildFile("work");
    if (!tq::platform::ensurePrivateFolder(work.getFullPathName().toStdString()))
        return {};
    // Named by process and a count shared by every job of the process: two masters in one
    // host, or two hosts, never share a folder. A name that exists already (left by a
    // crashed process whose id came back) is skipped, never cleared.
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const auto folder = work.getChildFile(uniqueWorkName("import"));
        if (::mkdir(folder.getFullPathName().toRawUTF8(), 0700) == 0)
            return folder;
        if (errno != EEXIST)
            return {};
    }
    return {};
}

bool ReferenceJob::isOwnInputFile(const juce::File& file, const juce::File& dataFolder)
{
    if (dataFolder == juce::File())
        return false;
    const auto parent = file.getParentDirectory();
    if (parent == dataFolder.getChildFile("incoming"))
        return file.getFileNameWithoutExtension() == "dropped";
    return file == dataFolder.getChildFile("captures").getChildFile("capture.wav");
}

// --- children --------------------------------------------------------------------------------

void ReferenceJob::advance(float p)
{
    float shown = progress.load();
    while (p > shown)
        if (progress.compare_exchange_weak(shown, p))
        {
            if (progressHook)
                progressHook(p);
            return;
        }
}

bool ReferenceJob::cancelledAt(Boundary point)
{
    if (boundaryHook)
        boundaryHook(point);
    return cancelRequested.load();
}

bool ReferenceJob::runChild(const std::vector<std::string>& argv, ProgressLines* lines, int& exitStatus,
                            float creepTo)
{
    exitStatus = -1;
    if (!process.start(argv))
        return false;
    const auto setProgress = [this](float p) { advance(p); };
    std::string chunk;
    auto lastCreep = std::chrono::steady_clock::now();
    for (;;)
    {
        if (const auto now = std::chrono::steady_clock::now();
            creepTo > 0.0f && (lines == nullptr || !lines->heard()) &&
            now - lastCreep >= std::chrono::milliseconds(100))
        {
            lastCreep = now;
            const float shown = progress.load();
            if (shown < creepTo)
                advance(shown + (creepTo - shown) * creepStep);
        }
        if (cancelRequested.load())
        {
            process.signal(SIGTERM);
            if (!process.tryWait(env.terminateGraceMs))
                process.kill();
            process.wait();
            return false;
        }
        chunk.clear();
        const bool open = process.readSome(chunk, 100);
        if (lines != nullptr && !chunk.empty())
            lines->feed(chunk.data(), chunk.size(), setProgress);
        // The child has ended when its pipe closes, or when it is gone while something
        // it started still holds the pipe.
        if (!open || process.tryWait(0))
            break;
    }
    exitStatus = process.wait();
    return true;
}

int ReferenceJob::separatorThreads(int logicalProcessors, int64_t frames) noexcept
{
    int threads = logicalProcessors < 3 ? 1 : std::min(logicalProcessors / 3, 4);
    // Each part needs two contexts of its own and the last part one, inside the audio.
    const auto fits = [frames](int t)
    {
        const int64_t part = (frames + t - 1) / t;
        return part >= 2 * partContext && (t - 1) * part + partContext <= frames;
    };
    while (threads > 1 && !fits(threads))
        --threads;
    return threads;
}

bool ReferenceJob::runSeparator(const juce::File& program, const juce::File& model, const juce::File& input,
                                const juce::File& outputFolder, float from, float to, int frames)
{
    if (!outputFolder.createDirectory())
        return false;
    const int processors =
        env.logicalProcessors > 0 ? env.logicalProcessors : juce::SystemStats::getNumCpus();
    const int threads = separatorThreads(processors, frames);
    const std::vector<std::string> argv {
        env.nice.getFullPathName().toStdString(),
        "-n",
        "19",
        program.getFullPathName().toStdString(),
        model.getFullPathName().toStdString(),
        input.getFullPathName().toStdString(),
        outputFolder.getFullPathName().toStdString() + "/",
        std::to_string(threads),
    };
    ProgressLines lines(from, to, threads);
    int status = 0;
    // Until its first progress line (the model loads), the bar creeps a tenth into the range.
    if (!runChild(argv, &lines, status, from + 0.1f * (to - from)) || cancelRequested.load())
        return false;
    // A program that reports a failure (a write that did not complete, a full disk) may
    // still have left both files, one of them cut short: its word counts first.
    return status == 0 && outputFolder.getChildFile("target_0_drums.wav").existsAsFile() &&
           outputFolder.getChildFile("target_3_vocals.wav").existsAsFile();
}

void ReferenceJob::ProgressLines::feed(const char* data, size_t size, const std::function<void(float)>& set)
{
    pending.append(data, size);
    size_t lineStart = 0;
    for (;;)
    {
        const size_t end = pending.find('\n', lineStart);
        if (end == std::string::npos)
            break;
        const std::string_view line(pending.data() + lineStart, end - lineStart);
        lineStart = end + 1;
        const size_t open = line.find('(');
        const size_t close = line.find("%)");
        if (open == std::string_view::npos || close == std::string_view::npos || open > close)
            continue;
        const auto text = juce::String(std::string(line.substr(open + 1, close - open - 1))).trim();
        const float percent = std::min(text.getFloatValue(), 100.0f);
        if (!(percent > 0.0f))
            continue;
        // "[THREAD n]" names the part; a line without one speaks for the whole run.
        size_t part = 0;
        if (const size_t tag = line.find("[THREAD "); tag != std::string_view::npos && tag < open)
            part = static_cast<size_t>(std::clamp(
                juce::String(std::string(line.substr(tag + 8, open - tag - 8))).getIntValue(), 0, 63));
        if (part >= parts.size())
            parts.resize(part + 1, 0.0f);
        parts[part] = std::max(parts[part], percent);
        float sum = 0.0f;
        for (const float p : parts)
            sum += p;
        const float value = sum / static_cast<float>(parts.size()) * (to - from) / 100.0f + from;
        if (value > shown)
        {
            shown = value;
            set(value);
        }
    }
    pending.erase(0, lineStart);
}

// --- decoding --------------------------------------------------------------------------------

bool ReferenceJob::decodeSong(const juce::File& file, const juce::File& decoded, juce::String& message)
{
    const auto decoder = findDecoder();
    if (!existsAsFile(decoder))
    {
        message = ImportMessages::decoderMissing;
        return false;
    }
    // The song is outside input: a crafted file that breaks a codec library takes down
    // only this child, never the host.
    int status = -1;
    const bool ended = runChild(
        { decoder.getFullPathName().toStdString(), file.getFullPathName().toStdString(),
          decoded.getFullPathName().toStdString(), std::to_string(static_cast<int>(longestSongSeconds)) },
        nullptr, status, 0.045f);
    if (cancelRequested.load())
    {
        message = cancelled;
        return false;
    }
    if (ended && status == 0)
        return true;
    message = ended ? ImportMessages::forDecoderExit(status) : ImportMessages::decoderMissing;
    return false;
}

// --- the import --------------------------------------------------------------------------------

ReferenceJob::Result ReferenceJob::run(const juce::File& file, const juce::String& name, double startSeconds,
                                       const juce::File& jobFolder)
{
    Result result;
    result.name = name;
    const auto fail = [&result](const juce::String& message)
    {
        result.ok = false;
        result.message = message;
        return result;
    };
    const auto checkpoint = [this](float p)
    {
        if (cancelRequested.load())
            return false;
        advance(p);
        return true;
    };

    // Decode, bring to 44100 Hz stereo: in a child, into a float WAV of our own.
    const auto decoded = jobFolder.getChildFile("decoded.wav");
    juce::String message;
    if (!decodeSong(file, decoded, message))
        return fail(message);
    if (cancelledAt(Boundary::decoded) || !checkpoint(0.05f))
        return fail(cancelled);

    juce::AudioBuffer<float> excerpt;
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader(
            wav.createReaderFor(decoded.createInputStream().release(), true));
        if (reader == nullptr || reader->lengthInSamples <= 0 || reader->numChannels != 2)
            return fail(unreadable);
        const int64_t n = reader->lengthInSamples;

        int64_t first = 0;
        if (n > excerptFrames && startSeconds >= 0.0)
        {
            // Clamped as a double first: a start far past the end must not overflow.
            const double wanted = std::min(startSeconds * rate, static_cast<double>(n - excerptFrames));
            first = std::max<int64_t>(static_cast<int64_t>(wanted), 0);
        }
        else if (n > excerptFrames)
        {
            std::vector<double> energies;
            if (!secondEnergies(*reader, energies, cancelRequested))
                return fail(cancelRequested.load() ? cancelled : unreadable);
            first = static_cast<int64_t>(loudestWindow(energies)) * rateFrames;
        }
        if (!checkpoint(0.08f))
            return fail(cancelled);

        const int length = static_cast<int>(std::min<int64_t>(n - first, excerptFrames));
        try
        {
            excerpt.setSize(2, length);
        }
        catch (const std::bad_alloc&)
        {
            return fail(outOfMemory);
        }
        if (!reader->read(&excerpt, 0, length, first, true, true))
            return fail(unreadable);
    }
    decoded.deleteFile();
    if (!checkpoint(0.1f))
        return fail(cancelled);
    if (rmsOf(excerpt) < silenceRms)
        return fail(silent);

    const auto input = jobFolder.getChildFile("input.wav");
    if (!ReferenceMeasure::writeWav(excerpt, input))
        return fail(workFileFailed);
    const int frames = excerpt.getNumSamples();

    // The main separator.
    stage.exchange(separating);
    const auto separator = findSeparator();
    const auto model = findModelFile(separatorModel);
    if (!existsAsFile(separator) || !existsAsFile(model))
        return fail("Separator not installed");
    const auto separated = jobFolder.getChildFile("separated");
    if (!runSeparator(separator, model, input, separated, 0.1f, 0.8f, frames))
        return fail(cancelRequested.load() ? cancelled : juce::String("Stem separation failed"));
    if (cancelledAt(Boundary::separated))
        return fail(cancelled);

    // Measure the mix and the separated stems; write them into the job's "stems".
    stage.exchange(analysing);
    advance(0.88f);
    ReferenceMeasure::analyseBuffer(excerpt, result.mixPrint, result.mixWidth, nullptr);
    excerpt.setSize(0, 0);

    const auto stems = jobFolder.getChildFile("stems");
    if (!stems.createDirectory() || !input.copyFileTo(stems.getChildFile(StemFiles::name(StemFiles::mix))))
        return fail(stemFilesFailed);

    const auto measureAndWrite = [&](const juce::AudioBuffer<float>& audio, int group)
    {
        ReferenceMeasure::analyseBuffer(audio, result.stemPrints[static_cast<size_t>(group)],
                                        result.stemWidths[static_cast<size_t>(group)],
                                        &result.stemFines[static_cast<size_t>(group)]);
        return ReferenceMeasure::writeWav(audio, stems.getChildFile(StemFiles::name(group)));
    };

    struct Separated
    {
        const char* output;
        int group;
        const char* word;
    };
    static constexpr Separated fromSeparator[] = {
        { "target_1_bass.wav", 3, "bass stem" },
        { "target_2_other.wav", 4, "other stem" },
        { "target_3_vocals.wav", 5, "vocal stem" },
    };
    juce::AudioBuffer<float> audio;
    for (const auto& s : fromSeparator)
    {
        if (!ReferenceMeasure::readWav(separated.getChildFile(s.output), audio))
            return fail(juce::String("Separator produced no ") + s.word);
        if (!measureAndWrite(audio, s.group))
            return fail(stemFilesFailed);
        if (cancelRequested.load())
            return fail(cancelled);
    }

    advance(0.93f);
    const auto drumStem = separated.getChildFile("target_0_drums.wav");
    juce::AudioBuffer<float> drums;
    if (!ReferenceMeasure::readWav(drumStem, drums))
        return fail("Separator produced no drum stem");
    if (!measureAndWrite(drums, 6))
        return fail(stemFilesFailed);
    if (cancelledAt(Boundary::stemsMeasured))
        return fail(cancelled);

    // The drum parts: from the drum separator when it can give them, else by crossovers.
    juce::AudioBuffer<float> kick, snare, cymbals;
    bool split = false;
    const auto drumsep = findDrumsepBinary();
    const auto drumModelFile = findModelFile(drumModel);
    if (existsAsFile(drumsep) && existsAsFile(drumModelFile))
    {
        const auto parts = jobFolder.getChildFile("drumstems");
        // Its range starts where the bar already stands.
        const bool good = runSeparator(drumsep, drumModelFile, drumStem, parts, 0.93f, 0.97f, frames);
        if (!good && cancelRequested.load())
            return fail(cancelled);
        juce::AudioBuffer<float> toms;
        if (good && ReferenceMeasure::readWav(parts.getChildFile("target_0_drums.wav"), kick) &&
            ReferenceMeasure::readWav(parts.getChildFile("target_1_bass.wav"), snare) &&
            ReferenceMeasure::readWav(parts.getChildFile("target_2_other.wav"), cymbals) &&
            ReferenceMeasure::readWav(parts.getChildFile("target_3_vocals.wav"), toms))
        {
            const int n = std::min(snare.getNumSamples(), toms.getNumSamples());
            for (int ch = 0; ch < 2; ++ch)
                snare.addFrom(ch, 0, toms, ch, 0, n);
            split = true;
        }
    }
    if (!split)
        ReferenceMeasure::splitDrums(drums, kick, snare, cymbals);
    drums.setSize(0, 0);
    if (cancelledAt(Boundary::drumsSplit))
        return fail(cancelled);

    if (!measureAndWrite(kick, 0) || !measureAndWrite(snare, 1) || !measureAndWrite(cymbals, 2))
        return fail(stemFilesFailed);
    if (cancelledAt(Boundary::measured))
        return fail(cancelled);

    advance(1.0f);
    result.ok = true;
    return result;
}

int ReferenceJob::loudestWindow(const std::vector<double>& energies)
{
    double sum = 0.0, best = -1.0;
    int start = 0;
    for (size_t i = 0; i < energies.size(); ++i)
    {
        sum += energies[i];
        if (i >= 30)
            sum -= energies[i - 30];
        if (i >= 29 && sum > best)
        {
            best = sum;
            start = static_cast<int>(i) - 29;
        }
    }
    return start;
}
