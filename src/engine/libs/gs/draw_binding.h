#pragma once

#include "containers/symbol64.h"
#include "gs/draw_records.h"
#include "gs/draw_submission.h"
#include "gs/gpu_buffer.h"
#include "memory/scratch_array.h"

#include <memory>

namespace NZyrEngine
{
class CGMaterial;
class CGShaderSetInstance;

// Shader stages of a binding, in the order of the shader set's stages.
constexpr u32 kBindingStageVertex = 0;
constexpr u32 kBindingStageHull = 1;
constexpr u32 kBindingStageDomain = 2;
constexpr u32 kBindingStageGeometry = 3;
constexpr u32 kBindingStagePixel = 4;
// Kinds of a shader set's binding records: below 9 textures, 9-11 buffers the render-target pool names.
constexpr u16 kBindingKindFirstBuffer = 9;
constexpr u16 kBindingKindLastBuffer = 11;
// A binding record's bind slot meaning "no slot".
constexpr u16 kBindingNoSlot = 0xFFFF;
// The per-stage limits, the sizes of the bound-state cache.
constexpr u64 kBindingMaxTextures = 57;
constexpr u64 kBindingMaxSamplers = 16;
// The constant-buffer register of the material constants.
constexpr u8 kMaterialConstantSlot = 7;

// Flags of a draw binding.
constexpr u8 kDrawBindingPrepared = 0x01;
constexpr u8 kDrawBindingPacket40 = 0x02;
constexpr u8 kDrawBindingPacket4000 = 0x04;
constexpr u8 kDrawBindingIndexed = 0x08;
constexpr u8 kDrawBindingPacket100 = 0x10;
constexpr u8 kDrawBindingDoubleInstances = 0x20;
constexpr u8 kDrawBindingPerIndexValues = 0x40;
constexpr u8 kDrawBindingValuesReplaceCount = 0x80;
// Packet flags the binding reads.
constexpr u32 kDrawPacketFlag40 = 0x40;
constexpr u32 kDrawPacketFlag100 = 0x100;
constexpr u32 kDrawPacketFlag4000 = 0x4000;
constexpr u32 kDrawPacketValuesReplaceCount = 0x2000000;

// The object a skinned draw names: three bone-cache buffers, this frame's, the previous frame's and their vector
// parts. A binding keeps pointers to their shader-view fields, so buffers re-made later are still read.
class CGSkinningSource
{
public:
    CGBuffer current;
    CGBuffer previous;
    CGBuffer vector;

    IGsView* const* GetCurrentView() const { return &current.srv; }
    IGsView* const* GetPreviousView() const { return &previous.srv; }
    IGsView* const* GetVectorView() const { return &vector.srv; }
};

// The bindings of one shader stage of a draw binding. Texture entries are pointers to view slots, read when the
// binding applies, so a slot the render-target pool rewrites on a resize is followed without preparing again.
// Samplers are resolved to state objects at preparation.
class CGPrecomputedDraw
{
public:
    // Live texture entries indexed by bind slot (null: nothing bound) and how many slots are bound.
    CScratchArray<IGsView* const*> live;
    u64 textureCount = 0;
    CScratchArray<IGsState*> samplers;
    u64 samplerCount = 0;
    // The entries as preparation resolved them; an override restored with null copies them back.
    CScratchArray<IGsView* const*> resolved;
    CGPrecomputedDraw* owner = nullptr;
    // Bit s set while slot s is overridden.
    u64 overrideMask = 0;
    // The stage's shader: the vertex stage's with its code, the others' object.
    const SGVertexShaderObject* vertexShader = nullptr;
    IGsShader* shader = nullptr;
    // 1 when the skinning source's bone caches are bound (vertex stage).
    u32 boneCache = 0;

    CGPrecomputedDraw() = default;
    CGPrecomputedDraw(const CGPrecomputedDraw&) = delete;
    CGPrecomputedDraw& operator=(const CGPrecomputedDraw&) = delete;

