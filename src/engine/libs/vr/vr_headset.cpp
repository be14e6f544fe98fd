/*
 * Keeps the process's one headset connection and what is drawn through it: it loads the runtime
 * module, opens a session, makes the swap chain both eyes share and turns fields of view into
 * matrices. The state sits in VrState and VrEyeTarget; a non-null session marks a connected
 * headset, a non-null chain marks existing eye targets. InitVR must succeed before
 * CreateVREyeTargets, which may be called again to rebuild, and ShutdownVR undoes both in reverse.
 * The submission thread uses the same session and chain, so teardown waits for its pending frame
 * first.
 */
#include "vr/vr_headset.h"

#include "containers/error.h"
#include "containers/sound_symbol.h"
#include "gs/graphics_context.h"
#include "gs/vr_hooks.h"
#include "vr/vr_state.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Source module named in the headset's error records.
constexpr const char* kVrModule = "src/engine/libs/vr/cvr_win";
// Result reported when the runtime module cannot be loaded at all (the runtime's own "initialize" failure).
constexpr i32 kVrInitializeFailed = -3000;
// Result reported for a headset whose fields of view cannot make a projection.
constexpr i32 kVrUnusableHeadset = -1;
// Largest side of a texture the device can make.
constexpr i32 kVrMaxTextureSide = 16384;

constexpr const char kTroubleshooting[] =
    "\t    1) Is the service running?\n\t    2) Do you have the proper runtime installed?\n\t    3) Is your headset "
    "powered on and running?\n\t    4) Can you run the demo scene in the configuration utility?\n\t    5) Are your "
    "display drivers up to date?\n";

const char* g_runtimeModule = kVrDefaultRuntimeModule;

// Given to ovr_Initialize as the log callback, so the runtime's messages are dropped.
void DiscardRuntimeLog(u64, i32, const char*) {}

// The format must take a hex number and then a string, in that order. The result is passed
// unsigned, so -3000 prints through %x as fffff448.
ErrCode Report(int line, const char* format, i32 result)
{
    char troubleshooting[256];
    std::snprintf(troubleshooting, sizeof(troubleshooting), "%s", kTroubleshooting);
    return RaiseError(kVrModule, line, kCodeError, format, static_cast<u32>(result), troubleshooting);
}

// The text travels as an argument of "%s", so a percent sign in it is not read as a format.
ErrCode ReportPlain(int line, const char* text)
{
    return RaiseError(kVrModule, line, kCodeError, "%s", text);
}

// A field of view makes a projection when its tangents are finite and both spans are positive and finite with a
// finite reciprocal (a zero span divides by zero; a negative one has no view).
bool FovUsable(const SVrFovPort& fov)
{
    const f32 values[4] = {fov.up, fov.down, fov.left, fov.right};
    for (f32 v : values)
        if (!std::isfinite(v))
            return false;
    // Two finite tangents can still add up to infinity, and a tiny span can make 2 / span
    // overflow, so finite inputs alone are not enough.
    const f32 spans[2] = {fov.left + fov.right, fov.up + fov.down};
    for (f32 span : spans)
        if (!(span > 0.0f) || !std::isfinite(span) || !std::isfinite(2.0f / span))
            return false;
    // The same products MakeProjection forms for its off-centre terms, before it halves them.
    return std::isfinite((fov.left - fov.right) * (2.0f / spans[0])) &&
           std::isfinite((fov.up - fov.down) * (2.0f / spans[1]));
}

// The table's entries point into the module, so they are cleared together with it. Callers must
// have made their last runtime call, including ovr_Shutdown where initialization succeeded.
void ForgetRuntime()
{
    SVrState& s = VrState();
    UnloadVrRuntime(s.module);
    s.module = nullptr;
    std::memset(&s.runtime, 0, sizeof(s.runtime));
}

void FreeViewTables()
{
    SVrState& s = VrState();
    for (u32 i = 0; i < s.bufferCount; ++i)
    {
        SafeRelease(&s.renderViews[i]);
        SafeRelease(&s.shaderViews[i]);
    }
    delete[] s.renderViews;
    delete[] s.shaderViews;
    s.renderViews = nullptr;
    s.shaderViews = nullptr;
    s.bufferCount = 0;
}
} // namespace

