/*
 * Registers the functions the page calls to bring in a reference track. A file from the chooser or
 * from a finished upload goes to monitor.startPreview, and confirmPreview then imports it; a
 * captured take goes straight to imports.startImport instead. An upload runs as dropBegin, any
 * number of dropChunk calls, then dropEnd, with its state in one PageImport shared by the
 * handlers. The handlers keep references to the import service, the monitor and the helper link,
 * so those three must outlive the function table.
 */
#include "master/page/ImportFunctions.h"

#include "master/import/ImportService.h"
#include "master/link/HelperLink.h"
#include "master/monitor/Monitoring.h"
#include "master/page/AudioAccess.h"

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

// Tells an argument that was left out from one that is false, 0 or empty text: the latter three
// count as given.
bool given(const Args& args, int i)
{
    return args.size() > i && !args[i].isVoid() && !args[i].isUndefined();
}

/** The page's upload and chooser: they live as long as the page's functions. */
struct PageImport
{
    // Kept here because a FileChooser must stay alive until its asynchronous dialog has answered.
    // Opening another one replaces, and so destroys, the previous chooser.
    std::unique_ptr<juce::FileChooser> fileChooser;
    // Set between a successful dropBegin and dropEnd. Null means no upload is open, and dropChunk
    // and dropEnd then answer false.
    std::unique_ptr<juce::FileOutputStream> dropStream;
    juce::File dropFile;
    juce::String dropName;
    // Counts decoded bytes, not the longer base64 text: four characters without padding add 3.
    int64_t dropBytes = 0;
};

std::mutex chooserSeamLock;
// Serves one chooser call: takeChooserSeam clears it as it hands it out, so the next call is back
// to the normal behaviour.
std::optional<juce::File> chooserSeamAnswer;
bool chooserDialogs = true; // under chooserSeamLock

/** The host's answer to a chooser, when it gives one: the file it chose for the user, or
    "no file" where no dialog can open. */
std::optional<juce::File> takeChooserSeam()
{
    // There are three outcomes: no value lets the real dialog open, an empty File stands for "no
    // file", and another File is taken as the choice. A prepared answer wins even when dialogs are
    // switched off.
    const std::lock_guard g(chooserSeamLock);
    auto answer = chooserSeamAnswer;
    chooserSeamAnswer.reset();
    if (!answer && !chooserDialogs)
        return juce::File();
    return answer;
}

// A cancelled dialog gives an empty File, which is ignored here, as is a path that is not an
// existing file. The preview is also told whether an import is running at this moment.
void chosen(ImportService& imports, Monitoring& monitor, const juce::File& file)
{
    if (file.getFullPathName().isNotEmpty() && file.existsAsFile())
        monitor.startPreview(file, file.getFileName(), imports.importJob().isRunning());
}
} // namespace

// --- the pure parts ----------------------------------------------------------------------------

juce::String uploadExtension(const juce::String& name)
{
    // Only the part after the last dot counts: "Mix.v2.MP3" gives "MP3" with its case kept, while
    // "track", "song." and "notes.txt" all give "wav".
    const int dot = name.lastIndexOfChar('.');
    if (dot < 0)
        return "wav";
    const juce::String extension = name.substring(dot + 1);
    for (const auto* known : audioExtensions)
        if (extension.equalsIgnoreCase(known))
            return extension;
    return "wav";
}

// The name depends on the extension alone, so "a.mp3" and "b.mp3" both become "dropped.mp3" and a
// later upload takes the place of an earlier one.
juce::File uploadFile(const juce::File& incoming, const juce::String& name)
{
    return incoming.getChildFile("dropped." + uploadExtension(name));
}

void answerNextChooser(const juce::File& file)
{
    const std::lock_guard g(chooserSeamLock);
    chooserSeamAnswer = file;
}

void chooseWithoutDialogs()
{
    const std::lock_guard g(chooserSeamLock);
    chooserDialogs = false;
}

// --- the chooser, the upload, the capture requests ----------------------------------------------

