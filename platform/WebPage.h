#pragma once
// One page as an editor shows it, without the window: the bridge that serves its files and
// its native functions, and the slider relays that join host parameters to page sliders.
// Editors own one; the test seam (PageSeam) opens the same thing with no window at all.

#include "NativeFunctionTable.h"
#include "PageBridge.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

/** Joins one host parameter to the page slider of the same name, both ways. The page sees
    {name, value (0..1), scaled} on every change and also {properties} after it (re)connects;
    it sends {name, kind: "value" | "dragStart" | "dragEnd", value (0..1)}. */
class PageSlider
{
public:
    PageSlider(PageBridge& bridge, juce::String name, juce::RangedAudioParameter& parameter);
    /** Ends a drag the page left open, so the host sees every gesture end. */
    ~PageSlider();

    const juce::String& getName() const { return name; }
    /** The value and the properties, for a page that just connected. Message thread. */
    void sendState();
    /** A slider event of the page. Message thread. */
    void handlePageEvent(const juce::var& event);

private:
    void sendValue(float denormalised, bool withProperties);

    PageBridge& bridge;
    juce::String name;
    juce::RangedAudioParameter& parameter;
    juce::ParameterAttachment attachment;
    bool dragging = false;
};

class WebPage
{
public:
    struct Slider
    {
        juce::String name;
        juce::RangedAudioParameter* parameter = nullptr;
    };

    /** Builds and starts the page's server. Message thread. */
    WebPage(PageBridge::ResourceProvider provider, NativeFunctionTable functions,
            const std::vector<Slider>& sliders, PageBridge::Options options = {});
    /** Closes the bridge before the relays go, so no page event reaches a dead relay. */
    ~WebPage();

    bool isServing() const { return serving; }
    juce::String rootUrl() const { return bridge.rootUrl(); }
    PageBridge& getBridge() { return bridge; }

private:
    PageBridge bridge;
    std::vector<std::unique_ptr<PageSlider>> relays;
    bool serving = false;
};
