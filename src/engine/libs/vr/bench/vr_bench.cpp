// The main thread's cost of handing a frame to the submission thread (BeginVRFrame + SubmitVRFrame, on the null
// device with the simulated runtime) against a bare hand-over of one event signal and one wait with a thread that
// answers at once; and the frame period of a 6 ms main-thread frame with a 4 ms runtime submission, which the
// thread overlaps (inline submission would take 10 ms).
#include "gs/graphics_context.h"
#include "gs/platform/null_device.h"
#include "os/sync.h"
#include "vr/simulated/simulated_headset.h"
#include "vr/vr_headset.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <thread>

using namespace NZyrEngine;

namespace
{
class CBenchCanvas : public IVrCanvas
{
public:
    void AddRenderTarget(CSymbol64, CGRenderTarget*) override {}
    CGRenderTarget* FindOutputTarget(CSymbol64) const override { return nullptr; }
    u32 GetSyncSetting() const override { return 0; }
    f32 GetPixelDensity() const override { return 1.0f; }
};

// A headset on a null device with eyes of 8 × 4 and the given submission delay, connected for one benchmark.
class CBenchHeadset
{
public:
    explicit CBenchHeadset(u32 submitDelayMs)
    {
        static void* module = ::dlopen(ZYR_VR_SIM_MODULE, RTLD_NOW | RTLD_LOCAL);
        auto configure = reinterpret_cast<ZyrSimConfigureFn>(::dlsym(module, "zyrsim_Configure"));
        SVrSimConfig config = MakeDefaultSimConfig();
        config.eyeSize[0] = {8, 4};
        config.eyeSize[1] = {8, 4};
        config.submitDelayMs = submitDelayMs;
        configure(&config);
        m_platform.AddAdapter("Bench GPU", 1, 1);
        u32 level = 0;
        m_platform.CreateDevice(nullptr, kGsDriverSoftware, &m_device, &level, &m_context);
        gContext.device = m_device;
        gContext.context = m_context;
        CVrHeadset::SetRuntimeModule(ZYR_VR_SIM_MODULE);
        ok = CVrHeadset::InitVR() == kOk && CVrHeadset::CreateVREyeTargets(&m_canvas, SVrWindowOutput{}) == kOk;
    }
    ~CBenchHeadset()
    {
        CVrHeadset::ShutdownVR();
        gContext.device = nullptr;
        gContext.context = nullptr;
        SafeRelease(&m_context);
        SafeRelease(&m_device);
    }
    bool ok = false;

private:
    CGsNullPlatform m_platform;
    IGsDevice* m_device = nullptr;
    IGsContext* m_context = nullptr;
    CBenchCanvas m_canvas;
};

void BM_VrFrameHandOff(benchmark::State& state)
{
    CBenchHeadset headset(0);
    if (!headset.ok)
    {
        state.SkipWithError("no headset");
        return;
    }
    for (auto _ : state)
    {
        CVrHeadset::BeginVRFrame();
        CVrHeadset::SubmitVRFrame();
    }
    CVrHeadset::WaitVRSubmission();
}
BENCHMARK(BM_VrFrameHandOff);

void BM_BareEventHandOff(benchmark::State& state)
{
    SysEventHandle request = nullptr;
    SysEventHandle done = nullptr;
    CSysEvent::Create(&request, false, false);
    CSysEvent::Create(&done, false, false);
    std::atomic<bool> running{true};
    std::thread worker([&] {
        while (true)
        {
            CSysEvent::Wait(&request);
            const bool keep = running.load();
            CSysEvent::Set(&done);
            if (!keep)
                break;
        }
    });
    bool pending = false;
    for (auto _ : state)
    {
        if (pending)
            CSysEvent::Wait(&done);
        CSysEvent::Set(&request);
        pending = true;
    }
    if (pending)
        CSysEvent::Wait(&done);
    running.store(false);
    CSysEvent::Set(&request);
    worker.join();
    CSysEvent::Close(&request);
    CSysEvent::Close(&done);
}
BENCHMARK(BM_BareEventHandOff);

// One engine frame: 6 ms of simulation, then the render-before step (begin) and the render step (submit). The
// submission's 4 ms runs beside the next frame's simulation.
void BM_VrFramePeriod(benchmark::State& state)
{
    CBenchHeadset headset(4);
    if (!headset.ok)
    {
        state.SkipWithError("no headset");
        return;
    }
    for (auto _ : state)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(6));
        CVrHeadset::BeginVRFrame();
        CVrHeadset::SubmitVRFrame();
    }
    CVrHeadset::WaitVRSubmission();
}
BENCHMARK(BM_VrFramePeriod)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);
} // namespace
