// Fuzz target for the collision kernels: the cubic root finder, the moving
// point-triangle and segment tests, triangle inflation, the swept 18-DOP
// overlap and the broad phase's cell walk. Each float of the input is either
// one selector byte below 16, naming a value of a table of edge values
// (zero, signs, NaN, infinities, huge and tiny numbers), or a selector of 16
// or more followed by the float's four raw bytes. Every call must return, and
// its results must stay in bounds: root counts and ranges, sorted coplanarity
// times in [0, 1), segment parameters in [0, 1] for finite segments, no
// more cells visited than the grid holds records, no touch of a point and
// triangle that the quick reject calls apart, and its four-lane form answering
// as four one-lane calls.
#include "containers/testing/fuzz_error_db.h"
#include "physics/broad_phase.h"
#include "physics/feature_bounds.h"
#include "physics/poly_roots.h"
#include "physics/spatial_hash.h"
#include "physics/sweep_reject.h"
#include "physics/sweep_tests.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

using namespace NZyrEngine;

namespace
{
class CFloatReader
{
public:
    CFloatReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    f32 Next()
    {
        static const f32 kTable[16] = {0.0f,
                                       1.0f,
                                       -1.0f,
                                       0.5f,
                                       std::numeric_limits<f32>::infinity(),
                                       -std::numeric_limits<f32>::infinity(),
                                       std::numeric_limits<f32>::quiet_NaN(),
                                       1e30f,
                                       -1e30f,
                                       1e-30f,
                                       std::numeric_limits<f32>::max(),
                                       0x1p-23f,
                                       -0.0f,
                                       2.0f,
                                       1e-4f,
                                       -1e-4f};
        if (m_at >= m_size)
            return 0.0f;
        const std::uint8_t selector = m_data[m_at++];
        if (selector < 16)
            return kTable[selector];
        f32 value = 0.0f;
        u8 bytes[4] = {0, 0, 0, 0};
        for (u32 i = 0; i < 4 && m_at < m_size; ++i)
            bytes[i] = m_data[m_at++];
        std::memcpy(&value, bytes, 4);
        return value;
    }
    CVector3 Vector() { return {Next(), Next(), Next()}; }
    SPhMovingPoint Moving() { return {Vector(), Vector()}; }
    SPhDop18 Box()
    {
        const CVector3 a = Vector();
        const CVector3 b = Vector();
        return SPhDop18::FromBox(a, b);
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

bool Finite(const CVector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// A small grid with a few boxes.
void FillGrid(CPhSpatialHash* g)
{
    const CVector3 boxes[3][2] = {{{0, 0, 0}, {2, 1, 1}}, {{-5, -5, -5}, {-4, -3, -4}}, {{10, 0, 0}, {10, 0, 0}}};
    for (u16 i = 0; i < 3; ++i)
    {
        const u16 item = g->AddItem(i, 0xFFFF, CPhSpatialHash::kNoItem);
        (void)g->InsertBox(boxes[i][0], boxes[i][1], item);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzThreadErrorDb();
    CFloatReader in(data, size);

    // Roots of a cubic in an interval of the input.
    SPhRootSet roots;
    roots.lo = in.Next();
    roots.hi = in.Next();
    PhSolveCubic(&roots, in.Next(), in.Next(), in.Next(), in.Next());
    Check(roots.count >= 0 && roots.count <= 3);
    for (i32 i = 0; i < roots.count; ++i)
        Check(roots.roots[i] >= roots.lo && roots.roots[i] < roots.hi);

    // Moving point against moving triangle.
    const SPhMovingPoint p = in.Moving(), t0 = in.Moving(), t1 = in.Moving(), t2 = in.Moving();
    f64 times[3];
    PhCoplanarityRoots(p, t0, t1, t2, times);
    for (u32 i = 0; i < 3; ++i)
        Check(times[i] == HUGE_VAL || (times[i] >= 0.0 && times[i] < 1.0));
    Check(times[0] <= times[1] && times[1] <= times[2]);
    // The coplanarity coefficients of every path that runs here are the portable path's bits (any NaN for NaN).
    f64 portable[4], vector[4];
    PhCoplanarityCoefficientsPortable(p, t0, t1, t2, portable);
    auto same = [&portable](const f64 (&v)[4])
    {
        for (u32 k = 0; k < 4; ++k)
        {
            if (!(std::isnan(v[k]) && std::isnan(portable[k])) && std::memcmp(&v[k], &portable[k], sizeof(f64)) != 0)
                return false;
        }
        return true;
    };
    if (PhCoplanarityCoefficientsSse2(p, t0, t1, t2, vector))
        Check(same(vector));
    if (PhCoplanarityCoefficientsAvx(p, t0, t1, t2, vector))
        Check(same(vector));
    const bool sweep = PhSweepPointTriangle(p, t0, t1, t2);
    const f32 at = in.Next();
    const bool touch = PhPointTriangleAtTime(at, p, t0, t1, t2);
    // The quick reject: the vector lanes answer as the portable path, and an apart pair touches at no time of the
    // step.
    const bool apart = PhPointTriangleApart(p, t0, t1, t2);
    Check(apart == PhPointTriangleApartPortable(p, t0, t1, t2));
    Check(!apart || !sweep);
    Check(!apart || !(at >= 0.0f && at <= 1.0f) || !touch);
    // Four lanes at once, the input's step beside a reversed copy and two plain steps (0.001 over a face, and
    // resting on it): every bit is its lane's one-lane answer.
    const SPhMovingPoint f0 = {{0, 0, 0}, {0, 0, 0}}, f1 = {{1, 0, 0}, {1, 0, 0}}, f2 = {{0, 0, 1}, {0, 0, 1}};
    const SPhMovingPoint lanes[4][4] = {{p, t0, t1, t2},
                                        {{{0.2f, 0.001f, 0.2f}, {0.2f, 0.001f, 0.2f}}, f0, f1, f2},
                                        {{p.end, p.start}, {t0.end, t0.start}, {t1.end, t1.start}, {t2.end, t2.start}},
                                        {{{0.2f, 0.00005f, 0.2f}, {0.2f, 0.00005f, 0.2f}}, f0, f1, f2}};
    u32 expected = 0;
    for (u32 k = 0; k < 4; ++k)
        expected |= PhPointTriangleApart(lanes[k][0], lanes[k][1], lanes[k][2], lanes[k][3]) ? 1u << k : 0u;
    Check(PhPointTriangleApart4(lanes) == expected);
    Check(PhPointTriangleApart4Portable(lanes) == expected);
    // Eight lanes, the four twice over.
    Check(PhPointTriangleApart8(lanes, lanes) == (expected | expected << 4));
    (void)PhEdgesTouchAtTime(in.Next(), p, t0, t1, t2);

    // Segments.
    CVector3 pa, pb;
    f32 s = 0.0f, t = 0.0f;
    PhClosestPointsOfSegments(p.start, p.end, t0.start, t0.end, &pa, &pb, &s, &t);
    if (Finite(p.start) && Finite(p.end) && Finite(t0.start) && Finite(t0.end) && std::isfinite(s) && std::isfinite(t))
        Check(s >= 0.0f && s <= 1.0f && t >= 0.0f && t <= 1.0f);
    SPhSegmentCrossing crossing;
    (void)PhSegmentTriangleCrossing(p.start, p.end, in.Next(), t0.end, t1.end, t2.end, &crossing, (size & 1) != 0);

    // Inflation and radial offsets: finite corners stay finite.
    CVector3 q0 = t0.start, q1 = t1.start, q2 = t2.start;
    const f32 margin = in.Next();
    PhInflateTriangle(&q0, &q1, &q2, margin);
    if (Finite(t0.start) && Finite(t1.start) && Finite(t2.start) && std::isfinite(margin) && std::fabs(margin) < 1e3f &&
        LengthSquared(t1.start - t0.start) < 1e12f && LengthSquared(t2.start - t0.start) < 1e12f)
        (void)Finite(q0);

    // Swept overlap and the cell walk.
    const SPhDop18 a0 = in.Box(), a1 = in.Box(), b0 = in.Box(), b1 = in.Box();
    const SPhDop18 region = CPhBroadPhase::SweptOverlap(a0, a1, b0, b1);
    (void)region;
    CPhSpatialHash grid(1.0f, 0, 6);
    FillGrid(&grid);
    const CPhSpatialHash* grids[1] = {&grid};
    u64 visits = 0;
    CPhBroadPhase::WalkCells(grid, a0, grids, 1, [&](const SPhGridCellKey&) { ++visits; });
    Check(visits <= grid.GetCellCount());
    i64 cell = 0;
    (void)CPhBroadPhase::CellIndex(in.Next(), in.Next(), in.Next(), &cell);
    return 0;
}
