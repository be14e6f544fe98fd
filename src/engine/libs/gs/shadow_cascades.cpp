// Cascade placement of the shadow system: splits of each viewport's depth range (from the GPU depth reduction's
// read-back when it runs), the four cascades' light cameras and orthographic projections fitted to the split
// frusta (or, in stable mode, to texel-snapped bounding spheres), staggering, and the constants the shaders step
// from cascade 0's texture space into the others' with.

#include "gs/canvas.h"
#include "gs/renderer.h"
#include "gs/shadow_system.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// One float step above 1.0, so adding it to a split in 0 to 1 still gives a strictly larger
// number.
constexpr f32 kSplitEpsilon = 1.1920929e-7f;
constexpr u32 kCentreEye = 2;

void StoreCascadeF32(u8* block, u32 offset, f32 value)
{
    std::memcpy(block + offset, &value, sizeof value);
}

bool AllFinite(const f32* values, u32 count)
{
    for (u32 i = 0; i < count; ++i)
        if (!std::isfinite(values[i]))
            return false;
    return true;
}

// (x, y, z, 1)·M divided by w.
CVector3 Project(const CVector3& p, const CMatrix44& m)
{
    // A w of 0 is not caught here. It yields infinite or NaN corners, which later make the
    // cascade's box invalid in SetupCascades.
    CVector4 v{p.x, p.y, p.z, 1.0f};
    CMatrix44::TransformVector4(&v, v, m);
    const f32 inv = 1.0f / v.w;
    return {v.x * inv, v.y * inv, v.z * inv};
}

CVector3 Normalised(const CVector3& v)
{
    const f32 length = Length(v);
    // A zero vector comes back unchanged instead of being divided by 0.
    return length > 0.0f ? v * (1.0f / length) : v;
}

// The shadow texture scale-bias: clip x, y in −1..1 to 0..1 with y down.
CMatrix44 TextureMatrix()
{
    // Vectors are rows, so m[12] and m[13] are the translation: x becomes 0.5x + 0.5 and y becomes
    // 0.5 - 0.5y. Clip (-1, 1) lands on (0, 0) and (1, -1) on (1, 1); z passes through.
    CMatrix44 t{};
    t.m[0] = 0.5f;
    t.m[5] = -0.5f;
    t.m[10] = 1.0f;
    t.m[12] = 0.5f;
    t.m[13] = 0.5f;
    t.m[15] = 1.0f;
    return t;
}
} // namespace

bool CGShadowSystem::IsDepthReductionActive()
{
    const SRenderParams* params = GetCurrentRenderParams();
    const u32 flags = params != nullptr ? params->shadow.flags : CShadowParams().flags;
    return IsShadowPassEnabled() && (flags & 1u) != 0;
}

bool CGShadowSystem::IsDepthReductionXy()
{
    const SRenderParams* params = GetCurrentRenderParams();
    return params != nullptr && (params->shadow.flags & 2u) != 0 && IsVREnabled() == 0;
}

u32 CGShadowSystem::GetReadbackLatency() const
{
    // One view with a reset history drops the latency to 1 for all viewports. The result is at
    // least 1 because ReadReduction divides by it.
    if (m_renderer != nullptr)
        for (u32 v = 0; v < m_renderer->GetViewCount(); ++v)
            if (m_renderer->GetViewHistoryReset(v))
                return 1;
    return std::max(GetDepthReductionLatency(), 1u);
}

void CGShadowSystem::SetReductionCopy(u32 viewport, u32 copy, const f32 values[48])
{
    // A copy is 48 floats: three blocks of 16, each with 8 minima followed by 8 maxima. Block 0
    // bounds depth, blocks 1 and 2 bound x and y.
    if (m_reduction != nullptr && viewport < m_viewCount && copy < 2)
        std::memcpy(m_reduction[viewport][copy], values, sizeof(f32) * 48);
}

