#pragma once

// Small helpers shared by the audio reader and writer tests: a scratch folder, byte files,
// hand-built RIFF/WAVE images and the Python oracles beside the tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace audio_test
{

namespace fs = std::filesystem;

class TempDir
{
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "tq-audio-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (path / name).string(); }

    fs::path path;
};

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

inline std::vector<float> readFloats(const std::string& path)
{
    const std::vector<uint8_t> bytes = readBytes(path);
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

inline void writeFloats(const std::string& path, const std::vector<float>& values)
{
    std::vector<uint8_t> bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    writeBytes(path, bytes);
}

// Runs a Python script from the test folder with Debian's Python; returns its exit status.
inline int runPython(const std::string& script, const std::string& arguments)
{
    const std::string command =
        "/usr/bin/python3 '" + std::string(TQ_TEST_DIR) + "/" + script + "' " + arguments;
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The codec fixtures of audio_fixtures.py, made once per version of the script and shared
// by every test process (CTest runs each test on its own). Made in a private folder and
// renamed into place, so processes that race each other never see a half-made set.
inline std::string codecFixtures()
{
    static const std::string folder = []
    {
        const std::string script = std::string(TQ_TEST_DIR) + "/audio_fixtures.py";
        const std::vector<uint8_t> text = readBytes(script);
        const size_t hash = std::hash<std::string>()(std::string(text.begin(), text.end()));
        const fs::path target = fs::path(TQ_BINARY_DIR) / "tests" / "audio-fixtures" / std::to_string(hash);
        if (fs::exists(target / "complete"))
            return target.string();
        fs::create_directories(target.parent_path());
        std::string pattern = (target.parent_path() / "making-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        if (runPython("audio_fixtures.py", "'" + pattern + "'") != 0)
            throw std::runtime_error("audio_fixtures.py failed");
        writeBytes(pattern + "/complete", {});
        std::error_code raced;
        fs::rename(pattern, target, raced);
        if (raced)
            fs::remove_all(pattern, raced);
        return target.string();
    }();
    return folder;
}

inline std::string fixture(const std::string& name)
{
    return codecFixtures() + "/" + name;
}

// Little-endian byte assembly for hand-made files.
struct Bytes
{
    std::vector<uint8_t> v;

    Bytes& tag(const char* t)
    {
        v.insert(v.end(), t, t + 4);
        return *this;
    }
    Bytes& u16(uint32_t x)
    {
        v.push_back(uint8_t(x));
        v.push_back(uint8_t(x >> 8));
        return *this;
    }
    Bytes& u32(uint32_t x)
    {
        u16(x & 0xFFFF);
        return u16(x >> 16);
    }
    Bytes& raw(const std::vector<uint8_t>& more)
    {
        v.insert(v.end(), more.begin(), more.end());
        return *this;
    }
    Bytes& zeros(size_t n)
    {
        v.insert(v.end(), n, 0);
        return *this;
    }
};

struct Fmt
{
    uint16_t tag = 1;
    uint16_t channels = 2;
    uint32_t rate = 44100;
    uint16_t blockAlign = 4;
    uint16_t bits = 16;
    uint32_t declaredSize = 16;
};

inline std::vector<uint8_t> fmtChunk(const Fmt& f)
{
    Bytes b;
    b.tag("fmt ").u32(f.declaredSize).u16(f.tag).u16(f.channels).u32(f.rate).u32(f.rate * f.blockAlign);
    b.u16(f.blockAlign).u16(f.bits);
    return b.v;
}

inline std::vector<uint8_t> chunk(const char* tag, const std::vector<uint8_t>& body)
{
    return Bytes().tag(tag).u32(static_cast<uint32_t>(body.size())).raw(body).v;
}

// "RIFF" + size + "WAVE" + the given chunk bytes; the RIFF size matches the file.
inline std::vector<uint8_t> riffWave(const std::vector<std::vector<uint8_t>>& chunks)
{
    Bytes body;
    body.tag("WAVE");
    for (const auto& c : chunks)
        body.raw(c);
    return Bytes().tag("RIFF").u32(static_cast<uint32_t>(body.v.size())).raw(body.v).v;
}

} // namespace audio_test
