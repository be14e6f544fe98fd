/*
 * Builds and queues the draws for light shafts and air lights. The shared meshes and materials are
 * published through SetLightEffectResources and must be in place before a light's Create, which
 * picks a shader permutation and prepares one binding and constant buffer per variant. Render then
 * fills one constant block from the light record, sorts the viewports by whether their camera is
 * inside the volume, and queues a draw for each group that has viewports. A light created without
 * shared resources succeeds but draws nothing. Both classes keep the record pointer, so the record
 * has to outlive them until Release.
 */
#include "gs/light_effects.h"

#include "containers/error.h"
#include "gs/draw_lists.h"
#include "gs/light_instance.h"
#include "gs/material.h"
#include "gs/render_settings.h"
#include "gs/render_work_records.h"
#include "gs/renderer.h"
#include "gs/stored_fields.h"

#include <atomic>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Holds just the pointer, so the owner must keep the resources alive while lights are being
// created.
std::atomic<const SGLightEffectResources*> g_resources{nullptr};
const CSymbol64 kGoboTextureName(CSymbol64::HashString("k_gobo_texture"));
// Shaft variants are indexed as pair + side: 0 outside and 1 inside without shadow, 2 outside and
// 3 inside with shadow. This table, kShaftKeyAdds, the bindings and the constant buffers all
// follow that order.
constexpr u32 kShaftPresets[4] = {21, 20, 21, 20};
constexpr u32 kShaftKeyAdds[4] = {0, 0, kLightShaftKeyShadowed, kLightShaftKeyShadowed};
constexpr u32 kPointAirPresets[2] = {23, 22};
constexpr u32 kDirectionalAirPreset = 24;
const char* const kShaftMissing = "Light shaft material doesn't have permutation %08X";
const char* const kAirMissing = "Air light material doesn't have permutation %08X";

// Fills in what the variants of one light have in common; BuildLightEffectBinding adds the
// material, shader set, key and pipeline.
CGDrawPacket EffectPacket(const SGLightEffectMesh& mesh, bool vr)
{
    CGDrawPacket packet;
    packet.inputs[0] = mesh.input;
    packet.indexBuffer = mesh.indices;
    packet.indexCount = mesh.indexCount;
    packet.parameters[1] = 4;
    packet.doubleInstances = vr ? 1 : 0;
    return packet;
}

// Splits the viewports of a mask into those whose camera lies inside the light's volume and the others.
void ClassifyViewports(const u8* record, const SGEffectViews& views, u32 viewportMask, f32 volumeScale, u32* inside,
                       u32* outside)
{
    *inside = 0;
    *outside = 0;
    // The limit of 32 keeps the shift below defined. A mask bit with no matching view ends up in
    // neither result, so that viewport gets no draw.
    for (u32 v = 0; v < views.count && v < 32; ++v)
    {
        const u32 bit = 1u << v;
        if ((viewportMask & bit) == 0)
            continue;
        if (IsCameraInLightVolume(record, views.inverseProjection[v], views.camera[v], volumeScale))
            *inside |= bit;
        else
            *outside |= bit;
    }
}

// Each effect class has its own statistics, so failure can be forced for one kind of light without
// touching the other. Create calls this before it stores or counts anything.
template <class T> ErrCode FailIfAsked(const char* what)
{
    if (T::Stats().failCreate)
        return ZYR_RAISE(kDataError, "The %s of the light could not be made", what);
    return kOk;
}
} // namespace

void SetLightEffectResources(const SGLightEffectResources* resources)
{
    // The release store pairs with the acquire load in GetLightEffectResources: a thread that sees
    // the pointer also sees the contents written before it was published.
    g_resources.store(resources, std::memory_order_release);
}

const SGLightEffectResources* GetLightEffectResources()
{
    return g_resources.load(std::memory_order_acquire);
}

// The count is the smallest of the viewport count, the renderer's view count and the 4 entries
// used here.
void GetEffectViews(const CGRenderer& renderer, SGEffectViews* out)
{
    u32 count = GetViewportCount();
    count = count < renderer.GetViewCount() ? count : renderer.GetViewCount();
    count = count < 4 ? count : 4;
    out->count = 0;
    for (u32 v = 0; v < count; ++v)
    {
        const CMatrix44* inverse = renderer.GetInverseProjectionMatrix(v, 2);
        const CMatrix44* camera = renderer.GetCameraMatrix(v, 2);
        // Stopping at the first missing matrix, not skipping it, keeps entries 0 to count − 1
        // filled, so a view's index still equals its bit in the viewport mask.
        if (inverse == nullptr || camera == nullptr)
            break;
        out->inverseProjection[v] = *inverse;
        // Elements 12 to 14 hold the matrix's translation, which is the camera's position.
        out->camera[v] = {camera->m[12], camera->m[13], camera->m[14]};
        out->count = v + 1;
    }
}