SVrState& VrState()
{
    static SVrState state;
    return state;
}

CVRTarget& VrEyeTarget()
{
    // One object serves the whole process, so a pointer registered with a canvas stays valid
    // across rebuilds; only its contents change.
    static CVRTarget target;
    return target;
}

void CVrHeadset::SetRuntimeModule(const char* module)
{
    // Read by the next InitVR that finds no session; an open session keeps the module it loaded.
    g_runtimeModule = module;
}

ErrCode CVrHeadset::InitVR()
{
    SVrState& s = VrState();
    // A repeated call while connected succeeds and changes nothing.
    if (s.session != nullptr)
        return kOk;
    s.module = LoadVrRuntime(g_runtimeModule, &s.runtime);
    if (s.module == nullptr)
        return Report(__LINE__, "Failed to initialize Oculus API (%x) - \n\n %s", kVrInitializeFailed);
    const SVrRuntimeTable& rt = s.runtime;
    SVrInitParams params{0, 0, &DiscardRuntimeLog, 0, 0};
    i32 result = rt.ovr_Initialize(&params);
    if (result < 0)
    {
        SVrErrorInfo info{};
        rt.ovr_GetLastErrorInfo(&info);
        // No ovr_Shutdown on this path, because initialization did not succeed; the later failure
        // paths need it.
        ForgetRuntime();
        return Report(__LINE__, "Failed to initialize Oculus API (%x) - \n\n %s", result);
    }
    void* session = nullptr;
    u64 adapterId = 0;
    result = rt.ovr_Create(&session, &adapterId);
    if (result < 0 || session == nullptr)
    {
        rt.ovr_Shutdown();
        ForgetRuntime();
        // A null session can come with a non-negative result. That case is reported as -1, so the
        // message does not show a success code.
        return Report(__LINE__, "Failed to find/create the VR Device (%x) \n\n %s", result < 0 ? result : -1);
    }
    const SVrHmdDesc hmd = rt.ovr_GetHmdDesc(session);
    // A headset whose tangents cannot make a projection would divide by zero in every frame's matrices.
    if (!FovUsable(hmd.defaultEyeFov[0]) || !FovUsable(hmd.defaultEyeFov[1]))
    {
        rt.ovr_Destroy(session);
        rt.ovr_Shutdown();
        ForgetRuntime();
        return Report(__LINE__, "Failed to find/create the VR Device (%x) \n\n %s", kVrUnusableHeadset);
    }
    // The session, counters and events are all in place before the thread is started below, so it
    // never starts on a half-filled state.
    s.session = session;
    s.hmd = hmd;
    s.pending = 0;
    s.frameCounter = 0;
    CSysEvent::Create(&s.submitRequest, false, false);
    CSysEvent::Create(&s.submitDone, false, false);
    if (s.submitRequest == nullptr || s.submitDone == nullptr || !StartVrSubmissionThread())
    {
        // Undoes the steps so far. The session goes back to null so that IsVRActive answers false
        // and a later InitVR tries again.
        CSysEvent::Close(&s.submitRequest);
        CSysEvent::Close(&s.submitDone);
        rt.ovr_Destroy(session);
        rt.ovr_Shutdown();
        s.session = nullptr;
        ForgetRuntime();
        return ReportPlain(__LINE__, "Failed to start the VR submission thread");
    }
    return kOk;
}

void CVrHeadset::ShutdownVR()
{
    SVrState& s = VrState();
    if (s.session == nullptr)
        return;
    // The thread may still be inside the runtime with the pending frame: let it finish before the session goes.
    WaitVRSubmission();
    StopVrSubmissionThread();
    CSysEvent::Close(&s.submitRequest);
    CSysEvent::Close(&s.submitDone);
    // Destroying the chain needs both the live session and the loaded entry table, so this comes
    // before ovr_Destroy and ForgetRuntime.
    ReleaseVREyeTargets();
    s.runtime.ovr_Destroy(s.session);
    s.session = nullptr;
    s.runtime.ovr_Shutdown();
    ForgetRuntime();
    s.hmd = SVrHmdDesc{};
    // GetVREyeOffset reads these without checking for a session; clearing them makes it give a
    // zero offset after shutdown.
    std::memset(s.eyeRenderDesc, 0, sizeof(s.eyeRenderDesc));
}

