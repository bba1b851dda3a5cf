/*
 * Lets a test hand arrays and parameters to a Python script and turns the script's exit status
 * into a gtest result. An OracleData owns one folder for its lifetime: the write calls fill it,
 * then run passes its path on, so whatever a check reads must be written before run.
 */
#pragma once
// Runs a check of match_engine_oracle.py (float64 numpy/scipy) on data a test wrote into
// a fresh temporary folder.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace tq::test
{
/** Concatenates the parts as text (numbers with ten significant digits). */
template <typename... Parts> std::string cat(const Parts&... parts)
{
    std::ostringstream out;
    out.precision(10);
    (out << ... << parts);
    return out.str();
}

class OracleData
{
public:
    OracleData()
    {
        // mkdtemp replaces the six X's in place, so it needs a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "tq-oracle-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
    }
    ~OracleData()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // A copy's destructor would remove the folder while the original still uses it.
    OracleData(const OracleData&) = delete;
    OracleData& operator=(const OracleData&) = delete;

    void writeFloats(const std::string& name, std::span<const float> values) const
    {
        std::ofstream out(dir / name, std::ios::binary);
        // Raw floats in the machine's byte order with no header: 3 values make 12 bytes.
        out.write(reinterpret_cast<const char*>(values.data()),
                  static_cast<std::streamsize>(values.size() * sizeof(float)));
    }

    void writeParams(const std::string& json) const { std::ofstream(dir / "params.json") << json; }

    /** Runs the check; the oracle's output goes into the failure message. */
    ::testing::AssertionResult run(const std::string& check) const
    {
        // With stderr merged into the pipe, a Python traceback reaches the failure message too.
        const std::string command = cat("/usr/bin/python3 " TQ_TEST_DIR "/match_engine_oracle.py ", check,
                                        " '", dir.string(), "' 2>&1");
        std::string output;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr)
            return ::testing::AssertionFailure() << "cannot start " << command;
        char chunk[512];
        while (std::fgets(chunk, sizeof chunk, pipe) != nullptr)
            output += chunk;
        // Output was read to its end first, so the script cannot block on a full pipe while pclose
        // waits for it.
        const int status = ::pclose(pipe);
        if (status != 0)
            return ::testing::AssertionFailure() << "oracle " << check << " failed:\n" << output;
        std::printf("%s", output.c_str());
        return ::testing::AssertionSuccess();
    }

    std::filesystem::path dir;
};

/** JSON text of a float list. */
inline std::string jsonList(std::span<const float> values)
{
    std::string s = "[";
    char number[32];
    for (size_t i = 0; i < values.size(); ++i)
    {
        // Nine significant digits bring a finite float back exactly; 0.5 and 2 give [0.5,2], an
        // empty list [].
        std::snprintf(number, sizeof number, "%s%.9g", i ? "," : "", static_cast<double>(values[i]));
        s += number;
    }
    return s + "]";
}

inline std::string jsonList(std::span<const int> values)
{
    std::string s = "[";
    for (size_t i = 0; i < values.size(); ++i)
    {
        if (i > 0)
            s += ',';
        s += std::to_string(values[i]);
    }
    return s + "]";
}
} // namespace tq::test
