// The master page's script module. The page itself is built on top of this shell.
import { getNativeFunction, getSliderState } from "./juce/index.js";

export { getNativeFunction, getSliderState };
