#pragma once
// The helper's service of the second product: its reference-meter block (made by the
// plug-in) and stereo-field block (made here), attach, liveness, wants and recovery, and
// the per-buffer meters and their publication.

#include "CaptureBackend.h"
#include "HelperGlobals.h"
#include "KestrunBlocks.h"
#include "LoudnessCentre.h"
#include "LoudnessMatch.h"
#include "ReferenceMeter.h"
#include "SecondClient.h"

#include <cstdint>
#include <functional>
#include <string>

namespace KestrunShared
{
/** The block at `path`: opened or created 0600 (never through a symlink, only a file of
    this user), sized, mapped shared; with `initialise`, initialised when its magic or
    version are wrong. Null on failure. */
State* mapShared(const std::string& path, bool initialise);
/** Zero bytes 8..end, set the initial values, then magic and version as one store. */
void initialise(State& s) noexcept;
bool hasCurrentFormat(const State& s) noexcept;
} // namespace KestrunShared

namespace KestrunStereoShared
{
/** The stereo block at `path`, created when missing, initialised when foreign. */
KestrunShared::StereoBlock* map(const std::string& path);
} // namespace KestrunStereoShared

namespace ksr
{

class Service final : public helper::SecondClient
{
public:
    /** `folder`: the second product's folder (empty: nothing attaches). */
    Service(helper::HelperGlobals& globals, helper::CaptureQueue& queue, std::string folder);

    std::string blockPath() const { return path(); }
    std::string stereoPath() const;

    // SecondClient
    void maintain(int64_t now) override { upkeep(now); }
    void updateWants(int64_t now) override;
    void publishStatus(TonequillShared::HelperStatus status) override;
    int32_t excludePid() const override;
    void process(const float* const* channels, int numChannels, int frames, double rate, float gain) override;

    void mapStereoIfNeeded();
    void publishMeasurement(KestrunShared::State* block);
    void forgetWants() override;

    /** Wall-clock milliseconds with fractions, for the history; tests replace it. */
    std::function<double()> preciseNow;

    helper::BlockFile stereoMapping;
    KestrunShared::State* shared = nullptr;       // capture queue's view
    KestrunShared::StereoBlock* stereo = nullptr; // replaced on the main thread before a hand-over
    int64_t lastWantedMs = 0;

    // capture queue
    double preparedRate = 0.0;
    float appliedCaptureGain = 1.0f;
    uint32_t lastResetHandled = 0;
    uint32_t lastSpectrumResetHandled = 0;
    float normaliserPeak = 0.0f;
    float normaliserGain = 1.0f;
    helper::ReferenceMeter meter;
    helper::LoudnessCentre centre;
    LoudnessMatch::Meter rawMatchMeter;
    helper::StereoField stereoField;
    int64_t lastNormaliserLogMs = -1;

private:
    KestrunShared::State* block() const { return static_cast<KestrunShared::State*>(mappedBlock()); }
    bool current(const void* block) const override;
    void* mapForRecovery() override;
    void attachedTo(void* block) override;
    void releaseBlock() override;
    void reinitialise(void* block) override;
    void beat(void* block, int64_t now) override;
    int64_t pluginHeartbeat(const void* block) const override;
    void liveStarted(void* block, int64_t now, bool fresh) override;
    void wentDormant(void*) override {}
    /** The capture queue's side of a hand-over: the block and a fresh start of its meters. */
    void takeOn(KestrunShared::State* block);
    void handOver(KestrunShared::State* block);
    void clearLoudness() noexcept;

    helper::HelperGlobals& g;
    helper::CaptureQueue& queue;
    std::string folder;
};
} // namespace ksr