void CGShadowSystem::ReadReduction(u32 viewport, f32 minimum[3], f32 maximum[3]) const
{
    // The full range 0 to 1 is the answer whenever a block has nothing usable, so callers need no
    // separate failure path.
    for (u32 b = 0; b < 3; ++b)
    {
        minimum[b] = 0.0f;
        maximum[b] = 1.0f;
    }
    const u32 latency = GetReadbackLatency();
    // Until enough dispatches have run, the read-back is not used: with latency 2, a dispatch
    // count of 0 gives 2 > 1 and keeps the defaults, and a count of 1 is the first to pass.
    if (!IsDepthReductionActive() || m_frameCascadeCount == 0 || latency > m_dispatchCount + 1 ||
        m_reduction == nullptr || viewport >= m_viewCount)
        return;
    // The slot cycles with the dispatch count: latency 2 and count 5 read slot 6 % 2 = 0, count 6
    // reads slot 1, and latency 1 stays on slot 0.
    const f32* copy = m_reduction[viewport][(m_dispatchCount + 1) % latency];
    const u32 blocks = IsDepthReductionXy() ? 3 : 1;
    for (u32 b = 0; b < blocks; ++b)
    {
        const f32* block = copy + b * 16;
        const f32 low = *std::min_element(block, block + 8);
        const f32 high = *std::max_element(block + 8, block + 16);
        // A block still holding its cleared values saw no depth sample (the sky alone).
        if (low == 1.0f && high == 0.0f)
            continue;
        minimum[b] = std::clamp(low, 0.0f, 1.0f);
        maximum[b] = std::clamp(high, 0.0f, 1.0f);
    }
}

void CGShadowSystem::ComputeSplits(u32 viewport, f32 splits[4], f32 distances[4])
{
    const f32 zn = m_renderer != nullptr ? m_renderer->GetNearPlane(viewport) : 0.0f;
    const f32 zf = m_renderer != nullptr ? m_renderer->GetFarPlane(viewport) : 1.0f;
    const f32 range = zf - zn;
    const u32 count = GetCascadeCount(viewport);
    const SRenderParams* params = GetCurrentRenderParams();
    const f32 shadowDistance = params != nullptr ? params->shadow.distance : CShadowParams().distance;
    // Shadow distance as a fraction of the depth range. With near 1, far 101 and a scaled distance
    // of 51, d is (51 - 1) / 100 = 0.5.
    const f32 d = std::clamp((shadowDistance * GetRenderSettings().cascadeDistance - zn) / range, 0.0f, 1.0f);
    PullReadback(viewport);
    f32 minimum[3];
    f32 maximum[3];
    ReadReduction(viewport, minimum, maximum);
    // Cutting the far bound here makes the last used cascade end at the shadow distance even when
    // visible depth goes further.
    maximum[0] = std::min(maximum[0], d);
    // With the reduction running the splits are purely logarithmic; otherwise the setting blends
    // between uniform (0) and logarithmic (1).
    const f32 lambda = IsDepthReductionActive() ? 1.0f : GetRenderSettings().cascadeSplitLambda;
    const f32 a = zn + range * minimum[0];
    const f32 b = zn + range * maximum[0];
    for (u32 i = 0; i < count; ++i)
    {
        // With near 1, far 101, bounds a = 1 and b = 16 and four cascades, the first split has t =
        // 0.25: uniform 4.75, logarithmic 16^0.25 = 2. A lambda of 0.5 gives depth 3.375, stored
        // as 2.375 / 100 = 0.02375.
        const f32 t = static_cast<f32>(i + 1) / static_cast<f32>(count);
        const f32 uniform = a + t * (b - a);
        // The logarithmic split needs a > 0: a near plane and a reduced minimum of 0 would make it 0 × ∞.
        const f32 logarithmic = a > 0.0f ? a * std::pow(b / a, t) : uniform;
        splits[i] = (lambda * (logarithmic - uniform) + uniform - zn) / range;
    }
    // Unused cascades become slivers just behind the last real one, so the splits keep rising.
    // This reads splits[i - 1] and so needs a count of at least 1.
    for (u32 i = count; i < 4; ++i)
        splits[i] = splits[i - 1] + kSplitEpsilon;
    for (u32 i = 0; i < 4; ++i)
        distances[i] = zn + range * splits[i];
}

u32 CGShadowSystem::IsCascadeRefreshed(u32 cascade) const
{
    if (m_renderer != nullptr)
        for (u32 v = 0; v < m_renderer->GetViewCount(); ++v)
            if (m_renderer->GetViewHistoryReset(v))
                return 1;
    if (!IsCascadeStaggerEnabled() || IsDepthReductionActive() || GetViewportCount() >= 2)
        return 1;
    // Cascades 0 and 1 refresh every frame, 2 and 3 take turns: odd frames skip 3, even frames
    // skip 2. Frame 0 refreshes all of them, so each has a stored matrix before the first reuse.
    if (m_frameNumber != 0 && cascade > 1 && (m_frameNumber & 1u) == (cascade & 1u))
        return 0;
    return 1;
}

