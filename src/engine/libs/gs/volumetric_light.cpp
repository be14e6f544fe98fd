/*
 * Draws a box of lit air, picking for each viewport one of three shader variants by where the
 * camera stands relative to the box. Create builds a binding and a constant buffer per variant,
 * UpdateTransform turns the local box into world values, and Render fills one constant block from
 * them and queues the viewports. Render reads the world centre, axes and corners that
 * UpdateTransform left, so the transform must be updated first whenever the box moves. The same
 * face planes go to the shader and decide the variant.
 */
#include "gs/volumetric_light.h"

#include "gs/stored_fields.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace NZyrEngine
{
namespace
{
const char* const kVolumeMissing = "Light shaft material doesn't have permutation %08X";
// Indexed like m_bindings and the keys in Create: outside, inside, just outside.
constexpr u32 kVolumePresets[3] = {21, 20, 20};

// The fourth value is not a coordinate: the axis is transformed with w = 0, so the world matrix's
// translation drops out, and the stored value is put back afterwards.
CVector4 RotateAxis(const f32 axis[4], const CMatrix44& m)
{
    CVector4 out;
    CMatrix44::TransformVector4(&out, {axis[0], axis[1], axis[2], 0.0f}, m);
    out.w = axis[3];
    return out;
}

void Put4(u8* block, u64 offset, const CVector4& v)
{
    std::memcpy(block + offset, &v, 16);
}
} // namespace

// The corners' winding decides which way a normal points, and MaxPlaneDistance needs them outward.
// With c0 = (0, 0, 1), c1 = (1, 0, 1) and c2 = (0, 1, 1) the cross product is (0, 0, 1) and the
// plane (0, 0, 1, 1).
void BuildBoxPlanes(const CVector3 corners[8], const u16* indices, u64 indexCount, CVector4 planes[6])
{
    for (u32 f = 0; f < 6; ++f)
        planes[f] = {0.0f, 0.0f, 1.0f, 0.0f};
    for (u64 f = 0; f < 6 && f * 6 + 2 < indexCount; ++f)
    {
        const u16* t = indices + f * 6;
        // An index past the eighth corner would read outside the array, so such a face keeps its
        // default plane.
        if (t[0] > 7 || t[1] > 7 || t[2] > 7)
            continue;
        const CVector3 n = Cross(corners[t[1]] - corners[t[0]], corners[t[2]] - corners[t[0]]);
        const f32 length = Length(n);
        // Written as a negation so that a NaN length is skipped along with a zero one.
        if (!(length > 0.0f))
            continue;
        const CVector3 unit = n * (1.0f / length);
        planes[f] = {unit.x, unit.y, unit.z, Dot(unit, corners[t[0]])};
    }
}

// For a convex box with outward normals, the camera is inside only when it is behind all six
// planes, so the largest distance settles it. A camera 0.05 in front of one face and behind the
// rest, with a radius of 0.1, gives 0.5.
f32 MaxPlaneDistance(const CMatrix44& inverseProjection, const CVector3& cameraPos, const CVector4 planes[6])
{
    f32 u = -std::numeric_limits<f32>::max();
    for (u32 f = 0; f < 6; ++f)
    {
        const f32 d = planes[f].x * cameraPos.x + planes[f].y * cameraPos.y + planes[f].z * cameraPos.z - planes[f].w;
        u = d > u ? d : u;
    }
    return u / ClipCornerRadius(inverseProjection, 1.0f);
}

ErrCode CGVolumetricLight::Create(const SGVolumetricLightParams& params)
{
    m_params = params;
    const SGLightEffectResources* shared = GetLightEffectResources();
    // Without the shared resources this succeeds with nothing built; m_built stays below 3 and
    // Render draws nothing.
    if (shared == nullptr)
        return kOk;
    CGDrawPacket packet;
    packet.inputs[0] = shared->volumeMesh.input;
    packet.indexBuffer = shared->volumeMesh.indices;
    packet.indexCount = shared->volumeMesh.indexCount;
    packet.parameters[1] = 4;
    packet.doubleInstances = shared->vr ? 1 : 0;
    const u32 key = kLightEffectKeyBase | (shared->vr ? kLightEffectKeyVR : 0u);
    const u32 keys[3] = {key, key | kVolumeLightKeyInside, (key & ~kVolumeLightKeyInside) | kVolumeLightKeyNear};
    for (u32 i = 0; i < 3; ++i)
    {
        if (const ErrCode code = BuildLightEffectBinding(&m_bindings[i], &m_constants[i], packet, shared->volumeLight,
                                                         keys[i], kVolumePresets[i], kLightShaftConstantBytes,
                                                         kVolumeMissing);
            code != kOk)
            return code;
        // Counts the finished variants, so a failure part way leaves a number below 3 and Render
        // refuses to draw.
        m_built = i + 1;
    }
    return kOk;
}

void CGVolumetricLight::UpdateTransform(const CMatrix44& world)
{
    m_axis0 = RotateAxis(m_params.axis0, world);
    m_axis1 = RotateAxis(m_params.axis1, world);
    m_axis2 = RotateAxis(m_params.axis2, world);
    CVector3 centre;
    CMatrix44::TransformPoint(&centre, {m_params.centre[0], m_params.centre[1], m_params.centre[2]}, world);
    // The radius is carried over as given; a scale in the world matrix does not change it.
    m_centre = {centre.x, centre.y, centre.z, m_params.centre[3]};
    for (u32 i = 0; i < 8; ++i)
        CMatrix44::TransformPoint(&m_corners[i], {m_params.corners[i][0], m_params.corners[i][1], m_params.corners[i][2]},
                                  world);
}

void CGVolumetricLight::Render(CGDrawCollector& collector, const SGEffectViews& views, u32 viewportMask,
                               u32& drawnMask)
{
    drawnMask = 0;
    if (m_params.centre[3] > m_params.axis0[3])
        m_params.axis0[3] = m_params.centre[3];
    // UpdateTransform may have copied the fourth value before it was raised, so the world axis
    // takes it again here. A radius of 12 against a stored 10 makes both 12.
    m_axis0.w = m_params.axis0[3];
    const SGLightEffectResources* shared = GetLightEffectResources();
    if (m_built < 3 || shared == nullptr)
        return;

    namespace C = NLightShaftConstant;
    InitLightShaftConstants(&m_block);
    u8* b = m_block.bytes;
    Put4(b, C::kPosition, m_centre);
    Put4(b, C::kDirection, m_axis0);
    Put4(b, C::kVolumeAxis2, m_axis2);
    Put4(b, C::kVolumeAxis1, m_axis1);
    StoreStored<f32>(b, 228, m_params.paramA);
    StoreStored<f32>(b, 248, m_params.paramB);
    StoreStored<f32>(b, 260, m_params.paramC);
    CVector4 planes[6];
    BuildBoxPlanes(m_corners, shared->boxIndices, shared->boxIndexCount, planes);
    std::memcpy(b + C::kPlanes, planes, sizeof planes);
    for (u32 i = 0; i < 8; ++i)
        Put4(b, C::kCorners + i * 16, {m_corners[i].x, m_corners[i].y, m_corners[i].z, 1.0f});
    std::memcpy(b + C::kColour, m_params.colour, 16);

    const CVector3 start{m_centre.x, m_centre.y, m_centre.z};
    // For shape 1 the two ends almost coincide, so the distance to the segment is in effect the
    // distance to the centre.
    const CVector3 end = m_params.shape == 1
                             ? start + CVector3{0.0f, 0.0001f, 0.0f}
                             : start + CVector3{m_params.axis0[0], m_params.axis0[1], m_params.axis0[2]} * 0.5f;
    WriteFadeConstants(&m_block, m_params.fade, start, end);

    u32 masks[3] = {0, 0, 0}; // outside, inside, just outside
    // The masks have 32 bits, and a shift by 32 or more would be undefined.
    for (u32 v = 0; v < views.count && v < 32; ++v)
    {
        const u32 bit = 1u << v;
        if ((viewportMask & bit) == 0)
            continue;
        const f32 fade = SegmentDistanceFade(views.camera[v], start, end, m_params.fade);
        // NaN compares unequal to 0 and would pass the first test, hence the second.
        if (!(fade != 0.0f) || std::isnan(fade))
            continue;
        drawnMask |= bit;
        const f32 p = MaxPlaneDistance(views.inverseProjection[v], views.camera[v], planes);
        // A NaN distance fails this comparison too and ends up with the inside variant. Otherwise
        // -0.2 picks inside, 0.5 just outside and 1.5 outside, so a viewport lands in exactly one
        // mask.
        if (!(p >= 0.0f))
            masks[1] |= bit;
        else if (p >= 1.0f)
            masks[0] |= bit;
        else
            masks[2] |= bit;
    }
    const u16 buckets[3] = {kBucketLightShaftsFront, kBucketLightShaftsBack, kBucketLightShaftsBack};
    // The order is inside, just outside, outside; i picks the binding, constants, bucket and mask
    // together, so the four arrays must keep the same order.
    for (u32 i : {1u, 2u, 0u})
        if (masks[i] != 0)
            QueueLightEffect(collector, &m_bindings[i], m_constants[i], m_block.bytes, kLightShaftConstantBytes,
                             buckets[i], masks[i]);
}

void CGVolumetricLight::Render(const CGRenderer& renderer, CGDrawCollector& collector, u32 viewportMask,
                               u32& drawnMask)
{
    SGEffectViews views;
    GetEffectViews(renderer, &views);
    Render(collector, views, viewportMask, drawnMask);
}

// An error does not stop the loop: all three variants are released and the first error is kept for
// the caller. Clearing m_built makes Render skip drawing until Create succeeds again.
ErrCode CGVolumetricLight::Release()
{
    ErrCode first = kOk;
    for (u32 i = 0; i < 3; ++i)
    {
        const ErrCode code = m_bindings[i].Release();
        m_constants[i].Release();
        if (code != kOk && first == kOk)
            first = code;
    }
    m_built = 0;
    return first;
}

// The bounds follow the corners of the last UpdateTransform, not later edits made through
// GetParams.
void CGVolumetricLight::GetWorldBounds(CAabb& out) const
{
    CAabb::FromPoints(&out, m_corners, 8);
}
} // namespace NZyrEngine
