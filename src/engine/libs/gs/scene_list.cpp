/*
 * Answers lighting queries over a list of scenes: which volume value, reflection probe or
 * irradiance applies at a point. BuildVolumeTables gathers the scenes' volume boxes into shared
 * world-space tables, and AssignVolumeValues reads only those, so it sees scenes and matrices as
 * they were at the last build. The probe and irradiance queries ask the scenes anew on each call
 * and fall back on what SetDefaults stored. MatrixToTransform supplies the rotation, position and
 * scale that link world and scene space.
 */
#include "gs/scene_list.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr f32 kLargestFloat = std::numeric_limits<f32>::max();

// The Hamilton product a ⊗ b of quaternions (x, y, z, w).
void QuatMultiply(f32 out[4], const f32 a[4], const f32 b[4])
{
    const f32 r[4] = {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
                      a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
                      a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
                      a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
    // The product is finished in r before the copy because BuildVolumeTables passes box.rotation
    // as both b and out.
    std::memcpy(out, r, sizeof r);
}

// v rotated by the unit quaternion q (the conjugate when inverse is set).
void QuatRotate(f32 out[3], const f32 q[4], const f32 v[3], bool inverse)
{
    const f32 s = inverse ? -1.0f : 1.0f;
    const f32 x = q[0] * s, y = q[1] * s, z = q[2] * s, w = q[3];
    // t = 2 (q.xyz × v); v' = v + w t + q.xyz × t
    const f32 tx = 2.0f * (y * v[2] - z * v[1]);
    // Example: a quarter turn about z, q = (0, 0, 0.707, 0.707), on v = (1, 0, 0) gives t = (0,
    // 1.414, 0) and the result (0, 1, 0).
    const f32 ty = 2.0f * (z * v[0] - x * v[2]);
    const f32 tz = 2.0f * (x * v[1] - y * v[0]);
    out[0] = v[0] + w * tx + (y * tz - z * ty);
    out[1] = v[1] + w * ty + (z * tx - x * tz);
    out[2] = v[2] + w * tz + (x * ty - y * tx);
}

void Normalise4(f32 q[4])
{
    const f32 length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // A zero quaternion is left as it is, since dividing by its length would produce NaN.
    if (length > 0.0f)
        for (u32 i = 0; i < 4; ++i)
            q[i] /= length;
}

// A world point in a scene's space: q⁻¹ (p − t) / s.
CVector3 ToSceneSpace(const CVector3& point, const SGTransform& transform)
{
    // Undoes the steps BuildVolumeTables applies to a box centre, in reverse order: translation,
    // then rotation, then scale.
    const f32 d[3] = {point.x - transform.position[0], point.y - transform.position[1],
                      point.z - transform.position[2]};
    f32 local[3];
    QuatRotate(local, transform.rotation, d, true);
    // A zero scale maps every finite point to the scene's origin instead of to infinities.
    const f32 inv = transform.scale != 0.0f ? 1.0f / transform.scale : 0.0f;
    return {local[0] * inv, local[1] * inv, local[2] * inv};
}

bool InsideBox(const SGVolumeRecord& box, const CVector3& point)
{
    const f32 d[3] = {point.x - box.centre[0], point.y - box.centre[1], point.z - box.centre[2]};
    f32 local[3];
    QuatRotate(local, box.rotation, d, true);
    // The test is on the box's own axes and includes its faces. Written as a negated <=, it also
    // rejects NaN coordinates.
    for (u32 i = 0; i < 3; ++i)
        if (!(std::fabs(local[i]) <= box.halfExtents[i]))
            return false;
    return true;
}
} // namespace