// For each cascade: the slice [t0, t1] of the view frustum (clamped to the reduced x/y bounds on the far plane) in
// world space; its light-space box (or bounding sphere, stable mode) widened by the filter margin; a light camera
// at the box's near end; an orthographic projection over the box, snapped to whole texels in stable mode.
// Cascade 0's texture matrix is written for the shaders; every other cascade is given as an offset and a scale
// from cascade 0's texture space. A cascade whose box collapses (zero or non-finite extents or scales) keeps its
// previous matrices and constants, so nothing infinite reaches the shaders.
void CGShadowSystem::SetupCascades(u32 viewport, CGLightInstance* light)
{
    if (light == nullptr || light->shadowSlot < 0 || m_renderer == nullptr || viewport >= m_viewCount)
        return;
    const u32 k = static_cast<u32>(light->shadowSlot);
    // Only cascade 3's index is tested against the matrix count, which relies on MatrixIndex not
    // giving a larger one for cascades 0 to 2.
    if (k >= std::min(GetCascadeSetCount(), m_matrixSets) || MatrixIndex(viewport, k, 3) >= m_matrixCount)
        return;
    const CMatrix44* inverseProjection = m_renderer->GetInverseProjectionMatrix(viewport, kCentreEye);
    const CMatrix44* cameraToWorld = m_renderer->GetCameraMatrix(viewport, kCentreEye);
    if (inverseProjection == nullptr || cameraToWorld == nullptr)
        return;
    const bool stable = IsCascadeStaggerEnabled() && !IsDepthReductionActive();
    // Clip space is 2 units wide, so one unit covers half the resolution: 1024 texels for a 2048
    // map. Margin and snapping both convert with this.
    const f32 texels = static_cast<f32>(GetCascadeResolution()) * 0.5f;

    f32 splits[4];
    f32 distances[4];
    ComputeSplits(viewport, splits, distances);
    f32 minimum[3];
    f32 maximum[3];
    // Read after ComputeSplits, which calls PullReadback, so these bounds are the ones the splits
    // were built from.
    ReadReduction(viewport, minimum, maximum);

    // Near corners N0-N3 and far corners F0-F3 in view space.
    constexpr f32 kClip[4][2] = {{1.0f, -1.0f}, {-1.0f, -1.0f}, {1.0f, 1.0f}, {-1.0f, 1.0f}};
    CVector3 nearCorner[4];
    CVector3 edge[4];
    CVector3 farCorner[4];
    for (u32 i = 0; i < 4; ++i)
    {
        nearCorner[i] = Project({kClip[i][0], kClip[i][1], 0.0f}, *inverseProjection);
        farCorner[i] = Project({kClip[i][0], kClip[i][1], 1.0f}, *inverseProjection);
        edge[i] = farCorner[i] - nearCorner[i];
    }
    // Corners 1 and 2 are the diagonal pair at clip (-1, -1) and (1, 1), so the reduced minimum
    // and maximum act as fractions across the far plane.
    const f32 xlo = farCorner[1].x + minimum[1] * (farCorner[2].x - farCorner[1].x);
    const f32 xhi = farCorner[1].x + maximum[1] * (farCorner[2].x - farCorner[1].x);
    const f32 ylo = farCorner[1].y + minimum[2] * (farCorner[2].y - farCorner[1].y);
    const f32 yhi = farCorner[1].y + maximum[2] * (farCorner[2].y - farCorner[1].y);

    // Light basis.
    const CVector3 direction = light->localDirection;
    const CVector3 u = direction * -1.0f;
    const CVector3 right{cameraToWorld->m[0], cameraToWorld->m[1], cameraToWorld->m[2]};
    // Stable mode uses a fixed world axis, so turning the camera does not rotate the shadow
    // texels. Otherwise the box follows the camera's right axis.
    const CVector3 hint = stable ? CVector3{0.0f, 1.0f, 0.0f} : right * -1.0f;
    const CVector3 axisX = Normalised(Cross(u, hint));
    const CVector3 axisY = Normalised(Cross(axisX, u));
    CMatrix33 basis;
    const CVector3 rows[3] = {axisX, axisY, direction};
    for (u32 r = 0; r < 3; ++r)
    {
        basis.m[r * 3 + 0] = rows[r].x;
        basis.m[r * 3 + 1] = rows[r].y;
        basis.m[r * 3 + 2] = rows[r].z;
    }

    const f32 softness = light->record != nullptr ? [&] {
        f32 value = 0.0f;
        std::memcpy(&value, light->record + kLightShadowBlurWidth, sizeof value);
        return value;
    }()
                                                  : 0.0f;
    // Widens the box by the filter's reach in texels. With 1024 half-texels, filter scale 4 and
    // softness 1, the reach is 4 * 2 * 0.5 = 4 and the margin 1028 / 1024, about 1.004.
    const f32 margin = (GetShadowFilterScale() * (softness + 1.0f) * 0.5f + texels) / texels;
    const CMatrix44 textureMatrix = TextureMatrix();
    u8* block = m_views[viewport].block;
    u32 reused = 0;
    CMatrix44 firstTexture{};

    for (u32 j = 0; j < kCascadesPerLight; ++j)
    {
        const u32 index = MatrixIndex(viewport, k, j);
        // Cascade 0 starts at the nearest visible depth, every other one where its predecessor
        // ends, so the slices join without a gap.
        const f32 t0 = j == 0 ? minimum[0] : splits[j - 1];
        const f32 t1 = splits[j];
        CVector3 corners[8];
        for (u32 i = 0; i < 4; ++i)
        {
            CVector3 p = nearCorner[i] + edge[i] * t0;
            CVector3 q = nearCorner[i] + edge[i] * t1;
            // Both ends of the edge take the bound when the slice's near end lies on or outside
            // it. The x test treats xhi as the lower limit and xlo as the upper, so it fits a view
            // space where x falls as clip x rises; y runs the usual way.
            if (p.x <= xhi)
                p.x = q.x = xhi;
            else if (p.x >= xlo)
                p.x = q.x = xlo;
            if (p.y <= ylo)
                p.y = q.y = ylo;
            else if (p.y >= yhi)
                p.y = q.y = yhi;
            CMatrix44::TransformPoint(&corners[i], p, *cameraToWorld);
            CMatrix44::TransformPoint(&corners[i + 4], q, *cameraToWorld);
        }
        CVector3 centre{0.0f, 0.0f, 0.0f};
        for (const CVector3& c : corners)
            centre = centre + c;
        centre = centre * 0.125f;

        f32 lo[3];
        f32 hi[3];
        if (stable)
        {
            f32 radius = 0.0f;
            for (const CVector3& c : corners)
                radius = std::max(radius, Length(c - centre));
            // Rounding up to 1/16 hides small float changes in the radius, which would otherwise
            // alter the texel size from frame to frame: 10.03 becomes 161 / 16 = 10.0625.
            radius = std::ceil(radius * 16.0f) / 16.0f;
            for (u32 a = 0; a < 3; ++a)
            {
                lo[a] = -radius;
                hi[a] = radius;
            }
        }
        else
        {
            CMatrix44 look;
            MakeViewMatrix(&look, basis, centre);
            for (u32 a = 0; a < 3; ++a)
            {
                lo[a] = INFINITY;
                hi[a] = -INFINITY;
            }
            for (const CVector3& c : corners)
            {
                CVector3 p;
                CMatrix44::TransformPoint(&p, c, look);
                const f32 v[3] = {p.x, p.y, p.z};
                for (u32 a = 0; a < 3; ++a)
                {
                    lo[a] = std::min(lo[a], v[a]);
                    hi[a] = std::max(hi[a], v[a]);
                }
            }
        }
        // The box is measured from the corners' mean, so 0 lies between lo and hi and scaling both
        // moves them outwards. Depth is left alone, as the filter only reaches sideways.
        for (u32 a = 0; a < 2; ++a)
        {
            lo[a] *= margin;
            hi[a] *= margin;
        }

        CMatrix44 viewProjection{};
        // Comparisons with NaN are false, so broken corners fail here as surely as an empty box
        // does.
        bool valid = hi[0] > lo[0] && hi[1] > lo[1] && hi[2] > lo[2] && AllFinite(lo, 3) && AllFinite(hi, 3);
        if (valid)
        {
            // lo[2] is at most 0, so this steps back against the light direction to the box's near
            // end. Depth then runs from 0 to hi[2] - lo[2].
            const CVector3 position = centre + u * -lo[2];
            CMatrix44 view;
            MakeViewMatrix(&view, basis, position);
            CMatrix44 projection;
            MakeOrthoOffCenter(&projection, lo[0], hi[0], lo[1], hi[1], 0.0f, hi[2] - lo[2]);
            if (stable)
            {
                CMatrix44 combined;
                CMatrix44::Multiply(&combined, view, projection);
                CVector3 origin;
                CMatrix44::TransformPoint(&origin, {0.0f, 0.0f, 0.0f}, combined);
                // The world origin's position in texels is rounded to a whole number and the
                // difference is added to the projection's translation. At x = 100.3 the shift is
                // -0.3 / texels, so the texel grid stays fixed to the world as the camera moves.
                const f32 x = origin.x * texels;
                const f32 y = origin.y * texels;
                projection.m[12] += (std::floor(x + 0.5f) - x) / texels;
                projection.m[13] += (std::floor(y + 0.5f) - y) / texels;
            }
            CMatrix44::Multiply(&viewProjection, view, projection);
            valid = AllFinite(viewProjection.m, 16);
        }
        // The previous matrix stands in, so a collapsed cascade 0 still gives the other cascades a
        // texture space to be expressed in.
        if (!valid)
            viewProjection = m_cascadeMatrices[index];
        CMatrix44 texture;
        CMatrix44::Multiply(&texture, viewProjection, textureMatrix);

        f32 offset[3] = {0.0f, 0.0f, 0.0f};
        f32 scale[4] = {1.0f, 1.0f, 1.0f, margin};
        if (j == 0)
        {
            firstTexture = texture;
        }
        else
        {
            CMatrix44 back;
            CMatrix44::Inverse(texture, &back);
            if (IsCascadeRefreshed(j) == 0)
            {
                // A cascade that skips this frame keeps the texture-to-world matrix of its last
                // refresh, but is still expressed in this frame's cascade 0 space. Its bit in the
                // mask records the reuse: cascade 3 sets 8.
                back = m_referenceMatrices[index];
                reused |= 1u << j;
            }
            // a and b are where corners 0 and 1 of this cascade's unit cube land in cascade 0's
            // texture space, so (v + offset) * scale maps them back to 0 and 1. With a.x = -1 and
            // b.x = 3, offset is 1 and scale 0.25, and v = 1 gives 0.5.
            CVector3 a;
            CVector3 b;
            CMatrix44::TransformPoint(&a, {0.0f, 0.0f, 0.0f}, back);
            CMatrix44::TransformPoint(&a, a, firstTexture);
            CMatrix44::TransformPoint(&b, {1.0f, 1.0f, 1.0f}, back);
            CMatrix44::TransformPoint(&b, b, firstTexture);
            offset[0] = -a.x;
            offset[1] = -a.y;
            offset[2] = -a.z;
            scale[0] = 1.0f / (b.x - a.x);
            scale[1] = 1.0f / (b.y - a.y);
            scale[2] = 1.0f / (b.z - a.z);
            if (!AllFinite(offset, 3) || !AllFinite(scale, 3) || !AllFinite(back.m, 16))
                valid = false;
            else
                m_referenceMatrices[index] = back;
        }
        if (!valid)
            continue;
        // Reached only by valid cascades, so matrix, offset and scale change together or stay
        // together. Constants take 64 bytes per light slot and 16 per cascade: slot 1, cascade 2
        // starts at 96.
        m_cascadeMatrices[index] = viewProjection;
        for (u32 c = 0; c < 3; ++c)
            StoreCascadeF32(block, kShadowViewCascadeOffsets + k * 64 + j * 16 + c * 4, offset[c]);
        StoreCascadeF32(block, kShadowViewCascadeOffsets + k * 64 + j * 16 + 12, 0.0f);
        for (u32 c = 0; c < 4; ++c)
            StoreCascadeF32(block, kShadowViewCascadeScales + k * 64 + j * 16 + c * 4, scale[c]);
    }

    CMatrix44 transposed;
    CMatrix44::Transpose(firstTexture, &transposed);
    if (AllFinite(transposed.m, 16))
        std::memcpy(block + kShadowViewCascadeMatrix + k * 64, transposed.m, 64);
    // The mask, count and splits are not indexed by light slot: each light set up for this
    // viewport writes them again.
    std::memcpy(block + kShadowViewReusedMask, &reused, sizeof reused);
    const u32 count = GetCascadeCount(viewport);
    std::memcpy(block + kShadowViewCascadeCount, &count, sizeof count);
    for (u32 i = 0; i < 4; ++i)
    {
        // Each split takes a 16-byte slot with the view distance first and the other three floats
        // zeroed.
        StoreCascadeF32(block, kShadowViewSplits + i * 16, distances[i]);
        for (u32 c = 1; c < 4; ++c)
            StoreCascadeF32(block, kShadowViewSplits + i * 16 + c * 4, 0.0f);
    }
}
} // namespace NZyrEngine
