// Benchmarks of the math library against straightforward scalar code, Eigen and the standard library. Each
// benchmark works through a batch of kBatch prepared inputs per iteration and reports items per second.

#include "numerics/geometry.h"
#include "numerics/matrix.h"
#include "numerics/random.h"
#include "numerics/shape_match.h"
#include "numerics/transform.h"
#include "numerics/vector.h"

#include <Eigen/Dense>
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Has to be a multiple of kEigenLanes, because BM_JacobiEigen4_Lanes fills whole groups of lanes
// without handling a remainder.
constexpr int kBatch = 1024;

// Four independent normal values have no preferred direction in 4-D, so after normalising them the
// rotations are spread evenly over all orientations.
CVector4 RandomQuat(std::mt19937& gen)
{
    std::normal_distribution<f32> n(0.0f, 1.0f);
    CVector4 q = {n(gen), n(gen), n(gen), n(gen)};
    QuatNormalize(&q);
    return q;
}

// Each component is drawn on its own from [-s, s), so the points fill a cube and not a ball.
// Braces fix the order of the draws as x, y, z, which keeps the data the same for a given seed.
CVector3 RandomVec(std::mt19937& gen, f32 s)
{
    std::uniform_real_distribution<f32> u(-s, s);
    return {u(gen), u(gen), u(gen)};
}

// Well-conditioned random N x N matrices (CMatrix33 or CMatrix44): noise on a strong diagonal.
template <class M, int N> std::vector<M> RandomMatrices(u32 seed)
{
    // The same seed gives the same matrices, which is how the competing benchmarks get equal
    // inputs.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<f32> u(-1.0f, 1.0f);
    std::vector<M> out(kBatch);
    // In row-major order the diagonal entries are N + 1 apart: 0, 4, 8 for N = 3 and 0, 5, 10, 15
    // for N = 4. They land in [2, 4), the others in [-1, 1), which keeps the inverses well
    // behaved.
    for (M& m : out)
        for (int i = 0; i < N * N; ++i)
            m.m[i] = u(gen) + ((i % (N + 1) == 0) ? 3.0f : 0.0f);
    return out;
}

// Call it after the timed loop, when the iteration count is final. One item is one operation of
// the batch, so rates can be compared between benchmarks that use it.
void SetItems(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// ---- Straightforward scalar references ----

CVector4 NaiveQuatMul(const CVector4& a, const CVector4& b)
{
    // Hamilton product as scalar-part/vector-part algebra.
    const f32 s = a.w * b.w - (a.x * b.x + a.y * b.y + a.z * b.z);
    const CVector3 va = {a.x, a.y, a.z}, vb = {b.x, b.y, b.z};
    // The cross product makes the order matter: the result rotates by b first and then by a. For a
    // = (1, 0, 0, 0) and b = (0, 1, 0, 0) it gives (0, 0, 1, 0), and swapping them gives (0, 0,
    // -1, 0).
    const CVector3 v = vb * a.w + va * b.w + Cross(va, vb);
    return {v.x, v.y, v.z, s};
}

// Needs a unit quaternion. A quarter turn about z, q = (0, 0, 0.7071, 0.7071), applied to (1, 0,
// 0) gives t = (0, 1.4142, 0); the sum is (1, 0, 0) + (0, 1, 0) + (-1, 0, 0) = (0, 1, 0).
CVector3 NaiveRotate(const CVector4& q, const CVector3& v)
{
    // The usual unit-quaternion rotation: t = 2 (u × v), v' = v + w t + u × t, with u the vector part.
    const CVector3 u = {q.x, q.y, q.z};
    const CVector3 t = Cross(u, v) * 2.0f;
    return v + t * q.w + Cross(u, t);
}

// Row-major product of two N x N matrices. out must not overlap a or b, because its entries are
// written while later rows and columns are still to be read.
template <int N> void NaiveMultiply(f32* out, const f32* a, const f32* b)
{
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j)
        {
            f32 sum = 0.0f;
            for (int k = 0; k < N; ++k)
                sum += a[i * N + k] * b[k * N + j];
            out[i * N + j] = sum;
        }
}

