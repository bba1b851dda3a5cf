#pragma once
// The receiver's window: one web view showing the receiver page that ReceiverPage serves.
// The window draws nothing but black; everything else is the page's.

#include "ReceiverPage.h"

#include <platform/TonequillSinglePageBrowser.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>

class ReceiverProcessor;

class ReceiverEditor : public juce::AudioProcessorEditor
{
public:
    explicit ReceiverEditor(ReceiverProcessor& processor);
    ~ReceiverEditor() override;

    void parentHierarchyChanged() override;
    void visibilityChanged() override;
    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    ReceiverProcessor& processor;
    std::shared_ptr<std::atomic<bool>> editorAlive = std::make_shared<std::atomic<bool>>(true);
    std::unique_ptr<WebPage> page;
    std::unique_ptr<PageWhileShown> view; // the web view, only while the window shows
};
