#include "NowPlaying.h"

#include "Spawn.h"

#include <algorithm>
#include <chrono>

namespace tq::platform
{
namespace
{
std::string trimmed(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// Runs playerctl with `args`; the trimmed answer when it ran to the end with status 0.
bool ask(const std::string& playerctl, const std::vector<std::string>& args, int timeoutMs,
         std::string& answer)
{
    std::vector<std::string> argv { playerctl };
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child;
    if (!child.start(argv))
        return false;
    std::string out;
    if (!child.readAll(out, timeoutMs))
        return false;
    // playerctl prints "No players found" and fails when nothing runs: that is no answer.
    if (child.wait() != 0)
        return false;
    answer = trimmed(out);
    return true;
}
} // namespace

std::string queryNowPlaying(int timeoutMs, const std::string& playerctl)
{
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    std::string status;
    if (!ask(playerctl, { "status" }, timeoutMs, status) || status != "Playing")
        return {};
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
    std::string text;
    if (!ask(playerctl, { "metadata", "--format", "{{artist}} - {{title}}" },
             std::max(1, timeoutMs - static_cast<int>(spent)), text))
        return {};
    return text;
}
} // namespace tq::platform