    // Resolves the stage's texture and buffer records: named textures through the current render-target pool,
    // else the material texture of the record; buffers through the pool. Every bind slot is checked against the
    // stage's record count before it is used. 0 or the raised error.
    ErrCode ResolveTextureBindings(const CGShaderSetInstance& set, u32 stage, CAllocator* allocator);
    // The texture bindings, then the samplers (inline descriptions through the device object cache, named ones
    // through the pool), then the per-stage limits. 0 or the raised error.
    ErrCode PrepareBindings(const CGShaderSetInstance& set, u32 stage, CAllocator* allocator);
    // Points the first record named name at slot and grows the texture count over it; nothing when no record
    // is so named or it has no slot. True when a record was bound.
    bool BindNamedBuffer(const CGShaderSetInstance& set, CSymbol64 name, IGsView* const* slot);
    // Copies the live entries into the resolved ones and takes ownership of the copy. False when the copy's
    // storage could not be had.
    bool SnapshotBindings(CAllocator* allocator);
    // Frees the three arrays; counts and mask to 0.
    void Clear();
};

// Everything a draw needs, prepared once from a draw packet: per stage the shader, the view slots and samplers,
// the constant buffers, the material constants and the input-assembler block. Apply binds through the raw
// interface's bound-state cache (only changed shaders, views and samplers reach the device) and issues the draw;
// it allocates nothing and looks nothing up. Owned by the object that draws; render thread only for Apply.
class CGDrawBinding
{
public:
    static constexpr u32 kConstantBufferSlots = 4;
    // How the instance count is found.
    static constexpr u8 kDrawModeDirect = 0;
    static constexpr u8 kDrawModePerView = 1;
    static constexpr u8 kDrawModeIndirect = 2;

    // The bit of a cascade draw in the cascade visibility bits; −1 draws in every cascade.
    i32 cascadeVisibility = -1;

    CGDrawBinding() = default;
    ~CGDrawBinding();
    CGDrawBinding(const CGDrawBinding&) = delete;
    CGDrawBinding& operator=(const CGDrawBinding&) = delete;

    // Prepares from a packet whose instance data are matrices: every stage the shader set has, the input
    // assembly from the packet's first vertex input, the material constants. 0 or the first error; what was made
    // before it stays for Release, and the binding draws nothing until it is prepared again.
    ErrCode Prepare(const CGDrawPacket& packet);
    // Prepares for SRT instance data: vertex and pixel stages only, the packet's pipeline state copied; the
    // caller builds the input assembly (CreateInputLayoutChecked).
    ErrCode PrepareSrt(const CGDrawPacket& packet);
    // Builds the input-assembler block from a vertex input and the packet's index input; a failure is reported
    // at error level and returned.
    ErrCode CreateInputLayoutChecked(const CGDrawPacket& packet, const CGVertexInput& vertices, u32 topology);
    // Makes the next own constant buffer (size bytes at register slot, dynamic when usage is not 0, with optional
    // initial bytes) bound to the stages of the mask (kStageBit…, 0xFF: every graphics stage); its index, or −1
    // when four exist or the device refused it.
    i32 AddConstantBuffer(u8 slot, u64 size, u32 usage, const void* data, u8 stageMask);
    // Binds a constant buffer owned elsewhere to the stages of the mask; false when four are bound.
    bool AddSharedConstantBuffer(const CGBuffer* buffer, u8 stageMask);
    // Points a stage's slot at a view slot (null: back to what preparation resolved). Absent stages and slots
    // past the stage's records change nothing.
    void SetTextureOverride(IGsView* const* view, u64 slot, u32 stage);
    // Overrides the slot of the stage's binding named name; true when found.
    bool OverrideTextureByName(IGsView* const* view, CSymbol64 name, u32 stage);
    // The bind slot of the stage's record whose first name, else whose second name, is name; −1 when none.
    i64 FindBindingSlot(CSymbol64 name, u32 stage) const;

    // Binds and draws for a view; countIndex selects the per-view count or the indirect arguments (−1: none, so
    // those modes draw nothing).
    void Apply(CGRawInterface* raw, u32 viewIndex, i32 countIndex);
    // Draws again right after an Apply of this binding for the same view and count index, with nothing bound in
    // between: only the vertex range may have moved (SetVertexRange). A binding with hull, domain or geometry
    // stages, material constants or indirect arguments is applied in full instead.
    void ApplyAgain(CGRawInterface* raw, u32 viewIndex, i32 countIndex);
    // The instances drawn for a view and count index (see Apply); 0 draws nothing.
    u32 GetInstanceCount(u32 viewIndex, i32 countIndex) const;
    // The material's blend-state index; −1 without a material.
    i32 GetMaterialBlendState() const;

