/*
 * Answers a headset runtime's calls from a stored configuration and records them for the caller to
 * inspect. One process-wide SSim, guarded by its mutex, holds the configuration, log, submitted
 * indices and live counts. The ovr_ functions pass through Enter, which logs the call and can
 * inject a failure; the zyrsim_ functions configure the run and read the records. Swap chains hold
 * textures created on the caller's device, and a submission can be held back until
 * zyrsim_ReleaseHeld.
 */
#include "vr/simulated/simulated_headset.h"

#include "gs/platform/gs_api.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace NZyrEngine;


namespace
{
// Holds one reference to each texture until the chain is destroyed. The commit count selects the
// current texture: with 3 textures, 4 commits give index 4 % 3 = 1.
struct SChain
{
    std::vector<IGsResource*> textures;
    i32 commits = 0;
};

struct SSim
{
    // Not recursive, and Enter locks it itself, so an entry point must call Enter before taking
    // the lock.
    std::mutex lock;
    std::condition_variable released;
    SVrSimConfig config = MakeDefaultSimConfig();
    std::vector<std::string> log;
    std::vector<i64> submitted;
    bool held = false;
    // Live chains and sessions. zyrsim_Configure leaves both counts alone, since objects may
    // outlive a configuration.
    u32 chains = 0;
    u32 sessions = 0;
    i32 lastError = 0;
};

SSim& Sim()
{
    // Built on the first call, and the language makes that initialisation thread-safe.
    static SSim sim;
    return sim;
}

// Logs the call and answers the configured failure for it, or 0.
i32 Enter(const char* name)
{
    SSim& sim = Sim();
    std::lock_guard<std::mutex> hold(sim.lock);
    // Logged before the failure test, so calls that fail are counted too.
    sim.log.emplace_back(name);
    if (sim.config.failCall[0] != '\0' && std::strcmp(sim.config.failCall, name) == 0)
    {
        // Kept for ovr_GetLastErrorInfo. Later successful calls don't clear it; only a new failure
        // or zyrsim_Configure changes it.
        sim.lastError = sim.config.failResult;
        return sim.config.failResult;
    }
    return 0;
}

// Only its address is used, as a non-null session handle.
int g_session;
} // namespace

#define ZYRSIM_EXPORT extern "C" __attribute__((visibility("default")))

ZYRSIM_EXPORT void zyrsim_Configure(const SVrSimConfig* config)
{
    SSim& sim = Sim();
    std::lock_guard<std::mutex> hold(sim.lock);
    sim.config = *config;
    // Forces termination, because the name is later read as a C string by strcmp. The device name
    // below needs the same.
    sim.config.failCall[sizeof(sim.config.failCall) - 1] = '\0';
    sim.config.audioDevice[sizeof(sim.config.audioDevice) - 1] = '\0';
    sim.log.clear();
    sim.submitted.clear();
    sim.held = config->holdFirstSubmission != 0;
    sim.lastError = 0;
}

ZYRSIM_EXPORT u32 zyrsim_CallCount(const char* name)
{
    SSim& sim = Sim();
    std::lock_guard<std::mutex> hold(sim.lock);
    u32 count = 0;
    for (const std::string& entry : sim.log)
        count += entry == name ? 1 : 0;
    return count;
}

// Joins the log with spaces and returns the full length even if the copy is cut. For "Initialize
// Create" and a capacity of 8 it writes "Initial" and returns 17.
ZYRSIM_EXPORT u32 zyrsim_CallLog(char* out, u32 capacity)
{
    SSim& sim = Sim();
    std::lock_guard<std::mutex> hold(sim.lock);
    std::string all;
    for (const std::string& entry : sim.log)
        all += (all.empty() ? "" : " ") + entry;
    // With capacity 0 nothing is written, and capacity - 1 can't wrap round.
    if (capacity > 0)
    {
        const u64 n = std::min<u64>(all.size(), capacity - 1);
        std::memcpy(out, all.data(), n);
        out[n] = '\0';
    }
    return static_cast<u32>(all.size());
}

ZYRSIM_EXPORT i64 zyrsim_SubmittedIndex(u32 n)
{
    SSim& sim = Sim();
    std::lock_guard<std::mutex> hold(sim.lock);
    return n < sim.submitted.size() ? sim.submitted[n] : -1;
}

ZYRSIM_EXPORT void zyrsim_ReleaseHeld()
{
    SSim& sim = Sim();
    {
        std::lock_guard<std::mutex> hold(sim.lock);
        // Changed under the lock, so a submission can't test the flag and then miss the
        // notification before it sleeps.
        sim.held = false;
    }
    sim.released.notify_all();
}

ZYRSIM_EXPORT u32 zyrsim_Live()
{
    SSim& sim = Sim();
    std::lock_guard<std::mutex> hold(sim.lock);
    return sim.chains + sim.sessions;
}

