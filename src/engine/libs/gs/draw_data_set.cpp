// Draw data sets: choosing, building and queueing the bindings of one sub-mesh.
#include "gs/draw_data_set.h"

#include "containers/error.h"
#include "gs/draw_lists.h"
#include "gs/material.h"
#include "gs/render_settings.h"
#include "gs/render_work_records.h"
#include "gs/shader_set.h"
#include "gs/shader_set_instance.h"
#include "gs/symbol_text.h"

#include <atomic>
#include <new>

namespace NZyrEngine
{
namespace
{
// Fallback materials for sub-meshes that bring no shader set of their own. They must be set before
// a Setup that needs one, because UsePermutation raises a code error on a null material.
SGDrawDefaultMaterials g_defaultMaterials;
// While this is null, bindings are built by their own Prepare. The release store pairs with the
// acquire load in BuildBinding, so a thread that sees the builder also sees what was written
// before it was installed.
std::atomic<DrawBindingBuilder> g_bindingBuilder{nullptr};

// Lists the bindings draw in.
constexpr u16 kListAlternateFx = 5;
constexpr u16 kListVelocity = 16;
constexpr u16 kListCascadeGeometry = 30;
constexpr u16 kListCascadeInstanced = 31;
// Replaces list 30 when a caster goes to the second set; instanced casters in list 31 have no such
// counterpart here.
constexpr u16 kListCascadeSecondSet = 33;
constexpr u16 kListShadowGeometry = 37;
constexpr u16 kListShadowInstanced = 38;
// Constant-buffer stage masks: vertex and pixel, pixel, vertex.
constexpr u8 kOwnerStagesMain = 17;
constexpr u8 kLightingStages = 16;
constexpr u8 kOwnerStagesOther = 1;
// The packet flags that carry into a binding's permutation key.
constexpr u32 kPermutationPacketBits = 0x4240;
constexpr u32 kPermutationAlways = 0x8;

bool TypeIn(u32 mask, u32 type)
{
    // The range test comes first because a shift by 32 or more is undefined, and a missing
    // material has type 0xFFFFFFFF. Such a type is therefore in none of the masks.
    return type < 32 && ((mask >> type) & 1u) != 0;
}
constexpr u32 kMeshTypes = 0x1FE1E;     // 1-4, 9-16
constexpr u32 kPrepassTypes = 0x1213;   // 0, 1, 4, 9, 12
constexpr u32 kShadowTypes = 0x121F;    // 0-4, 9, 12
constexpr u32 kSortedTypes = 0x10C1C;   // 2-4, 10, 11, 16

u32 MaterialType(const CGMaterial* material)
{
    // A material that is null or has no data gives 0xFFFFFFFF, which TypeIn rejects for every
    // mask.
    return material != nullptr && material->Get() != nullptr ? material->Get()->GetType() : ~0u;
}

u32 MaterialFlags(const CGMaterial* material)
{
    return material != nullptr && material->Get() != nullptr ? material->Get()->GetFlags() : 0;
}

u32 PermutationKeyOf(const CGShaderSetInstance* set)
{
    return set != nullptr && set->GetData() != nullptr ? set->GetData()->GetPermutationKey() : 0;
}

// The permutation key every binding starts from: the packet's carried bits, 0x8, and the instancing bits.
u32 BaseKey(const CGDrawPacket& packet)
{
    // Packet flags 0x243 keep 0x240 and become 0x248 with the fixed bit. The second instancing bit
    // is added only to an instanced packet, so secondInstancing alone changes nothing.
    u32 key = (packet.flags & kPermutationPacketBits) | kPermutationAlways;
    if (packet.instanced != 0)
        key |= kPermutationInstanced | (packet.secondInstancing != 0 ? kPermutationSecondInstancing : 0);
    return key;
}

const char* MaterialName(const CGMaterial* material, char (&buffer)[24])
{
    return SymbolText(material != nullptr && material->Get() != nullptr ? material->Get()->GetAssetSymbol()
                                                                        : CSymbol64(),
                      buffer);
}

ErrCode BuildBinding(CGDrawBinding* binding, const CGDrawPacket& packet)
{
    // Bindings of the set are built through here, so an installed builder replaces Prepare for
    // main, extra and depth bindings alike.
    const DrawBindingBuilder builder = g_bindingBuilder.load(std::memory_order_acquire);
    return builder != nullptr ? builder(binding, packet) : binding->Prepare(packet);
}

// Looks a permutation up in a default material; a code error with the message and key when it has none.
ErrCode UsePermutation(CGDrawPacket& packet, CGMaterial* material, u32 key, const char* message)
{
    CGShaderSetInstance* set = material != nullptr ? material->FindPermutation(key) : nullptr;
    if (set == nullptr)
        return ZYR_RAISE(kCodeError, message, key);
    // Material, shader set and key change together, so the packet always describes one
    // permutation. On failure nothing has been written. Callers pass a copy, since the original
    // packet is still needed for the other bindings.
    packet.material = material;
    packet.shaderSet = set;
    packet.flags = key;
    return kOk;
}

// The order is a contract with the caller: BindBlock pairs name i with view i of the array.
// SetIrradiance passes the count 10 as a literal, so adding or removing a name means changing it
// there too.
const CSymbol64 kIrradianceNames[] = {
    CSymbol64(CSymbol64::HashString("k_irradiance_0")), CSymbol64(CSymbol64::HashString("k_irradiance_1")),
    CSymbol64(CSymbol64::HashString("k_irradiance_2")), CSymbol64(CSymbol64::HashString("k_irradiance_3")),
    CSymbol64(CSymbol64::HashString("k_irradiance_4")), CSymbol64(CSymbol64::HashString("k_irradiance_5")),
    CSymbol64(CSymbol64::HashString("k_irradiance_6")), CSymbol64(CSymbol64::HashString("k_irradiance_7")),
    CSymbol64(CSymbol64::HashString("k_irradiance_8")), CSymbol64(CSymbol64::HashString("k_shadow_irradiance"))};
// Paired by position with the five views given to SetLightMaps, which also passes its count as a
// literal.
const CSymbol64 kLightMapNames[] = {CSymbol64(CSymbol64::HashString("k_ambient_lightmaps")),
                                    CSymbol64(CSymbol64::HashString("k_ambient_lightmap_ao0")),
                                    CSymbol64(CSymbol64::HashString("k_ambient_lightmap_ao1")),
                                    CSymbol64(CSymbol64::HashString("k_dirlight_occlusion_map")),
                                    CSymbol64(CSymbol64::HashString("k_punctual_occlusion_map"))};
const CSymbol64 kAmbientSpecularNames[] = {CSymbol64(CSymbol64::HashString("k_ambient_spec_cubemaps")),
                                           CSymbol64(CSymbol64::HashString("k_ambient_spec_boxes"))};
const CSymbol64 kLevelDirLightsName(CSymbol64::HashString("k_level_dir_lights"));
} // namespace

void SetDrawDefaultMaterials(const SGDrawDefaultMaterials& materials)
{
    g_defaultMaterials = materials;
}

const SGDrawDefaultMaterials& GetDrawDefaultMaterials()
{
    return g_defaultMaterials;
}

void SetDrawBindingBuilder(DrawBindingBuilder builder)
{
    g_bindingBuilder.store(builder, std::memory_order_release);
}

bool CGDrawDataSet::NeedsSorting() const
{
    // Answers from the type stored by the last Setup or BuildPrepassBinding, not from a current
    // material.
    return TypeIn(kSortedTypes, m_materialType);
}

// Works in three stages: choose which extra bindings are needed and number them, allocate exactly
// that many, then build the main binding and each extra one. The stage order matters because the
// builders write into m_extra through the indexes chosen first. An error returns at once and
// leaves the bindings built so far in place.
ErrCode CGDrawDataSet::Setup(const CGDrawPacket& packet, const SGDrawDataSetDesc& desc)
{
    const u32 type = MaterialType(packet.material);
    m_materialType = type;
    // 0xFFFFFFFF asks for order -1. Other values are narrowed to a signed byte, so they have to
    // fit in it.
    m_queueOrder = desc.queueOrder == 0xFFFFFFFFu ? -1 : static_cast<i8>(desc.queueOrder);
    m_sortValue = desc.sortValue;
    m_flags = static_cast<u16>((desc.noMainDraws != 0 ? kDrawSetNoMainDraws : 0) |
                               (desc.hasMorphs != 0 ? kDrawSetHasMorphs : 0));
    m_depthIndex = m_prepassIndex = m_secondPrepassIndex = m_altFxIndex = kDrawSetNoBinding;
    m_velocityIndex = m_shadowIndex = kDrawSetNoBinding;
    m_cascadeMask = 0;
    const bool mainDraws = desc.noMainDraws == 0;

    // Slots are handed out in the order of the tests below. A shadow caster with both prepasses
    // and velocity but no alternate effects gets depth 0, prepass 1, second prepass 2 and velocity
    // 3, and next ends at 4.
    u8 next = 0;
    // The cascade mask follows the type whenever the sub-mesh casts shadows, even when the type cannot draw them.
    if (desc.castsShadows != 0)
        m_cascadeMask = static_cast<u8>(ShadowKindOfMaterialType(type));
    if (desc.castsShadows != 0 && TypeIn(kShadowTypes, type) && packet.material != nullptr &&
        packet.material->CastsShadows())
    {
        m_flags |= kDrawSetDepthOnly;
        // The depth pass and the cascades share one binding, so QueuePass and QueueShadowCaster
        // queue the same object into different lists.
        m_depthIndex = m_shadowIndex = next++;
    }
    if (TypeIn(kPrepassTypes, type) && mainDraws && IsPrepassEnabled())
    {
        m_flags |= kDrawSetPrepass;
        m_prepassIndex = next++;
        // The second prepass is nested in the first, so it cannot exist alone. SetInstanceCount
        // relies on this when it splits the instances between them.
        if (desc.secondPrepass != 0)
        {
            m_flags |= kDrawSetSecondPrepass;
            m_secondPrepassIndex = next++;
        }
    }
    if (desc.alternateEffects != 0 && mainDraws)
    {
        m_flags |= kDrawSetAlternateEffects;
        m_altFxIndex = next++;
    }
    if ((MaterialFlags(packet.material) & 0x200u) != 0 && mainDraws)
    {
        m_flags |= kDrawSetVelocity;
        m_velocityIndex = next++;
    }

    // Bindings from an earlier Setup are released before their array is replaced. If one fails,
    // the old array and its count are kept.
    for (u32 i = 0; i < m_extraCount; ++i)
        if (const ErrCode code = m_extra[i].Release(); code != kOk)
            return code;
    // With no extra bindings the pointer is null on purpose, so null means a failed allocation
    // only when next is not zero.
    m_extra.reset(next != 0 ? new (std::nothrow) CGDrawBinding[next] : nullptr);
    m_extraCount = m_extra != nullptr ? next : 0;
    if (next != 0 && m_extra == nullptr)
        return ZYR_RAISE(kDataError, "No memory for %u draw bindings", static_cast<u32>(next));

    // Exactly -1 means that the sub-mesh has no distance of its own and takes the material's
    // shadow fade distance, or 0 without a material.
    m_drawDistance = desc.drawDistance != -1.0f ? desc.drawDistance
                                                : (packet.material != nullptr ? packet.material->GetShadowFadeDistance()
                                                                              : 0.0f);
    m_layerMask = desc.layerMask;

    const u32 baseKey = BaseKey(packet);

    // Without main draws the type is not checked, and the depth binding is the only extra one that
    // can have been chosen above.
    if (mainDraws)
    {
        // Type 0 is in the prepass and shadow masks but not in this one, so it is refused as soon
        // as main draws are wanted.
        if (!TypeIn(kMeshTypes, type))
        {
            char name[24];
            return ZYR_RAISE(kCodeError,
                             "Only main pass material types are supported for meshes, cannot use material %s on a mesh",
                             MaterialName(packet.material, name));
        }
        if (const ErrCode code = BuildMainBindings(packet, desc, baseKey); code != kOk)
            return code;
    }
    if ((m_flags & kDrawSetPrepass) != 0)
        if (const ErrCode code = BuildPrepass(&m_extra[m_prepassIndex], packet, desc, baseKey, false); code != kOk)
            return code;
    if ((m_flags & kDrawSetSecondPrepass) != 0)
        if (const ErrCode code = BuildPrepass(&m_extra[m_secondPrepassIndex], packet, desc, baseKey, true);
            code != kOk)
            return code;
    if ((m_flags & kDrawSetDepthOnly) != 0)
    {
        // BuildDepth writes into the packet it gets, so it works on a copy. The pipeline comes
        // from shadow list 37 or 38, although the same binding is also queued to cascade list 30
        // or 31.
        CGDrawPacket copy = packet;
        const u32 list = packet.instanced != 0 ? kListShadowInstanced : kListShadowGeometry;
        copy.pipeline = *GetPipelineStatePreset(list);
        if (const ErrCode code = BuildDepth(&m_extra[m_depthIndex], copy, desc, baseKey, false, false); code != kOk)
            return code;
        m_depthList = static_cast<u16>(list);
        m_cascadeList = packet.instanced != 0 ? kListCascadeInstanced : kListCascadeGeometry;
    }
    // This comes after the main binding is built because BindBlock does nothing until m_mainInUse
    // is set.
    if (desc.ambientSpecular != m_lastAmbientSpecular || (m_flags & kDrawSetRebindAmbientSpecular) != 0)
    {
        m_lastAmbientSpecular = desc.ambientSpecular;
        m_flags &= static_cast<u16>(~kDrawSetRebindAmbientSpecular);
        BindBlock(kAmbientSpecularNames, 2, desc.ambientSpecular);
    }
    return kOk;
}

// The main binding keeps the packet's own material, while alternate effects and velocity switch to
// default materials. Each starts from a fresh copy of the packet, so changes made for one do not
// reach the next.
ErrCode CGDrawDataSet::BuildMainBindings(const CGDrawPacket& packet, const SGDrawDataSetDesc& desc, u32 baseKey)
{
    const bool vr = IsVREnabled() != 0;
    const u32 type = m_materialType;
    {
        CGDrawPacket copy = packet;
        // The list picks the pipeline preset here and is kept as the list QueueMainBindings adds
        // to, so both follow the same material type.
        m_mainList = static_cast<u16>(GetDrawListForMaterialType(type));
        copy.pipeline = *GetPipelineStatePreset(m_mainList);
        if (vr)
            copy.doubleInstances = 1;
        // Types 2, 3, 4 and 16 replace the preset's blend state with the material's blend mode.
        // Types 10 and 11 are sorted too but keep the preset's blending.
        if (TypeIn(kSortedTypes, type) && type != 10 && type != 11)
        {
            copy.materialBlend = 1;
            copy.pipeline.blendState = packet.material != nullptr ? packet.material->GetBlendMode() : 0;
        }
        if (const ErrCode code = BuildBinding(&m_main, copy); code != kOk)
            return code;
        // Set only after a successful build. Queueing, overrides and Release test this flag before
        // touching m_main.
        m_mainInUse = true;
        if (desc.ownerBuffer != nullptr)
            m_main.AddSharedConstantBuffer(desc.ownerBuffer, kOwnerStagesMain);
        if (desc.lightingBuffer != nullptr)
            m_main.AddSharedConstantBuffer(desc.lightingBuffer, kLightingStages);
        if (desc.defaultVertexBinding != nullptr)
            m_main.AddSharedConstantBuffer(desc.defaultVertexBinding, kOwnerStagesMain);
    }
    // Only the velocity key gains the VR bit; alternate effects use the base key unchanged, though
    // both double their instances in VR.
    const struct
    {
        u8 index;
        CGMaterial* material;
        u32 key;
        u16 list;
    } others[] = {{m_altFxIndex, g_defaultMaterials.alternateEffects, baseKey, kListAlternateFx},
                  {m_velocityIndex, g_defaultMaterials.velocity, baseKey | (vr ? kPermutationVR : 0), kListVelocity}};
    for (const auto& other : others)
    {
        if (other.index == kDrawSetNoBinding)
            continue;
        CGDrawPacket copy = packet;
        if (const ErrCode code =
                UsePermutation(copy, other.material, other.key, "Alt FX material doesn't have permutation %08X");
            code != kOk)
            return code;
        // UsePermutation leaves the pipeline alone, so the preset of the target list has to be set
        // separately.
        copy.pipeline = *GetPipelineStatePreset(other.list);
        if (vr)
            copy.doubleInstances = 1;
        if (const ErrCode code = BuildBinding(&m_extra[other.index], copy); code != kOk)
            return code;
        if (desc.ownerBuffer != nullptr)
            m_extra[other.index].AddSharedConstantBuffer(desc.ownerBuffer, kOwnerStagesOther);
    }
    return kOk;
}

// Builds a prepass into a binding supplied by the caller, without touching m_extra or the set's
// flags. It does overwrite the stored material type, which BuildPrepass reads and NeedsSorting
// reports afterwards.
ErrCode CGDrawDataSet::BuildPrepassBinding(CGDrawBinding* binding, const CGDrawPacket& packet,
                                           const SGDrawDataSetDesc& desc, bool second)
{
    m_materialType = MaterialType(packet.material);
    return BuildPrepass(binding, packet, desc, BaseKey(packet), second);
}

// Takes one of two routes. With the prepass enabled and alternate effects off it hands over to
// BuildDepth; otherwise it uses the first shader set the sub-mesh offers, or a default prepass
// material if there is none.
ErrCode CGDrawDataSet::BuildPrepass(CGDrawBinding* binding, const CGDrawPacket& packet, const SGDrawDataSetDesc& desc,
                                    u32 baseKey, bool second)
{
    const bool vr = IsVREnabled() != 0;
    CGDrawPacket copy = packet;
    // One member serves both prepasses. They are built from the same material type, so the second
    // call stores the same list again.
    m_prepassList = static_cast<u16>(GetPrepassListForMaterialType(m_materialType));
    copy.pipeline = *GetPipelineStatePreset(m_prepassList);
    copy.materialBlend = 0;
    copy.prepass = 1;
    // BuildDepth does not change the pipeline, so the prepass preset chosen above stays in force
    // on this route.
    if (IsPrepassEnabled() && !IsAltFXEnabled())
        return BuildDepth(binding, copy, desc, baseKey, true, second);

    // The first candidate that is not null wins. For a second prepass, a plain prepass set is
    // preferred to depthSecond, and depth is the last resort; for a first prepass the two null
    // entries are skipped.
    CGShaderSetInstance* own = nullptr;
    for (CGShaderSetInstance* candidate : {second ? desc.prepassSecond : nullptr, desc.prepass,
                                           second ? desc.depthSecond : nullptr, desc.depth})
        if (own == nullptr)
            own = candidate;
    if (own != nullptr)
    {
        copy.shaderSet = own;
        // The flags must carry the key of the set in use, not that of the original packet.
        copy.flags = PermutationKeyOf(own);
    }
    else
    {
        CGMaterial* material = TypeIn(kSortedTypes, m_materialType) ? g_defaultMaterials.transparentPrepass
                                                                     : g_defaultMaterials.opaquePrepass;
        // Type 13 swaps the base key for the skydome key, which drops the packet's carried and
        // instancing bits. The second-prepass and VR bits are still added on top.
        u32 key = m_materialType == 13 ? kPermutationSkydomePrepass : baseKey;
        key |= (second ? kPermutationSecondPrepass : 0) | (vr ? kPermutationVR : 0);
        if (const ErrCode code = UsePermutation(copy, material, key, "Prepass material doesn't have permutation %08X");
            code != kOk)
            return code;
    }
    if (vr)
        copy.doubleInstances = 1;
    if (const ErrCode code = BuildBinding(binding, copy); code != kOk)
        return code;
    if (desc.ownerBuffer != nullptr)
        binding->AddSharedConstantBuffer(desc.ownerBuffer, kOwnerStagesOther);
    return kOk;
}

// Serves both the shadow binding and the depth-style prepass. The caller sets the pipeline
// beforehand and must pass a copy, since the packet is modified.
ErrCode CGDrawDataSet::BuildDepth(CGDrawBinding* binding, CGDrawPacket& packet, const SGDrawDataSetDesc& desc,
                                  u32 baseKey, bool prepass, bool second)
{
    const bool vr = IsVREnabled() != 0;
    packet.materialBlend = 0;
    packet.prepass = prepass ? 1 : 0;
    // A second prepass without depthSecond goes to the default depth material and does not fall
    // back to desc.depth, unlike the search in BuildPrepass.
    CGShaderSetInstance* own = prepass && second ? desc.depthSecond : desc.depth;
    if (own != nullptr)
    {
        packet.shaderSet = own;
        packet.flags = PermutationKeyOf(own);
    }
    else
    {
        // The VR bit and the doubled instances below apply only to a prepass, so shadow bindings
        // are built the same way with VR on or off.
        u32 key = baseKey | (prepass && vr ? kPermutationVR : 0) | (second ? kPermutationSecondPrepass : 0);
        if (const ErrCode code = UsePermutation(packet, g_defaultMaterials.depth, key,
                                                "Depth-only material doesn't have permutation %08X");
            code != kOk)
            return code;
    }
    if (prepass && vr)
        packet.doubleInstances = 1;
    if (const ErrCode code = BuildBinding(binding, packet); code != kOk)
        return code;
    if (desc.ownerBuffer != nullptr)
        binding->AddSharedConstantBuffer(desc.ownerBuffer, kOwnerStagesOther);
    return kOk;
}

template <class Fn> void CGDrawDataSet::ForEachBinding(Fn fn)
{
    // Skipping an unbuilt main binding lets callers run on a set without main draws, or on a
    // released one, where m_extraCount is 0 as well.
    if (m_mainInUse)
        fn(m_main);
    for (u32 i = 0; i < m_extraCount; ++i)
        fn(m_extra[i]);
}

bool CGDrawDataSet::SetBuffer(CSymbol64 name, u32 stage, IGsView* const* view)
{
    bool any = false;
    // The override stands before "|| any" so that it runs for every binding. The other way round,
    // the first success would stop the rest from being updated.
    ForEachBinding([&](CGDrawBinding& binding) { any = binding.OverrideTextureByName(view, name, stage) || any; });
    return any;
}

// Reaches only the main binding, at the pixel stage. With null data each name is still overridden,
// with a null view pointer, and the result for each name is ignored.
void CGDrawDataSet::BindBlock(const CSymbol64* names, u32 count, IGsView* const* data)
{
    if (!m_mainInUse)
        return;
    for (u32 i = 0; i < count; ++i)
        (void)m_main.OverrideTextureByName(data != nullptr ? data + i : nullptr, names[i], kBindingStagePixel);
}

void CGDrawDataSet::SetLevelDirLights(IGsView* const* data)
{
    // Null leaves the earlier binding as it is. No pointer is remembered here, so each call with
    // data binds again.
    if (data != nullptr)
        BindBlock(&kLevelDirLightsName, 1, data);
}

void CGDrawDataSet::SetIrradiance(IGsView* const* data, bool force)
{
    // The comparison is by pointer, not by content. If the views change inside the same array, the
    // caller needs force or the rebind flag to have them bound again.
    if (data == m_lastIrradiance && (m_flags & kDrawSetRebindIrradiance) == 0 && !force)
        return;
    m_lastIrradiance = data;
    m_flags &= static_cast<u16>(~kDrawSetRebindIrradiance);
    BindBlock(kIrradianceNames, 10, data);
}

void CGDrawDataSet::SetLightMaps(IGsView* const* data, bool force)
{
    if (data == m_lastLightMaps && (m_flags & kDrawSetRebindLightMaps) == 0 && !force)
        return;
    m_lastLightMaps = data;
    m_flags &= static_cast<u16>(~kDrawSetRebindLightMaps);
    BindBlock(kLightMapNames, 5, data);
}

void CGDrawDataSet::SetAmbientSpecular(IGsView* const* data, bool force)
{
    // Setup stores its views in the same member, so passing those views again here does nothing
    // unless a rebind is asked for.
    if (data == m_lastAmbientSpecular && (m_flags & kDrawSetRebindAmbientSpecular) == 0 && !force)
        return;
    m_lastAmbientSpecular = data;
    m_flags &= static_cast<u16>(~kDrawSetRebindAmbientSpecular);
    BindBlock(kAmbientSpecularNames, 2, data);
}

void CGDrawDataSet::SetInstanceCount(u32 count, u32 secondCount)
{
    if (m_mainInUse)
        m_main.SetInstanceCount(count);
    // With 10 instances of which 3 belong to the second prepass, the first prepass draws 7, the
    // second 3, and the other bindings 10. The second count must not exceed the total, because the
    // unsigned subtraction would wrap.
    const bool split = m_secondPrepassIndex != kDrawSetNoBinding;
    for (u32 i = 0; i < m_extraCount; ++i)
        m_extra[i].SetInstanceCount(split && i == m_prepassIndex         ? count - secondCount
                                    : split && i == m_secondPrepassIndex ? secondCount
                                                                         : count);
}

void CGDrawDataSet::SetVisibilityLists(const u32* counts, u64 views)
{
    ForEachBinding([&](CGDrawBinding& binding) { binding.SetPerViewCounts(counts, views); });
}

void CGDrawDataSet::SetIndirectArgs(IGsResource* buffer, u32 offset, u32 size)
{
    ForEachBinding([&](CGDrawBinding& binding) { binding.SetIndirect(buffer, offset, size); });
}

void CGDrawDataSet::QueueMain(CGDrawCollector* queue, u16 mask, const CVector3& sortCentre)
{
    // The sort value is stored as the sphere's radius, and the sphere's index becomes the entry's
    // sort value. If the sphere cannot be added, the index is 0xFFFFFFFF and the entry is queued
    // as unsorted.
    if ((m_flags & kDrawSetNoMainDraws) == 0)
        QueueMainBindings(queue, mask, static_cast<u32>(queue->AddSphere(sortCentre, m_sortValue)));
}

void CGDrawDataSet::QueueMainUnsorted(CGDrawCollector* queue, u16 mask)
{
    if ((m_flags & kDrawSetNoMainDraws) == 0)
        QueueMainBindings(queue, mask, 0xFFFFFFFFu);
}

// The queue keeps raw pointers to m_main and to elements of m_extra, so the set must not be
// released or set up again while those entries are in use. Only main and velocity carry the queue
// order and sort index; the others are added unsorted with priority 0.
void CGDrawDataSet::QueueMainBindings(CGDrawCollector* queue, u16 mask, u32 sortIndex)
{
    if (m_mainInUse)
        queue->Add(m_mainList, &m_main, mask, m_queueOrder, sortIndex);
    if ((m_flags & kDrawSetPrepass) != 0)
        queue->Add(m_prepassList, &m_extra[m_prepassIndex], mask, 0, 0xFFFFFFFFu);
    if ((m_flags & kDrawSetSecondPrepass) != 0)
        queue->Add(m_prepassList, &m_extra[m_secondPrepassIndex], mask, 0, 0xFFFFFFFFu);
    if ((m_flags & kDrawSetAlternateEffects) != 0)
        queue->Add(kListAlternateFx, &m_extra[m_altFxIndex], mask, 0, 0xFFFFFFFFu);
    if ((m_flags & kDrawSetVelocity) != 0)
        queue->Add(kListVelocity, &m_extra[m_velocityIndex], mask, m_queueOrder, sortIndex);
}

void CGDrawDataSet::QueuePass(CGDrawCollector* queue, u32 value, u32 viewMask, f32 distance)
{
    // The view mask only decides whether the set takes part, by overlapping the cascade mask. The
    // entry itself is queued with all view bits set.
    if (m_depthIndex == kDrawSetNoBinding || (m_cascadeMask & viewMask) == 0 || !WithinDistance(distance))
        return;
    queue->Add(m_depthList, &m_extra[m_depthIndex], 0xFFFF, 0, value);
}

void CGDrawDataSet::QueueShadowCaster(CGDrawCollector* queue, u16 mask, u32 value, f32 distance, u32 secondSet,
                                      i32 cullRecord)
{
    if ((m_flags & kDrawSetDepthOnly) == 0 || m_shadowIndex == kDrawSetNoBinding || !WithinDistance(distance))
        return;
    // The record is stored in the binding, not in the queue entry, so a later call replaces the
    // value for entries already queued.
    m_extra[m_shadowIndex].cascadeVisibility = cullRecord;
    // Only list 30 changes to 33. An instanced caster stays in list 31 whatever secondSet says.
    const u16 list = secondSet != 0 && m_cascadeList == kListCascadeGeometry ? kListCascadeSecondSet : m_cascadeList;
    queue->Add(list, &m_extra[m_shadowIndex], mask, 0, value);
}

ErrCode CGDrawDataSet::Release()
{
    if (m_mainInUse)
        if (const ErrCode code = m_main.Release(); code != kOk)
            return code;
    // Cleared before the extra bindings are released, so a retry after a failure there does not
    // release the main binding twice.
    m_mainInUse = false;
    for (u32 i = 0; i < m_extraCount; ++i)
        if (const ErrCode code = m_extra[i].Release(); code != kOk)
            return code;
    m_extra.reset();
    m_extraCount = 0;
    m_depthIndex = m_prepassIndex = m_secondPrepassIndex = m_altFxIndex = kDrawSetNoBinding;
    m_velocityIndex = m_shadowIndex = kDrawSetNoBinding;
    // Forgetting the last view arrays makes the next call with an array bind it, even at the same
    // address, as the new bindings have not received it.
    m_lastAmbientSpecular = m_lastLightMaps = m_lastIrradiance = nullptr;
    // With the flags cleared and m_mainInUse false, the queueing methods add no draw entries until
    // Setup runs again.
    m_flags = 0;
    return kOk;
}
} // namespace NZyrEngine
