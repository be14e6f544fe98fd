/*
 * Collects ambient occlusion volumes into per-viewport lists and copies those lists into one
 * record array for the GPU. AddAOVolume fades a volume by its distance from the camera and stores
 * it in view space; UploadAOVolumes then trims each list to the current limit and writes it to the
 * slot's own block. The trimmed count stays in the list, where RenderAOVolumes reads it, so the
 * upload belongs between the two.
 */
#include "gs/half_vectors.h"
#include "gs/lighting_manager.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// A fade this small (2^-21) leaves nothing to draw.
constexpr f32 kFadeFloor = 4.76837158e-7f;

CVector3 Corner(const f32* p)
{
    return {p[0], p[1], p[2]};
}
} // namespace

void SortAOVolumesByDepth(SGAOVolumeRecord* records, u64 count)
{
    // Only which records come first matters to the upload; a stable order keeps frames repeatable.
    std::stable_sort(records, records + count, [](const SGAOVolumeRecord& a, const SGAOVolumeRecord& b)
                     { return a.corner[2] < b.corner[2]; });
}

void CGLightingManager::AddAOVolume(const SGAOVolumeSource& source, u32 slot)
{
    if (!m_aoSupported || slot >= m_views.size())
        return;
    const SGLightingView& view = m_cameras[slot];
    const CVector3 first = Corner(source.firstCorner);
    const CVector3 second = Corner(source.secondCorner);
    const CVector3 centre{(first.x + second.x) * 0.5f, (first.y + second.y) * 0.5f, (first.z + second.z) * 0.5f};
    SGDistanceFade fade;
    fade.fadeInStart = source.fadeInStart;
    fade.fadeInEnd = source.fadeInEnd;
    fade.fadeInFloor = 0.0f;
    fade.fadeOutStart = source.fadeOutStart;
    fade.fadeOutEnd = source.fadeOutEnd;
    fade.fadeOutFloor = 0.0f;
    const f32 f = PointDistanceFade(centre, view.camera, fade);
    // Written as a negated comparison so that a NaN fade is rejected as well.
    if (!(f - kFadeFloor > 0.0f))
        return;
    SLightingViewLists& lists = m_views[slot];
    // A full list stores nothing more, yet the request count below still rises, so it can exceed
    // the number stored.
    if (lists.aoVolumeCount < kAOVolumesPerViewport)
    {
        CVector3 a;
        CVector3 b;
        CMatrix44::TransformPoint(&a, first, view.view);
        CMatrix44::TransformPoint(&b, second, view.view);
        SGAOVolumeRecord& r = lists.aoVolumes[lists.aoVolumeCount++];
        r.corner[0] = a.x;
        r.corner[1] = a.y;
        r.corner[2] = a.z;
        r.valueA = FloatToHalf(source.valueA);
        r.valueC = FloatToHalf(source.valueC);
        // The second corner is kept as a signed offset from the first: view-space z of 10 and 14
        // store 10 and 4, while 14 and 10 store 14 and -4.
        r.extent[0] = FloatToHalf(b.x - a.x);
        r.extent[1] = FloatToHalf(b.y - a.y);
        r.extent[2] = FloatToHalf(b.z - a.z);
        r.valueB = static_cast<u16>(source.valueB);
        r.valueD = source.valueD * f;
        r.valueE = source.valueE * f;
    }
    ++lists.requestedAOVolumes;
}

void CGLightingManager::UploadAOVolumes(SGAOVolumeRecord* records)
{
    for (u32 slot = 0; slot < m_views.size(); ++slot)
    {
        SLightingViewLists& lists = m_views[slot];
        if (lists.aoVolumeCount == 0)
            continue;
        const u64 keep = std::min<u64>(m_aoLimit, lists.aoVolumeCount);
        if (keep < lists.aoVolumeCount)
        {
            // Sorting is needed only when records are dropped; those with the smallest view-space
            // z survive.
            SortAOVolumesByDepth(lists.aoVolumes, lists.aoVolumeCount);
            lists.aoVolumeCount = keep;
        }
        // Blocks have a fixed size, so records must have room for kAOVolumesPerViewport entries
        // per viewport, however few are in use.
        std::copy(lists.aoVolumes, lists.aoVolumes + keep,
                  records + static_cast<u64>(slot) * kAOVolumesPerViewport);
    }
}
} // namespace NZyrEngine
