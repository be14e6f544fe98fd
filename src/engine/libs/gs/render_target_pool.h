#pragma once

#include "containers/array.h"
#include "containers/symbol64.h"
#include "gs/render_target.h"

namespace NZyrEngine
{
class CGBuffer;
class CGRawInterface;

// One name of the pool: the target behind it and how its size follows the output.
struct SRenderTargetEntry
{
    CSymbol64 name;
    CGRenderTarget* target;
    // Factors applied to the reference size (1 for fixed and external targets).
    f32 scaleX;
    f32 scaleY;
    u64 fixedWidth;
    u64 fixedHeight;
    // Index of the name's shader-readable view in the view slots; all ones for external targets.
    u32 viewSlot;
    // For an alias with a slot of its own: the slot it mirrors; −1 otherwise.
    i32 aliasSourceSlot;
    u8 external;
    u8 isDepth;
    u8 isStencilView;
    // 0 fixed size, 1 output size, 2 render size.
    u8 sizeClass;
    u8 usesMsaa;
    u8 resolve;
    u8 fixedSampleLevel;
};

// Size classes of a pool target.
constexpr u8 kTargetSizeFixed = 0;
constexpr u8 kTargetSizeOutput = 1;
constexpr u8 kTargetSizeRender = 2;
constexpr u32 kNoViewSlot = 0xFFFFFFFFu;

// The canvas's registry of named GPU resources: every screen-sized and fixed-size target it owns, external targets
// (the back buffer, a VR eye target), aliases, textures registered from outside, 1 × 1 defaults under the names of
// switched-off features, and named samplers. Names are symbols; tables are kept sorted by the signed symbol value
// and searched by halving. Shader-readable views live in one table of view slots: a resize writes the new views
// into the same slots, so a slot pointer taken from FindTextureSlot stays valid until the next CreateTargets.
// Render thread only.
class CGRenderTargetPool
{
public:
    // Room for 128 owned targets and 128 view slots is kept from the start, so a canvas's targets never grow them.
    CGRenderTargetPool()
    {
        m_owned.Reserve(kReservedEntries);
        m_viewSlots.Reserve(kReservedEntries);
    }
    static constexpr u64 kReservedEntries = 128;
    // Entries the owned-target table and the view-slot table hold without growing.
    u64 GetOwnedCapacity() const { return m_owned.Capacity(); }
    u64 GetViewSlotCapacity() const { return m_viewSlots.Capacity(); }
    ~CGRenderTargetPool() { DestroyTargets(); }
    CGRenderTargetPool(const CGRenderTargetPool&) = delete;
    CGRenderTargetPool& operator=(const CGRenderTargetPool&) = delete;

    // Destroys what exists, then makes the whole target set for an output of width × height pixels; the first
    // failure is returned and what was made stays (DestroyTargets frees it).
    ErrCode CreateTargets(u64 outputWidth, u64 outputHeight);
    // Makes every owned target again for a new output size (0 reads as 1), keeping names and view slots.
    ErrCode Resize(u64 outputWidth, u64 outputHeight);
    // Releases the GPU objects of every owned target; entries and objects stay for a later Resize.
    void ReleaseTargets();
    // Frees every owned target and the defaults and empties the target tables.
    void DestroyTargets();

    // Owned colour targets: sized from the render size times a scale, from the output size times a scale, or fixed.
    ErrCode AddScaledTarget(CSymbol64 name, u32 format, f32 scaleX, f32 scaleY, u32 arraySize, u32 uav, u32 usesMsaa,
                            u32 resolve);
    ErrCode AddOutputSizedTarget(CSymbol64 name, u32 format, f32 scaleX, f32 scaleY, u32 arraySize, u32 uav,
                                 u32 usesMsaa, u32 resolve);
    ErrCode AddFixedTarget(CSymbol64 name, u64 width, u64 height, u32 arraySize, u32 format, u32 uav, u32 fullMips,
                           u32 sampleLevel, u32 resolve);
    // Owned depth targets; each also gets a "<name>_stencil" entry for its stencil view.
    ErrCode AddScaledDepthTarget(CSymbol64 name, u32 format, f32 scaleX, f32 scaleY, u32 arraySize, u32 usesMsaa);
    ErrCode AddFixedDepthTarget(CSymbol64 name, u64 width, u64 height, u32 arraySize, u32 format, u32 sampleLevel);
    // Changes a fixed-size entry; a difference marks the pool dirty until the next Resize. False for an unknown
    // name.
    bool SetFixedTargetSize(CSymbol64 name, u64 width, u64 height, u32 sampleLevel);
    bool SetFixedDepthSize(CSymbol64 name, u64 width, u64 height, u32 sampleLevel);
    // Adds or replaces an external target (no view slot).
    void RegisterExternalTarget(CSymbol64 name, CGRenderTarget* target);
    // Adds or replaces a texture entry: a pointer to a view slot owned by the caller.
    void RegisterTexture(CSymbol64 name, IGsView* const* slot);
    // Adds or replaces a named sampler.
    void RegisterSampler(CSymbol64 name, IGsState* sampler);
    // Adds or replaces a named buffer; its buffer slot points at the buffer's shader view. False when the table
    // cannot grow.
    bool RegisterBuffer(CSymbol64 name, CGBuffer* buffer);
    // Makes entry `alias` a copy of `source` (sharing its slot); false when the source is unknown.
    bool AddAlias(CSymbol64 alias, CSymbol64 source);

