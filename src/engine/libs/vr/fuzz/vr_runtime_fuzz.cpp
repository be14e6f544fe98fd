// Fuzz target for the headset's handling of runtime answers: the input configures the simulated runtime (eye
// tangents from a table of awkward values, eye sizes 0-65,535, chain lengths 0-8, a failure at any entry point)
// and drives start-up, eye-target creation and three frames. Every run ends in a reported error or working
// frames with finite matrices, and leaves no chain, session or device object behind.
#include "containers/testing/fuzz_error_db.h"
#include "gs/graphics_context.h"
#include "gs/platform/null_device.h"
#include "vr/simulated/simulated_headset.h"
#include "vr/vr_headset.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <limits>

using namespace NZyrEngine;

namespace
{
// Sixteen entries, so the low four bits of an input byte pick one without a range check.
constexpr f32 kTangents[16] = {0.0f, std::numeric_limits<f32>::quiet_NaN(), std::numeric_limits<f32>::infinity(),
                               -std::numeric_limits<f32>::infinity(), 1.0f, 0.5f, 2.0f, 1e-30f, 1e30f, -1.0f,
                               1.3f, 0.9f, 3.4e38f, -0.5f, 1e-3f, 0.0001f};
// The input's failure byte indexes this list. The spelling must match what the simulated runtime
// passes to Enter, which compares names with strcmp.
constexpr const char* kEntries[] = {"Initialize", "Create", "GetHmdDesc", "GetFovTextureSize",
                                    "CreateTextureSwapChainDX", "GetTextureSwapChainLength",
                                    "GetTextureSwapChainBufferDX", "GetRenderDesc",
                                    "GetTextureSwapChainCurrentIndex", "CommitTextureSwapChain", "SubmitFrame",
                                    "SetBool", "DestroyTextureSwapChain", "Destroy", "Shutdown", "GetLastErrorInfo"};

class CCanvas : public IVrCanvas
{
public:
    void AddRenderTarget(CSymbol64, CGRenderTarget*) override {}
    CGRenderTarget* FindOutputTarget(CSymbol64) const override { return nullptr; }
    u32 GetSyncSetting() const override { return 1; }
    // Keeps the largest chain texture small: 65,535 becomes 127.
    f32 GetPixelDensity() const override { return 1.0f / 512.0f; }
};

struct SReader
{
    const std::uint8_t* data;
    std::size_t size;
    // An exhausted input reads as zeros, so an input of any length gives a complete configuration.
    u8 Byte() { return size > 0 ? (--size, *data++) : 0; }
    u16 Word() { return static_cast<u16>(Byte() | (Byte() << 8)); }
};

ZyrSimConfigureFn g_configure = nullptr;
ZyrSimLiveFn g_live = nullptr;

bool MatrixFinite(const SVrMatrix& m)
{
    for (const auto& row : m.m)
        for (f32 v : row)
            if (!std::isfinite(v))
                return false;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CErrorDb* errors = FuzzThreadErrorDb();
    // Runs for the first input only. The module is never closed, so both function pointers stay
    // valid for later inputs.
    if (g_configure == nullptr)
    {
        void* module = ::dlopen(ZYR_VR_SIM_MODULE, RTLD_NOW | RTLD_LOCAL);
        FuzzCheck(module != nullptr);
        g_configure = reinterpret_cast<ZyrSimConfigureFn>(::dlsym(module, "zyrsim_Configure"));
        g_live = reinterpret_cast<ZyrSimLiveFn>(::dlsym(module, "zyrsim_Live"));
        CVrHeadset::SetRuntimeModule(ZYR_VR_SIM_MODULE);
    }
    SReader in{data, size};
    SVrSimConfig config = MakeDefaultSimConfig();
    for (u32 e = 0; e < 2; ++e)
    {
        // The four tangents are filled through a pointer to the first, so they must lie side by
        // side as f32 with up in front.
        f32* t = &config.fov[e].up;
        for (u32 i = 0; i < 4; ++i)
            t[i] = kTangents[in.Byte() & 15];
        config.eyeSize[e].width = in.Word();
        config.eyeSize[e].height = in.Word();
    }
    // The remainder gives 0 to 8. Length 0 matters because the runtime then hands out a chain
    // without textures.
    config.chainLength = in.Byte() % 9;
    // Values 0 to 15 choose an entry point to fail; 16 and above leave the run without a
    // configured failure.
    const u8 fail = in.Byte();
    if (fail < std::size(kEntries))
    {
        std::snprintf(config.failCall, sizeof(config.failCall), "%s", kEntries[fail]);
        // The result is negative for any byte: 0 gives -1 and 255 gives -256. It can't be 0, which
        // Enter uses for success.
        config.failResult = -static_cast<i32>(in.Byte()) - 1;
    }
    g_configure(&config);

    CGsNullPlatform platform;
    platform.AddAdapter("Fuzz GPU", 1, 1);
    IGsDevice* device = nullptr;
    IGsContext* context = nullptr;
    u32 level = 0;
    FuzzCheck(platform.CreateDevice(nullptr, kGsDriverSoftware, &device, &level, &context) == kGsOk);
    gContext.device = device;
    gContext.context = context;
    CCanvas canvas;

    ErrCode code = CVrHeadset::InitVR();
    if (code == kOk)
    {
        // These checks need only a started headset, so they come before eye-target creation, which
        // may fail.
        FuzzCheck(MatrixFinite(CVrHeadset::GetVREyeProjection(0, 0.1f, 100.0f)));
        FuzzCheck(MatrixFinite(CVrHeadset::GetVREyeProjection(1, 0.1f, 100.0f)));
        FuzzCheck(MatrixFinite(CVrHeadset::GetVRCombinedProjection(0.1f, 100.0f)));
        ErrCode targets = CVrHeadset::CreateVREyeTargets(&canvas, SVrWindowOutput{});
        if (targets == kOk)
            FuzzCheck(CVrHeadset::GetEyeBufferCount() > 0);
        else
            ReleaseError(&targets);
        // The frames run even when eye-target creation failed, so begin and submit must also cope
        // with a headset that has no targets.
        for (u32 frame = 0; frame < 3; ++frame)
        {
            CVrHeadset::BeginVRFrame();
            CVrHeadset::SubmitVRFrame();
        }
        // Lets a pending submission finish before shutdown takes the session and chains away.
        CVrHeadset::WaitVRSubmission();
        CVrHeadset::ShutdownVR();
    }
    else
    {
        // A failed start must leave a readable error record and an inactive headset. ShutdownVR
        // isn't called on this path, so InitVR has to undo its own partial work, which the live
        // count below verifies.
        FuzzCheck(errors->GetRecord(code) != nullptr);
        ReleaseError(&code);
        FuzzCheck(!CVrHeadset::IsVRActive());
    }
    // The runtime's count covers chains and sessions. It persists across configurations, so a leak
    // in one run would not be hidden by the next.
    FuzzCheck(g_live() == 0);
    // The global pointers are cleared before the references are dropped, so they never point at
    // released objects.
    gContext.device = nullptr;
    gContext.context = nullptr;
    SafeRelease(&context);
    SafeRelease(&device);
    // Checked after both releases, when the platform should have no object left.
    FuzzCheck(platform.LiveObjects() == 0);
    return 0;
}
