#include "gs/graphics_system.h"

#include "containers/error.h"
#include "gs/device_object_cache.h"
#include "gs/dx_result.h"
#include "gs/graphics_globals.h"
#include "gs/gpu_memory_pool.h"
#include "gs/platform/gl_device.h"
#include "gs/raw_interface.h"
#include "memory/object_new.h"
#include "os/time_source.h"

#include <cstring>
#include <vector>

namespace NZyrEngine
{
SGGraphicsContext gContext;
char gAdapterNames[kMaxGraphicsAdapters][kGraphicsNameBytes];
char gDisplayNames[kMaxGraphicsOutputs][kGraphicsNameBytes];

namespace
{
constexpr const char* kNoDeviceCategory = "NoD3D11Device";
// The system's basic render driver, which cannot run the game.
constexpr u32 kBasicRenderVendor = 0x1414;
constexpr u32 kBasicRenderDevice = 0x8C;

IGsPlatform* g_platform = nullptr;
// The platform the last start-up ran on, until its shutdown.
IGsPlatform* g_startedPlatform = nullptr;
u64 g_frameTimerStart = 0;
// The GPU memory pool's size and the allocators of step 10 (null: the engine's own).
u64 g_poolSize = kDefaultGpuMemoryPoolSize;
CAllocator* g_poolSource = nullptr;
CAllocator* g_objectAllocator = nullptr;


// Step 10: the GPU memory pool, then the device object cache with its shadow sampler, made with the default
// allocator current.
ErrCode CreateGraphicsServices()
{
    CAllocator* allocator = GetGraphicsObjectAllocator();
    CAllocatorScope scope(allocator);
    gContext.memorypool = NewWith<CGGpuMemoryPool>(allocator, allocator);
    if (gContext.memorypool == nullptr || !gContext.memorypool->Init(g_poolSize, g_poolSource))
        return ZYR_GS_REPORT("memorypool->Init(size)", kGsErrOutOfMemory);
    CGDeviceObjectCache* cache = NewWith<CGDeviceObjectCache>(allocator, allocator);
    if (cache == nullptr)
        return ZYR_GS_REPORT("new CGDeviceObjectCache", kGsErrOutOfMemory);
    gContext.objectcache = cache;
    if (!cache->IsValid())
        return ZYR_GS_REPORT("new CGDeviceObjectCache", kGsErrOutOfMemory);
    if (const GsResult result = cache->CreateShadowSampler(); GsFailed(result))
        return ZYR_GS_REPORT("objectcache->CreateShadowSampler()", result);
    return kOk;
}

void DestroyGraphicsServices()
{
    CAllocator* allocator = GetGraphicsObjectAllocator();
    if (gContext.objectcache != nullptr)
    {
        gContext.objectcache->ReleaseAll();
        DeleteWith(allocator, gContext.objectcache);
        gContext.objectcache = nullptr;
    }
    if (gContext.memorypool != nullptr)
    {
        gContext.memorypool->Shutdown();
        DeleteWith(allocator, gContext.memorypool);
        gContext.memorypool = nullptr;
    }
}

// Wide text to narrow: characters past one byte become '?'; always terminated.
void NarrowText(const char16_t* wide, u64 wideCapacity, char* out, u64 capacity)
{
    u64 i = 0;
    for (; i + 1 < capacity && i < wideCapacity && wide[i] != 0; ++i)
        out[i] = wide[i] < 0x100 ? static_cast<char>(wide[i]) : '?';
    out[i] = '\0';
}

bool IsFasterMode(const SGDisplayMode& a, const SGDisplayMode& b)
{
    const f32 rateA = a.refreshDenominator != 0 ? static_cast<f32>(a.refreshNumerator) / a.refreshDenominator : 0.0f;
    const f32 rateB = b.refreshDenominator != 0 ? static_cast<f32>(b.refreshNumerator) / b.refreshDenominator : 0.0f;
    return rateA > rateB;
}

// Orders by width, then height, then refresh rate.
bool IsModeAfter(const SGDisplayMode& a, const SGDisplayMode& b)
{
    if (a.width != b.width)
        return a.width > b.width;
    if (a.height != b.height)
        return a.height > b.height;
    return IsFasterMode(a, b);
}

// Inserts a mode into the part [first, end) of the list keeping it ascending; an equal mode is dropped.
void InsertMode(std::vector<SGDisplayMode>& modes, u64 first, const SGDisplayMode& mode)
{
    u64 at = first;
    while (at < modes.size() && IsModeAfter(mode, modes[at]))
        ++at;
    for (u64 i = first; i < modes.size(); ++i)
        if (modes[i] == mode)
            return;
    modes.insert(modes.begin() + static_cast<i64>(at), mode);
}

// Step 7 of start-up: the chosen adapter's outputs and their modes.
ErrCode ListOutputs(std::vector<SGDisplayMode>& modes, std::vector<SGDisplayOutputModes>& parts)
{
    std::memset(gContext.outputs, 0, sizeof(gContext.outputs));
    std::vector<SGsModeDesc> listed;
    for (u32 i = 0; i < kMaxGraphicsOutputs; ++i)
    {
        IGsOutput* output = nullptr;
        if (GsFailed(gContext.adapter->EnumOutputs(i, &output)))
            break;
        gContext.outputs[i] = output;
        SGsOutputDesc desc{};
        output->GetDesc(&desc);
        const size_t nameBytes = strnlen(desc.monitorName, kGraphicsNameBytes - 1);
        std::memcpy(gDisplayNames[i], desc.monitorName, nameBytes);
        gDisplayNames[i][nameBytes] = '\0';
        u32 count = 0;
        const u32 flags = kGsEnumModesInterlaced | kGsEnumModesScaling;
        if (const GsResult result = output->GetDisplayModeList(kGsFormatR8G8B8A8Unorm, flags, &count, nullptr);
            GsFailed(result))
            return ZYR_GS_REPORT("output->GetDisplayModeList(DXGI_FORMAT_R8G8B8A8_UNORM, flags, &count, nullptr)",
                                 result);
        listed.assign(count, SGsModeDesc{});
        if (count > 0)
            if (const GsResult result = output->GetDisplayModeList(kGsFormatR8G8B8A8Unorm, flags, &count,
                                                                   listed.data());
                GsFailed(result))
                return ZYR_GS_REPORT("output->GetDisplayModeList(DXGI_FORMAT_R8G8B8A8_UNORM, flags, &count, modes)",
                                     result);
        const u64 first = modes.size();
        for (u32 m = 0; m < count; ++m)
            InsertMode(modes, first,
                       SGDisplayMode{listed[m].width, listed[m].height, listed[m].refreshNumerator,
                                     listed[m].refreshDenominator});
        parts.push_back(SGDisplayOutputModes{static_cast<u32>(first), static_cast<u32>(modes.size() - first)});
    }
    return kOk;
}
} // namespace

void SetGraphicsPlatform(IGsPlatform* platform)
{
    g_platform = platform;
}

IGsPlatform* GetGraphicsPlatform()
{
    return g_platform != nullptr ? g_platform : GetDefaultGraphicsPlatform();
}

ErrCode InitGraphicsSystem()
{
    IGsPlatform* platform = GetGraphicsPlatform();
    g_startedPlatform = platform;
    if (platform != nullptr)
        platform->PreferSoftwareRasterizer(IsWarpDevice());
    // 1. The factory.
    GsResult result = platform != nullptr ? platform->CreateFactory(&gContext.dxgifactory) : kGsErrFail;
    if (GsFailed(result))
        return ZYR_GS_REPORT("CreateDXGIFactory1(__uuidof(IDXGIFactory1), recast_<vpointer*>(&gContext.dxgifactory))",
                             result);

    // 2. Usable adapters: not the basic render driver, and with an output.
    IGsAdapter* adapters[kMaxGraphicsAdapters] = {};
    gContext.adaptercount = 0;
    for (u32 k = 0; k < kMaxGraphicsAdapters; ++k)
    {
        IGsAdapter* adapter = nullptr;
        if (gContext.dxgifactory->EnumAdapters(k, &adapter) == kGsErrNotFound)
            break;
        if (adapter == nullptr)
            continue;
        SGsAdapterDesc desc{};
        adapter->GetDesc(&desc);
        IGsOutput* output = nullptr;
        const bool basic = desc.vendorId == kBasicRenderVendor && desc.deviceId == kBasicRenderDevice;
        if (basic || adapter->EnumOutputs(0, &output) == kGsErrNotFound)
        {
            SafeRelease(&output);
            adapter->Release();
            continue;
        }
        SafeRelease(&output);
        NarrowText(desc.description, 128, gAdapterNames[gContext.adaptercount], kGraphicsNameBytes);
        adapters[gContext.adaptercount++] = adapter;
    }
    if (gContext.adaptercount == 0)
        return ZYR_RAISE(kNoDeviceCategory, "No valid DXGI adapters found!");

    // 3. The adapter of the settings, the first when that index does not exist.
    u32 index = GetAdapterIndex();
    if (index >= gContext.adaptercount)
    {
        ResetAdapterIndex();
        index = 0;
    }
    gContext.adapter = adapters[index];
    gContext.adapter->AddRef();

    // 4. The device.
    u32 featureLevel = 0;
    const bool warp = IsWarpDevice();
    result = platform->CreateDevice(warp ? nullptr : gContext.adapter, warp ? kGsDriverSoftware : kGsDriverAdapter,
                                    &gContext.device, &featureLevel, &gContext.context);
    ErrCode code = kOk;
    if (GsFailed(result))
        code = ZYR_RAISE(kNoDeviceCategory, "Failed to create a D3D11 device! (%s)", GetDxResultName(result));
    else if (featureLevel < kGsFeatureLevel11_0)
        code = ZYR_RAISE(kCodeError, "GPU does not support FEATURE_LEVEL_11_0!");
    // 5. At most two frames queued ahead.
    else if (result = gContext.device->SetMaximumFrameLatency(2); GsFailed(result))
        code = ZYR_GS_REPORT("dxgidevice->SetMaximumFrameLatency(2)", result);
    // 6. The list's references go; the chosen adapter keeps its own.
    for (IGsAdapter*& adapter : adapters)
        SafeRelease(&adapter);
    if (code != kOk)
        return code;
    GetDefaultRawInterface()->Attach(gContext.context);

    // 7. Outputs and their modes.
    std::vector<SGDisplayMode> modes;
    std::vector<SGDisplayOutputModes> parts;
    if (code = ListOutputs(modes, parts); code != kOk)
        return code;

    // 8. The display to use and the mode to start with.
    if (GetDisplayIndex() >= parts.size())
        ResetDisplayIndex();
    StoreDisplayModeList(modes.data(), static_cast<u32>(modes.size()), parts.data(), static_cast<u32>(parts.size()));
    const SGDisplayMode requested = GetDisplayMode();
    if (requested.width == 0 || requested.height == 0)
        SetDisplayMode(GetDefaultDisplayMode(GetDisplayIndex()));

    // 9. Video memory of the adapter.
    SGsAdapterDesc desc{};
    gContext.adapter->GetDesc(&desc);
    gContext.videomemory = desc.dedicatedVideoMemory;

    // 10. The GPU memory pool and the device object cache.
    if (code = CreateGraphicsServices(); code != kOk)
        return code;

    InitNvApi();

    // 12. The objects the whole graphics system shares, and the graphics-ready flag.
    if (code = InitGraphicsGlobals(); code != kOk)
        return code;
    g_frameTimerStart = GetTimeMicroseconds();
    return kOk;
}

CAllocator* GetGraphicsObjectAllocator()
{
    if (g_objectAllocator != nullptr)
        return g_objectAllocator;
    return GetAllocatorSet() != nullptr ? GetStandardAllocator(0) : nullptr;
}

void InitNvApi()
{
    // No vendor extension exists here: programmable sample positions stay off and nothing is to be unloaded.
    gContext.nvapi = 0;
}

void SetGraphicsMemory(u64 poolSize, CAllocator* poolSource, CAllocator* objects)
{
    g_poolSize = poolSize;
    g_poolSource = poolSource;
    g_objectAllocator = objects;
}

ErrCode ShutdownGraphicsSystem()
{
    // A failed release of the shared objects leaves the device and its context to a later try.
    if (const ErrCode code = ReleaseGraphicsGlobals(); code != kOk)
        return code;
    DestroyGraphicsServices();
    if (gContext.context != nullptr)
    {
        gContext.context->ClearState();
        SafeRelease(&gContext.context);
    }
    GetDefaultRawInterface()->Attach(nullptr);
    SafeRelease(&gContext.dxgifactory);
    SafeRelease(&gContext.adapter);
    for (IGsOutput*& output : gContext.outputs)
        SafeRelease(&output);
    SafeRelease(&gContext.device);
    gContext.nvapi = 0;
    gContext.adaptercount = 0;
    if (g_startedPlatform != nullptr)
        g_startedPlatform->ReleaseWindowSystem();
    g_startedPlatform = nullptr;
    return kOk;
}

void MarkGraphicsFrame()
{
    const u64 now = GetTimeMicroseconds();
    gContext.frametime = now - g_frameTimerStart;
    g_frameTimerStart = now;
    ++gContext.framecount;
}

u64 GetGraphicsFrameTime()
{
    return gContext.frametime;
}

i32 FindDisplayOfRect(const i32 rect[4])
{
    IGsPlatform* platform = GetGraphicsPlatform();
    if (platform == nullptr)
        return -1;
    const u64 monitor = platform->GetWindowHost()->MonitorFromRect(rect);
    for (u64 i = 0; i < gContext.displayoutputcount && i < kMaxGraphicsOutputs; ++i)
    {
        if (gContext.outputs[i] == nullptr)
            continue;
        SGsOutputDesc desc{};
        if (!GsFailed(gContext.outputs[i]->GetDesc(&desc)) && desc.monitor == monitor)
            return static_cast<i32>(i);
    }
    return -1;
}
} // namespace NZyrEngine
