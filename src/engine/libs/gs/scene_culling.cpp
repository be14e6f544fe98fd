/*
 * Decides on the CPU what each viewport sees and how strongly it is faded. Scene-set masks and
 * distance fades are plain functions, while the visibility class keeps two bit arrays per
 * viewport, one for potential visibility and one for the frustum. Init sizes them and must finish
 * before any culling job starts; level visibility and actor culling then fill them, and a light's
 * viewport mask is the intersection of both with the scene's viewport mask. Ambient-occlusion
 * capsules take their own path from stored records through set, attachment and frustum steps to
 * the lighting manager.
 */
#include "gs/scene_culling.h"

#include "gs/lighting_manager.h"
#include "gs/render_settings.h"
#include "gs/stored_fields.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr f32 kFadeEpsilon = 4.7683716e-7f; // 2^-21
constexpr f32 kSegmentLift = 0.0001f;

bool MatchesMask(const SGSceneSetMask& mask, const SGObjectSetMask& object)
{
    // Without this early exit a count of 0 would pass the test below, since any number of shared
    // bits is at least 0.
    if (object.matchCount == 0)
        return false;
    u32 shared = 0;
    for (u32 w = 0; w < 4; ++w)
        shared += static_cast<u32>(std::popcount(mask.words[w] & object.words[w]));
    // Shared bits add up across the four words: with a count of 2, one common bit in word 0 and
    // one in word 3 are enough.
    return object.matchCount == 1 ? shared != 0 : shared >= object.matchCount;
}
} // namespace

bool SceneSetMatch(const SGSceneSetMask* masks, u32 maskCount, const SGObjectSetMask& object, u32 viewportBits)
{
    // The viewport bit doubles from 1; past 32 viewports it selects none.
    for (u32 v = 0; v < std::min(maskCount, 32u); ++v)
        if ((viewportBits & (1u << v)) != 0 && MatchesMask(masks[v], object))
            return true;
    return false;
}

bool SceneSetMatchViewport(const SGSceneSetMask* masks, u32 maskCount, const SGObjectSetMask& object, u32 viewport)
{
    // The range tests come first because they guard the index into masks.
    return viewport < maskCount && viewport < 32 && MatchesMask(masks[viewport], object);
}

f32 MeshDistanceFade(f32 distance, f32 nearStart, f32 nearEnd, f32 farStart, f32 farEnd)
{
    // With near 10 to 20 and far 100 to 120, distance 15 gives 0.5, distance 50 gives 3.5 clamped
    // to 1, and distance 110 gives (110 − 120) / (100 − 120) = 0.5. The near end itself belongs to
    // the rising part, where it yields 1.
    if (distance > nearEnd)
    {
        if (std::fabs(farStart - farEnd) > kFadeEpsilon)
            return std::clamp((distance - farEnd) / (farStart - farEnd), 0.0f, 1.0f);
        return distance > farEnd ? 0.0f : 1.0f;
    }
    if (std::fabs(nearEnd - nearStart) > kFadeEpsilon)
        return std::clamp((distance - nearStart) / (nearEnd - nearStart), 0.0f, 1.0f);
    return distance >= nearStart ? 1.0f : 0.0f;
}

bool LightMeetsFrustum(const CGLightInstance& light, const CFrustum& frustum, const CMatrix44& world)
{
    // The record is read just below, so a light without one has to leave here.
    if ((light.flags & kLightInstanceVisible) == 0 || light.record == nullptr)
        return false;
    const u32 type = LoadStored<u32>(light.record, kLightType);
    // Directional lights return before the bounds are used, so their sphere and cone fields do not
    // matter.
    if (type == kLightDirectional)
        return true;
    CVector3 centre;
    CMatrix44::TransformPoint(&centre, {light.localSphere.x, light.localSphere.y, light.localSphere.z}, world);
    if (frustum.TestSphere(CSphere{centre, light.localSphere.w}) == 0)
        return false;
    // For spots the sphere is only a cheap first rejection; the cone decides.
    if (type != kLightSpot)
        return true;
    CCone cone;
    CMatrix44::TransformPoint(&cone.apex, light.spotPoint, world);
    // w = 0 keeps the world matrix's translation out of the direction.
    CVector4 axis{light.spotDirection.x, light.spotDirection.y, light.spotDirection.z, 0.0f};
    CMatrix44::TransformVector4(&axis, axis, world);
    cone.axis = {axis.x, axis.y, axis.z};
    const f32 length = Length(cone.axis);
    // World scale can change the axis length, so it is made unit again; a zero axis stays zero
    // instead of being divided by 0.
    if (length > 0.0f)
        cone.axis = cone.axis * (1.0f / length);
    cone.length = light.spotRange;
    cone.radius = light.spotEndRadius;
    return frustum.TestCone(cone) != 0;
}

