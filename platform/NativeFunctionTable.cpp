/*
 * Keeps functions by name and runs them on request. The map finds a function, while a separate
 * list remembers registration order, which a map sorted by key would lose; add keeps the two in
 * step. callNow goes through invoke, so an unknown name leaves its answer void.
 */
#include "NativeFunctionTable.h"

#include <algorithm>
#include <cmath>

void NativeFunctionTable::add(const juce::String& name, Function function)
{
    // Must come before the assignment, which creates the entry; a replaced function keeps its
    // first place in the list.
    if (functions.find(name) == functions.end())
        order.add(name);
    functions[name] = std::move(function);
}

bool NativeFunctionTable::contains(const juce::String& name) const
{
    return functions.find(name) != functions.end();
}

NativeFunctionTable::Function NativeFunctionTable::find(const juce::String& name) const
{
    const auto found = functions.find(name);
    return found == functions.end() ? Function() : found->second;
}

juce::StringArray NativeFunctionTable::names() const
{
    return order;
}

bool NativeFunctionTable::invoke(const juce::String& name, const juce::Array<juce::var>& arguments,
                                 Completion completion) const
{
    const auto found = functions.find(name);
    if (found == functions.end())
        return false;
    found->second(arguments, std::move(completion));
    return true;
}

juce::var NativeFunctionTable::callNow(const juce::String& name,
                                       const juce::Array<juce::var>& arguments) const
{
    // Shared, so a function that keeps its completion for later writes into live memory.
    auto answer = std::make_shared<juce::var>();
    invoke(name, arguments, [answer](const juce::var& result) { *answer = result; });
    return *answer;
}

int NativeFunctionTable::wholeNumber(const juce::var& value, int lo, int hi, int fallback) noexcept
{
    const double d = static_cast<double>(value);
    // NaN would pass through clamp, and converting it to int is undefined. In the range 0 to 10,
    // 7.9 gives 7, -3.7 gives 0 and infinity gives 10.
    if (std::isnan(d))
        return fallback;
    return static_cast<int>(std::clamp(std::trunc(d), static_cast<double>(lo), static_cast<double>(hi)));
}
