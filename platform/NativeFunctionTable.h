#pragma once
// The native functions a page can call, by name. Apart from any window or server, so an
// editor's functions can be registered and driven in a test without either.

#include <juce_core/juce_core.h>

#include <functional>
#include <map>

class NativeFunctionTable
{
public:
    /** Answers a call; call it exactly once, on the message thread. */
    using Completion = std::function<void(const juce::var& result)>;
    /** Positional arguments as the page passed them, and the call's completion. */
    using Function = std::function<void(const juce::Array<juce::var>& arguments, Completion completion)>;

    /** Registers `function` under `name`; a later registration of the same name replaces it. */
    void add(const juce::String& name, Function function);

    bool contains(const juce::String& name) const;
    /** The function registered under `name`; empty when there is none. */
    Function find(const juce::String& name) const;
    juce::StringArray names() const; // in registration order

    /** Runs the function of that name with the arguments. False, and the completion not
        called, when no function has that name. Message thread. */
    bool invoke(const juce::String& name, const juce::Array<juce::var>& arguments,
                Completion completion) const;

    /** Runs a function that answers before it returns and gives its answer (tests). The
        answer is undefined when the function answered later or not at all. */
    juce::var callNow(const juce::String& name, const juce::Array<juce::var>& arguments = {}) const;

    /** A page's number as a whole number in [lo, hi]: truncated and clamped as a double, so
        infinities and numbers past the range (2^40, 1e400) land at its ends instead of
        overflowing the conversion. NaN, also as text, gives `fallback`; other text reads as
        JUCE reads it. */
    static int wholeNumber(const juce::var& value, int lo, int hi, int fallback) noexcept;

private:
    std::map<juce::String, Function> functions;
    juce::StringArray order;
};
