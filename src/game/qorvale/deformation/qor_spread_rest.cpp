/*
 * Lays rest points out so that each float of a packed position array finds its own point's rest x,
 * y and z at matching indices, then blends positions toward a transformed rest shape and sums a
 * fit's offsets and products without reordering vectors. CQorSpreadRest keeps these layouts by key
 * and refills one when its rest shape differs; its groups feed the blend and fit kernels. A group
 * is eight points, so leftover points need the functions that take plain rest points.
 * QorFitPartialsSpread overwrites the partial sums while QorFitPartialsAdd adds to them, so the
 * spread part has to run first.
 */
#include "game/qorvale/deformation/qor_spread_rest.h"

#include "game/qorvale/deformation/qor_deform_frame.h"
#include "game/qorvale/deformation/qor_deform_simd.h"

#if defined(ZYR_QOR_DEFORM_SIMD)
#include <immintrin.h>
#endif

#include <cstdint>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Component of packed float j of a group (x, y, z repeating) and the point it belongs to.
constexpr int PackedComponent(int j)
{
    return j % 3;
}
constexpr int PackedPoint(int j)
{
    return j / 3;
}

f32 RestComponent(const CVector3& p, int c)
{
    return c == 0 ? p.x : (c == 1 ? p.y : p.z);
}
} // namespace

void QorSpreadGroupOf(const CVector3* p, SQorSpreadGroup* out)
{
    // Each rest component is repeated for the three floats of its point. Packed float 7 is the y
    // of point 2, so f[7], f[31] and f[55] hold that point's rest x, y and z.
    for (int c = 0; c < 3; ++c)
        for (int j = 0; j < 24; ++j)
            out->f[c * 24 + j] = RestComponent(p[PackedPoint(j)], c);
}

namespace
{
// Packed float j of a group blended: ((x a_c + y a_(3+c)) + z a_(6+c)) + a_(9+c), then p keep + that.
void BlendPortable(f32* p, const SQorSpreadGroup& s, const f32* m, f32 keep)
{
    for (int j = 0; j < 24; ++j)
    {
        // Float 4 is the y of point 1, so c = 1 and the target is x m[1] + y m[4] + z m[7] + m[10]
        // of that point's rest position.
        const int c = PackedComponent(j);
        const f32 target = ((s.f[j] * m[c] + s.f[24 + j] * m[3 + c]) + s.f[48 + j] * m[6 + c]) + m[9 + c];
        p[j] = p[j] * keep + target;
    }
}

// Rows 0-2 of partial sum the offsets from o by component b; row 3 + 3a + b sums rest component a
// times offset b, so rest y with offset z goes to row 8. Column k is the point's index modulo 4,
// the lane a four-wide sum would put it in. This adds to partial, so the caller has to clear it
// first.
void FitPortable(const f32* p, const SQorSpreadGroup& s, const CVector3& o, f32 partial[12][4])
{
    const f32 op[3] = {o.x, o.y, o.z};
    for (int j = 0; j < 24; ++j)
    {
        const int b = PackedComponent(j);
        const int k = PackedPoint(j) % 4;
        const f32 d = p[j] - op[b];
        partial[b][k] += d;
        for (int a = 0; a < 3; ++a)
            partial[3 + 3 * a + b][k] += s.f[a * 24 + j] * d;
    }
}

#if defined(ZYR_QOR_DEFORM_SIMD)
void BlendFourLanes(CVector3* positions, const SQorSpreadGroup* spread, u64 groups, const f32* m, f32 keep)
{
    // Matrix lanes for the floats of offsets 0, 4 and 8 in the period of twelve, whose components start at x, y and
    // z: each read from a row of the matrix repeated.
    f32 pattern[4][6];
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 6; ++j)
            pattern[k][j] = m[k * 3 + PackedComponent(j)];
    __m128 a[3][4];
    // v = 2 reads entries 2 to 5, the components z x y z, which is why six entries per row are
    // enough.
    for (int k = 0; k < 4; ++k)
        for (int v = 0; v < 3; ++v)
            a[v][k] = _mm_loadu_ps(pattern[k] + v);
    const __m128 kk = _mm_set1_ps(keep);
    for (u64 g = 0; g < groups; ++g)
    {
        const f32* s = spread[g].f;
        f32* p = &positions[g * kQorSpreadPoints].x;
        // Floats j..j+3 of the group (j = 4w); their period-of-twelve offset is (4w) % 12.
        const auto blend = [&](int w)
        {
            // w = 4 starts at float 16, a y just like float 4, so both use the lanes of v = 1.
            const int v = w % 3;
            const __m128 target = _mm_add_ps(
                _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_load_ps(s + w * 4), a[v][0]),
                                      _mm_mul_ps(_mm_load_ps(s + 24 + w * 4), a[v][1])),
                           _mm_mul_ps(_mm_load_ps(s + 48 + w * 4), a[v][2])),
                a[v][3]);
            _mm_storeu_ps(p + w * 4, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(p + w * 4), kk), target));
        };
        blend(0);
        blend(1);
        blend(2);
        blend(3);
        blend(4);
        blend(5);
    }
}

