// The page side of the plug-in bridge: what the pages import.
//
//   getNativeFunction(name) -> (...args) => Promise of the native function's answer
//   getSliderState(name)    -> the page end of a host parameter's slider relay
//   watchNativeFunction(name, everyMs, listener) -> {refresh()}, or null where the backend
//                              cannot watch (the page polls then); listener(result, after)
//   lastAnsweredCall()      -> the number of the call answered last (0 where unknown): read
//                              as a call's promise settles, that call's own number

import "./check_native_interop.js";

const backend = () => window.__JUCE__.backend;

export function getNativeFunction(name) {
  return (...args) => backend().call(name, args);
}

export function watchNativeFunction(name, everyMs, listener) {
  const b = backend();
  if (typeof b.watch !== "function") return null;
  b.watch(name, everyMs, listener);
  return { refresh: () => b.refresh(name) };
}

export const lastAnsweredCall = () => backend().settledSeq ?? 0;

class Event {
  constructor() { this.listeners = new Map(); this.nextId = 0; }
  addListener(fn) { const id = this.nextId++; this.listeners.set(id, fn); return id; }
  removeListener(id) { this.listeners.delete(id); }
  dispatch(payload) { for (const fn of this.listeners.values()) fn(payload); }
}

class SliderState {
  constructor(name) {
    this.name = name;
    this.normalisedValue = 0;
    this.scaledValue = 0;
    this.properties = {
      start: 0, end: 1, skew: 1, interval: 0, numSteps: 100, name: "", label: "", parameterIndex: -1,
    };
    this.valueChangedEvent = new Event();
    this.propertiesChangedEvent = new Event();
    this.dragging = false;
    const apply = (e) => {
      if (e.properties) {
        this.properties = { ...this.properties, ...e.properties };
        this.propertiesChangedEvent.dispatch();
      }
      if (typeof e.value === "number") {
        this.normalisedValue = e.value;
        this.scaledValue = typeof e.scaled === "number" ? e.scaled : this.toScaled(e.value);
        this.valueChangedEvent.dispatch();
      }
    };
    const known = backend().sliderState(name);
    if (known) apply(known);
    backend().addEventListener("slider", (e) => {
      if (e.name === this.name) apply(e);
    });
  }

  toScaled(normalised) {
    const { start, end, skew } = this.properties;
    const proportion = skew === 1 || normalised <= 0 ? normalised : Math.exp(Math.log(normalised) / skew);
    return start + (end - start) * proportion;
  }

  toNormalised(scaled) {
    const { start, end, skew } = this.properties;
    const proportion = end === start ? 0 : (scaled - start) / (end - start);
    return skew === 1 ? proportion : Math.pow(Math.min(Math.max(proportion, 0), 1), skew);
  }

  getNormalisedValue() { return this.normalisedValue; }
  getScaledValue() { return this.scaledValue; }

  setNormalisedValue(value) {
    if (!Number.isFinite(value)) return;
    this.normalisedValue = Math.min(Math.max(value, 0), 1);
    this.scaledValue = this.toScaled(this.normalisedValue);
    backend().sendSliderEvent(this.name, "value", this.normalisedValue);
  }

  setScaledValue(value) { this.setNormalisedValue(this.toNormalised(value)); }

  sliderDragStarted() { this.dragging = true; backend().sendSliderEvent(this.name, "dragStart", 0); }
  sliderDragEnded() { this.dragging = false; backend().sendSliderEvent(this.name, "dragEnd", 0); }
}

const sliders = new Map();

export function getSliderState(name) {
  if (!sliders.has(name)) sliders.set(name, new SliderState(name));
  return sliders.get(name);
}
