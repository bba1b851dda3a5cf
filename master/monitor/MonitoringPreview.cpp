// Previews of a file before it is imported, and auditions of one reference stem. Both
// decode on a worker of their own; a superseded worker is told to stop and then joined,
// so the message thread never waits for a whole decode.

#include "master/monitor/Monitoring.h"

#include "master/library/LibraryStore.h"
#include "master/link/BlockLink.h"
#include "master/match/Learn.h"
#include "master/reference/ReferenceJob.h"

#include "master/library/WorkerPriority.h"
#include "master/monitor/PreviewStage.h"
#include "master/monitor/ReferenceAudio.h"
#include "master/reference/ImportMessages.h"
#include "master/reference/ReferenceMeasure.h"
#include "master/reference/StemFiles.h"

#include "platform/Folders.h"

#include <algorithm>
#include <new>

namespace
{
void stopWorker(std::thread& worker, std::atomic<bool>& cancel)
{
    cancel = true;
    if (worker.joinable())
        worker.join();
    cancel = false;
}
} // namespace

bool Monitoring::startPreview(const juce::File& file, const juce::String& name, bool importRunning)
{
    // The decode's scratch file goes in the data folder: with none, there is no preview
    // (nor an import), and nothing is written anywhere else.
    const juce::File dataFolder = links.importJob.environment().dataFolder;
    if (file.getFullPathName().isEmpty() || !file.existsAsFile() || importRunning ||
        dataFolder == juce::File())
        return false;

    // Paths are compared exactly: two names that differ only in case are two files here.
    if (previewPath.isNotEmpty() && previewPath != file.getFullPathName())
        cancelPreview();
    else
    {
        preview.previewPlaying = false;
        stopWorker(previewThread, previewCancel);
        previewState = 0;
        preview.previewBuffer.clear();
    }

    previewPath = file.getFullPathName();
    previewName = name;
    setPreviewMessage({});
    previewState = 1;
    const double rate = shared.sampleRate.load();
    const juce::File decoder = links.importJob.findDecoder();
    const juce::File work = dataFolder.getChildFile("work");
    previewThread = std::thread(
        [this, file, rate, decoder, work]
        {
            WorkerPriority::lowerToUtility();
            auto audio = std::make_shared<juce::AudioBuffer<float>>();
            // The chosen file is outside input: it is parsed only in the decoder's process.
            const juce::File scratch =
                tq::platform::ensurePrivateFolder(work.getFullPathName().toStdString())
                    ? work.getChildFile(ReferenceJob::uniqueWorkName("preview") + ".wav")
                    : juce::File();
            juce::String why;
            const auto result =
                ReferenceAudio::decodeInChild(decoder, file, scratch, rate, previewCancel, *audio, &why);
            if (result != ReferenceAudio::DecodeResult::ok)
            {
                // A superseded or cancelled preview has nothing to say; the page shows a
                // failed one's reason where its waveform would have been.
                if (result != ReferenceAudio::DecodeResult::cancelled)
                    setPreviewMessage(why);
                previewState = 0;
                return;
            }
            const int64_t n = audio->getNumSamples();
            previewPeaks = ReferenceAudio::peaks(*audio);
            const int64_t length = std::min<int64_t>(static_cast<int64_t>(30.0 * rate), n);
            const int64_t start = ReferenceAudio::selectionStart(previewPeaks, n, length);
            previewDurationSec = static_cast<double>(n) / rate;
            preview.previewRegionStart = start;
            preview.previewRegionLength = length;
            // The render thread owns the play position; it takes the start as a seek.
            preview.previewSeekRequest = start;
            preview.previewBuffer.publish(std::move(audio));
            previewState = 2;
        });
    return true;
}

void Monitoring::cancelPreview()
{
    preview.previewPlaying = false;
    stopWorker(previewThread, previewCancel);
    previewState = 0;
    setPreviewMessage({});
    preview.previewBuffer.clear();

    // Only what the import made for this preview (its upload, the take) is deleted: any other
    // file, a library stem chosen in the dialog or the user's own song, stays.
    const juce::File file(previewPath);
    if (previewPath.isNotEmpty() &&
        ReferenceJob::isOwnInputFile(file, links.importJob.environment().dataFolder))
        file.deleteFile();
    previewPath.clear();
    previewName.clear();
}

