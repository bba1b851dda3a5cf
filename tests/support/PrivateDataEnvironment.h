#pragma once
// A test program's global environment: the XDG data and config folders point at a fresh
// temporary folder (so the data folder, the library and the shared block are the test's
// own, removed at the end), and JUCE is initialised for the whole run.
//
//   [[maybe_unused]] auto* const environment =
//       ::testing::AddGlobalTestEnvironment(new tq::test::PrivateDataEnvironment("tq-import"));

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace tq::test
{
class PrivateDataEnvironment : public ::testing::Environment
{
public:
    explicit PrivateDataEnvironment(std::string folderPrefix) : prefix(std::move(folderPrefix)) {}

    void SetUp() override
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        const char* made = ::mkdtemp(pattern.data());
        ASSERT_NE(made, nullptr);
        root = made;
        ::setenv("XDG_DATA_HOME", made, 1);
        ::setenv("XDG_CONFIG_HOME", made, 1);
        juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    void TearDown() override
    {
        juce.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

private:
    std::string prefix;
    std::string root;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};
} // namespace tq::test
