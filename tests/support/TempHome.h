#pragma once
// Points HOME and the XDG folders at a fresh temporary folder for the life of a test,
// so nothing a test does touches the real user's files.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace tq::test
{
class TempHome
{
public:
    TempHome()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tq-home-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        save("HOME");
        save("XDG_DATA_HOME");
        save("XDG_CONFIG_HOME");
        ::setenv("HOME", root.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
    }

    ~TempHome()
    {
        for (auto& [name, value, had] : saved)
        {
            if (had)
                ::setenv(name.c_str(), value.c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return root; }

private:
    struct Saved
    {
        std::string name, value;
        bool had;
    };

    void save(const char* name)
    {
        const char* v = std::getenv(name);
        saved.push_back({ name, v ? v : "", v != nullptr });
    }

    std::filesystem::path root;
    std::vector<Saved> saved;
};
} // namespace tq::test
