#pragma once

#include "gs/graphics_context.h"
#include "gs/render_settings.h"
#include "gs/vr_hooks.h"
#include "gs/platform/null_device.h"
#include "vr/simulated/simulated_headset.h"
#include "vr/vr_headset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace NZyrEngine
{
class CErrorDb;

// The canvas as the headset sees it: records what is registered, answers a mirror source, sync and density.
class CStandInCanvas : public IVrCanvas
{
public:
    void AddRenderTarget(CSymbol64 name, CGRenderTarget* target) override
    {
        added.push_back({name, target});
    }
    CGRenderTarget* FindOutputTarget(CSymbol64 name) const override
    {
        return name == ZYR_SYM(kVrMirrorSourceName) ? mirror : nullptr;
    }
    u32 GetSyncSetting() const override { return vsync; }
    f32 GetPixelDensity() const override { return density; }

    std::vector<std::pair<CSymbol64, CGRenderTarget*>> added;
    CGRenderTarget* mirror = nullptr;
    u32 vsync = 1;
    f32 density = 1.0f;
};

// The simulated runtime module's controls, loaded once and kept loaded for the whole test run.
struct SSimControls
{
    ZyrSimConfigureFn configure;
    ZyrSimCallCountFn callCount;
    ZyrSimCallLogFn callLog;
    ZyrSimSubmittedIndexFn submittedIndex;
    ZyrSimReleaseHeldFn releaseHeld;
    ZyrSimLiveFn live;

    std::string Log() const;
};
const SSimControls& SimControls();
// Path of the simulated runtime module.
const char* SimModulePath();

// A null device installed as the process's device, a window with a swap chain and its back-buffer view, a mirror
// source texture, the simulated runtime configured and named as the headset's runtime module.
class CVrFixture : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    // Configures the simulated runtime.
    void Configure(const SVrSimConfig& config) { SimControls().configure(&config); }
    // A small headset (eyes 8 × 4) for tests that do not look at sizes.
    static SVrSimConfig SmallConfig();

    // The message of a raised "ZYR:CODE ERROR" record (its source file into *file), then releases it.
    std::string RaisedMessage(ErrCode code, std::string* file = nullptr);

    CErrorDb* m_errors = nullptr;
    CGsNullPlatform m_platform;
    IGsDevice* m_device = nullptr;
    IGsContext* m_context = nullptr;
    IGsFactory* m_factory = nullptr;
    IGsSwapChain* m_swapChain = nullptr;
    IGsResource* m_backBuffer = nullptr;
    IGsResource* m_mirrorTexture = nullptr;
    CGRenderTarget m_mirror;
    SVrWindowOutput m_output;
    CStandInCanvas m_canvas;
};
} // namespace NZyrEngine