void FitFourLanes(const CVector3* P, const SQorSpreadGroup* spread, u64 groups, const CVector3& o,
                  f32 partial[12][4])
{
    // The packed positions minus the centre packed the same way; sums[t][v] holds, for t = 0 the plain sums and
    // t = 1 + a the products with r_a, the floats of offset 4v in the period of twelve. The twelve sums are named
    // one by one so that they stay in registers.
    const __m128 oa = _mm_setr_ps(o.x, o.y, o.z, o.x);
    const __m128 ob = _mm_setr_ps(o.y, o.z, o.x, o.y);
    const __m128 oc = _mm_setr_ps(o.z, o.x, o.y, o.z);
    __m128 qa = _mm_setzero_ps(), qb = _mm_setzero_ps(), qc = _mm_setzero_ps();
    __m128 xa = _mm_setzero_ps(), xb = _mm_setzero_ps(), xc = _mm_setzero_ps();
    __m128 ya = _mm_setzero_ps(), yb = _mm_setzero_ps(), yc = _mm_setzero_ps();
    __m128 za = _mm_setzero_ps(), zb = _mm_setzero_ps(), zc = _mm_setzero_ps();
    for (u64 g = 0; g < groups; ++g)
        for (int h = 0; h < 2; ++h)
        {
            // Each half of a group is one period of twelve floats, or four points. Both halves add
            // to the same sums, so points 1 and 5 share lanes and point 1 is added first, as in
            // the portable form.
            const f32* s = spread[g].f + h * 12;
            const f32* p = &P[g * kQorSpreadPoints + static_cast<u64>(h) * 4].x;
            const __m128 da = _mm_sub_ps(_mm_loadu_ps(p), oa);
            const __m128 db = _mm_sub_ps(_mm_loadu_ps(p + 4), ob);
            const __m128 dc = _mm_sub_ps(_mm_loadu_ps(p + 8), oc);
            qa = _mm_add_ps(qa, da);
            qb = _mm_add_ps(qb, db);
            qc = _mm_add_ps(qc, dc);
            xa = _mm_add_ps(xa, _mm_mul_ps(_mm_load_ps(s), da));
            xb = _mm_add_ps(xb, _mm_mul_ps(_mm_load_ps(s + 4), db));
            xc = _mm_add_ps(xc, _mm_mul_ps(_mm_load_ps(s + 8), dc));
            ya = _mm_add_ps(ya, _mm_mul_ps(_mm_load_ps(s + 24), da));
            yb = _mm_add_ps(yb, _mm_mul_ps(_mm_load_ps(s + 28), db));
            yc = _mm_add_ps(yc, _mm_mul_ps(_mm_load_ps(s + 32), dc));
            za = _mm_add_ps(za, _mm_mul_ps(_mm_load_ps(s + 48), da));
            zb = _mm_add_ps(zb, _mm_mul_ps(_mm_load_ps(s + 52), db));
            zc = _mm_add_ps(zc, _mm_mul_ps(_mm_load_ps(s + 56), dc));
        }
    alignas(16) f32 sums[4][12];
    const __m128 all[4][3] = {{qa, qb, qc}, {xa, xb, xc}, {ya, yb, yc}, {za, zb, zc}};
    for (int t = 0; t < 4; ++t)
        for (int v = 0; v < 3; ++v)
            _mm_store_ps(sums[t] + v * 4, all[t][v]);
    // Float j of the period is component j % 3 of particle j / 3.
    for (int j = 0; j < 12; ++j)
    {
        const int b = PackedComponent(j);
        const int k = PackedPoint(j);
        // The sums are stored, not added: what partial held before is lost, and with no groups it
        // becomes all zero.
        partial[b][k] = sums[0][j];
        for (int a = 0; a < 3; ++a)
            partial[3 + 3 * a + b][k] = sums[a + 1][j];
    }
}