// Tiers are half-open, so 2.0 and 2.9 both pick the second. Values below 1, from 4 upwards, or NaN
// add no tier bits.
u32 LightShaftQualityBits(f32 quality)
{
    if (quality >= 1.0f && quality < 2.0f)
        return kLightShaftKeyTiers[0];
    if (quality >= 2.0f && quality < 3.0f)
        return kLightShaftKeyTiers[1];
    if (quality >= 3.0f && quality < 4.0f)
        return kLightShaftKeyTiers[2];
    return 0;
}

// The upload replaces the buffer's contents from its first byte, since a discarding map does not
// preserve the old ones. The view mask is narrowed to 16 bits for the collector.
void QueueLightEffect(CGDrawCollector& collector, CGDrawBinding* binding, const CGBuffer& constants,
                      const void* block, u64 bytes, u16 bucket, u32 viewMask)
{
    if (void* target = constants.MapDiscard(); target != nullptr)
    {
        std::memcpy(target, block, bytes);
        constants.Unmap();
    }
    collector.Add(bucket, binding, static_cast<u16>(viewMask), 0, kDrawKeyNoBounds);
}

// The packet is reused from one variant to the next: its mesh fields stay, while material, shader
// set, key and pipeline are overwritten on each successful lookup. A null material is reported
// like a missing permutation, and message must have one placeholder for the key. An error can
// leave a prepared binding behind for the owner's Release.
ErrCode BuildLightEffectBinding(CGDrawBinding* binding, CGBuffer* constants, CGDrawPacket& packet,
                                CGMaterial* material, u32 key, u32 preset, u64 constantBytes, const char* message)
{
    CGShaderSetInstance* set = material != nullptr ? material->FindPermutation(key) : nullptr;
    if (set == nullptr)
        return ZYR_RAISE(kCodeError, message, key);
    packet.material = material;
    packet.shaderSet = set;
    packet.flags = key;
    packet.pipeline = *GetPipelineStatePreset(preset);
    if (const ErrCode code = binding->Prepare(packet); code != kOk)
        return code;
    constants->CreateConstantBuffer(constantBytes, 1, 0, kLightEffectConstantSlot, nullptr, "Light Effect Constants");
    if (constants->buffer == nullptr)
        return ZYR_RAISE(kDataError, "The light effect's constant buffer could not be made");
    // Attached after Prepare has succeeded and the buffer is known to exist, so a failed creation
    // never reaches the binding.
    binding->AddSharedConstantBuffer(constants, kLightEffectStages);
    return kOk;
}

ErrCode CGLightShaft::Create(const u8* record)
{
    if (const ErrCode code = FailIfAsked<CGLightShaft>("light shaft"); code != kOk)
        return code;
    // Stored before anything else can fail, so that Release still counts a partly created light
    // and the created and released totals match.
    m_record = record;
    Stats().created.fetch_add(1, std::memory_order_relaxed);
    const SGLightEffectResources* shared = GetLightEffectResources();
    if (shared == nullptr)
        return kOk;
    m_volumeScale = shared->shaftScale;
    CGDrawPacket packet = EffectPacket(shared->shaftMesh, shared->vr);
    u32 key = kLightEffectKeyBase | LightShaftQualityBits(LoadStored<f32>(record, NLightEffectField::kShaftQuality));
    const CSymbol64 gobo(LoadStored<u64>(record, NLightEffectField::kGoboTexture));
    // An id of all ones means no gobo; otherwise the texture must load before the bindings are
    // built, because its view decides the key and whether a slot is looked up.
    if (!gobo.IsEmpty())
    {
        if (const ErrCode code = m_gobo.LoadAndActivate(gobo); code != kOk)
            return code;
        m_goboView = m_gobo.GetView();
        key |= kLightShaftKeyGobo;
    }
    if (shared->vr)
        key |= kLightEffectKeyVR;
    m_baseKey = key;
    for (u32 i = 0; i < 4; ++i)
    {
        // The shadow bit is added, not ORed, so the base key must not contain it already;
        // otherwise the sum would carry into another bit.
        if (const ErrCode code = BuildLightEffectBinding(&m_bindings[i], &m_constants[i], packet, shared->lightShaft,
                                                         key + kShaftKeyAdds[i], kShaftPresets[i],
                                                         kLightShaftConstantBytes, kShaftMissing);
            code != kOk)
            return code;
        if (m_goboView != nullptr)
            m_goboSlot[i] = m_bindings[i].FindBindingSlot(kGoboTextureName, kBindingStagePixel);
        // Render requires all four variants, so a failure on the third leaves 2 here and the shaft
        // is not drawn.
        m_built = i + 1;
    }
    return kOk;
}