bool LightIsLit(const CGLightInstance& light)
{
    if (light.record == nullptr || (light.flags & kLightInstanceVisible) == 0)
        return false;
    const CVector3 colour{LoadStored<f32>(light.record, kLightColour), LoadStored<f32>(light.record, kLightColour + 4),
                          LoadStored<f32>(light.record, kLightColour + 8)};
    return colour.x != 0.0f || colour.y != 0.0f || colour.z != 0.0f;
}

void CGSceneVisibility::Init(u32 viewports, u32 indexCount, u32 lightBase)
{
    // Rounded up to whole words: 33 indices take 2 words.
    const u32 words = (indexCount + 31) / 32;
    // Assigning also wipes earlier bits, so nothing is visible until the level and frustum passes
    // have run. The viewport mask is not reset here.
    m_potential.assign(viewports, std::vector<u32>(words, 0));
    m_frustum.assign(viewports, std::vector<u32>(words, 0));
    m_lightBase = lightBase;
    m_visibleMask.store(0, std::memory_order_relaxed);
}

void CGSceneVisibility::SetBit(std::vector<u32>& bits, u32 index, bool on)
{
    // Indices past the array are dropped, and Bit reads them as 0. Index 37 lands in word 1, bit
    // 5.
    if (index / 32 >= bits.size())
        return;
    if (on)
        bits[index / 32] |= 1u << (index % 32);
    else
        bits[index / 32] &= ~(1u << (index % 32));
}

void CGSceneVisibility::ComputeLevelVisibility(u32 viewport)
{
    if (viewport < m_potential.size())
        std::fill(m_potential[viewport].begin(), m_potential[viewport].end(), ~0u);
}

bool CGSceneVisibility::ResolveActorViewports(bool hasDrawDataSets)
{
    // Cleared first, so an actor with draw data sets is in no viewport until its looked-up mask is
    // set.
    m_viewportVisibility = 0;
    if (!hasDrawDataSets)
    {
        // The cast keeps viewports 0 to 15 only.
        m_viewportVisibility = static_cast<u16>(ActiveViewportMask());
        return false;
    }
    return true;
}

void CGSceneVisibility::CullActor(u32 viewport, const CFrustum& frustum, const CSphere& worldSphere,
                                  const CGLightInstance* lights, u64 lightCount, const CMatrix44& world)
{
    // The limit of 32 keeps the shift below defined.
    if (viewport >= m_frustum.size() || viewport >= 32)
        return;
    const u32 bit = 1u << viewport;
    // Viewports cull in parallel jobs: the shared mask changes by one atomic or / and.
    if ((m_viewportMask & bit) == 0)
    {
        // Clearing the whole array keeps lights from an earlier cull from still counting as in the
        // frustum.
        std::fill(m_frustum[viewport].begin(), m_frustum[viewport].end(), 0u);
        m_visibleMask.fetch_and(~bit, std::memory_order_acq_rel);
        return;
    }
    if (frustum.TestSphere(worldSphere) != 0)
        m_visibleMask.fetch_or(bit, std::memory_order_acq_rel);
    else
        m_visibleMask.fetch_and(~bit, std::memory_order_acq_rel);
    // Lights are culled even when the actor's sphere misses, because each light is tested by its
    // own bounds.
    CullLights(viewport, frustum, lights, lightCount, world);
}

void CGSceneVisibility::CullLights(u32 viewport, const CFrustum& frustum, const CGLightInstance* lights,
                                   u64 lightCount, const CMatrix44& world)
{
    if (viewport >= m_frustum.size())
        return;
    // Each light's bit is written whether it is on or off, so no clearing pass is needed first.
    // Other viewports have their own arrays, so parallel jobs do not share these words.
    for (u64 i = 0; i < lightCount; ++i)
        SetBit(m_frustum[viewport], m_lightBase + static_cast<u32>(i), LightMeetsFrustum(lights[i], frustum, world));
}

u32 CGSceneVisibility::LightViewportMask(const CGLightInstance& light, u32 i) const
{
    if (!LightIsLit(light))
        return 0;
    u32 mask = 0;
    // Here i counts from the light base, as in CullLights, so both must be given the same light
    // order.
    for (u32 v = 0; v < std::min<u64>(m_frustum.size(), 32); ++v)
        if (Bit(m_potential[v], m_lightBase + i) && Bit(m_frustum[v], m_lightBase + i))
            mask |= 1u << v;
    return mask & m_viewportMask;
}

f32 StepLightFade(f32* fade, f32* speed, bool* fading, f32 dt)
{
    // A light that is not fading keeps its value, and its speed is ignored.
    if (!*fading)
        return *fade;
    *fade += *speed * dt;
    // Past 1 upwards, or below 0 downwards (a NaN speed or fade counts as downwards), the fade is over.
    const bool upDone = *speed > 0.0f && *fade > 1.0f;
    // A speed of exactly 0 ends neither way: the fade holds its value and stays flagged.
    const bool downDone = !(*speed >= 0.0f) && !(*fade >= 0.0f);
    // Both directions end at 1. Fade 0.9 at speed 2 over 0.1 reaches 1.1 and is set to 1; fade
    // 0.05 at speed −1 over 0.1 reaches −0.05 and also returns 1, not 0.
    if (upDone || downDone)
    {
        *fade = 1.0f;
        *speed = 0.0f;
        *fading = false;
    }
    return *fade;
}

