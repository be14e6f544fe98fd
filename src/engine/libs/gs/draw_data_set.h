#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "gs/draw_binding.h"
#include "numerics/vector.h"

#include <memory>

namespace NZyrEngine
{
class CGDrawCollector;
class CGMaterial;
class CGShaderSetInstance;

// The renderer's default materials the bindings of a draw data set fall back to when a sub-mesh brings no
// permutation of its own: depth, opaque prepass, transparent prepass, alternate effects and velocity.
struct SGDrawDefaultMaterials
{
    CGMaterial* depth = nullptr;
    CGMaterial* opaquePrepass = nullptr;
    CGMaterial* transparentPrepass = nullptr;
    CGMaterial* alternateEffects = nullptr;
    CGMaterial* velocity = nullptr;
};
// Publishes the defaults (the renderer, while its materials are loaded); GetDrawDefaultMaterials answers them.
void SetDrawDefaultMaterials(const SGDrawDefaultMaterials& materials);
const SGDrawDefaultMaterials& GetDrawDefaultMaterials();

// How a binding is made from its packet: CGDrawBinding::Prepare unless another builder is installed (null puts
// Prepare back). Draw data sets build every binding through it.
using DrawBindingBuilder = ErrCode (*)(CGDrawBinding* binding, const CGDrawPacket& packet);
void SetDrawBindingBuilder(DrawBindingBuilder builder);

// A sub-mesh's visibility layers: a 256-bit mask and how many bits must be shared (0: never filtered).
struct SGLayerMask
{
    u64 words[4];
    u64 threshold;
};

// Flags of a draw data set.
constexpr u16 kDrawSetRebindAmbientSpecular = 0x1;
constexpr u16 kDrawSetRebindLightMaps = 0x2;
constexpr u16 kDrawSetRebindIrradiance = 0x4;
constexpr u16 kDrawSetAlternateEffects = 0x8;
constexpr u16 kDrawSetPrepass = 0x10;
constexpr u16 kDrawSetSecondPrepass = 0x20;
constexpr u16 kDrawSetDepthOnly = 0x40;
constexpr u16 kDrawSetNoMainDraws = 0x80;
constexpr u16 kDrawSetHasMorphs = 0x100;
constexpr u16 kDrawSetVelocity = 0x400;
// A binding index meaning none.
constexpr u8 kDrawSetNoBinding = 0xFF;
// Permutation bits the bindings' keys use.
constexpr u32 kPermutationInstanced = 0x100;
constexpr u32 kPermutationSecondInstancing = 0x1000;
constexpr u32 kPermutationVR = 0x100000;
constexpr u32 kPermutationSecondPrepass = 0x2000000;
constexpr u32 kPermutationSkydomePrepass = 0x80000;

// What a mesh hands a draw data set to set it up with.
struct SGDrawDataSetDesc
{
    // Two view slots: ambient-specular cube maps and boxes.
    IGsView* const* ambientSpecular = nullptr;
    // A sub-mesh's own permutations (null: none): depth, second depth, prepass, second prepass.
    CGShaderSetInstance* depth = nullptr;
    CGShaderSetInstance* depthSecond = nullptr;
    CGShaderSetInstance* prepass = nullptr;
    CGShaderSetInstance* prepassSecond = nullptr;
    u8 noMainDraws = 0;
    u8 castsShadows = 0;
    u8 hasMorphs = 0;
    u8 alternateEffects = 0;
    u8 secondPrepass = 0;
    // -1: none.
    u32 queueOrder = 0xFFFFFFFFu;
    f32 sortValue = 0.0f;
    // -1: the material's draw distance.
    f32 drawDistance = -1.0f;
    const SGLayerMask* layerMask = nullptr;
    // Constant buffers bound to the bindings: the owner's, the lighting and the default vertex binding.
    const CGBuffer* ownerBuffer = nullptr;
    const CGBuffer* lightingBuffer = nullptr;
    const CGBuffer* defaultVertexBinding = nullptr;
};

// Everything needed to draw one sub-mesh in every pass that wants it: the main binding and up to six more (depth
// only, two prepass variants, alternate effects, velocity), each prepared from a copy of the sub-mesh's packet with
// its own permutation and pipeline preset, and the queue operations that add them to a frame's draw collector.
//
// Set-up picks the bindings from the material type (main and prepass lists, shadow and prepass capability), the
// renderer's switches (prepass, alternate-effects mode, VR) and the set-up flags, then builds main, alternate
// effects, velocity, prepass, second prepass and depth only in that order. A missing permutation or a type that may
// not draw on meshes raises a code error; what was built stays for Release.
class CGDrawDataSet
{
public:
    CGDrawDataSet() = default;
    ~CGDrawDataSet() { (void)Release(); }
    CGDrawDataSet(const CGDrawDataSet&) = delete;
    CGDrawDataSet& operator=(const CGDrawDataSet&) = delete;