void CGLightShaft::Render(CGDrawCollector& collector, const SGEffectViews& views, const CVector3& segStart,
                          const CVector3& segEnd, f32 shadowStrength, i32 shadowMapIndex,
                          const CMatrix44& shadowMatrix, f32 shaftConstA, const CMatrix44& world, u32 viewportMask)
{
    if (m_record == nullptr || m_built < 4)
        return;
    // Flags are read from the record on each call, so switching the shaft or its shadow takes
    // effect without a new Create.
    const u32 flags = LoadStored<u32>(m_record, kLightFlags);
    if ((flags & kLightFlagShaft) == 0)
        return;
    FillLightShaftConstants(&m_block, m_record, segStart, segEnd, shadowMapIndex, shadowMatrix, shaftConstA, world);
    u32 inside = 0, outside = 0;
    ClassifyViewports(m_record, views, viewportMask, m_volumeScale, &inside, &outside);
    // Both bits of the mask have to be set; 0x400 alone gives the unshadowed pair. Strength and
    // map index are tested as well, so a light without a usable shadow map falls back to that
    // pair.
    const bool shadowed =
        (flags & kLightFlagShaftShadow) == kLightFlagShaftShadow && shadowStrength > 0.0f && shadowMapIndex != -1;
    const u32 pair = shadowed ? 2 : 0;
    // For viewport mask 3 with camera 0 inside and shadows on, inside is 1 and outside is 2:
    // binding 3 draws view 0 in the back bucket and binding 2 draws view 1 in the front bucket.
    const u32 masks[2] = {outside, inside};
    const u16 buckets[2] = {kBucketLightShaftsFront, kBucketLightShaftsBack};
    for (u32 side = 0; side < 2; ++side)
    {
        if (masks[side] == 0)
            continue;
        const u32 b = pair + side;
        // The slot is negative when the lookup found none; the sign test must precede the cast,
        // which would turn −1 into a huge index.
        if (m_gobo.IsLoaded() && m_goboView != nullptr && m_goboSlot[b] >= 0)
            m_bindings[b].SetTextureOverride(&m_goboView, static_cast<u64>(m_goboSlot[b]), kBindingStagePixel);
        QueueLightEffect(collector, &m_bindings[b], m_constants[b], m_block.bytes, kLightShaftConstantBytes,
                         buckets[side], masks[side]);
    }
}

void CGLightShaft::Render(const CGRenderer& renderer, CGDrawCollector& collector, const CVector3& segStart,
                          const CVector3& segEnd, f32 shadowStrength, i32 shadowMapIndex,
                          const CMatrix44& shadowMatrix, f32 shaftConstA, const CMatrix44& world, u32 viewportMask)
{
    SGEffectViews views;
    GetEffectViews(renderer, &views);
    Render(collector, views, segStart, segEnd, shadowStrength, shadowMapIndex, shadowMatrix, shaftConstA, world,
           viewportMask);
}

// Carries on through all four variants after an error and returns the first one.
ErrCode CGLightShaft::Release()
{
    ErrCode first = kOk;
    for (u32 i = 0; i < 4; ++i)
    {
        const ErrCode code = m_bindings[i].Release();
        m_constants[i].Release();
        if (code != kOk && first == kOk)
            first = code;
    }
    m_built = 0;
    // The gobo is unloaded after the bindings that use it, and only if they all released without
    // error.
    if (first == kOk && m_gobo.IsLoaded())
        first = m_gobo.DeactivateAndUnload();
    m_goboView = nullptr;
    // A null record means nothing was created or it was already released, so a repeated call does
    // not count twice.
    if (m_record != nullptr)
        Stats().released.fetch_add(1, std::memory_order_relaxed);
    m_record = nullptr;
    return first;
}