void MatrixToTransform(SGTransform* out, const CMatrix44& matrix)
{
    const f32* m = matrix.m;
    f32 axes[3][3];
    // Only the first row sets the scale, so the result represents the matrix fully only when the
    // scaling is uniform: row lengths of 2, 3 and 3 give 2.
    const f32 scale = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
    for (u32 r = 0; r < 3; ++r)
    {
        // Each row is divided by its own length to keep scale out of the rotation. A zero row
        // stays zero.
        const f32 length = std::sqrt(m[r * 4] * m[r * 4] + m[r * 4 + 1] * m[r * 4 + 1] + m[r * 4 + 2] * m[r * 4 + 2]);
        for (u32 c = 0; c < 3; ++c)
            axes[r][c] = length > 0.0f ? m[r * 4 + c] / length : 0.0f;
    }
    // Rows are the rotated axes (row-vector convention): R[r][c].
    f32 q[4];
    const f32 trace = axes[0][0] + axes[1][1] + axes[2][2];
    // The four cases pick a quaternion component that is well away from zero, as s is four times
    // that component and the others are divided by it. Identity has trace 3, so s = 4 and w = 1; a
    // half turn about x has trace -1 and takes the next case, with s = 4 and x = 1.
    if (trace > 0.0f)
    {
        const f32 s = std::sqrt(trace + 1.0f) * 2.0f;
        q[3] = 0.25f * s;
        q[0] = (axes[1][2] - axes[2][1]) / s;
        q[1] = (axes[2][0] - axes[0][2]) / s;
        q[2] = (axes[0][1] - axes[1][0]) / s;
    }
    else if (axes[0][0] > axes[1][1] && axes[0][0] > axes[2][2])
    {
        const f32 s = std::sqrt(1.0f + axes[0][0] - axes[1][1] - axes[2][2]) * 2.0f;
        q[3] = (axes[1][2] - axes[2][1]) / s;
        q[0] = 0.25f * s;
        q[1] = (axes[1][0] + axes[0][1]) / s;
        q[2] = (axes[2][0] + axes[0][2]) / s;
    }
    else if (axes[1][1] > axes[2][2])
    {
        const f32 s = std::sqrt(1.0f + axes[1][1] - axes[0][0] - axes[2][2]) * 2.0f;
        q[3] = (axes[2][0] - axes[0][2]) / s;
        q[0] = (axes[1][0] + axes[0][1]) / s;
        q[1] = 0.25f * s;
        q[2] = (axes[2][1] + axes[1][2]) / s;
    }
    else
    {
        const f32 s = std::sqrt(1.0f + axes[2][2] - axes[0][0] - axes[1][1]) * 2.0f;
        q[3] = (axes[0][1] - axes[1][0]) / s;
        q[0] = (axes[2][0] + axes[0][2]) / s;
        q[1] = (axes[2][1] + axes[1][2]) / s;
        q[2] = 0.25f * s;
    }
    // Takes out rounding, and the excess length that rows not at right angles would cause.
    Normalise4(q);
    std::memcpy(out->rotation, q, sizeof q);
    out->position[0] = m[12];
    out->position[1] = m[13];
    out->position[2] = m[14];
    out->scale = scale;
}

void CGSceneList::SetDefaults(i32 probeIndex, u64 irradianceTexture, const u8 (&irradiance)[3][16])
{
    m_defaultProbe = probeIndex;
    m_defaultIrradianceTexture = irradianceTexture;
    std::memcpy(m_defaultIrradiance, irradiance, sizeof m_defaultIrradiance);
}

void CGSceneList::ReleaseVolumeTables()
{
    // With the count at 0, AssignVolumeValues returns before it touches the freed tables.
    m_recordCount = 0;
    m_records.Free();
    m_sceneCounts.Free();
    m_bounds.Free();
    m_references.Free();
    m_values.Free();
}

void CGSceneList::BuildVolumeTables()
{
    ReleaseVolumeTables();
    u64 total = 0;
    for (const IGLightingScene* scene : m_scenes)
        total += scene->GetVolumeRecordCount();
    if (total == 0)
        return;
    // A reference keeps the record index in its low 12 bits, so this cap must not exceed 4096.
    total = std::min<u64>(total, kMaxVolumeRecords);
    if (!m_records.Reset(total) || !m_values.Reset(total) || !m_sceneCounts.Reset(m_scenes.Count()))
    {
        ReleaseVolumeTables();
        return;
    }
    u32 used = 0;
    for (u64 j = 0; j < m_scenes.Count(); ++j)
    {
        const IGLightingScene* scene = m_scenes[j];
        // Scenes from kMaxVolumeScenes on get no room, because a reference has only four bits left
        // for the scene number. Their count in m_sceneCounts is then 0.
        const u32 room = j < kMaxVolumeScenes ? static_cast<u32>(total - used) : 0;
        // The pointers are formed only when room is left, so used is a valid index. The outer min
        // keeps a larger returned count from running past the tables.
        const u32 appended = room != 0 ? std::min(scene->AppendVolumes(&m_records[used], &m_values[used], room), room)
                                       : 0;
        m_sceneCounts[j] = appended;
        SGTransform transform;
        MatrixToTransform(&transform, scene->GetWorldMatrix());
        for (u32 i = used; i < used + appended; ++i)
        {
            SGVolumeRecord& box = m_records[i];
            // The centre is scaled, rotated and then moved. The scaled copy also keeps the input
            // apart from the output of QuatRotate.
            const f32 scaled[3] = {box.centre[0] * transform.scale, box.centre[1] * transform.scale,
                                   box.centre[2] * transform.scale};
            QuatRotate(box.centre, transform.rotation, scaled, false);
            for (u32 a = 0; a < 3; ++a)
            {
                box.centre[a] += transform.position[a];
                box.halfExtents[a] *= transform.scale;
            }
            QuatMultiply(box.rotation, transform.rotation, box.rotation);
            // A box with value 0 keeps its record but gets no sphere or reference, so it cannot
            // hide another box at the same point.
            if (m_values[i] == 0)
                continue;
            // Half the box's diagonal, so the sphere encloses it at any rotation: half extents 3,
            // 4 and 12 give 13.
            const f32 radius = std::sqrt(box.halfExtents[0] * box.halfExtents[0] +
                                         box.halfExtents[1] * box.halfExtents[1] +
                                         box.halfExtents[2] * box.halfExtents[2]);
            const f32 sphere[4] = {box.centre[0], box.centre[1], box.centre[2], radius};
            for (f32 value : sphere)
                m_bounds.Add(value);
            // Record 5 of scene 2 becomes 5 | 8192 = 8197, and masking with 0xFFF gives 5 back.
            m_references.Add(static_cast<u16>(i | (j << 12)));
        }
        used += appended;
    }
    m_recordCount = used;
}

