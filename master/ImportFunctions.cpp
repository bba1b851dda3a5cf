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

bool given(const Args& args, int i)
{
    return args.size() > i && !args[i].isVoid() && !args[i].isUndefined();
}

/** The page's upload and chooser: they live as long as the page's functions. */
struct PageImport
{
    std::unique_ptr<juce::FileChooser> fileChooser;
    std::unique_ptr<juce::FileOutputStream> dropStream;
    juce::File dropFile;
    juce::String dropName;
    int64_t dropBytes = 0;
};

std::mutex chooserSeamLock;
std::optional<juce::File> chooserSeamAnswer;

std::optional<juce::File> takeChooserSeam()
{
    const std::lock_guard g(chooserSeamLock);
    auto answer = chooserSeamAnswer;
    chooserSeamAnswer.reset();
    return answer;
}

void chosen(MasterProcessor& p, const juce::File& file)
{
    if (file.getFullPathName().isNotEmpty() && file.existsAsFile())
        p.startPreview(file, file.getFileName(), p.importJob().running.load());
}

int64_t nowMs()
{
    return TonequillShared::preciseNowMs();
}

/** The take's file goes; only the helper's own take file is ever recorded here. */
void forgetTake(MasterProcessor& p, bool deleteFile)
{
    if (deleteFile && !p.audioHelper.pendingCapturePath.empty())
        juce::File(juce::String::fromUTF8(p.audioHelper.pendingCapturePath.c_str())).deleteFile();
    p.audioHelper.pendingCapturePath.clear();
    p.audioHelper.pendingCaptureName.clear();
}

bool insideSelection(const MasterProcessor& p, int64_t position)
{
    const int64_t start = p.preview.previewRegionStart.load();
    return position >= start && position < start + p.preview.previewRegionLength.load();
}
} // namespace

// --- the pure parts ----------------------------------------------------------------------------

juce::String uploadExtension(const juce::String& name)
{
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
    const double wanted = seconds * rate;
    if (std::isnan(wanted) || hi < lo)
        return lo;
    return static_cast<int64_t>(std::clamp(wanted, static_cast<double>(lo), static_cast<double>(hi)));
}

int wholeArgument(const juce::var& value, int lo, int hi, int fallback) noexcept
{
    if (value.isVoid() || value.isUndefined())
        return fallback;
    const double d = static_cast<double>(value);
    if (std::isnan(d))
        return fallback;
    return static_cast<int>(std::clamp(std::trunc(d), static_cast<double>(lo), static_cast<double>(hi)));
}

void answerNextChooser(const juce::File& file)
{
    const std::lock_guard g(chooserSeamLock);
    chooserSeamAnswer = file;
}

// --- the chooser, the upload, the capture requests ----------------------------------------------