SGLightEffectStats& CGLightShaft::Stats()
{
    static SGLightEffectStats stats;
    return stats;
}

ErrCode CGAirLight::Create(const u8* record)
{
    if (const ErrCode code = FailIfAsked<CGAirLight>("air light"); code != kOk)
        return code;
    m_record = record;
    Stats().created.fetch_add(1, std::memory_order_relaxed);
    const SGLightEffectResources* shared = GetLightEffectResources();
    const u32 type = LoadStored<u32>(record, kLightType);
    // Spot lights and other types succeed here with m_ready still 0, which makes Render return
    // early.
    if (shared == nullptr || (type != kLightPoint && type != kLightDirectional))
        return kOk;
    const bool point = type == kLightPoint;
    m_volumeScale = point ? shared->pointAirScale : shared->directionalAirScale;
    CGDrawPacket packet = EffectPacket(point ? shared->pointMesh : shared->directionalMesh, shared->vr);
    m_key = kLightEffectKeyBase | (point ? kAirLightKeyPoint : kAirLightKeyDirectional) |
            (shared->vr ? kLightEffectKeyVR : 0u);
    // A point light needs an outside and an inside variant, which share a key and differ in
    // pipeline preset. A directional light has no outside, so one is enough.
    const u32 count = point ? 2 : 1;
    for (u32 i = 0; i < count; ++i)
    {
        if (const ErrCode code =
                BuildLightEffectBinding(&m_bindings[i], &m_constants[i], packet, shared->airLight, m_key,
                                        point ? kPointAirPresets[i] : kDirectionalAirPreset, kAirLightConstantBytes,
                                        kAirMissing);
            code != kOk)
            return code;
    }
    // Set last, so a light whose second variant failed is not drawn with the first alone.
    m_ready = 1;
    return kOk;
}

void CGAirLight::Render(CGDrawCollector& collector, const SGEffectViews& views, const CMatrix44& world,
                        u32 viewportMask)
{
    // A spot light or a failed creation has no bindings to write.
    if (m_ready == 0 || (LoadStored<u32>(m_record, kLightFlags) & kLightFlagAirLight) == 0)
        return;
    FillAirLightConstants(&m_block, m_record, world);
    // The type is read again here and must still be the one Create saw: a directional light turned
    // into a point light would queue m_bindings[1], which was never built.
    if (LoadStored<u32>(m_record, kLightType) != kLightPoint)
    {
        // No viewport sorting is needed, as a camera always counts as inside a directional light;
        // the caller's mask goes through whole.
        QueueLightEffect(collector, &m_bindings[0], m_constants[0], m_block.bytes, kAirLightConstantBytes,
                         kBucketDirectionalAirLight, viewportMask);
        return;
    }
    u32 inside = 0, outside = 0;
    // A viewport lands in one group at most, so the two draws below never cover the same view.
    ClassifyViewports(m_record, views, viewportMask, m_volumeScale, &inside, &outside);
    if (outside != 0)
        QueueLightEffect(collector, &m_bindings[0], m_constants[0], m_block.bytes, kAirLightConstantBytes,
                         kBucketAirLightFront, outside);
    if (inside != 0)
        QueueLightEffect(collector, &m_bindings[1], m_constants[1], m_block.bytes, kAirLightConstantBytes,
                         kBucketAirLightBack, inside);
}

void CGAirLight::Render(const CGRenderer& renderer, CGDrawCollector& collector, const CMatrix44& world,
                        u32 viewportMask)
{
    SGEffectViews views;
    GetEffectViews(renderer, &views);
    Render(collector, views, world, viewportMask);
}

// Errors are reported here and the result is always kOk, unlike the shaft's Release, which returns
// its first error. The record check lets a failed Create, where m_ready is still 0, clean up the
// variant it did build.
ErrCode CGAirLight::Release()
{
    if (m_ready != 0 || m_record != nullptr)
    {
        for (u32 i = 0; i < 2; ++i)
        {
            if (const ErrCode code = m_bindings[i].Release(); code != kOk)
                ReportError(code, kLogError);
            m_constants[i].Release();
        }
    }
    m_ready = 0;
    if (m_record != nullptr)
        Stats().released.fetch_add(1, std::memory_order_relaxed);
    m_record = nullptr;
    return kOk;
}

SGLightEffectStats& CGAirLight::Stats()
{
    static SGLightEffectStats stats;
    return stats;
}
} // namespace NZyrEngine