void CGSceneList::AssignVolumeValues(const CVector3* points, u16* out, u64 count) const
{
    // Without records the output is left untouched; otherwise each of the count elements is
    // written, with 0 where no box holds the point.
    if (m_recordCount == 0)
        return;
    for (u64 p = 0; p < count; ++p)
    {
        const CVector3& point = points[p];
        out[p] = 0;
        for (u64 b = 0; b < m_references.Count(); ++b)
        {
            const f32* sphere = &m_bounds[b * 4];
            const f32 dx = point.x - sphere[0], dy = point.y - sphere[1], dz = point.z - sphere[2];
            // A cheap rejection on squared distances, which spares a root and most of the box
            // rotations.
            if (dx * dx + dy * dy + dz * dz > sphere[3] * sphere[3])
                continue;
            const u32 record = m_references[b] & 0xFFFu;
            if (InsideBox(m_records[record], point))
            {
                out[p] = m_values[record];
                // The first box that holds the point wins, so earlier scenes take precedence over
                // later ones.
                break;
            }
        }
    }
}

bool CGSceneList::HasVolumeSet() const
{
    for (const IGLightingScene* scene : m_scenes)
        if (scene->HasEnabledVolumeSet())
            return true;
    return false;
}

u32 CGSceneList::LookupSceneValue(CSymbol64 key, const CResource* resource, u16* out) const
{
    for (const IGLightingScene* scene : m_scenes)
        if (scene->GetSceneResource() == resource)
        {
            *out = scene->GetSceneValue(key);
            // Reports that the scene was found, even when its value for key is 0.
            return 1;
        }
    *out = 0;
    return 0;
}

i32 CGSceneList::FindProbeForPoint(const CVector3& point, u32 mask) const
{
    i32 index = -1;
    f32 best = kLargestFloat;
    for (const IGLightingScene* scene : m_scenes)
    {
        if ((scene->GetLayerMask() & mask) == 0)
            continue;
        SGTransform transform;
        MatrixToTransform(&transform, scene->GetWorldMatrix());
        // best is carried from scene to scene and a later non-negative result replaces the index,
        // so FindReflectionProbe must return one only for a probe that beats best.
        const i32 found = scene->FindReflectionProbe(ToSceneSpace(point, transform), &best);
        if (found >= 0)
            index = found;
    }
    return index >= 0 ? index : m_defaultProbe;
}

void CGSceneList::SampleIrradiance(const CVector3& point, SGLightingRecord* record, u32 mask) const
{
    InitLightingRecord(record);
    const IGLightingScene* chosen = nullptr;
    f32 bestDistance = kLargestFloat;
    f32 bestWeight = 0.0f;
    i32 bestSample = -1;
    for (const IGLightingScene* scene : m_scenes)
    {
        if ((scene->GetLayerMask() & mask) == 0)
            continue;
        f32 distance = kLargestFloat;
        f32 weight = 0.0f;
        i32 sample = -1;
        // The point is passed in world space, unlike in FindProbeForPoint. The three outputs are
        // reset for each scene, so no answer leaks into the next comparison.
        scene->QueryIrradiance(point, &distance, &weight, &sample);
        // The nearest scene wins and the larger weight settles a tie: at distance 2, a weight of
        // 0.5 replaces 0.3. A full tie keeps the earlier scene.
        if (distance < bestDistance || (distance == bestDistance && weight > bestWeight))
        {
            chosen = scene;
            bestDistance = distance;
            bestWeight = weight;
            bestSample = sample;
        }
    }
    // A scene may win on distance and still have no sample, in which case the defaults below
    // apply.
    if (chosen != nullptr && bestSample >= 0)
    {
        chosen->FillLighting(bestSample, record);
        return;
    }
    record->irradianceTexture = m_defaultIrradianceTexture;
    record->a = 1;
    record->b = 9;
    record->lightMode = 1;
    // The fallback looks at the first scene in the list whatever its layer mask.
    const IGLightingScene* first = m_scenes.IsEmpty() ? nullptr : m_scenes[0];
    const SGEnvironmentEntry* table = first != nullptr ? first->GetEnvironmentTable() : nullptr;
    // Without a table, or with an index of 7 or more, the stored default irradiance is used and
    // environmentIndex is not written here.
    if (table != nullptr && first->GetEnvironmentIndex() < 7)
    {
        std::memcpy(record->irradiance, table[first->GetEnvironmentIndex()], sizeof record->irradiance);
        record->environmentIndex = first->GetEnvironmentIndex();
    }
    else
        std::memcpy(record->irradiance, m_defaultIrradiance, sizeof record->irradiance);
}
} // namespace NZyrEngine