__attribute__((target("avx"))) void BlendEightLanes(CVector3* positions, const SQorSpreadGroup* spread, u64 groups,
                                                    const f32* m, f32 keep)
{
    // Matrix lanes for the floats 0-7, 8-15 and 16-23 of a group, whose components start at x, z and y: each read
    // from a row of the matrix repeated.
    f32 pattern[4][10];
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 10; ++j)
            pattern[k][j] = m[k * 3 + PackedComponent(j)];
    __m256 a[3][4];
    for (int k = 0; k < 4; ++k)
    {
        a[0][k] = _mm256_loadu_ps(pattern[k]);
        // Float 8 is the z of point 2 and float 16 the y of point 5, hence the starts 2 and 1. The
        // furthest read ends at entry 9, the last of the ten.
        a[1][k] = _mm256_loadu_ps(pattern[k] + 2);
        a[2][k] = _mm256_loadu_ps(pattern[k] + 1);
    }
    const __m256 kk = _mm256_set1_ps(keep);
    for (u64 g = 0; g < groups; ++g)
    {
        const f32* s = spread[g].f;
        f32* p = &positions[g * kQorSpreadPoints].x;
        for (int v = 0; v < 3; ++v)
        {
            // The rest floats are read with aligned loads, so a group has to start on a 32-byte
            // boundary. Positions may start anywhere and use the unaligned forms.
            const __m256 target = _mm256_add_ps(
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_load_ps(s + v * 8), a[v][0]),
                                            _mm256_mul_ps(_mm256_load_ps(s + 24 + v * 8), a[v][1])),
                              _mm256_mul_ps(_mm256_load_ps(s + 48 + v * 8), a[v][2])),
                a[v][3]);
            _mm256_storeu_ps(p + v * 8, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(p + v * 8), kk), target));
        }
    }
}

// Adds a group's 24 floats v0 v1 v2 to a sum: floats 0-7 (offsets 0-7), 8-11 (offsets 8-11), then 12-19
// (offsets 0-7) and 20-23 (offsets 8-11).
__attribute__((target("avx"), always_inline)) inline void AddPeriods(__m256& lo, __m128& hi, const __m256& v0,
                                                                     const __m256& v1, const __m256& v2)
{
    lo = _mm256_add_ps(lo, v0);
    hi = _mm_add_ps(hi, _mm256_castps256_ps128(v1));
    // 0x21 joins the upper half of v1 to the lower half of v2, giving floats 12-15 then 16-19:
    // offsets 0-7 of the second period.
    lo = _mm256_add_ps(lo, _mm256_permute2f128_ps(v1, v2, 0x21));
    hi = _mm_add_ps(hi, _mm256_extractf128_ps(v2, 1));
}

__attribute__((target("avx"))) void FitEightLanes(const CVector3* P, const SQorSpreadGroup* spread, u64 groups,
                                                  const CVector3& o, f32 partial[12][4])
{
    // A group's 24 floats are two periods of twelve. Each sum keeps offsets 0-7 of the period in eight lanes and
    // offsets 8-11 in four; the floats of the first four particles are added before those of the next four, so
    // every lane adds its particles in order.
    const __m256 o0 = _mm256_setr_ps(o.x, o.y, o.z, o.x, o.y, o.z, o.x, o.y);
    const __m256 o1 = _mm256_setr_ps(o.z, o.x, o.y, o.z, o.x, o.y, o.z, o.x);
    const __m256 o2 = _mm256_setr_ps(o.y, o.z, o.x, o.y, o.z, o.x, o.y, o.z);
    __m256 low[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    __m128 high[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    for (u64 g = 0; g < groups; ++g)
    {
        const f32* s = spread[g].f;
        const f32* p = &P[g * kQorSpreadPoints].x;
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(p), o0);
        const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(p + 8), o1);
        const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(p + 16), o2);
        AddPeriods(low[0], high[0], d0, d1, d2);
        for (int a = 0; a < 3; ++a)
        {
            const __m256 v0 = _mm256_mul_ps(_mm256_load_ps(s + a * 24), d0);
            const __m256 v1 = _mm256_mul_ps(_mm256_load_ps(s + a * 24 + 8), d1);
            const __m256 v2 = _mm256_mul_ps(_mm256_load_ps(s + a * 24 + 16), d2);
            AddPeriods(low[1 + a], high[1 + a], v0, v1, v2);
        }
    }
    alignas(32) f32 sums[4][12];
    for (int t = 0; t < 4; ++t)
    {
        _mm256_storeu_ps(sums[t], low[t]);
        _mm_storeu_ps(sums[t] + 8, high[t]);
    }
    for (int j = 0; j < 12; ++j)
    {
        // Offset 7 is the y of the period's point 2, so sums[0][7] goes to partial[1][2] and its
        // three products to rows 4, 7 and 10 of the same column.
        const int b = PackedComponent(j);
        const int k = PackedPoint(j);
        partial[b][k] = sums[0][j];
        for (int a = 0; a < 3; ++a)
            partial[3 + 3 * a + b][k] = sums[a + 1][j];
    }
}
#endif
} // namespace

