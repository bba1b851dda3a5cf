#pragma once
// The page's functions that bring a reference in and drive the audio helper's takes: the
// file chooser and the chunked upload, the preview (selection, playing, seek, peaks,
// confirm, cancel), the capture requests and the take (meter, monitor, apply, discard),
// and cancelling an import. The page sends file names and numbers; none of it reaches a
// path or an integer unchecked.

#include <platform/NativeFunctionTable.h>

#include <juce_core/juce_core.h>

#include <cstdint>

class HelperLink;
class ImportService;
class Monitoring;

namespace ImportFunctions
{
/** Registers every function of this file, in the page's table order: the chooser, the
    upload, the capture requests and cancelImport first; then (after the meters) the
    preview and take functions; audioAccess comes after the library functions. */
void add(NativeFunctionTable& table, ImportService& imports, Monitoring& monitor, HelperLink& helper);

/** chooseReferenceFile, dropBegin, dropChunk, dropEnd, startCapture, stopCapture,
    cancelCapture, cancelImport. */
void addImport(NativeFunctionTable& table, ImportService& imports, Monitoring& monitor, HelperLink& helper);
/** setPreviewSelection, setPreviewPlaying, previewSeek, confirmPreview, cancelPreview,
    getPreviewPeaks, getCaptureMeter, pingRecordMonitor, applyCapture, discardCapture. */
void addPreviewAndTake(NativeFunctionTable& table, ImportService& imports, Monitoring& monitor,
                       HelperLink& helper);

/** The next chooseReferenceFile shows no dialog and acts as if the user chose `file`
    (tests and the session host). Process-wide; used once. */
void answerNextChooser(const juce::File& file);
/** From now on no chooseReferenceFile shows a dialog: one not answered by answerNextChooser
    answers "no file", as a dialog closed without a choice does. For a host without windows,
    where no dialog can open (the session host). Process-wide. */
void chooseWithoutDialogs();

// --- the pure parts ----------------------------------------------------------------------------
/** The largest decoded size of one upload. */
inline constexpr int64_t maxUploadBytes = 314572799;
/** The upload's extension: the text after the name's last "." when it is one of the audio
    extensions the import reads (in the name's letter case), else "wav". */
juce::String uploadExtension(const juce::String& name);
/** incoming / ("dropped." + uploadExtension(name)): nothing else of the name is used. */
juce::File uploadFile(const juce::File& incoming, const juce::String& name);
} // namespace ImportFunctions