bool CVrHeadset::IsVRActive()
{
    return VrState().session != nullptr;
}

SVrSize CVrHeadset::GetVREyeTextureSize(f32 density)
{
    return GetEyeSize(0, density);
}

SVrSize CVrHeadset::GetEyeSize(u32 eye, f32 density)
{
    const SVrState& s = VrState();
    // NaN is tested first because std::clamp would pass it through, and converting it to an
    // integer below is undefined. A density of 1.5 becomes 1, NaN becomes 0.
    const f32 d = std::isnan(density) ? 0.0f : std::clamp(density, 0.0f, 1.0f);
    if (s.session == nullptr)
        return {static_cast<i32>(kFallbackEyeWidth * d), static_cast<i32>(kFallbackEyeHeight * d)};
    // Only the low bit counts, so the index stays inside the two-entry array: 2 means the left
    // eye, 3 the right.
    const i32 e = static_cast<i32>(eye & 1);
    return s.runtime.ovr_GetFovTextureSize(s.session, e, s.hmd.defaultEyeFov[e], d);
}

SVrSize CVrHeadset::GetVRRenderTargetSize(f32 density)
{
    const SVrSize left = GetEyeSize(0, density);
    const SVrSize right = GetEyeSize(1, density);
    // Eyes of 8 × 4 and 8 × 6 need a 16 × 6 target.
    return {left.width + right.width, std::max(left.height, right.height)};
}