bool QorRunsSpreadKernel(EQorSpreadKernel kernel)
{
    // The four-lane form needs no test at run time, while the eight-lane form is AVX and depends
    // on the machine. In a build without vector code both fall to the default and are refused.
    switch (kernel)
    {
    case EQorSpreadKernel::kPortable:
        return true;
#if defined(ZYR_QOR_DEFORM_SIMD)
    case EQorSpreadKernel::kFourLanes:
        return true;
    case EQorSpreadKernel::kEightLanes:
        return __builtin_cpu_supports("avx") != 0;
#endif
    default:
        return false;
    }
}

EQorSpreadKernel QorWidestSpreadKernel()
{
    // Worked out once, on the first call, from the widest form down; the portable form runs
    // everywhere, so there is always an answer.
    static const EQorSpreadKernel widest = QorRunsSpreadKernel(EQorSpreadKernel::kEightLanes)
                                               ? EQorSpreadKernel::kEightLanes
                                               : (QorRunsSpreadKernel(EQorSpreadKernel::kFourLanes)
                                                      ? EQorSpreadKernel::kFourLanes
                                                      : EQorSpreadKernel::kPortable);
    return widest;
}

// The target is added at full weight, so scaled has to carry its share already: with keep = 0.75,
// an even blend needs a matrix multiplied by 0.25, translation included.
void QorBlendTowardPortable(CVector3* positions, const CVector3* rest, u64 points, const CMatrix34& scaled, f32 keep)
{
    for (u64 i = 0; i < points; ++i)
    {
        const CVector3 target = QorPlacePoint(rest[i], scaled);
        const CVector3 p = positions[i];
        positions[i] = {p.x * keep + target.x, p.y * keep + target.y, p.z * keep + target.z};
    }
}

// The kernel has to be one that QorRunsSpreadKernel accepts. Nothing is tested here, and AVX code
// on a machine without it stops on an illegal instruction. In a build without vector code every
// value runs the portable loop.
void QorBlendTowardSpread(CVector3* positions, const SQorSpreadGroup* spread, u64 groups, const CMatrix34& scaled,
                          f32 keep, EQorSpreadKernel kernel)
{
#if defined(ZYR_QOR_DEFORM_SIMD)
    if (kernel == EQorSpreadKernel::kEightLanes)
        return BlendEightLanes(positions, spread, groups, scaled.m, keep);
    if (kernel == EQorSpreadKernel::kFourLanes)
        return BlendFourLanes(positions, spread, groups, scaled.m, keep);
#endif
    for (u64 g = 0; g < groups; ++g)
        BlendPortable(&positions[g * kQorSpreadPoints].x, spread[g], scaled.m, keep);
}

void QorFitPartialsPortable(const CVector3* P, const CVector3* rest, u64 points, const CVector3& o,
                            f32 partial[12][4])
{
    for (u64 i = 0; i < points; ++i)
    {
        // The lane counts from this call's first point, so when sums are continued, the points
        // already added must number a multiple of four for the lanes to stay in step.
        const int k = static_cast<int>(i % 4);
        const f32 r[3] = {rest[i].x, rest[i].y, rest[i].z};
        const f32 d[3] = {P[i].x - o.x, P[i].y - o.y, P[i].z - o.z};
        for (int b = 0; b < 3; ++b)
            partial[b][k] += d[b];
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                partial[3 + 3 * a + b][k] += r[a] * d[b];
    }
}