juce::File Monitoring::auditionStemsDir() const
{
    juce::String id;
    {
        const juce::ScopedLock lock(links.referenceLock);
        id = links.reference.libraryId;
    }
    const juce::File entry = links.store.entryDir(id);
    if (entry != juce::File())
        return entry.getChildFile("stems");
    const juce::File dataFolder = links.importJob.environment().dataFolder;
    return dataFolder == juce::File() ? juce::File() : dataFolder.getChildFile("stems");
}

bool Monitoring::startStemAudition(int stem)
{
    const juce::String fileName = StemFiles::name(stem);
    const juce::File folder = auditionStemsDir();
    const juce::File file = folder.getChildFile(fileName);
    if (fileName.isEmpty() || folder == juce::File() || !file.existsAsFile())
    {
        audition.auditionState = AuditionStage::off;
        shared.outputMode = normalOutput;
        return false;
    }
    audition.auditionStem = stem;
    audition.auditionState = AuditionStage::referenceStem;
    shared.outputMode = muteOutput;
    auditionLoading = true;
    stopWorker(auditionThread, auditionCancel);
    auditionLoading = true;

    const double rate = shared.sampleRate.load();
    const juce::File decoder = links.importJob.findDecoder();
    const juce::File dataFolder = links.importJob.environment().dataFolder;
    auditionThread = std::thread(
        [this, file, rate, stem, decoder, dataFolder]
        {
            WorkerPriority::lowerToUtility();
            auto stemAudio = std::make_shared<AuditionAudio>();
            const auto result = decodeStem(file, decoder, dataFolder, rate, stemAudio->audio);
            if (result == ReferenceAudio::DecodeResult::ok)
            {
                stemAudio->segments = ReferenceAudio::activeSegments(stemAudio->audio, rate);
                publishAuditionStem(std::move(stemAudio), stem);
            }
            else if (result != ReferenceAudio::DecodeResult::cancelled)
            {
                // Silence would look like a stem that plays nothing: give the mix back, and
                // say why, when the audition still waits for this stem.
                int32_t loading = muteOutput;
                if (audition.auditionStem.load() == stem &&
                    shared.outputMode.compare_exchange_strong(loading, normalOutput))
                {
                    audition.auditionState = AuditionStage::off;
                    audition.auditionStem = -1;
                    const juce::ScopedLock lock(messageLock);
                    lastAuditionMessage = result == ReferenceAudio::DecodeResult::outOfMemory
                                              ? "Not enough memory to play " + file.getFileName()
                                          : result == ReferenceAudio::DecodeResult::noDecoder
                                              ? ImportMessages::decoderMissing
                                              : "Couldn't read " + file.getFileName();
                }
            }
            auditionLoading = false;
        });
    return true;
}

ReferenceAudio::DecodeResult Monitoring::decodeStem(const juce::File& file, const juce::File& decoder,
                                                    const juce::File& dataFolder, double rate,
                                                    juce::AudioBuffer<float>& out)
{
    // A stem is opened as the library's files are before anything reads it: a fifo, a link
    // or a file larger than any stem goes no further. What it holds is outside input, so it
    // is parsed only in the decoder's process, as a preview is.
    int64_t frames = 0;
    if (ReferenceMeasure::openStemReader(file, frames) == nullptr)
        return ReferenceAudio::DecodeResult::unreadable;
    const juce::File work = dataFolder == juce::File() ? juce::File() : dataFolder.getChildFile("work");
    const juce::File scratch =
        work != juce::File() && tq::platform::ensurePrivateFolder(work.getFullPathName().toStdString())
            ? work.getChildFile(ReferenceJob::uniqueWorkName("audition") + ".wav")
            : juce::File();
    const auto result = ReferenceAudio::decodeInChild(decoder, file, scratch, rate, auditionCancel, out);
    if (result != ReferenceAudio::DecodeResult::silent)
        return result;
    // A stem of nothing but silence (the vocals of an instrumental) plays as what it is.
    try
    {
        out.setSize(2, std::max(1, static_cast<int>(rate)));
        out.clear();
    }
    catch (const std::bad_alloc&)
    {
        return ReferenceAudio::DecodeResult::outOfMemory;
    }
    return ReferenceAudio::DecodeResult::ok;
}