ErrCode CVrHeadset::CreateVREyeTargets(IVrCanvas* canvas, const SVrWindowOutput& output)
{
    SVrState& s = VrState();
    if (s.session == nullptr)
        return ReportPlain(__LINE__, "Failed to create eye render targets for VR");
    // A second call is a rebuild: the earlier chain and views go before new ones are made.
    ReleaseVREyeTargets();
    const SVrRuntimeTable& rt = s.runtime;
    s.output = output;
    s.canvas = canvas;
    const f32 d = canvas != nullptr ? canvas->GetPixelDensity() : 1.0f;
    SVrSize eyes[2];
    for (i32 e = 0; e < 2; ++e)
        eyes[e] = GetEyeSize(static_cast<u32>(e), d);
    // Added as 64-bit so that two large widths cannot overflow before the limit check. Eyes 9000
    // wide each fit alone, but their sum of 18000 exceeds 16384 and is refused.
    const i64 width = static_cast<i64>(eyes[0].width) + eyes[1].width;
    const i64 height = std::max(eyes[0].height, eyes[1].height);
    if (eyes[0].width <= 0 || eyes[1].width <= 0 || eyes[0].height <= 0 || eyes[1].height <= 0 ||
        width > kVrMaxTextureSide || height > kVrMaxTextureSide)
        return ReportPlain(__LINE__, "Failed to create eye render targets for VR");

    const SVrTextureSwapChainDesc desc{kVrTextureType2D, kVrFormatRgba16Float, 1, static_cast<i32>(width),
                                       static_cast<i32>(height), 1, 1, 0, 0, kVrBindRenderTarget};
    void* chain = nullptr;
    // Stricter than InitVR: here any non-zero result counts as failure, not just a negative one.
    if (rt.ovr_CreateTextureSwapChainDX(s.session, gContext.device, &desc, &chain) != 0 || chain == nullptr)
        return ReportPlain(__LINE__, "Failed to create eye render targets for VR");
    // Stored before the steps that can still fail, because ReleaseVREyeTargets returns at once
    // while s.chain is null and would leave this chain undestroyed.
    s.chain = chain;
    i32 length = 0;
    // A chain without buffers has nothing to render into: it fails like the length query.
    if (rt.ovr_GetTextureSwapChainLength(s.session, chain, &length) != 0 || length <= 0 || length > 64)
    {
        ReleaseVREyeTargets();
        return ReportPlain(__LINE__, "Failed to get OVR swap chain length");
    }
    // The trailing () nulls every slot, and bufferCount is set before the loop. A failure part-way
    // through can then release the whole table without meeting an uninitialized pointer.
    s.renderViews = new IGsView*[static_cast<u32>(length)]();
    s.shaderViews = new IGsView*[static_cast<u32>(length)]();
    s.bufferCount = static_cast<u32>(length);
    for (i32 i = 0; i < length; ++i)
    {
        void* texture = nullptr;
        if (rt.ovr_GetTextureSwapChainBufferDX(s.session, chain, i, kVrTexture2DInterface, &texture) != 0 ||
            texture == nullptr)
        {
            ReleaseVREyeTargets();
            return ReportPlain(__LINE__, "Failed to get OVR swap chain texture");
        }
        IGsResource* resource = static_cast<IGsResource*>(texture);
        const GsResult rtv = gContext.device->CreateRenderTargetView(resource, &s.renderViews[i]);
        const SGsTextureViewDesc srvDesc{kVrFormatRgba16Float, EGsViewDimension::Texture2D, 0, 1, 0, 1, 0};
        const GsResult srv = gContext.device->CreateTextureView(resource, EGsViewKind::ShaderResource, srvDesc,
                                                                &s.shaderViews[i]);
        // The reference from the buffer query is dropped before the results are checked, so
        // success and failure both give it back exactly once.
        resource->Release();
        if (GsFailed(rtv) || GsFailed(srv))
        {
            ReleaseVREyeTargets();
            return ReportPlain(__LINE__, "Failed to get OVR swap chain texture");
        }
    }
    CVRTarget& target = VrEyeTarget();
    target.width = static_cast<u64>(width);
    target.height = static_cast<u64>(height);
    target.arraySize = 1;
    target.sharedHandle = gContext.device;
    target.flagsWord = 32;
    // Failing to learn the current index is not an error: if the query fails or the index lies
    // outside the table, buffer 0 stays selected.
    s.currentIndex = 0;
    i32 index = 0;
    if (rt.ovr_GetTextureSwapChainCurrentIndex(s.session, chain, &index) == 0 && index >= 0 &&
        static_cast<u32>(index) < s.bufferCount)
        s.currentIndex = index;
    // Borrowed: the view belongs to renderViews, and ReleaseVREyeTargets nulls this pointer when
    // it frees the table.
    target.mainView = s.renderViews[s.currentIndex];
    s.mirrorSource = nullptr;
    if (canvas != nullptr)
    {
        canvas->AddRenderTarget(ZYR_SYM(kVrEyeTargetName), &target);
        s.mirrorSource = canvas->FindOutputTarget(ZYR_SYM(kVrMirrorSourceName));
    }
    for (i32 e = 0; e < 2; ++e)
        s.eyeRenderDesc[e] = rt.ovr_GetRenderDesc(s.session, e, s.hmd.defaultEyeFov[e]);

    s.layer = SVrLayerEyeFov{};
    s.layer.header = {kVrLayerTypeEyeFov, 0};
    // Both eyes name the same chain and differ only in viewport. With 8 × 4 eyes the left one
    // covers {0, 0, 8, 4} and the right one {8, 0, 8, 4}.
    s.layer.colorTexture[0] = chain;
    s.layer.colorTexture[1] = chain;
    s.layer.viewport[0] = {0, 0, eyes[0].width, eyes[0].height};
    s.layer.viewport[1] = {eyes[0].width, 0, eyes[1].width, eyes[1].height};
    s.layer.fov[0] = s.eyeRenderDesc[0].fov;
    s.layer.fov[1] = s.eyeRenderDesc[1].fov;
    return kOk;
}

void CVrHeadset::ReleaseVREyeTargets()
{
    SVrState& s = VrState();
    // Makes repeated calls harmless, which the rebuild, failure and shutdown paths rely on.
    if (s.chain == nullptr)
        return;
    // The submission thread may still be committing the chain and copying from its buffer.
    WaitVRSubmission();
    // The views refer to the chain's buffers, so they go before the chain itself.
    FreeViewTables();
    s.runtime.ovr_DestroyTextureSwapChain(s.session, s.chain);
    s.chain = nullptr;
    s.layer.colorTexture[0] = nullptr;
    s.layer.colorTexture[1] = nullptr;
    VrEyeTarget().mainView = nullptr;
}

CVRTarget* CVrHeadset::GetEyeTarget()
{
    return &VrEyeTarget();
}