void QorFitPartialsAdd(const CVector3* P, const CVector3* rest, u64 points, const CVector3& o, f32 partial[12][4])
{
#if defined(ZYR_QOR_DEFORM_SIMD)
    const __m128 ox = _mm_set1_ps(o.x);
    const __m128 oy = _mm_set1_ps(o.y);
    const __m128 oz = _mm_set1_ps(o.z);
    for (u64 i = 0; i + 4 <= points; i += 4)
    {
        const SQorLanes3 r = QorLoadLanes(rest + i);
        const SQorLanes3 p = QorLoadLanes(P + i);
        const __m128 d[3] = {_mm_sub_ps(p.x, ox), _mm_sub_ps(p.y, oy), _mm_sub_ps(p.z, oz)};
        const __m128 ra[3] = {r.x, r.y, r.z};
        for (int b = 0; b < 3; ++b)
            _mm_storeu_ps(partial[b], _mm_add_ps(_mm_loadu_ps(partial[b]), d[b]));
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                _mm_storeu_ps(partial[3 + 3 * a + b],
                              _mm_add_ps(_mm_loadu_ps(partial[3 + 3 * a + b]), _mm_mul_ps(ra[a], d[b])));
    }
    // With 10 points the loop takes 0-7, and done = 8 sends the last two to the portable form,
    // where they land in lanes 0 and 1. As done is a multiple of four, these are the lanes they
    // would have had in one portable run.
    const u64 done = points / 4 * 4;
    QorFitPartialsPortable(P + done, rest + done, points - done, o, partial);
#else
    QorFitPartialsPortable(P, rest, points, o, partial);
#endif
}

void QorFitPartialsSpread(const CVector3* P, const SQorSpreadGroup* spread, u64 groups, const CVector3& o,
                          f32 partial[12][4], EQorSpreadKernel kernel)
{
#if defined(ZYR_QOR_DEFORM_SIMD)
    if (kernel == EQorSpreadKernel::kEightLanes)
        return FitEightLanes(P, spread, groups, o, partial);
    if (kernel == EQorSpreadKernel::kFourLanes)
        return FitFourLanes(P, spread, groups, o, partial);
#endif
    (void)kernel;
    // FitPortable only adds, whereas the vector forms store over partial; clearing it here makes
    // each kernel set the sums.
    for (int q = 0; q < 12; ++q)
        for (int k = 0; k < 4; ++k)
            partial[q][k] = 0.0f;
    for (u64 g = 0; g < groups; ++g)
        FitPortable(&P[g * kQorSpreadPoints].x, spread[g], o, partial);
}

// Returns the n / kQorSpreadPoints whole groups of rest, reused or newly filled. The result is
// null, with sum untouched, when rest is null, n is less than one group or above kMaxPoints, or
// storage cannot grow. The pointer leads into m_store, so a later call that adds, refills or
// clears can move or change what it points to.
const SQorSpreadGroup* CQorSpreadRest::Find(u64 key, const CVector3* rest, u64 n, bool fixedContent, CVector3* sum)
{
    if (rest == nullptr || n < kQorSpreadPoints)
        return nullptr;
    SEntry* entry = nullptr;
    // A key occurs at most once, because an entry is added only when its key was not found or
    // after Clear.
    for (SEntry& e : m_entries)
        if (e.key == key)
            entry = &e;
    if (entry != nullptr && entry->count == n)
    {
        const CVector3* kept = m_kept.Data() + entry->firstPoint;
        // Another address counts as a change even if the content is equal. With fixedContent the
        // caller vouches for the content at an unchanged address, which saves the comparison.
        // Otherwise bits are compared, so 0 and -0 differ and cause a refill.
        const bool same = entry->source == rest && (fixedContent || std::memcmp(kept, rest, n * sizeof(CVector3)) == 0);
        if (!same)
        {
            // The count is the same, so the new content fits the entry's own ranges and no other
            // entry is disturbed.
            entry->source = rest;
            Fill(*entry, rest);
        }
    }
    else
    {
        // A new key, or a rest shape of another size: start again when it would not fit in what is kept.
        if (entry != nullptr || m_kept.Count() + n > kMaxPoints)
            Clear();
        // Clearing cannot make room for a shape above kMaxPoints, so n is also tested alone.
        // Storage is obtained before the entry and the group count change, so a failure leaves no
        // entry without its groups.
        if (n > kMaxPoints || !m_kept.Reserve(n) || !m_entries.Reserve(1) ||
            !GrowGroups(n / kQorSpreadPoints))
            return nullptr;
        // The entry holds offsets, not pointers, since the arrays may move as they grow. Both
        // counts are read before the new points and groups are added to them, so they give the
        // first free places.
        SEntry added = {key, rest, n, m_groupCount, m_kept.Count(), {0.0f, 0.0f, 0.0f}};
        m_kept.AppendCopies(nullptr, n);
        m_groupCount += n / kQorSpreadPoints;
        entry = m_entries.Add(added);
        Fill(*entry, rest);
    }
    const SQorSpreadGroup* groups = Groups() + entry->firstGroup;
    if (sum != nullptr)
        *sum = entry->sum;
    return groups;
}

