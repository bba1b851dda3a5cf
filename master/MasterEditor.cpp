#include "master/MasterEditor.h"

#include "master/MasterProcessor.h"
#include "master/page/StatusValues.h"

#include <platform/FileReplace.h>
#include <platform/Folders.h>

#include <cmath>

namespace MasterWindow
{
int openingWidth(const std::string& widthText, const std::string& scaleText) noexcept
{
    int width = StatusValues::parseSizeNumber(widthText, 0);
    if (width < 1)
    {
        int step = StatusValues::parseSizeNumber(scaleText, 1);
        if (step < 0 || step > 3)
            step = 1;
        width = scaleWidths[step];
    }
    return std::clamp(width, minWidth, maxWidth);
}

int heightFor(int width) noexcept
{
    return static_cast<int>(std::lround(static_cast<double>(width) * designHeight / designWidth));
}

int dragWidth(juce::Point<int> startMouse, juce::Point<int> startSize, juce::Point<int> mouse) noexcept
{
    const double dx = static_cast<double>(mouse.x) - startMouse.x + startSize.x;
    const double dy = static_cast<double>(mouse.y) - startMouse.y + startSize.y;
    const double wanted = std::max(dy * designWidth / designHeight, dx);
    return static_cast<int>(
        std::clamp(std::round(wanted), static_cast<double>(minWidth), static_cast<double>(maxWidth)));
}

juce::File settingsFile(const char* name)
{
    return juce::File(juce::String(tq::platform::settingsFolder())).getChildFile(name);
}
} // namespace MasterWindow

namespace
{
std::string readSizeFile(const char* name)
{
    const auto file = MasterWindow::settingsFile(name);
    // A size file is a few digits; anything large is not one of ours.
    if (!file.existsAsFile() || file.getSize() > 64)
        return {};
    return file.loadFileAsString().toStdString();
}
} // namespace

MasterEditor::MasterEditor(MasterProcessor& p) : juce::AudioProcessorEditor(p), processor(p)
{
    page = MasterPage::make(processor);
    const int width =
        MasterWindow::openingWidth(readSizeFile("gui-width.txt"), readSizeFile("gui-scale.txt"));
    setSize(width, MasterWindow::heightFor(width));
    if (page->isServing())
        view = std::make_unique<PageWhileShown>(*this, page->rootUrl(), page->rootUrl());
    // WebKitGTK here has no page zoom or background hook to wait for: the page fits itself
    // to the window and paints its own background, so it loads as soon as the window shows.
}

MasterEditor::~MasterEditor()
{
    view.reset();
    page.reset(); // closes the bridge: waiting calls fail, late answers are dropped
}

void MasterEditor::parentHierarchyChanged()
{
    if (view != nullptr)
        view->check();
}

void MasterEditor::visibilityChanged()
{
    if (view != nullptr)
        view->check();
}

void MasterEditor::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colours::black);
}

void MasterEditor::resized()
{
    if (view != nullptr)
        view->layOut();
}

void MasterEditor::resizeDragMove()
{
    if (!resizeDragging)
        return;
    const auto mouse = juce::Desktop::getInstance().getMainMouseSource().getScreenPosition().roundToInt();
    const int width = MasterWindow::dragWidth(resizeStartMouse, resizeStartSize, mouse);
    if (width != getWidth())
        setBounds(getX(), getY(), width, MasterWindow::heightFor(width));
}

int MasterEditor::resizeStep(const juce::String& phase)
{
    if (phase == "begin")
    {
        resizeStartMouse = juce::Desktop::getInstance().getMainMouseSource().getScreenPosition().roundToInt();
        resizeStartSize = { getWidth(), getHeight() };
        resizeDragging = true;
    }
    else if (phase == "move")
    {
        resizeDragMove();
    }
    else if (phase == "end" && resizeDragging)
    {
        resizeDragMove();
        resizeDragging = false;
        const auto file = MasterWindow::settingsFile("gui-width.txt");
        // A failed write only means the next window opens at the previous width.
        if (file.getParentDirectory().createDirectory())
            tq::platform::replaceFileText(file, juce::String(getWidth()));
    }
    return getWidth();
}