IGsView* CVrHeadset::GetVREyeTextureView()
{
    const SVrState& s = VrState();
    return s.chain != nullptr ? s.shaderViews[s.currentIndex] : nullptr;
}

u32 CVrHeadset::GetEyeBufferCount()
{
    return VrState().bufferCount;
}

const SVrLayerEyeFov& CVrHeadset::GetEyeLayer()
{
    return VrState().layer;
}

// Nothing is checked here: both spans must be non-zero and farZ must differ from nearZ. With left
// 1 and right 3, sx is 0.5 and ox is -0.5, so at depth z the point x = z lands on -1 and x = -3z
// on +1 after the divide by w.
SVrMatrix CVrHeadset::MakeProjection(const SVrFovPort& fov, f32 nearZ, f32 farZ)
{
    const f32 sx = 2.0f / (fov.left + fov.right);
    const f32 ox = (fov.left - fov.right) * sx * 0.5f;
    const f32 sy = 2.0f / (fov.up + fov.down);
    const f32 oy = (fov.up - fov.down) * sy * 0.5f;
    // Maps nearZ to 0 and farZ to 1. For 1 and 2, depth is 2 and the offset in m[3][2] is -2: z =
    // 1 gives 0 / 1 = 0, and z = 2 gives 2 / 2 = 1.
    const f32 depth = farZ / (farZ - nearZ);
    SVrMatrix m{};
    m.m[0][0] = -sx;
    m.m[1][1] = sy;
    m.m[2][0] = ox;
    m.m[2][1] = -oy;
    m.m[2][2] = depth;
    m.m[2][3] = 1.0f;
    m.m[3][2] = -nearZ * depth;
    return m;
}

namespace
{
SVrMatrix Identity()
{
    SVrMatrix m{};
    for (u32 i = 0; i < 4; ++i)
        m.m[i][i] = 1.0f;
    return m;
}
} // namespace

SVrMatrix CVrHeadset::GetVREyeProjection(u32 eye, f32 nearZ, f32 farZ)
{
    // Without a headset there are no tangents to divide by: the identity.
    if (!IsVRActive())
        return Identity();
    // InitVR refuses a headset whose tangents fail FovUsable, so the spans divided by here are
    // positive.
    return MakeProjection(VrState().hmd.defaultEyeFov[eye & 1], nearZ, farZ);
}

SVrMatrix CVrHeadset::GetVRCombinedProjection(f32 nearZ, f32 farZ)
{
    if (!IsVRActive())
        return Identity();
    // Left tangents of 1.0 and 0.8 give 1.0, and so on for each side. The result covers both views
    // as seen from one point; the distance between the eyes is not included.
    const SVrFovPort* f = VrState().hmd.defaultEyeFov;
    const SVrFovPort wide{std::max(f[0].up, f[1].up), std::max(f[0].down, f[1].down), std::max(f[0].left, f[1].left),
                          std::max(f[0].right, f[1].right)};
    return MakeProjection(wide, nearZ, farZ);
}

SVrVector3 CVrHeadset::GetVREyeOffset(u32 eye)
{
    // Filled by CreateVREyeTargets, not by InitVR, so the headset's real offsets are there only
    // after the eye targets have been made.
    const SVrVector3& o = VrState().eyeRenderDesc[eye & 1].hmdToEyeOffset;
    return {-o.x, o.y, -o.z};
}

void CVrHeadset::SelectHeadsetAudioOutput(u32* apiMask, u32* deviceId)
{
    const SVrState& s = VrState();
    if (s.session == nullptr)
        return;
    wchar_t wide[128] = {};
    if (s.runtime.ovr_GetAudioDeviceOutGuidStr(wide) < 0)
        return;
    // Device strings are ASCII; anything else is kept as its low byte so the id stays stable.
    char narrow[128];
    // Stopping at 127 leaves room for the terminator even when the runtime fills all 128
    // characters.
    u32 i = 0;
    for (; i < 127 && wide[i] != 0; ++i)
        narrow[i] = static_cast<char>(wide[i] & 0xFF);
    narrow[i] = '\0';
    *apiMask = 4;
    *deviceId = MakeSoundSymbol(narrow);
}
} // namespace NZyrEngine