ZYRSIM_EXPORT i32 ovr_Initialize(const SVrInitParams* params)
{
    if (const i32 r = Enter("Initialize"); r != 0)
        return r;
    // Enter has already dropped the lock, so the callback may call back into the zyrsim_
    // functions.
    if (params != nullptr && params->logCallback != nullptr)
        params->logCallback(params->userData, 0, "simulated headset runtime started");
    return 0;
}

ZYRSIM_EXPORT i32 ovr_Create(void** session, u64* adapterId)
{
    if (const i32 r = Enter("Create"); r != 0)
        return r;
    *session = &g_session;
    *adapterId = 1;
    std::lock_guard<std::mutex> hold(Sim().lock);
    // Counted only on success, so a failed create leaves no session to destroy.
    ++Sim().sessions;
    return 0;
}

ZYRSIM_EXPORT SVrHmdDesc ovr_GetHmdDesc(void*)
{
    // The result is ignored because the descriptor has no error code. A failure configured here
    // shows only in the last error.
    Enter("GetHmdDesc");
    SVrHmdDesc desc{};
    desc.type = 14;
    std::strcpy(desc.productName, "Simulated headset");
    std::lock_guard<std::mutex> hold(Sim().lock);
    desc.defaultEyeFov[0] = desc.maxEyeFov[0] = Sim().config.fov[0];
    desc.defaultEyeFov[1] = desc.maxEyeFov[1] = Sim().config.fov[1];
    // Both eyes side by side, sized from eye 0: 8 × 4 per eye gives 16 × 4.
    desc.resolution = {2 * Sim().config.eyeSize[0].width, Sim().config.eyeSize[0].height};
    desc.displayRefreshRate = 90.0f;
    return desc;
}

ZYRSIM_EXPORT void ovr_GetLastErrorInfo(SVrErrorInfo* out)
{
    Enter("GetLastErrorInfo");
    std::lock_guard<std::mutex> hold(Sim().lock);
    out->result = Sim().lastError;
    std::snprintf(out->text, sizeof(out->text), "simulated failure %d", Sim().lastError);
}

ZYRSIM_EXPORT SVrSize ovr_GetFovTextureSize(void*, i32 eye, SVrFovPort, f32 density)
{
    Enter("GetFovTextureSize");
    std::lock_guard<std::mutex> hold(Sim().lock);
    const SVrSize size = Sim().config.eyeSize[eye & 1];
    // The cast truncates: a width of 511 at density 1/512 becomes 0, a size that chain creation
    // refuses.
    return {static_cast<i32>(static_cast<f32>(size.width) * density),
            static_cast<i32>(static_cast<f32>(size.height) * density)};
}

ZYRSIM_EXPORT i32 ovr_CreateTextureSwapChainDX(void*, IGsDevice* device, const SVrTextureSwapChainDesc* desc,
                                                void** chain)
{
    if (const i32 r = Enter("CreateTextureSwapChainDX"); r != 0)
        return r;
    if (device == nullptr || desc->width <= 0 || desc->height <= 0)
        return -1005;
    i32 length = 0;
    {
        // The length is copied out so that the device calls below run without the lock.
        std::lock_guard<std::mutex> hold(Sim().lock);
        length = Sim().config.chainLength;
    }
    auto* made = new SChain;
    // A length of 0 skips the loop and still yields a valid, empty chain.
    for (i32 i = 0; i < length; ++i)
    {
        SGsTextureDesc texture{2, static_cast<u32>(desc->width), static_cast<u32>(desc->height), 1,
                               static_cast<u32>(desc->mipLevels), 1, desc->format, static_cast<u32>(desc->sampleCount),
                               kGsUsageDefault, kGsBindRenderTarget | kGsBindShaderResource, 0, 0};
        IGsResource* resource = nullptr;
        if (GsFailed(device->CreateTexture(texture, nullptr, &resource)))
        {
            // A failure part-way releases the textures made so far, and the chain is never
            // counted.
            for (IGsResource* r : made->textures)
                r->Release();
            delete made;
            return -1005;
        }
        made->textures.push_back(resource);
    }
    *chain = made;
    std::lock_guard<std::mutex> hold(Sim().lock);
    ++Sim().chains;
    return 0;
}

ZYRSIM_EXPORT i32 ovr_GetTextureSwapChainLength(void*, void* chain, i32* length)
{
    if (const i32 r = Enter("GetTextureSwapChainLength"); r != 0)
        return r;
    *length = static_cast<i32>(static_cast<SChain*>(chain)->textures.size());
    return 0;
}

