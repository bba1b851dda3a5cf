#include "ReceiverEditor.h"

#include "ReceiverProcessor.h"

ReceiverEditor::ReceiverEditor(ReceiverProcessor& p) : juce::AudioProcessorEditor(p), processor(p)
{
    page = ReceiverPage::make(processor);
    // The web view's own background and zoom have no counterpart in WebKitGTK here: the
    // page fits itself to the window and paints its own background.
    setSize(425, 257);
    if (page->isServing())
        view = std::make_unique<PageWhileShown>(*this, page->rootUrl(), page->rootUrl() + "receiver.html");
}

ReceiverEditor::~ReceiverEditor()
{
    editorAlive->exchange(false);
    view.reset();
    page.reset(); // closes the bridge: waiting calls fail, late answers are dropped
}

void ReceiverEditor::parentHierarchyChanged()
{
    if (view != nullptr)
        view->check();
}

void ReceiverEditor::visibilityChanged()
{
    if (view != nullptr)
        view->check();
}

void ReceiverEditor::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colours::black);
}

void ReceiverEditor::resized()
{
    if (view != nullptr)
        view->layOut();
}