// Gauss-Jordan elimination with partial pivoting.
template <int N> void NaiveInverse(f32* out, const f32* in)
{
    // The left half starts as the input and the right half as the identity. The row operations
    // that turn the left half into the identity turn the right half into the inverse.
    f32 a[N][2 * N];
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j)
        {
            a[i][j] = in[i * N + j];
            a[i][N + j] = i == j ? 1.0f : 0.0f;
        }
    for (int c = 0; c < N; ++c)
    {
        // The search starts at row c because the rows above already hold finished pivots. Taking
        // the largest candidate keeps the division below from magnifying rounding errors.
        int pivot = c;
        for (int r = c + 1; r < N; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c]))
                pivot = r;
        for (int j = 0; j < 2 * N; ++j)
            std::swap(a[c][j], a[pivot][j]);
        // There is no test for a zero pivot: a singular input would divide by zero here, so
        // callers must pass invertible matrices.
        const f32 inv = 1.0f / a[c][c];
        for (int j = 0; j < 2 * N; ++j)
            a[c][j] *= inv;
        // Clears the column above the pivot as well as below it, so no back substitution is needed
        // afterwards.
        for (int r = 0; r < N; ++r)
        {
            if (r == c)
                continue;
            // Copied out first, because the loop sets a[r][c] itself to zero when j reaches c, and
            // later columns still need the factor.
            const f32 f = a[r][c];
            for (int j = 0; j < 2 * N; ++j)
                a[r][j] -= f * a[c][j];
        }
    }
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j)
            out[i * N + j] = a[i][N + j];
}

// ---- Quaternions ----

struct SQuatData
{
    // Entry i of each array belongs to the same operation: a[i] times b[i], or a[i] applied to
    // v[i].
    std::vector<CVector4> a, b;
    std::vector<CVector3> v;
    SQuatData()
    {
        std::mt19937 gen(1);
        for (int i = 0; i < kBatch; ++i)
        {
            a.push_back(RandomQuat(gen));
            b.push_back(RandomQuat(gen));
            v.push_back(RandomVec(gen, 10.0f));
        }
    }
};
// Built on the first call and then shared. The benchmarks fetch it before their timed loop, so the
// set-up isn't measured and the variants work on identical inputs.
const SQuatData& QuatData()
{
    static const SQuatData data;
    return data;
}

// The output vector is allocated once, outside the loop, so the time covers the arithmetic and the
// stores and no allocation. The benchmarks below that fill an output batch follow the same
// pattern.
void BM_QuatMultiply_Ours(benchmark::State& state)
{
    const SQuatData& d = QuatData();
    std::vector<CVector4> out(kBatch);
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
            QuatMultiply(&out[i], d.a[i], d.b[i]);
        // Nothing reads the results, so without these two calls the compiler could drop the
        // stores, or the whole loop. The first makes the buffer's address escape, the second makes
        // pending writes to memory count as seen.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetItems(state);
}
BENCHMARK(BM_QuatMultiply_Ours);