    // Builds the bindings (see the class); 0 or the first error.
    ErrCode Setup(const CGDrawPacket& packet, const SGDrawDataSetDesc& desc);

    // Points the named input of a stage at a view slot on every binding in use; whether any binding has it.
    bool SetBuffer(CSymbol64 name, u32 stage, IGsView* const* view);
    void SetTexture(CSymbol64 name, u32 stage, IGsView* const* view) { (void)SetBuffer(name, stage, view); }
    // Binds k_level_dir_lights (pixel stage) on the main binding; null data does nothing.
    void SetLevelDirLights(IGsView* const* data);
    // Per-kind resource blocks bound on the main binding's pixel stage (null binds the defaults). The same data
    // twice binds once unless forced or its re-bind flag is set. Irradiance: ten slots (k_irradiance_0-8, then
    // k_shadow_irradiance); light maps: five; ambient specular: two.
    void SetIrradiance(IGsView* const* data, bool force);
    void SetLightMaps(IGsView* const* data, bool force);
    void SetAmbientSpecular(IGsView* const* data, bool force);
    // Instance counts: every binding draws count, except that with a second prepass the prepass binding draws
    // count − secondCount and the second prepass binding secondCount.
    void SetInstanceCount(u32 count, u32 secondCount);
    // Per-view counts (views entries) on every binding.
    void SetVisibilityLists(const u32* counts, u64 views);
    // Indirect arguments at offset (records of size bytes) on every binding.
    void SetIndirectArgs(IGsResource* buffer, u32 offset, u32 size);

    // The main draws: the main binding in the main list, prepass bindings in the prepass list, alternate effects
    // in list 5 and velocity in list 16, under mask; nothing without main draws. The sorted form records the sort
    // centre with the set's sort value in the collector.
    void QueueMain(CGDrawCollector* queue, u16 mask, const CVector3& sortCentre);
    void QueueMainUnsorted(CGDrawCollector* queue, u16 mask);
    // The depth-only binding in its list for every view, when its cascade mask meets viewMask and the set is
    // within its draw distance (0 or less: any distance) of distance.
    void QueuePass(CGDrawCollector* queue, u32 value, u32 viewMask, f32 distance);
    // The shadow-caster binding in the cascade list (30 becomes 33 for the second set) within the draw distance;
    // the binding takes cullRecord as the cull record the cascade passes test (-1: drawn in every cascade).
    void QueueShadowCaster(CGDrawCollector* queue, u16 mask, u32 value, f32 distance, u32 secondSet,
                           i32 cullRecord = -1);

    // Builds a prepass binding (second: the second prepass) of the packet's material type into binding, as Setup
    // does for the prepass-capable types: a depth draw while the renderer's prepass runs without its
    // alternate-effects mode, else the sub-mesh's own prepass or depth permutation, else the default prepass
    // material's (key 0x80000 for the skydome type).
    ErrCode BuildPrepassBinding(CGDrawBinding* binding, const CGDrawPacket& packet, const SGDrawDataSetDesc& desc,
                                bool second);

    // Releases every binding and forgets the set-up (indices none, flags 0); the first binding error.
    ErrCode Release();

