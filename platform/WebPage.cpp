/*
 * Carries values both ways between host parameters and page sliders over one shared bridge. A host
 * change reaches a relay through its parameter attachment and leaves as a "slider" event; a page
 * event is matched to a relay by name and becomes a gesture or a value on the parameter. Both
 * bridge handlers are installed before the bridge starts, since they are what answers a page once
 * it connects.
 */
#include "WebPage.h"

#include <algorithm>
#include <cmath>

PageSlider::PageSlider(PageBridge& b, juce::String n, juce::RangedAudioParameter& p)
    : bridge(b), name(std::move(n)), parameter(p),
      attachment(
          p, [this](float value) { sendValue(value, false); }, nullptr)
{
}

PageSlider::~PageSlider()
{
    if (dragging)
        attachment.endGesture();
}

void PageSlider::sendState()
{
    // getValue() is normalised, while sendValue() expects the parameter's own units, as the
    // attachment delivers them.
    sendValue(parameter.convertFrom0to1(parameter.getValue()), true);
}

void PageSlider::sendValue(float denormalised, bool withProperties)
{
    // Reference counted: the var made for sendEvent() takes ownership, so nothing here deletes it.
    auto* event = new juce::DynamicObject();
    event->setProperty("name", name);
    // On a linear range of -60 to 0, -15 goes out as value 0.75 and scaled -15.
    event->setProperty("value", static_cast<double>(parameter.convertTo0to1(denormalised)));
    event->setProperty("scaled", static_cast<double>(denormalised));
    if (withProperties)
    {
        const auto& range = parameter.getNormalisableRange();
        auto* properties = new juce::DynamicObject();
        properties->setProperty("start", static_cast<double>(range.start));
        properties->setProperty("end", static_cast<double>(range.end));
        properties->setProperty("skew", static_cast<double>(range.skew));
        properties->setProperty("interval", static_cast<double>(range.interval));
        properties->setProperty("numSteps", parameter.getNumSteps());
        properties->setProperty("name", parameter.getName(100));
        properties->setProperty("label", parameter.getLabel());
        properties->setProperty("parameterIndex", parameter.getParameterIndex());
        event->setProperty("properties", juce::var(properties));
    }
    bridge.sendEvent("slider", juce::var(event));
}

void PageSlider::handlePageEvent(const juce::var& event)
{
    const auto kind = event["kind"].toString();
    if (kind == "dragStart")
    {
        // A repeated dragStart opens no second gesture, and a dragEnd without a start closes none,
        // so begin and end stay paired.
        if (!dragging)
            attachment.beginGesture();
        dragging = true;
    }
    else if (kind == "dragEnd")
    {
        if (dragging)
            attachment.endGesture();
        dragging = false;
    }
    else if (kind == "value")
    {
        const double v = event["value"];
        // std::clamp would let NaN through to the parameter.
        if (!std::isfinite(v))
            return;
        const auto denormalised = parameter.convertFrom0to1(static_cast<float>(std::clamp(v, 0.0, 1.0)));
        if (dragging)
            attachment.setValueAsPartOfGesture(denormalised);
        else
            attachment.setValueAsCompleteGesture(denormalised);
    }
}

WebPage::WebPage(PageBridge::ResourceProvider provider, NativeFunctionTable functions,
                 const std::vector<Slider>& sliders, PageBridge::Options options)
    : bridge(std::move(provider), std::move(functions), options)
{
    for (const auto& s : sliders)
        if (s.parameter != nullptr)
            relays.push_back(std::make_unique<PageSlider>(bridge, s.name, *s.parameter));

    bridge.onPageEvent(
        [this](const juce::var& event)
        {
            // An unknown name is ignored; relays sharing a name all get the event.
            const auto target = event["name"].toString();
            for (auto& relay : relays)
                if (relay->getName() == target)
                    relay->handlePageEvent(event);
        });
    bridge.onStreamOpened(
        [this]
        {
            for (auto& relay : relays)
                relay->sendState();
        });
    serving = bridge.start();
}

WebPage::~WebPage()
{
    bridge.close();
    for (auto& relay : relays)
        relay.reset();
}