    // Instance parameters, set by the owner after preparation.
    void SetInstanceCount(u32 count);
    // Per-view counts (countEntries of them) read at the count index.
    void SetPerViewCounts(const u32* counts, u64 countEntries);
    // Arguments read at base + count index × stride.
    void SetIndirect(IGsResource* arguments, u32 base, u32 stride);
    // Points a prepared binding's vertex stream at buffer from offset bytes, its draws at startVertex (the base
    // vertex of indexed draws) with vertexCount vertices and its indices at indexCount, for draws whose vertices
    // move every frame (a frame's vertex ring); the input layout, stride and topology stay. A stream past the
    // layout's limit changes nothing.
    void SetVertexRange(u32 stream, IGsResource* buffer, u32 offset, u32 startVertex, u32 vertexCount,
                        u32 indexCount);

    // Releases the GPU objects and the hull, domain and geometry draws; flags to 0.
    ErrCode Release();

    u8 GetFlags() const { return m_flags; }
    u8 GetDrawMode() const { return m_drawMode; }
    i32 GetBlendStateIndex() const { return m_blendState; }
    const CGPrecomputedDraw& GetVertexDraw() const { return m_vertex; }
    const CGPrecomputedDraw& GetPixelDraw() const { return m_pixel; }
    const CGPrecomputedDraw* GetStageDraw(u32 stage) const;
    const SGInputAssembly& GetInputAssembly() const { return m_assembly; }
    const SGPipelineState& GetPipelineState() const { return m_pipeline; }
    CGMaterial* GetMaterial() const { return m_material; }
    CGShaderSetInstance* GetShaderSet() const { return m_shaderSet; }
    const CGBuffer& GetMaterialConstants() const { return m_materialConstants; }

private:
    // Steps shared by both preparations: flags, material, vertex and pixel stages, material constants.
    ErrCode PrepareCommon(const CGDrawPacket& packet, bool srt);
    // Clears the prepared flag when code is an error; passes code on.
    ErrCode FinishPreparation(ErrCode code);
    ErrCode PrepareMaterialConstants();
    CGPrecomputedDraw* StageDraw(u32 stage);
    // Binds one stage's views and samplers through the cache.
    static void ApplyStage(CGRawInterface* raw, EGsStage stage, const CGPrecomputedDraw& draw);

    CGBuffer m_ownBuffers[kConstantBufferSlots];
    const CGBuffer* m_sharedBuffers[kConstantBufferSlots] = {};
    CGShaderSetInstance* m_shaderSet = nullptr;
    u32 m_instanceCount = 1;
    const u32* m_perViewCounts = nullptr;
    u64 m_perViewEntries = 0;
    IGsResource* m_arguments = nullptr;
    u32 m_argumentBase = 0;
    u32 m_argumentStride = 0;
    const u32* m_perIndexValues = nullptr;
    u8 m_drawMode = kDrawModeDirect;
    u8 m_flags = 0;
    u8 m_sharedCount = 0;
    u8 m_ownCount = 0;
    u8 m_ownMasks[kConstantBufferSlots] = {};
    u8 m_sharedMasks[kConstantBufferSlots] = {};
    u32 m_packetFlags = 0;
    CGPrecomputedDraw m_vertex;
    CGPrecomputedDraw m_pixel;
    IGsShader* m_pixelShader = nullptr;
    i32 m_blendState = -1;
    std::unique_ptr<CGPrecomputedDraw> m_hull;
    std::unique_ptr<CGPrecomputedDraw> m_domain;
    std::unique_ptr<CGPrecomputedDraw> m_geometry;
    CGBuffer m_materialConstants;
    CGMaterial* m_material = nullptr;
    SGInputAssembly m_assembly;
    SGPipelineState m_pipeline;
    CAllocator* m_allocator = nullptr;
};
} // namespace NZyrEngine
