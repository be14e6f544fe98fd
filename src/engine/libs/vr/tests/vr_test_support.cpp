/*
 * Builds and tears down the surroundings each headset test runs in: a null device with a small
 * window, a mirror texture and a simulated runtime in place of a real headset. SetUp creates the
 * device objects, publishes them in gContext, then names and configures the simulated module, so a
 * test can go straight to CVrHeadset calls. TearDown shuts the headset down first, expects the
 * simulation's live count to be zero, and only then releases the device objects. SimControls
 * reaches the module through a handle separate from the headset's own.
 */
#include "vr_test_support.h"

#include "containers/error.h"
#include "containers/error_db.h"
#include "os/sys_module.h"

#include <dlfcn.h>

namespace NZyrEngine
{
std::string SSimControls::Log() const
{
    char text[8192];
    callLog(text, sizeof(text));
    return text;
}

const char* SimModulePath()
{
    return ZYR_VR_SIM_MODULE;
}

const SSimControls& SimControls()
{
    // The lambda runs on the first call only. Its handle is never closed, which keeps these
    // function pointers valid after the headset drops its own reference.
    static const SSimControls controls = [] {
        // A reference of the test's own: the headset loads and unloads the module around every session.
        void* module = ::dlopen(SimModulePath(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(module, nullptr);
        SSimControls c{};
        c.configure = reinterpret_cast<ZyrSimConfigureFn>(CSysModule::GetProcAddress(module, "zyrsim_Configure"));
        c.callCount = reinterpret_cast<ZyrSimCallCountFn>(CSysModule::GetProcAddress(module, "zyrsim_CallCount"));
        c.callLog = reinterpret_cast<ZyrSimCallLogFn>(CSysModule::GetProcAddress(module, "zyrsim_CallLog"));
        c.submittedIndex =
            reinterpret_cast<ZyrSimSubmittedIndexFn>(CSysModule::GetProcAddress(module, "zyrsim_SubmittedIndex"));
        c.releaseHeld = reinterpret_cast<ZyrSimReleaseHeldFn>(CSysModule::GetProcAddress(module, "zyrsim_ReleaseHeld"));
        c.live = reinterpret_cast<ZyrSimLiveFn>(CSysModule::GetProcAddress(module, "zyrsim_Live"));
        return c;
    }();
    return controls;
}

SVrSimConfig CVrFixture::SmallConfig()
{
    SVrSimConfig config = MakeDefaultSimConfig();
    // Two 8 × 4 eyes side by side make 16 × 4, the size SetUp gives the window and the mirror
    // texture.
    config.eyeSize[0] = {8, 4};
    config.eyeSize[1] = {8, 4};
    return config;
}

void CVrFixture::SetUp()
{
    // A database the thread already has is reused; TearDown releases it in either case.
    m_errors = GetThreadErrorDb() != nullptr ? GetThreadErrorDb() : CreateThreadErrorDb();
    ASSERT_NE(m_errors, nullptr);
    m_platform.AddAdapter("Test GPU", 0x10DE, 0x2000);
    u32 level = 0;
    ASSERT_EQ(m_platform.CreateDevice(nullptr, kGsDriverSoftware, &m_device, &level, &m_context), kGsOk);
    ASSERT_EQ(m_platform.CreateFactory(&m_factory), kGsOk);
    // CreateVREyeTargets takes its device from gContext rather than from a parameter, so this must
    // be set before a test makes eye targets.
    gContext.device = m_device;
    gContext.context = m_context;
    SGsSwapChainDesc desc{};
    desc.mode = {16, 4, 60, 1, kGsFormatR8G8B8A8Unorm, 0, 0};
    desc.sampleCount = 1;
    desc.bufferCount = 2;
    desc.window = m_platform.AddWindow(0, 0, 16, 4);
    desc.windowed = 1;
    ASSERT_EQ(m_factory->CreateSwapChain(m_device, desc, &m_swapChain), kGsOk);
    ASSERT_EQ(m_swapChain->GetBuffer(0, &m_backBuffer), kGsOk);
    ASSERT_EQ(m_device->CreateRenderTargetView(m_backBuffer, &m_output.backBufferView), kGsOk);
    m_output.swapChain = m_swapChain;
    const SGsTextureDesc mirror{2, 16, 4, 1, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageDefault,
                                kGsBindRenderTarget | kGsBindShaderResource, 0, 0};
    ASSERT_EQ(m_device->CreateTexture(mirror, nullptr, &m_mirrorTexture), kGsOk);
    ASSERT_EQ(m_device->CreateRenderTargetView(m_mirrorTexture, &m_mirror.mainView), kGsOk);
    m_canvas.mirror = &m_mirror;
    CVrHeadset::SetRuntimeModule(SimModulePath());
    Configure(SmallConfig());
}

void CVrFixture::TearDown()
{
    // Must come before the device goes: a test may have left eye views and a swap chain that were
    // made on it.
    CVrHeadset::ShutdownVR();
    EXPECT_EQ(SimControls().live(), 0u);
    SafeRelease(&m_mirror.mainView);
    SafeRelease(&m_mirror.resolveView);
    SafeRelease(&m_mirrorTexture);
    SafeRelease(&m_output.backBufferView);
    SafeRelease(&m_backBuffer);
    SafeRelease(&m_swapChain);
    SafeRelease(&m_factory);
    SafeRelease(&m_context);
    SafeRelease(&m_device);
    gContext.device = nullptr;
    gContext.context = nullptr;
    // The module name is process-wide, so it is put back for whatever runs next.
    CVrHeadset::SetRuntimeModule(kVrDefaultRuntimeModule);
    ReleaseThreadErrorDb();
}

std::string CVrFixture::RaisedMessage(ErrCode code, std::string* file)
{
    const CBaseErr* record = code >= 1 ? m_errors->GetRecord(code) : nullptr;
    if (record == nullptr)
        return "<no record>";
    EXPECT_EQ(record->errorcode, ZYR_SYM(kCodeError));
    if (file != nullptr)
        *file = static_cast<const CBasicErr*>(record)->file;
    // Copied into a string before ReleaseError gives the record up.
    std::string message = record->GetMessage();
    ReleaseError(&code);
    return message;
}
} // namespace NZyrEngine
