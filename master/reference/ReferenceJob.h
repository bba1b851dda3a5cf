#pragma once
// The reference import: one song file becomes a set of measured stems. A worker thread
// decodes the song in a child process, cuts a 30-second excerpt, runs tonequill-separator
// and then tonequill-drumsep as children, splits and measures the stems and hands the
// result, with the folder that holds its stem files, to the completion function.
//
// Everything an import writes lies in a folder of its own under the data folder's "work";
// nothing else ever writes there, and the completion moves the stems out of it into the
// library entry. Programs, model files and the data folder come in through Environment,
// so tests run the job against stub programs in folders of their own.

#include "master/reference/ReferenceMeasure.h"

#include "platform/Spawn.h"
#include "shared/MeasurementRecords.h"
#include "shared/StemGroups.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class ReferenceJob
{
public:
    static constexpr int numGroups = TonequillShared::numStemGroups;
    static constexpr double rate = ReferenceMeasure::rate;
    static constexpr int excerptFrames = 1323000; // 30 s at 44100 Hz
    /** Songs longer than this are refused before they are decoded. */
    static constexpr double longestSongSeconds = ReferenceMeasure::longestSeconds;

    enum Stage : int32_t
    {
        idle = 0,
        decoding = 1,
        separating = 2,
        analysing = 3,
        done = 4,
        failed = 5,
    };

    /** What an import hands to the completion function. Records stay zeroed (valid 0)
        unless their audio was measured. Group order 0 Kick .. 6 Drum bus. */
    struct Result
    {
        bool ok = false;
        juce::String message; // one fixed sentence on failure; empty on success
        juce::String name;
        TonequillShared::StemProfile mixPrint = zeroed<TonequillShared::StemProfile>();
        std::array<TonequillShared::StemProfile, numGroups> stemPrints =
            zeroedArray<TonequillShared::StemProfile>();
        TonequillShared::WidthPrint mixWidth = zeroed<TonequillShared::WidthPrint>();
        std::array<TonequillShared::WidthPrint, numGroups> stemWidths =
            zeroedArray<TonequillShared::WidthPrint>();
        std::array<TonequillShared::FinePrint, numGroups> stemFines =
            zeroedArray<TonequillShared::FinePrint>();
    };

    /** Called on the worker thread after `running` was cleared, with the result and the
        job's own folder. When the result is ok, `jobFolder`/"stems" holds the eight stem
        files (see StemFiles); the completion may move that folder away. It returns
        true when the result was kept (an ok result stored as a library entry): only then
        is the job's own input file (an upload or a take) deleted. The job deletes
        `jobFolder` with whatever is left in it once the completion returns. */
    using Completion = std::function<bool(const Result&, const juce::File& jobFolder)>;

    /** Where the job finds its programs, model files and data folder. */
    struct Environment
    {
        juce::File dataFolder;                  // holds "work"
        std::vector<juce::File> programFolders; // searched in order for the programs
        std::vector<juce::File> modelFolders;   // searched in order for the model files
        juce::File nice { "/usr/bin/nice" };    // runs the separators at the lowest priority
        int logicalProcessors = 0;              // 0: ask the system
        bool checkProgramOwner = true;          // programs must pass the launch trust check
        int terminateGraceMs = 1000;            // a child's time to end after SIGTERM, then SIGKILL
    };

    /** The folders of this system: programs in /usr/local/bin, /usr/bin, ~/.local/bin,
        then the data folder's "separator"; models in /usr/local/share/tonequill,
        /usr/share/tonequill, then the data folder's "separator". */
    static Environment systemEnvironment();

    explicit ReferenceJob(Environment environment = systemEnvironment());
    ~ReferenceJob(); // cancels, stops a running child and joins the worker

    ReferenceJob(const ReferenceJob&) = delete;
    ReferenceJob& operator=(const ReferenceJob&) = delete;

    /** Message thread. False, changing nothing, while an import runs. Otherwise joins the
        previous worker and starts an import of `file` under `name`; `startSeconds` >= 0
        chooses the excerpt's start, a negative value the loudest 30 seconds. `starting`
        runs on the calling thread between the two, once the previous worker (and so its
        completion) has ended and before the new one exists: what it records about the
        import is in place before the import can end. */
    bool start(const juce::File& file, const juce::String& name, double startSeconds,
               const std::function<void()>& starting = {});

    /** Stops a running import from outside: sets the cancel flag, asks a running child
        to end (SIGTERM; the worker sends SIGKILL when it does not) and joins the worker.
        Must not be called with a lock the completion takes. */
    void stop();

    /** Asks a running import to end without waiting for it (message thread): sets the
        cancel flag and sends SIGTERM to a running child; the worker sends SIGKILL when the
        child does not end, and the import ends with "Cancelled". Nothing when none runs. */
    void cancel();

    /** The worker's body, callable directly by tests. Writes into `jobFolder`. */
    Result run(const juce::File& file, const juce::String& name, double startSeconds,
               const juce::File& jobFolder);

    /** Sets the completion; only while no import runs. */
    void setCompletion(Completion completion);
    /** Whether an import runs; cleared before its completion is called. */
    bool isRunning() const noexcept { return running.load(); }
    /** Whether the running import was asked to stop. */
    bool isCancelRequested() const noexcept { return cancelRequested.load(); }
    /** The stage of the running or last import. */
    Stage currentStage() const noexcept { return static_cast<Stage>(stage.load()); }
    /** The running or last import's progress, 0..1. */
    float currentProgress() const noexcept { return progress.load(); }
    /** An import refused before it started (its file is gone) ends here as failed; nothing
        while one runs. */
    void refuse();
    /** When set, called on the worker with each new value of the progress, in the order the
        bar takes them: tests see every value, however briefly it is shown. Only while no
        import runs. */
    void setProgressHook(std::function<void(float)> hook) { progressHook = std::move(hook); }

    // --- programs and model files --------------------------------------------------------
    static constexpr const char* separatorProgram = "tonequill-separator";
    static constexpr const char* drumsepProgram = "tonequill-drumsep";
    static constexpr const char* decoderProgram = "tonequill-decode";
    static constexpr const char* separatorModel = "tq-model-ht-4s-f16.bin";
    static constexpr const char* drumModel = "tq-model-drums-4s-f16.bin";

    juce::File findSeparator() const { return findProgram(separatorProgram); }
    juce::File findDrumsepBinary() const { return findProgram(drumsepProgram); }
    juce::File findDecoder() const { return findProgram(decoderProgram); }
    /** True when every program an import runs is there (the decoder, the separator and its
        model); the drum program and its model are optional. */
    bool importInstalled() const
    {
        const auto there = [](const juce::File& f) { return f != juce::File() && f.existsAsFile(); };
        return there(findDecoder()) && there(findSeparator()) && there(findModelFile(separatorModel));
    }
    /** Why no import can run at all (the data folder was refused), for the page; empty
        when imports can run. */
    juce::String unavailableReason() const;
    /** The first folder of the table that holds `name` as a file; an empty file when none. */
    juce::File findProgram(const char* name) const;
    juce::File findModelFile(const char* name) const;

    /** Runs one separator to its end on the worker: true when it exited with status 0 and
        the output folder holds "target_0_drums.wav" and "target_3_vocals.wav". Maps the
        child's progress lines onto `from` .. `to`. `excerptFrames` bounds the thread count. */
    bool runSeparator(const juce::File& program, const juce::File& model, const juce::File& input,
                      const juce::File& outputFolder, float from, float to, int excerptFrames);

    /** The start, in whole seconds, of the loudest 30 seconds given each second's energy;
        the earliest of equal windows. 0 for fewer than 30 seconds. */
    static int loudestWindow(const std::vector<double>& secondEnergies);

    /** The separators' thread count: one per three logical processors, 1 to 4, lowered
        until every part of `frames` gets its context, as the programs themselves do. */
    static int separatorThreads(int logicalProcessors, int64_t frames) noexcept;

    /** Turns a separator's console output, arriving in pieces, into progress values.
        Each of the program's `threads` workers reports its own part ("[THREAD n] (p%)"):
        the run's progress is the mean of every part's latest value (a part not heard from
        yet counts as 0), and it never goes down. */
    class ProgressLines
    {
    public:
        ProgressLines(float from, float to, int threads = 1)
            : from(from), to(to), parts(static_cast<size_t>(std::max(threads, 1)), 0.0f)
        {
        }
        /** Feeds one piece; calls `set` with the new progress for each complete line that
            carries a percentage above 0 and moves the bar on. A line without its end waits
            for the next piece. */
        void feed(const char* data, size_t size, const std::function<void(float)>& set);
        /** True once a line has moved the bar. */
        bool heard() const noexcept { return shown >= 0.0f; }

    private:
        float from, to;
        std::vector<float> parts; // latest percentage of each worker
        float shown = -1.0f;
        std::string pending;
    };

    /** The points between an import's steps where a cancel is honoured outside a child
        run. `boundaryHook`, when set, is called there on the worker (tests cancel at each). */
    enum class Boundary
    {
        decoded,       // the song is decoded, the excerpt not yet cut
        separated,     // the main separator's outputs are there
        stemsMeasured, // bass, other, vocals and drums measured, before the drum split
        drumsSplit,    // kick, snare and cymbals are there, not yet measured
        measured,      // everything measured, the entry not yet stored
    };
    void setBoundaryHook(std::function<void(Boundary)> hook) { boundaryHook = std::move(hook); }

    /** Deletes the folders and files in `dataFolder`/"work" that belong to processes which
        are gone (a crashed host's import or preview). Another running process's are kept. */
    static void clearStaleWork(const juce::File& dataFolder);
    /** A name for a scratch file or folder in "work" that no other job, preview or process
        uses: `prefix`-PID-N, N counted across the whole process. */
    static juce::String uniqueWorkName(const juce::String& prefix);

    /** True for the files an import may delete after it succeeded: the upload in the data
        folder's "incoming" ("dropped.*") and the audio helper's take "captures/capture.wav".
        Anything else, a library stem included, is the user's and stays. */
    static bool isOwnInputFile(const juce::File& file, const juce::File& dataFolder);

    const Environment& environment() const noexcept { return env; }
    /** Replaces the environment; only while no import runs. */
    void setEnvironment(Environment e)
    {
        if (!running.load())
            env = std::move(e);
    }

private:
    template <typename T> static T zeroed() noexcept
    {
        T t;
        std::memset(static_cast<void*>(&t), 0, sizeof t);
        return t;
    }
    template <typename T> static std::array<T, numGroups> zeroedArray() noexcept
    {
        std::array<T, numGroups> a;
        std::memset(static_cast<void*>(a.data()), 0, sizeof a);
        return a;
    }

    void workerBody(juce::File file, juce::String name, double startSeconds);
    juce::File newJobFolder();
    bool decodeSong(const juce::File& file, const juce::File& decoded, juce::String& message);
    /** Runs a child to its end, feeding its output to `lines`. While the child says nothing
        the bar creeps towards `creepTo` (a decoder that prints no progress, a model that
        loads), so it never looks stuck. */
    bool runChild(const std::vector<std::string>& argv, ProgressLines* lines, int& exitStatus,
                  float creepTo = -1.0f);
    /** Moves the bar to `p` unless it already shows more: what the user sees never goes back. */
    void advance(float p);
    /** True, after calling the hook, when the import is to stop at `point`. */
    bool cancelledAt(Boundary point);

    Environment env;
    Completion onComplete;
    std::function<void(Boundary)> boundaryHook;
    std::atomic<bool> running { false };
    std::atomic<bool> cancelRequested { false };
    std::atomic<int32_t> stage { idle };
    std::atomic<float> progress { 0.0f };
    std::function<void(float)> progressHook;
    std::thread worker;
    // The separator or decoder child of the running import. Its pid is published and
    // reaped under the class's own mutex, so stop() may signal it from another thread and
    // never reaches a process that is no longer this child.
    tq::platform::ChildProcess process;
};
