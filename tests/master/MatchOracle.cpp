#include "MatchOracle.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace matchtest
{
juce::var runOracle(const juce::var& request)
{
    const auto input = juce::File::createTempFile(".json");
    input.replaceWithText(juce::JSON::toString(request, true));
    const juce::String command = juce::String("/usr/bin/python3 '") + TQ_TEST_DIR + "/match_oracle.py' < '" +
                                 input.getFullPathName() + "'";
    juce::String text;
    if (FILE* pipe = popen(command.toRawUTF8(), "r"))
    {
        char buffer[65536];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            text += juce::String::fromUTF8(buffer, static_cast<int>(n));
        const int status = pclose(pipe);
        EXPECT_EQ(status, 0) << "oracle failed: " << command;
    }
    else
    {
        ADD_FAILURE() << "cannot start " << command;
    }
    // Deleted only now, because the script reads it as its standard input until pclose returns.
    input.deleteFile();
    const juce::var answer = juce::JSON::parse(text);
    EXPECT_TRUE(answer.isObject()) << "oracle answered: " << text.substring(0, 200);
    return answer;
}

juce::var toVar(const float* values, int count)
{
    juce::Array<juce::var> list;
    for (int i = 0; i < count; ++i)
        list.add(static_cast<double>(values[i]));
    return list;
}

std::vector<double> toDoubles(const juce::var& list)
{
    std::vector<double> out;
    // A var that is no array, such as a missing field, gives an empty vector.
    if (const auto* array = list.getArray())
        for (const auto& v : *array)
            out.push_back(static_cast<double>(v));
    return out;
}

juce::var object(std::initializer_list<std::pair<const char*, juce::var>> fields)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : fields)
        o->setProperty(name, value);
    return juce::var(o);
}
} // namespace matchtest