    // Lookups; null for unknown names. Targets are searched among the owned, the external, then the aliases.
    CGRenderTarget* FindTarget(CSymbol64 name) const;
    CGRenderTexture* FindRenderTexture(CSymbol64 name) const;
    CGDepthBuffer* FindDepthTarget(CSymbol64 name) const;
    // The view slot of a target or alias, else of a registered texture; null for an external target.
    IGsView* const* FindTextureSlot(CSymbol64 name) const;
    IGsState* const* FindSampler(CSymbol64 name) const;
    CGBuffer* FindBuffer(CSymbol64 name) const;
    // The buffer slot: a pointer to the buffer's shader view.
    IGsView* const* FindBufferSlot(CSymbol64 name) const;
    const SRenderTargetEntry* FindEntry(CSymbol64 name) const;

    // Flips the low-resolution depth ping-pong: "k_lowres_depth" reads the other of its two targets.
    void SwapLowResDepth();
    // 0 while "k_lowres_depth" stands for "k_lowres_depth0", 1 for "k_lowres_depth1".
    u64 GetLowResDepthToggle() const { return m_lowResToggle; }
    // Copies a named target's texture (its resolve companion when it has one) into a resource of the same shape;
    // false when the name or the texture is unknown.
    bool CopyTarget(CGRawInterface* raw, CSymbol64 name, IGsResource* destination) const;
    // Width, height, bytes per pixel and format of a target; false when unknown.
    bool GetTargetInfo(CSymbol64 name, u32* width, u32* height, u32* bytesPerPixel, u32* format) const;
    // Appends ".<format name>.<W>x<H>" (withFormatName) or ".<element type>.<W>x<H>.<order>.rgba" to the base
    // name in a buffer of capacity bytes, with the output size; false (buffer unchanged) for an unknown name, a
    // format without a suffix, or no room.
    bool GetCaptureName(char* buffer, u64 capacity, CSymbol64 name, bool withFormatName) const;

    u64 GetOutputWidth() const { return m_outputWidth; }
    u64 GetOutputHeight() const { return m_outputHeight; }
    u64 GetRenderWidth() const { return m_renderWidth; }
    u64 GetRenderHeight() const { return m_renderHeight; }
    // Set when a fixed size changed since the last CreateTargets or Resize.
    bool IsDirty() const { return m_dirty != 0; }
    u64 GetViewSlotCount() const { return m_viewSlots.Count(); }
    u64 GetOwnedCount() const { return m_owned.Count(); }

private:
    ErrCode AddColourEntry(CSymbol64 name, u32 format, f32 scaleX, f32 scaleY, u64 fixedWidth, u64 fixedHeight,
                           u32 arraySize, u32 uav, u32 fullMips, u32 usesMsaa, u32 resolve, u8 sizeClass,
                           u32 fixedLevel);
    ErrCode AddDepthEntry(CSymbol64 name, u32 format, f32 scaleX, f32 scaleY, u64 fixedWidth, u64 fixedHeight,
                          u32 arraySize, u32 usesMsaa, u8 sizeClass, u32 fixedLevel);
    ErrCode CreateDefaultTexture(u32 format, const void* texel, u32 index);
    void RegisterDefaults();
    void RegisterSamplers();
    void ComputeRenderSize();
    void SizeOf(const SRenderTargetEntry& entry, u64* width, u64* height, u32* level) const;
    u32 AppendSlot(IGsView* view);
    void SetPrevFrameScales();

    CArray<SRenderTargetEntry> m_external{16};
    CArray<SRenderTargetEntry> m_owned{64};
    CArray<SRenderTargetEntry> m_depth{16};
    CArray<SRenderTargetEntry> m_stencil{16};
    CArray<SRenderTargetEntry> m_aliases{32};
    struct STextureEntry
    {
        CSymbol64 name;
        IGsView* const* slot;
    };
    CArray<STextureEntry> m_textures{16};
    struct SSamplerEntry
    {
        CSymbol64 name;
        IGsState* sampler;
    };
    CArray<SSamplerEntry> m_samplers{16};
    struct SBufferEntry
    {
        CSymbol64 name;
        CGBuffer* buffer;
        u32 slot;
    };
    CArray<SBufferEntry> m_buffers{16};
    CArray<IGsView**> m_bufferSlots{16};
    CArray<IGsView*> m_viewSlots{128};
    u64 m_outputWidth = 0;
    u64 m_outputHeight = 0;
    u64 m_renderWidth = 0;
    u64 m_renderHeight = 0;
    u32 m_dirty = 0;
    u64 m_lowResToggle = 0;
    // White RG8, black RGBA8 and zero R8, 1 × 1.
    IGsView* m_defaults[3] = {};
};

// The canvas's pool while its resources exist (null otherwise).
CGRenderTargetPool* GetCurrentRenderTargetPool();
void SetCurrentRenderTargetPool(CGRenderTargetPool* pool);
} // namespace NZyrEngine