ZYRSIM_EXPORT i32 ovr_GetTextureSwapChainBufferDX(void*, void* chain, i32 index, u64 interfaceId, void** out)
{
    if (const i32 r = Enter("GetTextureSwapChainBufferDX"); r != 0)
        return r;
    auto* c = static_cast<SChain*>(chain);
    // The sign is tested before the cast, which would turn a negative index into a huge one.
    if (interfaceId != kVrTexture2DInterface || index < 0 || static_cast<u64>(index) >= c->textures.size())
        return -1005;
    // The caller gets its own reference and must release it, separately from the one the chain
    // keeps.
    c->textures[static_cast<u64>(index)]->AddRef();
    *out = c->textures[static_cast<u64>(index)];
    return 0;
}

ZYRSIM_EXPORT SVrEyeRenderDesc ovr_GetRenderDesc(void*, i32 eye, SVrFovPort fov)
{
    Enter("GetRenderDesc");
    SVrEyeRenderDesc desc{};
    desc.eye = eye;
    desc.fov = fov;
    std::lock_guard<std::mutex> hold(Sim().lock);
    desc.hmdToEyeOffset = Sim().config.eyeOffset[eye & 1];
    desc.distortedViewport = {0, 0, Sim().config.eyeSize[eye & 1].width, Sim().config.eyeSize[eye & 1].height};
    return desc;
}

ZYRSIM_EXPORT i32 ovr_GetTextureSwapChainCurrentIndex(void*, void* chain, i32* index)
{
    if (const i32 r = Enter("GetTextureSwapChainCurrentIndex"); r != 0)
        return r;
    auto* c = static_cast<SChain*>(chain);
    // An empty chain answers 0, since the remainder would otherwise divide by zero.
    std::lock_guard<std::mutex> hold(Sim().lock);
    *index = c->textures.empty() ? 0 : c->commits % static_cast<i32>(c->textures.size());
    return 0;
}

ZYRSIM_EXPORT i32 ovr_CommitTextureSwapChain(void*, void* chain)
{
    if (const i32 r = Enter("CommitTextureSwapChain"); r != 0)
        return r;
    std::lock_guard<std::mutex> hold(Sim().lock);
    ++static_cast<SChain*>(chain)->commits;
    return 0;
}

ZYRSIM_EXPORT i32 ovr_SubmitFrame(void*, i64 frameIndex, const SVrViewScaleDesc*, const SVrLayerHeader* const* layers,
                                  u32 layerCount)
{
    if (const i32 r = Enter("SubmitFrame"); r != 0)
        return r;
    SSim& sim = Sim();
    u32 delay = 0;
    {
        std::unique_lock<std::mutex> hold(sim.lock);
        // Recorded before the wait, so the index can be read while the submission is still held.
        sim.submitted.push_back(frameIndex);
        // Waiting gives up the lock, which lets zyrsim_ReleaseHeld clear the flag. The predicate
        // also covers spurious wake-ups and returns at once when nothing is held.
        sim.released.wait(hold, [&] { return !sim.held; });
        delay = sim.config.submitDelayMs;
    }
    // Sleeps outside the lock, so calls from other threads aren't delayed.
    if (delay != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // The second log entry shows which calls arrived while the submission was running.
    Enter("SubmitFrameEnd");
    return layerCount == 1 && layers != nullptr && layers[0]->type == kVrLayerTypeEyeFov ? 0 : -1005;
}

ZYRSIM_EXPORT i32 ovr_SetBool(void*, const char*, i32)
{
    // Reversed from the other calls: 1 means success and 0 failure.
    return Enter("SetBool") == 0 ? 1 : 0;
}

ZYRSIM_EXPORT i32 ovr_GetAudioDeviceOutGuidStr(wchar_t* out)
{
    if (const i32 r = Enter("GetAudioDeviceOutGuidStr"); r != 0)
        return r;
    std::lock_guard<std::mutex> hold(Sim().lock);
    const char* name = Sim().config.audioDevice;
    if (name[0] == '\0')
        return -1001;
    u32 i = 0;
    // Copies at most 127 characters plus the terminator, so the caller's buffer needs room for
    // 128.
    for (; i < 127 && name[i] != '\0'; ++i)
        out[i] = static_cast<wchar_t>(name[i]);
    out[i] = 0;
    return 0;
}

ZYRSIM_EXPORT void ovr_DestroyTextureSwapChain(void*, void* chain)
{
    // The result is ignored, so a configured failure doesn't stop the teardown and the live count
    // still falls.
    Enter("DestroyTextureSwapChain");
    auto* c = static_cast<SChain*>(chain);
    // Drops only the chain's references; a texture the caller still holds survives.
    for (IGsResource* r : c->textures)
        r->Release();
    delete c;
    std::lock_guard<std::mutex> hold(Sim().lock);
    --Sim().chains;
}

ZYRSIM_EXPORT void ovr_Destroy(void*)
{
    Enter("Destroy");
    std::lock_guard<std::mutex> hold(Sim().lock);
    --Sim().sessions;
}

ZYRSIM_EXPORT void ovr_Shutdown()
{
    Enter("Shutdown");
}
