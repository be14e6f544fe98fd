#pragma once

#include "gs/platform/gs_api.h"

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace NZyrEngine
{
// One recorded call: its name, up to six integer arguments and a short text (a shader's name, a debug name).
struct SGsCall
{
    static constexpr u32 kMaxArgs = 6;
    static constexpr u32 kLabelBytes = 48;

    const char* name;
    u32 argCount;
    u64 args[kMaxArgs];
    char label[kLabelBytes];
};

// A scripted output: its description and the modes it lists (in the order given, duplicates kept).
struct SGsNullOutputScript
{
    SGsOutputDesc desc;
    std::vector<SGsModeDesc> modes;
};

// A scripted adapter with its outputs.
struct SGsNullAdapterScript
{
    SGsAdapterDesc desc;
    std::vector<SGsNullOutputScript> outputs;
};

// A device that draws nothing and records everything: resources live in CPU memory and keep their description,
// every context, device, factory and swap-chain call is appended to a call log with its arguments, and what
// the machine reports (adapters, outputs, modes, feature level, when query data arrives) is scripted. A failure
// can be injected for the Nth call of a named operation. Windows are scripted rectangles with a border flag.
// One thread at a time.
class CGsNullPlatform : public IGsPlatform, public IGsWindowHost
{
public:
    // Polls of GetData that answer "not ready" for a query that never gets its data.
    static constexpr u32 kQueryNever = 0xFFFFFFFFu;

    CGsNullPlatform();
    ~CGsNullPlatform() override;
    CGsNullPlatform(const CGsNullPlatform&) = delete;
    CGsNullPlatform& operator=(const CGsNullPlatform&) = delete;

    // An adapter with one output listing the modes; answers its index.
    u32 AddAdapter(const char* description, u32 vendorId, u32 deviceId, u32 outputCount = 1);
    // Appends a mode (format R8G8B8A8, the given scanline order and scaling) to an output of an adapter.
    void AddMode(u32 adapter, u32 output, u32 width, u32 height, u32 numerator, u32 denominator,
                 u32 scanlineOrder = 0, u32 scaling = 0);
    std::vector<SGsNullAdapterScript>& Adapters() { return m_adapters; }

    // The feature level new devices report.
    void SetFeatureLevel(u32 level) { m_featureLevel = level; }
    u32 FeatureLevel() const { return m_featureLevel; }
    // The row pitch staging textures are mapped at (0 or below a row's bytes: packed rows).
    void SetTextureMapPitch(u32 pitch) { m_textureMapPitch = pitch; }
    u32 TextureMapPitch() const { return m_textureMapPitch; }
    // How many GetData polls answer "not ready" before a query's data comes (kQueryNever: never).
    void SetQueryDelay(u32 polls) { m_queryDelay = polls; }
    // The timestamp frequency and the ticks between two successive timestamps.
    void SetTimestamps(u64 frequency, u64 step)
    {
        m_frequency = frequency;
        m_timestampStep = step;
    }
    // Makes the nth call (1-based) of the named operation answer result, once.
    void FailCall(const char* name, u32 nth, GsResult result);

    const std::vector<SGsCall>& Calls() const { return m_calls; }
    // Number of recorded calls of a name.
    u32 CountCalls(const char* name) const;
    // The last recorded call of a name, or null.
    const SGsCall* LastCall(const char* name) const;
    void ClearCalls() { m_calls.clear(); }
    // Objects alive (made and not yet released to zero), for leak checks.
    i64 LiveObjects() const { return m_live; }

    // A scripted window with its frame rectangle, bordered.
    void* AddWindow(i32 left, i32 top, i32 right, i32 bottom);
    // The monitor answered for every rectangle.
    void SetNearestMonitor(u64 monitor) { m_nearestMonitor = monitor; }

    // IGsPlatform
    GsResult CreateFactory(IGsFactory** out) override;
    GsResult CreateDevice(IGsAdapter* adapter, u32 driver, IGsDevice** device, u32* featureLevel,
                          IGsContext** context) override;
    IGsWindowHost* GetWindowHost() override { return this; }

    // IGsWindowHost
    bool GetWindowRect(void* window, i32 out[4]) override;
    bool IsBorderless(void* window) override;
    void SetBorderless(void* window, bool borderless) override;
    void PlaceWindow(void* window, i32 left, i32 top, u32 width, u32 height) override;
    void SetClientSize(void* window, u32 width, u32 height) override;
    u64 MonitorFromRect(const i32 rect[4]) override;

    // The debug name given to a buffer or texture made by a null device ("" when none; null for anything else).
    static const char* DebugName(IGsResource* resource);
    // The debug name given to a null device's view ("" when none; null for anything else).
    static const char* ViewDebugName(IGsView* view);
    // The bytes of a texture made by a null device (null for anything else), for checks.
    static const std::vector<u8>* TextureBytes(IGsResource* resource);
    // The description of a null device's buffer view and whether it is an unordered-access view; false for
    // anything else.
    static bool BufferViewDesc(IGsView* view, SGsBufferViewDesc* out, bool* unordered);
    // The description and kind of a null device's texture view; false for anything else.
    static bool TextureViewDesc(IGsView* view, SGsTextureViewDesc* out, EGsViewKind* kind);
    // The bytes of a buffer or texture made by a null device (null for anything else).
    static const std::vector<u8>* ResourceBytes(IGsResource* resource);
    // The description a null device's state object of a kind was made from (SGsSamplerDesc, SGsRasterizerDesc,
    // SGsBlendDesc or SGsDepthStencilDesc); null for another kind or object.
    static const void* StateDesc(IGsState* state, EGsStateKind kind);
    // The elements of a null device's input layout; null for anything else.
    static const std::vector<SGsInputElementDesc>* InputLayoutElements(IGsState* state);

    // Used by the null objects: appends a call record (inline: it is the cost of every recorded call).
    void Record(const char* name, std::initializer_list<u64> args, const char* label = nullptr)
    {
        SGsCall& call = m_calls.emplace_back();
        call.name = name;
        call.argCount = static_cast<u32>(args.size() < SGsCall::kMaxArgs ? args.size() : SGsCall::kMaxArgs);
        if (call.argCount > 0)
            std::memcpy(call.args, args.begin(), call.argCount * sizeof(u64));
        if (label != nullptr)
            CopyLabel(&call, label);
    }
    // The injected answer of this call of the named operation, or kGsOk.
    GsResult Answer(const char* name);
    void CountObject(i64 delta) { m_live += delta; }
    // The resources and buffer views alive, so that calls given opaque pointers touch only real objects.
    void TrackObject(const void* object, bool alive)
    {
        if (alive)
            m_tracked.insert(object);
        else
            m_tracked.erase(object);
    }
    bool IsLiveObject(const void* object) const { return m_tracked.count(object) != 0; }
    u32 QueryDelay() const { return m_queryDelay; }
    u64 NextTimestamp()
    {
        m_timestamp += m_timestampStep;
        return m_timestamp;
    }
    u64 Frequency() const { return m_frequency; }

private:
    static void CopyLabel(SGsCall* call, const char* label);

    struct SFailRule
    {
        std::string name;
        u32 nth;
        GsResult result;
    };
    struct SWindow
    {
        i32 rect[4];
        bool borderless;
    };
    SWindow* FindWindow(void* window);

    std::vector<SGsNullAdapterScript> m_adapters;
    std::vector<SGsCall> m_calls;
    std::vector<SFailRule> m_failRules;
    std::vector<std::pair<std::string, u32>> m_callCounts;
    std::vector<SWindow*> m_windows;
    u32 m_featureLevel = kGsFeatureLevel11_0;
    u32 m_queryDelay = 0;
    u32 m_textureMapPitch = 0;
    u64 m_frequency = 1000000;
    u64 m_timestampStep = 1000;
    u64 m_timestamp = 0;
    u64 m_nearestMonitor = 0;
    i64 m_live = 0;
    std::unordered_set<const void*> m_tracked;
};
} // namespace NZyrEngine