void Monitoring::setAudition(int stem, int mode)
{
    if (!isLearnIdle())
        return;
    const bool valid = mode == 0 || (mode == 1 && TonequillShared::isStemGroup(stem)) ||
                       (mode == 2 && stem >= 0 && stem <= 7);
    if (mode != 0 && (links.block.get() == nullptr || !links.block.hasLiveReceiver()))
        return;
    if (!valid)
    {
        // A mode the render thread does not know is never stored.
        stopAudition();
        return;
    }
    if (mode == 0)
    {
        stopAudition();
        audition.auditionStem.exchange(stem);
        return;
    }
    if (mode == 1)
    {
        audition.auditionStem.exchange(stem);
        audition.auditionState.exchange(AuditionStage::soloGroup);
        // Groups that Learn found routed through this one (or this one through them) play along.
        const auto& passes = links.learned.passRecords;
        uint32_t groups = 1u << stem;
        for (int g = 0; g < TonequillShared::numStemGroups; ++g)
            if ((passes[static_cast<size_t>(stem)].includedGroups >> g & 1u) != 0 ||
                (passes[static_cast<size_t>(g)].includedGroups >> stem & 1u) != 0)
                groups |= 1u << g;
        uint32_t keep = 0;
        const int64_t now = TonequillShared::heartbeatNowMs();
        for (int i = 0; i < TonequillShared::numSlots; ++i)
            if (const int resolved = TonequillShared::load(links.block.get()->slots[i].resolvedStem);
                TonequillShared::slotAlive(links.block.get()->slots[i], now) &&
                TonequillShared::isStemGroup(resolved) && (groups >> resolved & 1u) != 0)
                keep |= 1u << i;
        links.block.muteAllExcept(keep);
        shared.outputMode = normalOutput;
        return;
    }
    float gainDb = 0.0f;
    {
        const juce::ScopedLock hold(links.referenceLock);
        const float learnedLufs = links.learned.learnedMixLufs;
        const auto& referenceMix = links.reference.profile[0];
        if (links.learned.learned && learnedLufs > -60.0f && referenceMix.valid != 0 &&
            referenceMix.lufs > -60.0f)
            gainDb = std::clamp(learnedLufs - referenceMix.lufs, -24.0f, 24.0f);
    }
    audition.auditionGainDb = gainDb;
    links.block.muteReceivers(-1);
    if (!startStemAudition(stem))
        audition.auditionStem.exchange(stem);
}

namespace
{
bool insideSelection(const PreviewStage& preview, int64_t position)
{
    const int64_t start = preview.previewRegionStart.load();
    return position >= start && position < start + preview.previewRegionLength.load();
}
} // namespace

void Monitoring::selectPreviewStart(double startSeconds)
{
    if (previewState.load() != 2)
        return;
    const double rate = shared.sampleRate.load();
    const int64_t length = preview.previewRegionLength.load();
    const int64_t total = PreviewStage::samplesAt(previewDurationSec.load(), rate, 0, INT64_MAX / 2);
    const int64_t largest = std::max<int64_t>(total - length, 0);
    const int64_t start = PreviewStage::samplesAt(startSeconds, rate, 0, largest);
    preview.previewRegionStart = start;
    if (!insideSelection(preview, preview.previewPosition.load()))
        preview.previewSeekRequest = start;
}

void Monitoring::setPreviewPlaying(bool playing)
{
    if (previewState.load() != 2)
        return;
    if (playing && !insideSelection(preview, preview.previewPosition.load()))
        preview.previewSeekRequest = preview.previewRegionStart.load();
    preview.previewPlaying = playing;
}

void Monitoring::seekPreview(double seconds)
{
    if (previewState.load() != 2)
        return;
    const int64_t first = preview.previewRegionStart.load();
    const int64_t last = std::max(first, first + preview.previewRegionLength.load() - 1);
    preview.previewSeekRequest = PreviewStage::samplesAt(seconds, shared.sampleRate.load(), first, last);
}

bool Monitoring::importPreview()
{
    const juce::File file(previewPath);
    // A file that went meanwhile is the import's to refuse, in its own words.
    if (previewState.load() != 2 || links.importJob.isRunning() || previewPath.isEmpty())
        return false;
    const double startSeconds =
        static_cast<double>(preview.previewRegionStart.load()) / shared.sampleRate.load();
    const int dot = previewName.lastIndexOfChar('.');
    const juce::String name = dot >= 0 ? previewName.substring(0, dot) : previewName;
    if (!links.startImport(file, name, startSeconds))
    {
        // A file that went is gone for the preview too; the import has said why.
        if (!file.existsAsFile())
            cancelPreview();
        return false;
    }
    // The preview becomes the import; its file stays for the job, which deletes an upload
    // once the entry is stored.
    preview.previewPlaying = false;
    if (previewThread.joinable())
        previewThread.join();
    previewState = 0;
    preview.previewBuffer.clear();
    previewPath.clear();
    previewName.clear();
    return true;
}
