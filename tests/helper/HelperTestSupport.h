/*
 * Runs the helper's classes in a test with time, capture and permission under the test's control.
 * The fixture points the process log at its own file and both clocks at plain fields, so a test
 * moves time by adding to `clock`. The fake backend runs each job on the caller's thread and only
 * counts starts and stops; the test then answers a start through the stored listener. On the way
 * out the fixture waits for writers before it detaches the log.
 */
#pragma once
// A data folder, a block in it and a log of the test's own, plus a capture backend that
// the test drives by hand.

#include "helper/CaptureBackend.h"
#include "helper/HelperGlobals.h"
#include "helper/HelperLog.h"
#include "shared/SharedBlock.h"
#include "tests/support/HangGuard.h"
#include "tests/support/TempHome.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace helper::test
{
struct HelperFixtureFolders
{
    // Declared first and so destroyed last: the paths below are built from it.
    tq::test::TempHome home;
    std::string data = (home.path() / "data").string();
    std::string logFolder = (home.path() / "log").string();
    helper::HelperLog log { logFolder };
    int64_t clock = 1'800'000'000'000;
    int64_t preciseOffsetMs = 0; // the precise clock runs ahead of the whole-second one by this
    helper::HelperGlobals globals;

    HelperFixtureFolders()
    {
        std::filesystem::create_directories(data);
        std::filesystem::create_directories(logFolder);
        // There is one log per process: a second fixture made inside a test takes it over, and its
        // destructor leaves none set.
        helper::setProcessLog(&log);
        globals.now = [this] { return clock; };
        globals.preciseNow = [this] { return clock + preciseOffsetMs; };
    }
    ~HelperFixtureFolders()
    {
        // Take writers finish before the folders go.
        waitForWriters();
        helper::setProcessLog(nullptr);
    }

    std::string blockPath() const { return data + "/shared-v14.shm"; }
    TonequillShared::State* makeBlock() { return TonequillShared::mapAndInitialise(blockPath()); }
    std::string logText() const
    {
        std::ifstream in(log.path());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void waitForWriters()
    {
        // Bounded by the hang guard, so a writer that never finishes ends the wait instead of
        // blocking the test run.
        for (const auto end = std::chrono::steady_clock::now() + tq::test::hangGuard;
             globals.writersInFlight.load() > 0 && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
};

class FakeBackend final : public helper::CaptureBackend
{
public:
    void sync(const std::function<void()>& job) override { job(); }
    void async(std::function<void()> job) override { job(); }
    helper::OutputDevice outputDevice() override { return device; }
    void startStream(helper::CaptureListener& l) override
    {
        listener = &l;
        ++starts;
    }
    void stopStream() override { ++stops; }

    helper::OutputDevice device { 1, 2, false, "Test Output" };
    helper::CaptureListener* listener = nullptr;
    int starts = 0;
    int stops = 0;
};

class FakePermission final : public helper::PermissionGate
{
public:
    bool preflight() override { return allowed; }
    void request() override { ++requests; }
    bool allowed = true;
    int requests = 0;
};
} // namespace helper::test
