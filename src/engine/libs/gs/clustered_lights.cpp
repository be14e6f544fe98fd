/*
 * Prepares the point and spot lights of a view for the cluster grid. UploadClusteredLights takes
 * the near-plane radius from the view's inverse projection, measures the depth extent of each
 * light in view space, turns its two ends into a first and last slice, and packs the light and
 * bounds records. Lights whose volume reaches the near-plane sphere are listed ahead of the
 * others. Nothing is kept between calls: results go to the caller's arrays and to the view's
 * lists.
 */
#include "gs/clustered_lights.h"

#include "gs/dynamic_instance_data.h"
#include "gs/stored_fields.h"

#include <algorithm>
#include <cmath>

namespace NZyrEngine
{
namespace
{
CVector3 SphereCentre(const CGLightInstance& light)
{
    return {light.localSphere.x, light.localSphere.y, light.localSphere.z};
}
// A direction (w = 0) under a matrix.
CVector3 TransformDirection(const CVector3& d, const CMatrix44& m)
{
    CVector4 v{d.x, d.y, d.z, 0.0f};
    CMatrix44::TransformVector4(&v, v, m);
    return {v.x, v.y, v.z};
}
} // namespace

u32 ClusterTileCount(u32 pixels)
{
    // Rounds up so that a partly covered tile counts: 1080 pixels give (1080 + 15) / 16 = 68
    // tiles, while 0 pixels give 0.
    return (pixels + kClusterTileSize - 1) / kClusterTileSize;
}

u32 ClusterSlice(f32 depth, f32 nearDistance, f32 farDistance)
{
    const f32 span = farDistance - nearDistance;
    // A zero span would make the scale infinite and every slice NaN: everything lies in slice 0.
    if (!(span != 0.0f) || !std::isfinite(1.0f / span))
        return 0;
    f32 t = (depth - nearDistance) * (1.0f / span);
    t = t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f; // NaN to 0
    // A depth at or past the far plane has t = 1, which would give slice 16, so the minimum keeps
    // it in slice 15. With near 0 and far 100, depth 50 falls in slice 8.
    return std::min<u32>(kClusterSlices - 1, static_cast<u32>(static_cast<f32>(kClusterSlices) * t));
}

f32 NearPlaneRadius(const CMatrix44& inverseProjection)
{
    CVector4 corner{1.0f, -1.0f, 0.0f, 1.0f};
    CMatrix44::TransformVector4(&corner, corner, inverseProjection);
    // A corner that cannot be divided by w, or a radius that is not finite, gives 0, so the inside
    // tests then use the eye point alone.
    if (corner.w == 0.0f)
        return 0.0f;
    const CVector3 p{corner.x / corner.w, corner.y / corner.w, corner.z / corner.w};
    const f32 r = Length(p);
    return std::isfinite(r) ? r : 0.0f;
}

SClusterDepthRange GetPointLightDepthRange(const CGLightInstance& light, f32 pointMeshScale, const CMatrix44& view,
                                           f32 nearRadius)
{
    CVector3 p;
    CMatrix44::TransformPoint(&p, SphereCentre(light), view);
    const f32 r = pointMeshScale * light.localSphere.w;
    const f32 reach = r + nearRadius;
    // The eye is the origin of view space, so the squared distance to the light is just the
    // squared length of p. For a centre at (0, 0, 10), r = 4 and a near radius of 0.1, the extent
    // is 6 to 14 and 16.81 > 100 fails: outside.
    return {p.z - r, p.z + r, reach * reach > p.x * p.x + p.y * p.y + p.z * p.z};
}

SClusterDepthRange GetSpotLightDepthRange(const CGLightInstance& light, f32 spotMeshScale, const CMatrix44& view,
                                          f32 nearRadius)
{
    CVector3 apex;
    CMatrix44::TransformPoint(&apex, light.spotPoint, view);
    CVector3 axis = TransformDirection(light.spotDirection, view);
    const f32 axisLength = Length(axis);
    // A zero axis is left as it is, which avoids a division by zero; the end point then coincides
    // with the apex.
    if (axisLength > 0.0f)
        axis = {axis.x / axisLength, axis.y / axisLength, axis.z / axisLength};
    const f32 reach = spotMeshScale * light.spotRange;
    const CVector3 end{apex.x + axis.x * reach, apex.y + axis.y * reach, apex.z + axis.z * reach};
    const f32 discRadius = spotMeshScale * light.spotEndRadius;
    // The clamp and the maximum below keep the square root's argument from going negative through
    // rounding.
    const f32 cosine = std::clamp(LoadStored<f32>(light.record, kLightSpotCosine), -1.0f, 1.0f);
    const f32 sine = std::sqrt(std::max(0.0f, 1.0f - cosine * cosine));
    const bool inside = SphereIntersectsCone(apex, end, cosine, sine, {0.0f, 0.0f, 0.0f}, nearRadius);
    // How much of the end disc's radius shows up in depth: 0 for a unit axis along z, where the
    // disc faces the eye, and 1 for an axis at right angles to z.
    const f32 across = std::sqrt(axis.x * axis.x + axis.y * axis.y);
    return {std::min(apex.z, end.z - discRadius * across), std::max(apex.z, end.z + discRadius * across), inside};
}

SClusterLightBounds MakeClusterLightBounds(const CGLightInstance& light, u32 firstSlice, u32 lastSlice)
{
    SClusterLightBounds b{};
    for (u32 i = 0; i < 4; ++i)
        b.rotation[i] = PackQuaternionComponent(LoadStored<f32>(light.record, kLightRotation + 4 * i));
    const f32 range = LoadStored<f32>(light.record, kLightRange);
    const bool spot = LoadStored<u32>(light.record, kLightType) == kLightSpot;
    b.scaleX = spot ? light.spotEndRadius : range;
    b.scaleZ = range;
    // A spot light is placed by its apex, a point light by the centre of its sphere.
    const CVector3 at = spot ? light.spotPoint : SphereCentre(light);
    b.position[0] = at.x;
    b.position[1] = at.y;
    b.position[2] = at.z;
    // First slice 3 and last slice 7 pack to 0x00070003.
    b.slices = lastSlice << 16 | firstSlice;
    return b;
}

void UploadClusteredLights(SLightingViewLists* lists, u32 slot, const SGLightingView& view, f32 pointMeshScale,
                           f32 spotMeshScale, u8* lightRecords, SClusterLightBounds* bounds, u16* indices)
{
    const f32 nearRadius = NearPlaneRadius(view.inverseProjection);
    for (u32 type = 0; type < 2; ++type)
    {
        // Each slot has two neighbouring blocks, point then spot; with a capacity of 32, slot 1's
        // spot lights start at record 96. The two local arrays hold one block, so a list's count
        // must not exceed the capacity.
        const u32 base = (2 * slot + type) * kClusteredListCapacity;
        u16 inside[kClusteredListCapacity];
        u16 outside[kClusteredListCapacity];
        u32 insideCount = 0;
        u32 outsideCount = 0;
        for (u32 n = 0; n < lists->clusteredCount[type]; ++n)
        {
            const CGLightInstance& light = *lists->clustered[type][n];
            const u32 r = base + n;
            if (lightRecords != nullptr)
            {
                const f32 fade =
                    SegmentDistanceFade(view.camera, light.fadeStart, light.fadeEnd, light.distanceFade);
                light.PackLightRecord(lightRecords + static_cast<u64>(r) * kGpuLightBytes, fade);
            }
            const SClusterDepthRange range =
                type == 0 ? GetPointLightDepthRange(light, pointMeshScale, view.view, nearRadius)
                          : GetSpotLightDepthRange(light, spotMeshScale, view.view, nearRadius);
            if (bounds != nullptr)
                bounds[r] = MakeClusterLightBounds(light, ClusterSlice(range.minZ, view.nearDistance, view.farDistance),
                                                   ClusterSlice(range.maxZ, view.nearDistance, view.farDistance));
            if (range.inside)
                inside[insideCount++] = static_cast<u16>(r);
            else
                outside[outsideCount++] = static_cast<u16>(r);
        }
        if (indices != nullptr)
        {
            // Both groups keep their list order, and together they fill exactly as many indices as
            // the list has lights.
            std::copy(inside, inside + insideCount, indices + base);
            std::copy(outside, outside + outsideCount, indices + base + insideCount);
        }
        lists->cameraInsideCount[type] = insideCount;
    }
}
} // namespace NZyrEngine