void BM_QuatMultiply_Scalar(benchmark::State& state)
{
    const SQuatData& d = QuatData();
    std::vector<CVector4> out(kBatch);
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
            out[i] = NaiveQuatMul(d.a[i], d.b[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetItems(state);
}
BENCHMARK(BM_QuatMultiply_Scalar);

void BM_QuatRotateVector_Ours(benchmark::State& state)
{
    const SQuatData& d = QuatData();
    std::vector<CVector3> out(kBatch);
    for (auto _ : state)
    {
        // The vector comes before the quaternion here, the other way round from NaiveRotate.
        for (int i = 0; i < kBatch; ++i)
            QuatRotateVector(&out[i], d.v[i], d.a[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetItems(state);
}
BENCHMARK(BM_QuatRotateVector_Ours);

void BM_QuatRotateVector_Scalar(benchmark::State& state)
{
    const SQuatData& d = QuatData();
    std::vector<CVector3> out(kBatch);
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
            out[i] = NaiveRotate(d.a[i], d.v[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetItems(state);
}
BENCHMARK(BM_QuatRotateVector_Scalar);

void BM_QuatRotateVector_Eigen(benchmark::State& state)
{
    const SQuatData& d = QuatData();
    std::vector<Eigen::Quaternionf> q;
    std::vector<Eigen::Vector3f> v;
    for (int i = 0; i < kBatch; ++i)
    {
        // Eigen's constructor takes w first, while CVector4 keeps it last. The conversion happens
        // before the timed loop, so Eigen is measured on its own types.
        q.emplace_back(d.a[i].w, d.a[i].x, d.a[i].y, d.a[i].z);
        v.emplace_back(d.v[i].x, d.v[i].y, d.v[i].z);
    }
    std::vector<Eigen::Vector3f> out(kBatch);
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
            out[i] = q[i] * v[i];
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetItems(state);
}
BENCHMARK(BM_QuatRotateVector_Eigen);

void BM_QuatToMatrix33_Ours(benchmark::State& state)
{
    const SQuatData& d = QuatData();
    std::vector<CMatrix33> out(kBatch);
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
            QuatToMatrix33(&out[i], d.a[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetItems(state);
}
BENCHMARK(BM_QuatToMatrix33_Ours);

void BM_QuatToMatrix33_Eigen(benchmark::State& state)
{
    const SQuatData& d = QuatData();
    std::vector<Eigen::Quaternionf> q;
    for (int i = 0; i < kBatch; ++i)
        q.emplace_back(d.a[i].w, d.a[i].x, d.a[i].y, d.a[i].z);
    // Matrix3f is column-major by default. That doesn't matter here, as the results are not
    // compared with those of QuatToMatrix33.
    std::vector<Eigen::Matrix3f> out(kBatch);
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
            out[i] = q[i].toRotationMatrix();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetItems(state);
}
BENCHMARK(BM_QuatToMatrix33_Eigen);

// ---- Matrices ----

template <class M, int N, class Fn> void RunMatrixPairs(benchmark::State& state, Fn fn)
{
    // Seeds 2 and 3 are also used by the two multiply benchmarks that write out their own loop, so
    // the contenders multiply the same pairs.
    const auto a = RandomMatrices<M, N>(2);
    const auto b = RandomMatrices<M, N>(3);
    std::vector<M> out(kBatch);
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
            fn(out[i].m, a[i].m, b[i].m);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetItems(state);
}

// Has its own loop because CMatrix33::Multiply takes matrix objects, while RunMatrixPairs hands
// its callback raw float arrays.
void BM_Mat33Multiply_Ours(benchmark::State& state)
{
    const auto a = RandomMatrices<CMatrix33, 3>(2);
    const auto b = RandomMatrices<CMatrix33, 3>(3);
    std::vector<CMatrix33> out(kBatch);
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
            CMatrix33::Multiply(&out[i], a[i], b[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetItems(state);
}
BENCHMARK(BM_Mat33Multiply_Ours);

void BM_Mat33Multiply_Scalar(benchmark::State& state)
{
    RunMatrixPairs<CMatrix33, 3>(state, [](f32* o, const f32* a, const f32* b) { NaiveMultiply<3>(o, a, b); });
}
BENCHMARK(BM_Mat33Multiply_Scalar);

void BM_Mat33Multiply_Eigen(benchmark::State& state)
{
    RunMatrixPairs<CMatrix33, 3>(state,
                                 [](f32* o, const f32* a, const f32* b)
                                 {
                                     using M = Eigen::Matrix<f32, 3, 3, Eigen::RowMajor>;
                                     // Map treats the existing floats as a matrix without copying
                                     // them, and RowMajor matches the layout NaiveMultiply uses.
                                     // noalias lets Eigen write straight into the output without a
                                     // temporary, which is correct only because the output batch
                                     // is separate from both inputs.
                                     Eigen::Map<M>(o).noalias() = Eigen::Map<const M>(a) * Eigen::Map<const M>(b);
                                 });
}
BENCHMARK(BM_Mat33Multiply_Eigen);

void BM_Mat44Multiply_Ours(benchmark::State& state)
{
    const auto a = RandomMatrices<CMatrix44, 4>(2);
    const auto b = RandomMatrices<CMatrix44, 4>(3);
    std::vector<CMatrix44> out(kBatch);
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
            CMatrix44::Multiply(&out[i], a[i], b[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetItems(state);
}
BENCHMARK(BM_Mat44Multiply_Ours);

void BM_Mat44Multiply_Scalar(benchmark::State& state)
{
    RunMatrixPairs<CMatrix44, 4>(state, [](f32* o, const f32* a, const f32* b) { NaiveMultiply<4>(o, a, b); });
}
BENCHMARK(BM_Mat44Multiply_Scalar);

void BM_Mat44Multiply_Eigen(benchmark::State& state)
{
    RunMatrixPairs<CMatrix44, 4>(state,
                                 [](f32* o, const f32* a, const f32* b)
                                 {
                                     using M = Eigen::Matrix<f32, 4, 4, Eigen::RowMajor>;
                                     // Map assumes no special alignment unless told otherwise, so
                                     // Eigen uses unaligned loads and stores on these arrays.
                                     Eigen::Map<M>(o).noalias() = Eigen::Map<const M>(a) * Eigen::Map<const M>(b);
                                 });
}
BENCHMARK(BM_Mat44Multiply_Eigen);

template <class M, int N, class Fn> void RunMatrixSingles(benchmark::State& state, Fn fn)
{
    // One input batch from one seed for the inverse benchmarks. Unlike in RunMatrixPairs the
    // callback gets matrix objects, and callbacks that need the raw floats take .m themselves.
    const auto a = RandomMatrices<M, N>(4);
    std::vector<M> out(kBatch);
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
            fn(out[i], a[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetItems(state);
}

void BM_Mat33Inverse_Ours(benchmark::State& state)
{
    // InverseWithDeterminant expects the determinant from its caller, so computing it is part of
    // the measured work.
    RunMatrixSingles<CMatrix33, 3>(state, [](CMatrix33& o, const CMatrix33& a)
                                   { CMatrix33::InverseWithDeterminant(a, &o, CMatrix33::Determinant(a)); });
}
BENCHMARK(BM_Mat33Inverse_Ours);

void BM_Mat33Inverse_Scalar(benchmark::State& state)
{
    RunMatrixSingles<CMatrix33, 3>(state, [](CMatrix33& o, const CMatrix33& a) { NaiveInverse<3>(o.m, a.m); });
}
BENCHMARK(BM_Mat33Inverse_Scalar);

void BM_Mat33Inverse_Eigen(benchmark::State& state)
{
    RunMatrixSingles<CMatrix33, 3>(state,
                                   [](CMatrix33& o, const CMatrix33& a)
                                   {
                                       using M = Eigen::Matrix<f32, 3, 3, Eigen::RowMajor>;
                                       // For fixed sizes up to 4x4 Eigen inverts by cofactors and
                                       // not by elimination, so this differs from NaiveInverse in
                                       // method as well as in code.
                                       Eigen::Map<M>(o.m) = Eigen::Map<const M>(a.m).inverse();
                                   });
}
BENCHMARK(BM_Mat33Inverse_Eigen);

void BM_Mat44Inverse_Ours(benchmark::State& state)
{
    RunMatrixSingles<CMatrix44, 4>(state, [](CMatrix44& o, const CMatrix44& a) { CMatrix44::Inverse(a, &o); });
}
BENCHMARK(BM_Mat44Inverse_Ours);

void BM_Mat44Inverse_Scalar(benchmark::State& state)
{
    RunMatrixSingles<CMatrix44, 4>(state, [](CMatrix44& o, const CMatrix44& a) { NaiveInverse<4>(o.m, a.m); });
}
BENCHMARK(BM_Mat44Inverse_Scalar);

void BM_Mat44Inverse_Eigen(benchmark::State& state)
{
    RunMatrixSingles<CMatrix44, 4>(state,
                                   [](CMatrix44& o, const CMatrix44& a)
                                   {
                                       using M = Eigen::Matrix<f32, 4, 4, Eigen::RowMajor>;
                                       Eigen::Map<M>(o.m) = Eigen::Map<const M>(a.m).inverse();
                                   });
}
BENCHMARK(BM_Mat44Inverse_Eigen);

// ---- Transforms ----

struct STransformData
{
    // a[i] and b[i] form a pair for composition, and a[i] is applied to p[i] in the point
    // benchmarks.
    std::vector<CTransform> a, b;
    std::vector<CVector3> p;
    STransformData()
    {
        std::mt19937 gen(5);
        // The scale stays in [0.5, 2), away from zero, so that each transform has an inverse.
        std::uniform_real_distribution<f32> s(0.5f, 2.0f);
        for (int i = 0; i < kBatch; ++i)
        {
            CTransform t;
            t.rotation = RandomQuat(gen);
            t.translation = RandomVec(gen, 10.0f);
            t.scale = s(gen);
            a.push_back(t);
            // Only rotation and translation are drawn again, so b[i] has the same scale as a[i]
            // and the composed scale is its square, between 0.25 and 4.
            t.rotation = RandomQuat(gen);
            t.translation = RandomVec(gen, 10.0f);
            b.push_back(t);
            p.push_back(RandomVec(gen, 10.0f));
        }
    }
};
const STransformData& TransformData()
{
    static const STransformData data;
    return data;
}

void BM_TransformPoint_Ours(benchmark::State& state)
{
    const STransformData& d = TransformData();
    std::vector<CVector3> out(kBatch);
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
            CTransform::TransformPoint(&out[i], d.p[i], d.a[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetItems(state);
}
BENCHMARK(BM_TransformPoint_Ours);

void BM_TransformPoint_Scalar(benchmark::State& state)
{
    const STransformData& d = TransformData();
    std::vector<CVector3> out(kBatch);
    for (auto _ : state)
    {
        // Scale, then rotate, then translate. With scale 2, no rotation and translation (1, 0, 0),
        // the point (3, 0, 0) goes to (7, 0, 0).
        for (int i = 0; i < kBatch; ++i)
            out[i] = NaiveRotate(d.a[i].rotation, d.p[i] * d.a[i].scale) + d.a[i].translation;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetItems(state);
}
BENCHMARK(BM_TransformPoint_Scalar);

void BM_TransformCompose_Ours(benchmark::State& state)
{
    const STransformData& d = TransformData();
    std::vector<CTransform> out(kBatch);
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
        {
            // PostMultiply works in place, so each iteration starts again from a copy of a[i];
            // otherwise the transforms would pile up from one iteration to the next. The copy is
            // part of the measured time.
            out[i] = d.a[i];
            out[i].PostMultiply(d.b[i]);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetItems(state);
}
BENCHMARK(BM_TransformCompose_Ours);

void BM_TransformCompose_Scalar(benchmark::State& state)
{
    // The same composition in straightforward scalar code: a ∘ b keeps rotation, translation and scale apart.
    const STransformData& d = TransformData();
    std::vector<CTransform> out(kBatch);
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
        {
            const CTransform& a = d.a[i];
            const CTransform& b = d.b[i];
            // b's translation passes through a's scale and rotation before a's own is added.
            // Without rotation, a with scale 2 and offset 1 and b with scale 3 and offset 5 give
            // offset 5 * 2 + 1 = 11 and scale 6. Point 1 then goes to 17, the same as b first (8)
            // and then a (17).
            out[i].translation = NaiveRotate(a.rotation, b.translation * a.scale) + a.translation;
            out[i].rotation = NaiveQuatMul(a.rotation, b.rotation);
            out[i].scale = a.scale * b.scale;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetItems(state);
}
BENCHMARK(BM_TransformCompose_Scalar);

void BM_TransformInvert_Ours(benchmark::State& state)
{
    const STransformData& d = TransformData();
    std::vector<CTransform> out(kBatch);
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
        {
            // Inverting in place would otherwise flip between a transform and its inverse on
            // alternate iterations. As in the composition, the copy is timed too.
            out[i] = d.a[i];
            out[i].Invert();
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetItems(state);
}
BENCHMARK(BM_TransformInvert_Ours);

void BM_TransformInvert_Eigen(benchmark::State& state)
{
    const STransformData& d = TransformData();
    std::vector<Eigen::Affine3f> in(kBatch), out(kBatch);
    for (int i = 0; i < kBatch; ++i)
    {
        const CTransform& t = d.a[i];
        // The rightmost factor acts first, so this scales, rotates and translates in the same
        // order as the scalar point benchmark. It is built before the timed loop.
        in[i] = Eigen::Translation3f(t.translation.x, t.translation.y, t.translation.z) *
                Eigen::Quaternionf(t.rotation.w, t.rotation.x, t.rotation.y, t.rotation.z) * Eigen::Scaling(t.scale);
    }
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
            out[i] = in[i].inverse(Eigen::Affine);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetItems(state);
}
BENCHMARK(BM_TransformInvert_Eigen);

// ---- Random numbers ----

void BM_Mt19937_Ours(benchmark::State& state)
{
    CRandom r(5489);
    // Adding up the draws makes each one count towards a value that is used. The sum wraps around,
    // which is well defined for an unsigned type.
    u32 sink = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
            sink += r.NextU32();
        benchmark::DoNotOptimize(sink);
    }
    SetItems(state);
}
BENCHMARK(BM_Mt19937_Ours);

void BM_Mt19937_Std(benchmark::State& state)
{
    // Gets the same seed as the run above and also lives outside the loop, so its state carries on
    // between iterations. The generator refills its 624 words at once, so a batch of 1024 draws
    // pays for one or two refills.
    std::mt19937 r(5489);
    u32 sink = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
            sink += r();
        benchmark::DoNotOptimize(sink);
    }
    SetItems(state);
}
BENCHMARK(BM_Mt19937_Std);

void BM_UnitFloat_Ours(benchmark::State& state)
{
    CRandom r(5489);
    // Only keeps the draws from being optimised away. Once the sum reaches 16777216, adding a
    // number below 1 no longer changes it, but the draw is still made.
    f32 sink = 0.0f;
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
            sink += r.NextFloat();
        benchmark::DoNotOptimize(sink);
    }
    SetItems(state);
}
BENCHMARK(BM_UnitFloat_Ours);

void BM_UnitFloat_Std(benchmark::State& state)
{
    std::mt19937 r(5489);
    // Maps the generator's integers to [0, 1), so the time covers both the draw and the
    // conversion.
    std::uniform_real_distribution<f32> u(0.0f, 1.0f);
    f32 sink = 0.0f;
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
            sink += u(r);
        benchmark::DoNotOptimize(sink);
    }
    SetItems(state);
}
BENCHMARK(BM_UnitFloat_Std);

// ---- Shape matching ----

struct SShapeData
{
    // Frames of a body that turns by kStepDegrees about a fixed axis from one frame to the next, a full turn
    // over kFrames, so that the last frame leads back into the first.
    static constexpr int kFrames = 90;
    // Tied to kFrames: 90 * 4 = 360. Changing one without the other would make the step from frame
    // 89 back to frame 0 a jump, and the warm-start benchmark would no longer see even motion.
    static constexpr f32 kStepDegrees = 4.0f;
    // The body's points before any rotation. frames[f][i] is where rest[i] lies in frame f, and
    // the fits rely on this pairing by index.
    std::vector<CVector3> rest;
    std::vector<std::vector<CVector3>> frames;
    CVector3 centre = {1.0f, 2.0f, 3.0f};
    SShapeData()
    {
        std::mt19937 gen(7);
        const CVector4 start = RandomQuat(gen);
        for (int i = 0; i < 1000; ++i)
            rest.push_back(RandomVec(gen, 1.0f));
        const CVector3 tilted = {0.3f, 1.0f, -0.2f};
        // Brought to unit length, since otherwise the sines and cosine below wouldn't form a unit
        // quaternion.
        const CVector3 axis = tilted * (1.0f / Length(tilted));
        for (int f = 0; f < kFrames; ++f)
        {
            // A quaternion holds half the turning angle, here in radians. Frame 45 has turned by
            // 180 degrees, so half is 90 degrees and turn is the axis itself with w near 0.
            const f32 half = 0.5f * static_cast<f32>(f) * kStepDegrees * 3.14159265f / 180.0f;
            const CVector4 turn = {axis.x * std::sin(half), axis.y * std::sin(half), axis.z * std::sin(half),
                                   std::cos(half)};
            CVector4 q;
            // With turn on the left, the start orientation is applied first and the turn then
            // happens about the fixed axis.
            QuatMultiply(&q, turn, start);
            std::vector<CVector3> points;
            for (const CVector3& r : rest)
            {
                CVector3 p;
                QuatRotateVector(&p, r, q);
                // Each coordinate gets noise of up to 0.01, so no rotation fits the points
                // exactly.
                points.push_back(p + centre + RandomVec(gen, 0.01f));
            }
            frames.push_back(std::move(points));
        }
    }
};
const SShapeData& ShapeData()
{
    static const SShapeData data;
    return data;
}

constexpr CMatrix44d kIdentityBasis = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};

// Fits frame 0 from a cold start (the identity basis) every iteration.
void BM_ShapeMatch1000_Ours(benchmark::State& state)
{
    const SShapeData& d = ShapeData();
    const std::vector<CVector3>& points = d.frames[0];
    CVector4 out;
    for (auto _ : state)
    {
        // Reset inside the loop because the fit writes its result back into the basis. Declared
        // outside, it would make each iteration after the first a warm start.
        CMatrix44d basis = kIdentityBasis;
        // The moved points are passed as pointer, stride and count; the rest points have no count
        // of their own and must be at least as many.
        BestFitRotation(&out, d.centre, {points.data(), sizeof(CVector3), points.size()},
                        {d.rest.data(), sizeof(CVector3)}, &basis);
        benchmark::DoNotOptimize(out);
    }
    // One item is a whole fit of 1000 points, so the rate is fits per second and SetItems, which
    // counts batches, isn't used.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShapeMatch1000_Ours);

// Warm start on moving data: each iteration fits the next frame of the turning body from the basis that the
// previous frame left, as a simulation does from one step to the next.
void BM_ShapeMatch1000_OursWarmMoving(benchmark::State& state)
{
    const SShapeData& d = ShapeData();
    // Lives outside the loop, so only the first fit starts from the identity.
    CMatrix44d basis = kIdentityBasis;
    CVector4 out;
    int frame = 0;
    for (auto _ : state)
    {
        const std::vector<CVector3>& points = d.frames[frame];
        BestFitRotation(&out, d.centre, {points.data(), sizeof(CVector3), points.size()},
                        {d.rest.data(), sizeof(CVector3)}, &basis);
        benchmark::DoNotOptimize(out);
        // Going from frame 89 to frame 0 is another 4-degree step, so the motion stays even
        // however many iterations run.
        frame = frame + 1 == SShapeData::kFrames ? 0 : frame + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShapeMatch1000_OursWarmMoving);

// The same fit by the SVD of the covariance (Kabsch), with Eigen's 3x3 Jacobi SVD; it keeps no state, so the
// moving frames cost it the same as a still one.
void BM_ShapeMatch1000_Eigen(benchmark::State& state)
{
    const SShapeData& d = ShapeData();
    Eigen::Matrix3f out;
    int frame = 0;
    for (auto _ : state)
    {
        const std::vector<CVector3>& points = d.frames[frame];
        // Sums rest * moved^T over the point pairs. With this order and c = U S V^T, the best
        // rotation from rest to moved is V U^T; swapping the factors would give its inverse.
        Eigen::Matrix3f c = Eigen::Matrix3f::Zero();
        for (size_t i = 0; i < points.size(); ++i)
        {
            // Only the moved points have the centre taken off, because the rest points are already
            // given relative to it.
            const CVector3 p = points[i] - d.centre;
            c += Eigen::Vector3f(d.rest[i].x, d.rest[i].y, d.rest[i].z) * Eigen::Vector3f(p.x, p.y, p.z).transpose();
        }
        const Eigen::JacobiSVD<Eigen::Matrix3f> svd(c, Eigen::ComputeFullU | Eigen::ComputeFullV);
        Eigen::Matrix3f fix = Eigen::Matrix3f::Identity();
        // V U^T can come out as a reflection, with determinant -1. Flipping the last axis then
        // gives a proper rotation at the least cost, as Eigen sorts the singular values in
        // decreasing order and the last is the smallest.
        fix(2, 2) = (svd.matrixV() * svd.matrixU().transpose()).determinant() < 0.0f ? -1.0f : 1.0f;
        out = svd.matrixV() * fix * svd.matrixU().transpose();
        benchmark::DoNotOptimize(out);
        frame = frame + 1 == SShapeData::kFrames ? 0 : frame + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShapeMatch1000_Eigen);

// ---- Geometric queries ----

struct SQueryData
{
    std::vector<CSphere> spheres;
    std::vector<CAabb> boxes;
    std::vector<COrientedBox> obbs;
    std::vector<CSegment> segments;
    std::vector<CVector3> tri;
    SQueryData()
    {
        std::mt19937 gen(9);
        std::uniform_real_distribution<f32> size(0.2f, 1.5f);
        // One entry more than the batch, because the queries pair entry i with entry i + 1 and the
        // last one, i = 1023, reads entry 1024.
        for (int i = 0; i < kBatch + 1; ++i)
        {
            const CVector3 c = RandomVec(gen, 4.0f);
            spheres.push_back({c, size(gen)});
            const CVector3 h = {size(gen), size(gen), size(gen)};
            // The sphere and both boxes of an entry share a centre, and the boxes also share their
            // half extents. Testing an entry against itself would always hit, hence the pairing
            // with the next one.
            boxes.push_back({c - h, c + h});
            obbs.push_back({c, RandomQuat(gen), h});
            // A segment is an origin and a delta, not two end points. The sweep benchmarks use the
            // same delta as the path of a sphere.
            segments.push_back({RandomVec(gen, 4.0f), RandomVec(gen, 3.0f)});
            tri.push_back(RandomVec(gen, 4.0f));
        }
    }
};
const SQueryData& QueryData()
{
    static const SQueryData data;
    return data;
}

// fn(data, i) runs query i and returns whether it hit. The hits are added up so that the answers
// are used; queries that also write points or parameters are judged by their returned flag alone.
template <class Fn> void RunQueries(benchmark::State& state, Fn fn)
{
    const SQueryData& d = QueryData();
    int hits = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
            hits += fn(d, i) ? 1 : 0;
        benchmark::DoNotOptimize(hits);
    }
    SetItems(state);
}

void BM_Query_SphereSphere(benchmark::State& state)
{
    RunQueries(state, [](const SQueryData& d, int i) { return CSphere::Overlaps(d.spheres[i], d.spheres[i + 1]); });
}
BENCHMARK(BM_Query_SphereSphere);

void BM_Query_SphereAabb(benchmark::State& state)
{
    RunQueries(state, [](const SQueryData& d, int i) { return CSphere::OverlapsAabb(d.spheres[i], d.boxes[i + 1]); });
}
BENCHMARK(BM_Query_SphereAabb);

void BM_Query_AabbAabb(benchmark::State& state)
{
    RunQueries(state, [](const SQueryData& d, int i) { return CAabb::Overlaps(d.boxes[i], d.boxes[i + 1]); });
}
BENCHMARK(BM_Query_AabbAabb);

void BM_Query_ObbObb(benchmark::State& state)
{
    RunQueries(state, [](const SQueryData& d, int i) { return COrientedBox::Overlaps(d.obbs[i], d.obbs[i + 1]); });
}
BENCHMARK(BM_Query_ObbObb);

void BM_Query_SegmentSegment(benchmark::State& state)
{
    RunQueries(state,
               [](const SQueryData& d, int i)
               {
                   CVector3 p, q;
                   ClosestPointsSegmentSegment(d.segments[i], d.segments[i + 1], &p, &q, nullptr, nullptr);
                   // Closer than 1 counts as a hit. Comparing the squared distance with 1 squared
                   // saves a square root.
                   return LengthSquared(p - q) < 1.0f;
               });
}
BENCHMARK(BM_Query_SegmentSegment);

void BM_Query_SegmentAabb(benchmark::State& state)
{
    RunQueries(state,
               [](const SQueryData& d, int i)
               {
                   f32 t0, t1;
                   return CSegment::IntersectAabb(d.segments[i], d.boxes[i + 1], &t0, &t1);
               });
}
BENCHMARK(BM_Query_SegmentAabb);

void BM_Query_SweepSphereTriangle(benchmark::State& state)
{
    RunQueries(state,
               [](const SQueryData& d, int i)
               {
                   f32 t;
                   CVector3 c, n;
                   // Picks two neighbouring corners, with entry i as the third. The remainder
                   // keeps j within 0 to 1022, so j + 1 stays in range: i = 1021 gives 1022, i =
                   // 1022 wraps to 0 and i = 1023 gives 1. The three corners are different entries
                   // for each i.
                   const int j = (i + 1) % (kBatch - 1);
                   return SweepSphereVsTriangle(d.tri[j], d.tri[j + 1], d.tri[i], d.segments[i].origin,
                                                d.segments[i].delta, d.spheres[i].radius, &t, &c, &n);
               });
}
BENCHMARK(BM_Query_SweepSphereTriangle);

void BM_Query_SweptSphereAabb(benchmark::State& state)
{
    // Sphere i moves along the delta of segment i and is tested against the next box; the
    // segment's origin plays no part, as the sphere's own centre is the start.
    RunQueries(state, [](const SQueryData& d, int i)
               { return SweptSphereOverlapsAabb(d.spheres[i], d.segments[i].delta, d.boxes[i + 1]); });
}
BENCHMARK(BM_Query_SweptSphereAabb);

// Symmetric 4x4 matrices as the pose fits hand the Jacobi sweeps: a spread diagonal with off-diagonal entries of
// 1e-1 (a cold start, several sweeps) or 1e-4 (a warm one, few), alternately, each with the identity basis.
struct SJacobiInputs
{
    std::vector<std::array<f64, 16>> a;
    std::vector<CMatrix44d> basis;
    SJacobiInputs()
    {
        std::mt19937 gen(11);
        std::uniform_real_distribution<f64> u(-1.0, 1.0);
        for (int i = 0; i < kBatch; ++i)
        {
            std::array<f64, 16> m{};
            // Even entries get the large off-diagonal values and odd entries the small ones, so
            // each kind makes up half of the batch.
            const f64 off = (i & 1) != 0 ? 1e-4 : 1e-1;
            for (int r = 0; r < 4; ++r)
            {
                // Index r * 5 is the diagonal of a row-major 4x4 matrix. The values lie near 4, 3,
                // 2 and 1, each within 0.2, so neighbours stay at least 0.6 apart.
                m[r * 5] = 4.0 - r + 0.2 * u(gen);
                // Writes each value to both sides of the diagonal to keep the matrix exactly
                // symmetric; r = 1 and c = 2 fill elements 6 and 9.
                for (int c = r + 1; c < 4; ++c)
                    m[r * 4 + c] = m[c * 4 + r] = off * u(gen);
            }
            a.push_back(m);
            CMatrix44d b;
            for (int e = 0; e < 16; ++e)
                b.m[e] = e % 5 == 0 ? 1.0 : 0.0;
            basis.push_back(b);
        }
    }
};

// Times solve over fresh copies of the inputs each iteration: solve(matrices, bases) takes all kBatch of them.
template <class TSolve> void RunJacobiBench(benchmark::State& state, const TSolve& solve)
{
    // Built for each run and kept unchanged as the master copy; its fixed seed gives both solvers
    // the same matrices.
    const SJacobiInputs in;
    std::vector<std::array<f64, 16>> a = in.a;
    std::vector<CMatrix44d> basis = in.basis;
    for (auto _ : state)
    {
        // The solvers work in place, so without fresh copies the second iteration would get
        // matrices that are already solved. The copying is timed, equally for both solvers, and
        // reuses the storage because the sizes match.
        a = in.a;
        basis = in.basis;
        solve(a, basis);
        benchmark::DoNotOptimize(a.data());
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The sweeps one matrix at a time.
void BM_JacobiEigen4_One(benchmark::State& state)
{
    RunJacobiBench(state,
                   [](std::vector<std::array<f64, 16>>& a, std::vector<CMatrix44d>& basis)
                   {
                       for (int i = 0; i < kBatch; ++i)
                           JacobiEigen4(a[i].data(), &basis[i]);
                   });
}
BENCHMARK(BM_JacobiEigen4_One);

// The same matrices kEigenLanes at a time.
void BM_JacobiEigen4_Lanes(benchmark::State& state)
{
    RunJacobiBench(state,
                   [](std::vector<std::array<f64, 16>>& a, std::vector<CMatrix44d>& basis)
                   {
                       for (int i = 0; i < kBatch; i += kEigenLanes)
                       {
                           // The solver takes one pointer per lane, so the matrices stay where
                           // they are in the two vectors. Neighbouring inputs alternate between
                           // large and small off-diagonal values, so a group of two or more lanes
                           // holds both kinds.
                           f64* lanes[kEigenLanes];
                           CMatrix44d* bases[kEigenLanes];
                           for (u32 l = 0; l < kEigenLanes; ++l)
                           {
                               lanes[l] = a[i + l].data();
                               bases[l] = &basis[i + l];
                           }
                           JacobiEigen4Lanes(lanes, bases, kEigenLanes);
                       }
                   });
}
BENCHMARK(BM_JacobiEigen4_Lanes);
} // namespace