f32 SpotShadowFade(f32 distance, f32 nearDistance, f32 farDistance)
{
    const f32 span = farDistance - nearDistance;
    if (std::fabs(span) <= kFadeEpsilon)
        return distance < nearDistance ? 1.0f : 0.0f;
    // With near 10 and far 30, a light at distance 15 gets 1 − 5 / 20 = 0.75.
    return 1.0f - std::clamp((distance - nearDistance) / span, 0.0f, 1.0f);
}

void LightFadeSegment(bool spot, u32 mode, const CVector3& position, const CVector3& direction, f32 startOffset,
                      f32 span, CVector3* start, CVector3* end)
{
    if (!spot)
    {
        *start = position;
        *end = {position.x, position.y + kSegmentLift, position.z};
        return;
    }
    // A negative span counts as 0, so the middle falls on the start instead of behind it.
    const f32 length = std::max(span, 0.0f);
    const CVector3 s = position + direction * startOffset;
    // With a unit direction, offset 1 and span 4, the start lies 1 along the direction and the
    // middle 3.
    const CVector3 c = position + direction * (startOffset + length / 2.0f);
    *start = s;
    *end = mode == 1 ? CVector3{s.x, s.y + kSegmentLift, s.z} : c;
}

u32 RenderAOCapsules(const u8* records, u64 count, const SGCapsuleView& view, CGLightingManager* manager)
{
    constexpr u64 kCapsuleStride = kSceneCapsuleBytes;
    u32 handed = 0;
    // The viewport range is tested before the shift that depends on it.
    if (manager == nullptr || view.frustum == nullptr || view.viewport >= 32 ||
        (view.viewportMask & (1u << view.viewport)) == 0)
        return 0;
    // The length of the first row stands for the scale of the whole matrix, which fits uniform
    // scaling: a row of (2, 0, 0) doubles the radius.
    const f32 rowScale = std::sqrt(view.world.m[0] * view.world.m[0] + view.world.m[1] * view.world.m[1] +
                                   view.world.m[2] * view.world.m[2]);
    for (u64 i = 0; i < count; ++i)
    {
        // Once the viewport's list is full no later record can be taken, so the loop ends instead
        // of skipping.
        if (manager->IsCapsuleListFull(view.viewport))
            break;
        const u8* r = records + i * kCapsuleStride;
        SGObjectSetMask set;
        for (u32 w = 0; w < 4; ++w)
            set.words[w] = LoadStored<u64>(r, 64 + 8 * w);
        const u64 matchCount = LoadStored<u64>(r, 96);
        // Saturates rather than truncates: 0x100000001 would otherwise become 1 and match on any
        // shared bit.
        set.matchCount = matchCount > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(matchCount);
        // A count of 0 means no restriction here, so it must bypass the set test, which would
        // reject it.
        if (matchCount != 0 && !SceneSetMatchViewport(view.setMasks, view.setMaskCount, set, view.viewport))
            continue;
        CVector3 a{LoadStored<f32>(r, 0), LoadStored<f32>(r, 4), LoadStored<f32>(r, 8)};
        CVector3 b{LoadStored<f32>(r, 16), LoadStored<f32>(r, 20), LoadStored<f32>(r, 24)};
        f32 radius = LoadStored<f32>(r, 12);
        // An attachment index past the given transforms moves nothing.
        const u32 attachment = LoadStored<u32>(r, 44);
        // Attachment first, world second: the stored points are in attachment space, and the
        // radius picks up both scales in the same order.
        if (view.attachments != nullptr && attachment < view.attachmentCount)
        {
            const CTransform& t = view.attachments[attachment];
            CTransform::TransformPoint(&a, a, t);
            CTransform::TransformPoint(&b, b, t);
            radius *= t.scale;
        }
        CMatrix44::TransformPoint(&a, a, view.world);
        CMatrix44::TransformPoint(&b, b, view.world);
        radius *= rowScale;
        // The test uses an enlarged radius while the capsule keeps its own: radius 0.5 with factor
        // 1 is tested as 12.
        if (view.frustum->TestCapsule(a, b, radius * LoadStored<f32>(r, 32) * 24.0f) == 0)
            continue;
        SGAOCapsule capsule{};
        capsule.a = a;
        capsule.b = b;
        capsule.radius = radius;
        // These nine words span bytes 24 to 59, so they carry the fields read above at 24, 32 and
        // 44 as stored, without any transform.
        for (u32 k = 0; k < 9; ++k)
            capsule.shape[k] = LoadStored<f32>(r, 24 + 4 * k);
        capsule.word = LoadStored<u32>(r, 60);
        // Only capsules that the manager accepts are counted.
        if (manager->AddCapsule(capsule, view.viewport))
            ++handed;
    }
    return handed;
}
} // namespace NZyrEngine
