/*
 * Registers the page's functions for choosing, uploading, previewing and importing a reference
 * track, and for recording one. A chosen or uploaded file first becomes a preview, and only
 * confirming the preview asks for its import; a recorded take is imported directly. An upload runs
 * as begin, chunks, end, and its state sits in one object shared by those functions. The other
 * functions pass their arguments on to the processor's monitoring, helper link and import job, and
 * report back through the completion callback.
 */
#include "ImportFunctions.h"

#include "AudioAccess.h"
#include "MasterProcessor.h"

#include "platform/Folders.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

namespace ImportFunctions
{
namespace
{
using Args = juce::Array<juce::var>;
using Done = NativeFunctionTable::Completion;

// The formats the import reads; an upload keeps only one of these as its extension.
const char* const audioExtensions[] = { "wav", "aif", "aiff", "mp3", "m4a", "mp4", "aac", "flac", "ogg" };

// The index is tested first, so a short argument list is not read past its end. A void or
// undefined value from the page counts as not given.
bool given(const Args& args, int i)
{
    return args.size() > i && !args[i].isVoid() && !args[i].isUndefined();
}

/** The page's upload and chooser: they live as long as the page's functions. */
struct PageImport
{
    // The chooser is held here because its dialog runs asynchronously: destroying the object would
    // end the dialog before it could answer.
    std::unique_ptr<juce::FileChooser> fileChooser;
    // Set only between a successful "dropBegin" and the next "dropBegin" or "dropEnd". The chunk
    // and end functions read a null stream as no upload in progress.
    std::unique_ptr<juce::FileOutputStream> dropStream;
    juce::File dropFile;
    juce::String dropName;
    int64_t dropBytes = 0;
};

std::mutex chooserSeamLock;
std::optional<juce::File> chooserSeamAnswer;

// Takes the prepared answer and clears it under the same lock, so it serves exactly one chooser
// and the next one opens a dialog again.
std::optional<juce::File> takeChooserSeam()
{
    const std::lock_guard g(chooserSeamLock);
    auto answer = chooserSeamAnswer;
    chooserSeamAnswer.reset();
    return answer;
}

// A dismissed dialog yields an empty file, which stops here without a message. The preview is also
// told whether an import is running at this moment.
void chosen(MasterProcessor& p, const juce::File& file)
{
    if (file.getFullPathName().isNotEmpty() && file.existsAsFile())
        p.monitoring().startPreview(file, file.getFileName(), p.importJob().running.load());
}
} // namespace

// --- the pure parts ----------------------------------------------------------------------------

juce::String uploadExtension(const juce::String& name)
{
    // "Song.MP3" has its last dot at 4, and "MP3" matches "mp3" without regard to case, so it
    // comes back as typed. "take.txt" and a name without a dot both give "wav". Only a listed
    // extension gets through, so no path separator from the name can reach the file path.
    const int dot = name.lastIndexOfChar('.');
    if (dot < 0)
        return "wav";
    const juce::String extension = name.substring(dot + 1);
    for (const auto* known : audioExtensions)
        if (extension.equalsIgnoreCase(known))
            return extension;
    return "wav";
}

juce::File uploadFile(const juce::File& incoming, const juce::String& name)
{
    return incoming.getChildFile("dropped." + uploadExtension(name));
}

int64_t samplesAt(double seconds, double rate, int64_t lo, int64_t hi) noexcept
{
    // The clamp happens in double, before the cast, because casting a double outside the int64_t
    // range is undefined. 2.5 s at 48000 is 120000, and with a limit of 100000 the result is
    // 100000. NaN and a reversed range are caught first, since std::clamp needs ordered bounds and
    // NaN would pass through it.
    const double wanted = seconds * rate;
    if (std::isnan(wanted) || hi < lo)
        return lo;
    return static_cast<int64_t>(std::clamp(wanted, static_cast<double>(lo), static_cast<double>(hi)));
}

void answerNextChooser(const juce::File& file)
{
    const std::lock_guard g(chooserSeamLock);
    // A second answer given before a chooser asks replaces the first; answers do not queue.
    chooserSeamAnswer = file;
}

// --- the chooser, the upload, the capture requests ----------------------------------------------

void addImport(NativeFunctionTable& table, MasterProcessor& p)
{
    auto page = std::make_shared<PageImport>();
    // The functions hold the state strongly, but the chooser's callback holds it weakly. The
    // chooser keeps its callback and the state keeps the chooser, so a strong pointer there would
    // be a cycle that is never freed.
    const std::weak_ptr<PageImport> pageAlive = page;

    table.add("chooseReferenceFile",
              [&p, page, pageAlive](const Args&, Done done)
              {
                  // The chooser answers later, on the message thread; a page closed by then
                  // has nothing left to act on.
                  auto callback = [&p, pageAlive](const juce::File& file)
                  {
                      if (pageAlive.lock() != nullptr)
                          chosen(p, file);
                  };
                  // The prepared answer is posted rather than called directly, so it arrives after
                  // this function has returned, as a dialog's answer would.
                  if (auto seam = takeChooserSeam())
                      juce::MessageManager::callAsync([callback, file = *seam] { callback(file); });
                  else
                  {
                      page->fileChooser = std::make_unique<juce::FileChooser>(
                          "Choose a reference track",
                          juce::File::getSpecialLocation(juce::File::userMusicDirectory),
                          "*.wav;*.aif;*.aiff;*.mp3;*.m4a;*.mp4;*.aac;*.flac;*.ogg");
                      page->fileChooser->launchAsync(
                          juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                          [callback](const juce::FileChooser& chooser) { callback(chooser.getResult()); });
                  }
                  // True says that the choice is under way. The chosen file shows up later as a
                  // preview, and a dismissed dialog sends nothing.
                  done(true);
              });

    table.add("dropBegin",
              [page](const Args& args, Done done)
              {
                  page->dropName = given(args, 0) ? args[0].toString() : juce::String("dropped");
                  // Dropping an unfinished upload's stream first closes its file before that path
                  // is deleted and opened again. It also leaves the stream null if a step below
                  // fails, so later chunks are refused.
                  page->dropStream.reset();
                  page->dropBytes = 0;
                  // The name chooses only an extension from a fixed list: the path is ours.
                  const juce::File incoming =
                      juce::File(tq::platform::processDataFolder()).getChildFile("incoming");
                  if (tq::platform::processDataFolder().empty() ||
                      !tq::platform::ensurePrivateFolder(incoming.getFullPathName().toStdString()))
                  {
                      done(false);
                      return;
                  }
                  page->dropFile = uploadFile(incoming, page->dropName);
                  // FileOutputStream appends to a file that already exists, so the previous upload
                  // with the same extension has to go first.
                  page->dropFile.deleteFile();
                  auto stream = std::make_unique<juce::FileOutputStream>(page->dropFile, 32768);
                  if (stream->openedOk())
                      page->dropStream = std::move(stream);
                  done(page->dropStream != nullptr);
              });

    table.add("dropChunk",
              [page](const Args& args, Done done)
              {
                  if (page->dropStream == nullptr || !given(args, 0))
                  {
                      done(false);
                      return;
                  }
                  // The chunk is decoded completely in memory before the file is touched, so
                  // malformed Base64 writes nothing.
                  juce::MemoryOutputStream decoded;
                  if (!juce::Base64::convertFromBase64(decoded, args[0].toString()))
                  {
                      done(false);
                      return;
                  }
                  // Counted before the limit test: once over, every later chunk is refused.
                  page->dropBytes += static_cast<int64_t>(decoded.getDataSize());
                  if (page->dropBytes > maxUploadBytes)
                  {
                      done(false);
                      return;
                  }
                  done(page->dropStream->write(decoded.getData(), decoded.getDataSize()));
              });

    table.add(
        "dropEnd",
        [&p, page](const Args&, Done done)
        {
            if (page->dropStream == nullptr)
            {
                done(false);
                return;
            }
            // The status is read after the flush, because a write error such as a full disk may
            // appear only when the buffer goes out. The stream is then closed before the preview
            // opens the file.
            page->dropStream->flush();
            const bool written = page->dropStream->getStatus().wasOk();
            page->dropStream.reset();
            // The tests run from left to right: a failed write or an empty upload answers false
            // without starting a preview. Otherwise the answer is whether the preview started.
            done(written && page->dropBytes >= 1 &&
                 p.monitoring().startPreview(page->dropFile, page->dropName, p.importJob().running.load()));
        });

    table.add("startCapture",
              [&p](const Args& args, Done done)
              {
                  // Without an argument the take lasts 30 seconds.
                  const int seconds =
                      given(args, 0) ? NativeFunctionTable::wholeNumber(args[0], 5, 60, 30) : 30;
                  // A new take replaces the one on offer: should it fail, the old one must not
                  // come back under its old name.
                  p.helperLink().forgetTake(true);
                  p.helperLink().startCapture(seconds);
                  done(true);
              });

    table.add("stopCapture",
              [&p](const Args&, Done done)
              {
                  p.helperLink().stopCapture();
                  done(true);
              });

    // Unlike "stopCapture", this also drops the take on offer. The recording is cancelled first,
    // then the take is forgotten.
    table.add("cancelCapture",
              [&p](const Args&, Done done)
              {
                  p.helperLink().cancelCapture();
                  p.helperLink().forgetTake(true);
                  done(true);
              });

    table.add("cancelImport",
              [&p](const Args&, Done done)
              {
                  // Nothing is joined here: the import's worker sees the flag and the ended
                  // child, and finishes with "Cancelled" by itself.
                  p.cancelImport();
                  done(true);
              });
}

// --- the preview and the take ------------------------------------------------------------------

void addPreviewAndTake(NativeFunctionTable& table, MasterProcessor& p)
{
    table.add("setPreviewSelection",
              [&p](const Args& args, Done done)
              {
                  // A missing position changes nothing, yet the page still gets true.
                  if (given(args, 0))
                      p.monitoring().selectPreviewStart(static_cast<double>(args[0]));
                  done(true);
              });

    table.add("setPreviewPlaying",
              [&p](const Args& args, Done done)
              {
                  // A missing argument counts as false, so a call without one stops playback.
                  p.monitoring().setPreviewPlaying(given(args, 0) && static_cast<bool>(args[0]));
                  done(true);
              });

    table.add("previewSeek",
              [&p](const Args& args, Done done)
              {
                  if (given(args, 0))
                      p.monitoring().seekPreview(static_cast<double>(args[0]));
                  done(true);
              });

    table.add("confirmPreview", [&p](const Args&, Done done) { done(p.monitoring().importPreview()); });

    table.add("cancelPreview",
              [&p](const Args&, Done done)
              {
                  p.monitoring().cancelPreview();
                  done(true);
              });

    table.add("getPreviewPeaks",
              [&p](const Args&, Done done)
              {
                  juce::Array<juce::var> peaks;
                  // With another status the page gets an empty list, not an error.
                  if (p.monitoring().previewStatus() == 2)
                      for (const float v : p.monitoring().previewWaveform())
                          peaks.add(static_cast<double>(v));
                  done(peaks);
              });

    table.add("getCaptureMeter",
              [&p](const Args&, Done done)
              {
                  const CaptureStatus st = p.helperLink().captureAreaNow();
                  auto* meter = new juce::DynamicObject();
                  meter->setProperty("db", static_cast<double>(st.capturePeakDb));
                  meter->setProperty("seconds", static_cast<double>(st.recordSeconds));
                  meter->setProperty("state", static_cast<int>(st.recordState));
                  done(juce::var(meter));
              });

    table.add("pingRecordMonitor",
              [&p](const Args&, Done done)
              {
                  p.helperLink().pingRecordMonitor();
                  done(true);
              });

    table.add("applyCapture",
              [&p](const Args&, Done done)
              {
                  // Path and name are copied before the take is forgotten, since the import still
                  // needs both.
                  const juce::String path = p.helperLink().pendingTakePath();
                  const juce::String name = p.helperLink().pendingTakeName();
                  if (path.isEmpty())
                  {
                      done(false);
                      return;
                  }
                  const juce::File take(path);
                  if (!take.existsAsFile())
                  {
                      p.helperLink().forgetTake(false); // nothing left to offer
                      done(false);
                      return;
                  }
                  // A refused import (one already runs) keeps the take for a later try.
                  if (p.importJob().running.load() || !p.startImport(take, name, -1.0))
                  {
                      done(false);
                      return;
                  }
                  // In this function forgetTake gets false, because the file is either gone
                  // already or still needed by the import job. The functions that throw a take
                  // away pass true.
                  p.helperLink().forgetTake(false); // the job deletes the file once the entry is stored
                  done(true);
              });

    table.add("discardCapture",
              [&p](const Args&, Done done)
              {
                  p.helperLink().forgetTake(true);
                  done(true);
              });
}

void add(NativeFunctionTable& table, MasterProcessor& processor)
{
    // The registered functions keep a reference to the processor, so the table must not be called
    // after the processor is gone.
    addImport(table, processor);
    addPreviewAndTake(table, processor);
    AudioAccess::add(table);
}
} // namespace ImportFunctions
