#pragma once
// The master's window: one web view showing the master page, sized from the size files
// in the user settings folder and resized by the page's corner grip at a fixed aspect.
// The window draws nothing but black; everything else is the page's.

#include "master/MasterPage.h"
#include "master/page/TutorialPrefs.h"

#include <platform/TonequillSinglePageBrowser.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

class MasterProcessor;

namespace MasterWindow
{
inline constexpr int designWidth = 620;
inline constexpr int designHeight = 428;
inline constexpr int minWidth = 620;
inline constexpr int maxWidth = 1400;
inline constexpr int scaleWidths[] = { 620, 733, 860, 1015 };

/** The opening width from the two size files' texts (empty when a file is missing). */
int openingWidth(const std::string& widthText, const std::string& scaleText) noexcept;
/** The height that keeps the design aspect for a width. */
int heightFor(int width) noexcept;
/** The width a drag asks for: the larger of the two mouse moves, at the design aspect. */
int dragWidth(juce::Point<int> startMouse, juce::Point<int> startSize, juce::Point<int> mouse) noexcept;
/** A file of the user settings folder. */
juce::File settingsFile(const char* name);
} // namespace MasterWindow

class MasterEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    explicit MasterEditor(MasterProcessor& processor);
    ~MasterEditor() override;

    void parentHierarchyChanged() override;
    void visibilityChanged() override;
    void paint(juce::Graphics& g) override;
    void resized() override;

    /** The corner grip's drag: "begin", "move", "end"; answers the width after the step.
        "end" of a drag writes the width to the size file. */
    int resizeStep(const juce::String& phase);

    /** This window's hold on the first-run tour. */
    TutorialPrefs::Session& tour() { return tourSession; }

private:
    void timerCallback() override {}
    void resizeDragMove();

    MasterProcessor& processor;
    TutorialPrefs::Session tourSession { MasterWindow::settingsFile("tutorial.lock").getParentDirectory() };
    std::unique_ptr<WebPage> page;
    std::unique_ptr<PageWhileShown> view; // the web view, only while the window shows
    juce::Point<int> resizeStartMouse;
    juce::Point<int> resizeStartSize;
    bool resizeDragging = false;
};