void addImport(NativeFunctionTable& table, MasterProcessor& p)
{
    auto page = std::make_shared<PageImport>();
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
                  if (auto seam = takeChooserSeam())
                      juce::MessageManager::callAsync([callback, file = *seam] { callback(file); });
                  else
                  {
                      page->fileChooser = std::make_unique<juce::FileChooser>(
                          "Choose a reference track",
                          juce::File::getSpecialLocation(juce::File::userMusicDirectory),
                          "*.wav;*.aif;*.aiff;*.mp3;*.m4a;*.flac;*.ogg");
                      page->fileChooser->launchAsync(
                          juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                          [callback](const juce::FileChooser& chooser) { callback(chooser.getResult()); });
                  }
                  done(true);
              });

    table.add("dropBegin",
              [page](const Args& args, Done done)
              {
                  page->dropName = given(args, 0) ? args[0].toString() : juce::String("dropped");
                  page->dropStream.reset();
                  page->dropBytes = 0;
                  // The name chooses only an extension from a fixed list: the path is ours.
                  const juce::File incoming =
                      juce::File(TonequillShared::appSupportDir()).getChildFile("incoming");
                  if (TonequillShared::appSupportDir().empty() ||
                      !tq::platform::ensurePrivateFolder(incoming.getFullPathName().toStdString()))
                  {
                      done(false);
                      return;
                  }
                  page->dropFile = uploadFile(incoming, page->dropName);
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
                  if (page->dropBytes > maxUploadBytes)
                  {
                      done(false);
                      return;
                  }
                  done(page->dropStream->write(decoded.getData(), decoded.getDataSize()));
              });

    table.add("dropEnd",
              [&p, page](const Args&, Done done)
              {
                  if (page->dropStream == nullptr)
                  {
                      done(false);
                      return;
                  }
                  page->dropStream->flush();
                  const bool written = page->dropStream->getStatus().wasOk();
                  page->dropStream.reset();
                  done(written && page->dropBytes >= 1 &&
                       p.startPreview(page->dropFile, page->dropName, p.importJob().running.load()));
              });

    table.add("startCapture",
              [&p](const Args& args, Done done)
              {
                  const int seconds = wholeArgument(given(args, 0) ? args[0] : juce::var(), 5, 60, 30);
                  p.audioHelper.captureCancelUntilMs = 0;
                  if (p.block != nullptr)
                  {
                      auto& s = *p.block;
                      TonequillShared::store(s.recordMaxSeconds, static_cast<int32_t>(seconds));
                      TonequillShared::word(s.pendingRequestMs).exchange(nowMs());
                      TonequillShared::word(s.recordRequest).fetch_add(1);
                  }
                  p.audioHelper.queryNowPlayingAsync();
                  done(true);
              });

    table.add("stopCapture",
              [&p](const Args&, Done done)
              {
                  if (p.block != nullptr)
                      TonequillShared::word(p.block->recordStop).fetch_add(1);
                  done(true);
              });

    table.add("cancelCapture",
              [&p](const Args&, Done done)
              {
                  if (p.block != nullptr)
                  {
                      TonequillShared::word(p.block->pendingRequestMs).exchange(0);
                      TonequillShared::word(p.block->recordCancel).fetch_add(1);
                  }
                  p.audioHelper.captureCancelUntilMs = nowMs() + 8000;
                  forgetTake(p, true);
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
                  if (given(args, 0) && p.previewState.load() == 2)
                  {
                      const double rate = p.currentSampleRate.load();
                      const int64_t length = p.preview.previewRegionLength.load();
                      const int64_t total = samplesAt(p.previewDurationSec.load(), rate, 0, INT64_MAX / 2);
                      const int64_t largest = std::max<int64_t>(total - length, 0);
                      const int64_t start = samplesAt(static_cast<double>(args[0]), rate, 0, largest);
                      p.preview.previewRegionStart = start;
                      if (!insideSelection(p, p.preview.previewPosition.load()))
                          p.preview.previewSeekRequest = start;
                  }
                  done(true);
              });

    table.add("setPreviewPlaying",
              [&p](const Args& args, Done done)
              {
                  if (p.previewState.load() == 2)
                  {
                      const bool playing = given(args, 0) && static_cast<bool>(args[0]);
                      if (playing && !insideSelection(p, p.preview.previewPosition.load()))
                          p.preview.previewSeekRequest = p.preview.previewRegionStart.load();
                      p.preview.previewPlaying = playing;
                  }
                  done(true);
              });

    table.add("previewSeek",
              [&p](const Args& args, Done done)
              {
                  if (given(args, 0) && p.previewState.load() == 2)
                  {
                      const int64_t first = p.preview.previewRegionStart.load();
                      const int64_t last = std::max(first, first + p.preview.previewRegionLength.load() - 1);
                      p.preview.previewSeekRequest =
                          samplesAt(static_cast<double>(args[0]), p.currentSampleRate.load(), first, last);
                  }
                  done(true);
              });

    table.add("confirmPreview",
              [&p](const Args&, Done done)
              {
                  const juce::File file(p.previewPath);
                  if (p.previewState.load() != 2 || p.importJob().running.load() || p.previewPath.isEmpty() ||
                      !file.existsAsFile())
                  {
                      done(false);
                      return;
                  }
                  const double startSeconds =
                      static_cast<double>(p.preview.previewRegionStart.load()) / p.currentSampleRate.load();
                  const int dot = p.previewName.lastIndexOfChar('.');
                  const juce::String name = dot >= 0 ? p.previewName.substring(0, dot) : p.previewName;
                  if (!p.startImport(file, name, startSeconds))
                  {
                      done(false);
                      return;
                  }
                  // The preview becomes the import; its file stays for the job, which
                  // deletes an upload once the entry is stored.
                  p.preview.previewPlaying = false;
                  if (p.previewThread.joinable())
                      p.previewThread.join();
                  p.previewState = 0;
                  p.preview.previewBuffer.clear();
                  p.previewPath.clear();
                  p.previewName.clear();
                  done(true);
              });

    table.add("cancelPreview",
              [&p](const Args&, Done done)
              {
                  p.cancelPreview();
                  done(true);
              });

    table.add("getPreviewPeaks",
              [&p](const Args&, Done done)
              {
                  juce::Array<juce::var> peaks;
                  if (p.previewState.load() == 2)
                      for (const float v : p.previewPeaks)
                          peaks.add(static_cast<double>(v));
                  done(peaks);
              });

    table.add("getCaptureMeter",
              [&p](const Args&, Done done)
              {
                  CaptureClient client;
                  client.block = p.block;
                  const CaptureStatus st = client.read();
                  auto* meter = new juce::DynamicObject();
                  meter->setProperty("db", static_cast<double>(st.capturePeakDb));
                  meter->setProperty("seconds", static_cast<double>(st.recordSeconds));
                  meter->setProperty("state", static_cast<int>(st.recordState));
                  done(juce::var(meter));
              });

    table.add("pingRecordMonitor",
              [&p](const Args&, Done done)
              {
                  if (p.block != nullptr)
                      TonequillShared::store(p.block->monitorUntilMs, nowMs() + 3000);
                  done(true);
              });

    table.add("applyCapture",
              [&p](const Args&, Done done)
              {
                  const juce::String path = juce::String::fromUTF8(p.audioHelper.pendingCapturePath.c_str());
                  const juce::String name = juce::String::fromUTF8(p.audioHelper.pendingCaptureName.c_str());
                  if (path.isEmpty())
                  {
                      done(false);
                      return;
                  }
                  const juce::File take(path);
                  if (!take.existsAsFile())
                  {
                      forgetTake(p, false); // nothing left to offer
                      done(false);
                      return;
                  }
                  // A refused import (one already runs) keeps the take for a later try.
                  if (p.importJob().running.load() || !p.startImport(take, name, -1.0))
                  {
                      done(false);
                      return;
                  }
                  forgetTake(p, false); // the job deletes the file once the entry is stored
                  done(true);
              });

    table.add("discardCapture",
              [&p](const Args&, Done done)
              {
                  forgetTake(p, true);
                  done(true);
              });
}

void add(NativeFunctionTable& table, MasterProcessor& processor)
{
    addImport(table, processor);
    addPreviewAndTake(table, processor);
    AudioAccess::add(table);
}
} // namespace ImportFunctions