void addImport(NativeFunctionTable& table, ImportService& imports, Monitoring& monitor, HelperLink& helper)
{
    auto page = std::make_shared<PageImport>();
    // The chooser's callback gets this weak pointer because the page state owns the chooser: a
    // strong one would close a ring from page to chooser to callback and back, and keep the state
    // alive after the table is gone.
    const std::weak_ptr<PageImport> pageAlive = page;

    table.add("chooseReferenceFile",
              [&imports, &monitor, page, pageAlive](const Args&, Done done)
              {
                  // The chooser answers later, on the message thread; a page closed by then
                  // has nothing left to act on.
                  auto callback = [&imports, &monitor, pageAlive](const juce::File& file)
                  {
                      if (pageAlive.lock() != nullptr)
                          chosen(imports, monitor, file);
                  };
                  // The prepared answer is posted, not called directly, so it arrives through the
                  // message loop as a dialog's answer would.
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
                  // True says that choosing has begun. Whether a file was picked shows later, when
                  // a preview starts.
                  done(true);
              });

    table.add("dropBegin",
              [page](const Args& args, Done done)
              {
                  page->dropName = given(args, 0) ? args[0].toString() : juce::String("dropped");
                  // Closes an upload that was begun but not ended, before its file may be deleted
                  // and opened again below.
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
                  // FileOutputStream continues at the end of an existing file, so without this the
                  // new upload would be appended to the old one.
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
                  juce::MemoryOutputStream decoded;
                  if (!juce::Base64::convertFromBase64(decoded, args[0].toString()))
                  {
                      done(false);
                      return;
                  }
                  // Counted before the limit test: once over, every later chunk is refused.
                  page->dropBytes += static_cast<int64_t>(decoded.getDataSize());
                  // A total of exactly maxUploadBytes is still written; one byte more is refused
                  // before it reaches the file.
                  if (page->dropBytes > maxUploadBytes)
                  {
                      done(false);
                      return;
                  }
                  done(page->dropStream->write(decoded.getData(), decoded.getDataSize()));
              });

    table.add("dropEnd",
              [&imports, &monitor, page](const Args&, Done done)
              {
                  if (page->dropStream == nullptr)
                  {
                      done(false);
                      return;
                  }
                  // The stream buffers up to 32768 bytes, so a full disk may show only on this
                  // flush. The status has to be read before the reset, which closes the file for
                  // the preview to open.
                  page->dropStream->flush();
                  const bool written = page->dropStream->getStatus().wasOk();
                  page->dropStream.reset();
                  // The tests run from left to right: after a write error or an upload of 0 bytes,
                  // startPreview is not called and the page gets false.
                  done(written && page->dropBytes >= 1 &&
                       monitor.startPreview(page->dropFile, page->dropName, imports.importJob().isRunning()));
              });

    table.add("startCapture",
              [&helper](const Args& args, Done done)
              {
                  const int seconds =
                      given(args, 0) ? NativeFunctionTable::wholeNumber(args[0], 5, 60, 30) : 30;
                  // A new take replaces the one on offer: should it fail, the old one must not
                  // come back under its old name.
                  helper.forgetTake(true);
                  helper.startCapture(seconds);
                  done(true);
              });

    table.add("stopCapture",
              [&helper](const Args&, Done done)
              {
                  helper.stopCapture();
                  done(true);
              });

    table.add("cancelCapture",
              [&helper](const Args&, Done done)
              {
                  helper.cancelCapture();
                  helper.forgetTake(true);
                  done(true);
              });

    table.add("cancelImport",
              [&imports](const Args&, Done done)
              {
                  // Nothing is joined here: the import's worker sees the flag and the ended
                  // child, and finishes with "Cancelled" by itself.
                  imports.cancelImport();
                  done(true);
              });
}

// --- the preview and the take ------------------------------------------------------------------

void addPreviewAndTake(NativeFunctionTable& table, ImportService& imports, Monitoring& monitor,
                       HelperLink& helper)
{
    table.add("setPreviewSelection",
              [&monitor](const Args& args, Done done)
              {
                  // Without an argument the selection stays where it was and the answer is still
                  // true. setPreviewPlaying differs: there a missing argument means stop.
                  if (given(args, 0))
                      monitor.selectPreviewStart(static_cast<double>(args[0]));
                  done(true);
              });

    table.add("setPreviewPlaying",
              [&monitor](const Args& args, Done done)
              {
                  monitor.setPreviewPlaying(given(args, 0) && static_cast<bool>(args[0]));
                  done(true);
              });

    table.add("previewSeek",
              [&monitor](const Args& args, Done done)
              {
                  if (given(args, 0))
                      monitor.seekPreview(static_cast<double>(args[0]));
                  done(true);
              });

    table.add("confirmPreview", [&monitor](const Args&, Done done) { done(monitor.importPreview()); });

    table.add("cancelPreview",
              [&monitor](const Args&, Done done)
              {
                  monitor.cancelPreview();
                  done(true);
              });

    table.add("getPreviewPeaks",
              [&monitor](const Args&, Done done)
              {
                  juce::Array<juce::var> peaks;
                  // In other states the page gets an empty array, not an error, so it can ask at
                  // any time.
                  if (monitor.previewStatus() == 2)
                      for (const float v : monitor.previewWaveform())
                          peaks.add(static_cast<double>(v));
                  done(peaks);
              });

    table.add("getCaptureMeter",
              [&helper](const Args&, Done done)
              {
                  // One snapshot feeds all three values, so level, seconds and state come from the
                  // same call.
                  const CaptureStatus st = helper.captureAreaNow();
                  auto* meter = new juce::DynamicObject();
                  meter->setProperty("db", static_cast<double>(st.capturePeakDb));
                  meter->setProperty("seconds", static_cast<double>(st.recordSeconds));
                  meter->setProperty("state", static_cast<int>(st.recordState));
                  done(juce::var(meter));
              });

    table.add("pingRecordMonitor",
              [&helper](const Args&, Done done)
              {
                  helper.pingRecordMonitor();
                  done(true);
              });

    table.add("applyCapture",
              [&imports, &helper](const Args&, Done done)
              {
                  const juce::String path = helper.pendingTakePath();
                  const juce::String name = helper.pendingTakeName();
                  if (path.isEmpty())
                  {
                      done(false);
                      return;
                  }
                  const juce::File take(path);
                  // A refused import keeps the take for a later try while one runs; a take
                  // whose file went is no longer offered, and its import ends saying so.
                  if (!imports.startImport(take, name, -1.0))
                  {
                      // If the file still exists the take stays on offer, and applyCapture can be
                      // called again for it.
                      if (!take.existsAsFile())
                          helper.forgetTake(false);
                      done(false);
                      return;
                  }
                  helper.forgetTake(false); // the job deletes the file once the entry is stored
                  done(true);
              });

    table.add("discardCapture",
              [&helper](const Args&, Done done)
              {
                  helper.forgetTake(true);
                  done(true);
              });
}

// The single entry point for the page's import side. Each call creates upload and chooser state of
// its own, and audioAccess is registered along with the rest.
void add(NativeFunctionTable& table, ImportService& imports, Monitoring& monitor, HelperLink& helper)
{
    addImport(table, imports, monitor, helper);
    addPreviewAndTake(table, imports, monitor, helper);
    AudioAccess::add(table);
}
} // namespace ImportFunctions