void CQorSpreadRest::Fill(SEntry& entry, const CVector3* rest)
{
    const u64 n = entry.count;
    // This copy is what a later Find compares against to notice that the caller changed the points
    // in place.
    std::memcpy(m_kept.Data() + entry.firstPoint, rest, n * sizeof(CVector3));
    SQorSpreadGroup* groups = Groups() + entry.firstGroup;
    f32 lanes[3][4] = {};
    for (u64 g = 0; g < n / kQorSpreadPoints; ++g)
        QorSpreadGroupOf(rest + g * kQorSpreadPoints, &groups[g]);
    // The sum runs in four lanes by index modulo 4, joins them in pairs, then adds the leftover
    // points. With n = 13, points 0-11 go through the lanes and point 12 comes last, though only
    // points 0-7 have a group. Another order would round differently.
    for (u64 i = 0; i < n / 4 * 4; ++i)
        for (int c = 0; c < 3; ++c)
            lanes[c][i % 4] += RestComponent(rest[i], c);
    f32 total[3];
    for (int c = 0; c < 3; ++c)
        total[c] = (lanes[c][0] + lanes[c][1]) + (lanes[c][2] + lanes[c][3]);
    for (u64 i = n / 4 * 4; i < n; ++i)
        for (int c = 0; c < 3; ++c)
            total[c] += RestComponent(rest[i], c);
    entry.sum = {total[0], total[1], total[2]};
}

void CQorSpreadRest::Clear()
{
    // Everything goes together, because an entry's offsets mean nothing once either array is
    // emptied. Group pointers handed out earlier end here too.
    m_entries.Clear();
    m_store.Clear();
    m_groupCount = 0;
    m_kept.Clear();
}

namespace
{
// Floats from p to the next address on a group's alignment.
u64 AlignShift(const f32* p)
{
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    // The outer remainder turns a full step into zero for an address already aligned. With an
    // alignment of 32, an address 20 bytes past a boundary gives 12 bytes, or 3 floats.
    return ((alignof(SQorSpreadGroup) - at % alignof(SQorSpreadGroup)) % alignof(SQorSpreadGroup)) / sizeof(f32);
}
constexpr u64 kGroupFloats = sizeof(SQorSpreadGroup) / sizeof(f32);
// Room for the largest shift, so that aligning the first group cannot push the last one past the
// end of the store.
constexpr u64 kSlackFloats = alignof(SQorSpreadGroup) / sizeof(f32);
} // namespace

SQorSpreadGroup* CQorSpreadRest::Groups()
{
    // Worked out afresh on each call, as the store's address, and with it the shift, can change
    // when it grows.
    return reinterpret_cast<SQorSpreadGroup*>(m_store.Data() + AlignShift(m_store.Data()));
}

bool CQorSpreadRest::GrowGroups(u64 more)
{
    const u64 needed = (m_groupCount + more) * kGroupFloats + kSlackFloats;
    if (needed <= m_store.Count())
        return true;
    // The old shift has to be taken before the storage grows, while the old address is still
    // known.
    const u64 before = m_store.Count() != 0 ? AlignShift(m_store.Data()) : 0;
    if (!m_store.Reserve(needed - m_store.Count()) || !m_store.AppendCopies(nullptr, needed - m_store.Count()))
        return false;
    // Moved storage may sit differently against the alignment: the kept groups follow it.
    const u64 after = AlignShift(m_store.Data());
    // If the shift goes from 3 floats to 5, the groups move up by two, onto their own old range,
    // hence memmove. Without the move, every kept entry's firstGroup would lead to misplaced
    // floats.
    if (after != before && m_groupCount != 0)
        std::memmove(m_store.Data() + after, m_store.Data() + before, m_groupCount * kGroupFloats * sizeof(f32));
    return true;
}
} // namespace NZyrEngine