    u16 GetFlags() const { return m_flags; }
    u32 GetMaterialType() const { return m_materialType; }
    u16 GetMainList() const { return m_mainList; }
    u16 GetPrepassList() const { return m_prepassList; }
    u16 GetDepthOnlyList() const { return m_depthList; }
    u16 GetCascadeList() const { return m_cascadeList; }
    u8 GetCascadeMask() const { return m_cascadeMask; }
    f32 GetDrawDistance() const { return m_drawDistance; }
    f32 GetSortValue() const { return m_sortValue; }
    i8 GetQueueOrder() const { return m_queueOrder; }
    const SGLayerMask* GetLayerMask() const { return m_layerMask; }
    bool IsMainInUse() const { return m_mainInUse; }
    // True for the sorted (transparent-like) types 2-4, 10, 11 and 16.
    bool NeedsSorting() const;
    CGDrawBinding& GetMainBinding() { return m_main; }
    u32 GetExtraCount() const { return m_extraCount; }
    // The extra binding of an index (kDrawSetNoBinding or past them: null).
    CGDrawBinding* GetExtra(u8 index) const { return index < m_extraCount ? &m_extra[index] : nullptr; }
    u8 GetDepthOnlyIndex() const { return m_depthIndex; }
    u8 GetPrepassIndex() const { return m_prepassIndex; }
    u8 GetSecondPrepassIndex() const { return m_secondPrepassIndex; }
    u8 GetAlternateEffectsIndex() const { return m_altFxIndex; }
    u8 GetVelocityIndex() const { return m_velocityIndex; }
    u8 GetShadowCasterIndex() const { return m_shadowIndex; }

private:
    ErrCode BuildMainBindings(const CGDrawPacket& packet, const SGDrawDataSetDesc& desc, u32 baseKey);
    ErrCode BuildPrepass(CGDrawBinding* binding, const CGDrawPacket& packet, const SGDrawDataSetDesc& desc,
                         u32 baseKey, bool second);
    ErrCode BuildDepth(CGDrawBinding* binding, CGDrawPacket& packet, const SGDrawDataSetDesc& desc, u32 baseKey,
                       bool prepass, bool second);
    // The main draws with the sort table index of the centre (0xFFFFFFFF: none).
    void QueueMainBindings(CGDrawCollector* queue, u16 mask, u32 sortIndex);
    // Binds a block of view slots under names on the main binding's pixel stage.
    void BindBlock(const CSymbol64* names, u32 count, IGsView* const* data);
    // Every binding in use, main first.
    template <class Fn> void ForEachBinding(Fn fn);
    bool WithinDistance(f32 distance) const { return m_drawDistance <= 0.0f || m_drawDistance > distance; }

    CGDrawBinding m_main;
    std::unique_ptr<CGDrawBinding[]> m_extra;
    u32 m_extraCount = 0;
    u8 m_depthIndex = kDrawSetNoBinding;
    u8 m_prepassIndex = kDrawSetNoBinding;
    u8 m_secondPrepassIndex = kDrawSetNoBinding;
    u8 m_altFxIndex = kDrawSetNoBinding;
    u16 m_mainList = 45;
    u16 m_prepassList = 45;
    u16 m_depthList = 45;
    u16 m_cascadeList = 45;
    u16 m_flags = 0;
    u8 m_cascadeMask = 0;
    i8 m_queueOrder = -1;
    f32 m_sortValue = 0.0f;
    f32 m_drawDistance = 0.0f;
    u32 m_materialType = 0;
    u8 m_velocityIndex = kDrawSetNoBinding;
    u8 m_shadowIndex = kDrawSetNoBinding;
    bool m_mainInUse = false;
    IGsView* const* m_lastAmbientSpecular = nullptr;
    IGsView* const* m_lastLightMaps = nullptr;
    IGsView* const* m_lastIrradiance = nullptr;
    const SGLayerMask* m_layerMask = nullptr;
};
} // namespace NZyrEngine
