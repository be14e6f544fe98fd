#include "physics/joint_solver.h"

#include "numerics/interpolation.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/skeleton.h"

#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace NZyrEngine
{
namespace
{
constexpr f32 kInf = std::numeric_limits<f32>::infinity();
constexpr f64 kDeterminantEpsilon = 2.220446049250313e-16;

#if defined(__SSE__)
// conj(a) ⊗ b where conjugateA, a ⊗ conj(b) where conjugateB, with QuatMultiply's products and sums a component to a
// lane: lane k is ((p0 + p1) + p2) - p3 in QuatMultiply's order, w's second and third products taken with a's x and
// y negated (w·w + (−x)·x is w·w − x·x to the bit), and a conjugate is a flip of sign bits; so the same bits as
// QuatMultiply on the conjugates on every input but a NaN, whose sign may differ.
CVector4 Product(const CVector4& a, bool conjugateA, const CVector4& b, bool conjugateB)
{
    const __m128 conjugateSigns = _mm_set_ps(0.0f, -0.0f, -0.0f, -0.0f);
    __m128 va = _mm_loadu_ps(&a.x);
    __m128 vb = _mm_loadu_ps(&b.x);
    if (conjugateA)
        va = _mm_xor_ps(va, conjugateSigns);
    if (conjugateB)
        vb = _mm_xor_ps(vb, conjugateSigns);
    const __m128 signW = _mm_set_ps(-0.0f, 0.0f, 0.0f, 0.0f);
    const __m128 p0 = _mm_mul_ps(_mm_shuffle_ps(va, va, _MM_SHUFFLE(3, 3, 3, 3)), vb);
    const __m128 p1 = _mm_mul_ps(_mm_xor_ps(_mm_shuffle_ps(va, va, _MM_SHUFFLE(0, 2, 1, 0)), signW),
                                 _mm_shuffle_ps(vb, vb, _MM_SHUFFLE(0, 3, 3, 3)));
    const __m128 p2 = _mm_mul_ps(_mm_xor_ps(_mm_shuffle_ps(va, va, _MM_SHUFFLE(1, 0, 2, 1)), signW),
                                 _mm_shuffle_ps(vb, vb, _MM_SHUFFLE(1, 1, 0, 2)));
    const __m128 p3 = _mm_mul_ps(_mm_shuffle_ps(va, va, _MM_SHUFFLE(2, 1, 0, 2)),
                                 _mm_shuffle_ps(vb, vb, _MM_SHUFFLE(2, 0, 2, 1)));
    CVector4 out;
    _mm_storeu_ps(&out.x, _mm_sub_ps(_mm_add_ps(_mm_add_ps(p0, p1), p2), p3));
    return out;
}
#else
CVector4 Product(const CVector4& a, bool conjugateA, const CVector4& b, bool conjugateB)
{
    CVector4 out;
    QuatMultiply(&out, conjugateA ? QuatConjugate(a) : a, conjugateB ? QuatConjugate(b) : b);
    return out;
}
#endif

CVector4 Mul(const CVector4& a, const CVector4& b)
{
    return Product(a, false, b, false);
}

// conj(a) ⊗ b.
CVector4 ConjMul(const CVector4& a, const CVector4& b)
{
    return Product(a, true, b, false);
}

// a ⊗ conj(b).
CVector4 MulConj(const CVector4& a, const CVector4& b)
{
    return Product(a, false, b, true);
}

#if defined(__SSE__)
// Cross of the first three lanes, a lane each: a.yzx·b.zxy − a.zxy·b.yzx, Cross's products and difference.
inline __m128 CrossLanes(__m128 a, __m128 b)
{
    const __m128 aYzx = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 0, 2, 1));
    const __m128 aZxy = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 1, 0, 2));
    const __m128 bYzx = _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 0, 2, 1));
    const __m128 bZxy = _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 1, 0, 2));
    return _mm_sub_ps(_mm_mul_ps(aYzx, bZxy), _mm_mul_ps(aZxy, bYzx));
}

// QuatRotateVector's operations a component to a lane (t = 2·(u × v), v + w·t + u × t), so the same bits on every
// input but a NaN, whose sign may differ.
CVector3 Rotate(const CVector3& v, const CVector4& q)
{
    const __m128 u = _mm_loadu_ps(&q.x);
    const __m128 p = _mm_set_ps(0.0f, v.z, v.y, v.x);
    const __m128 t = _mm_mul_ps(CrossLanes(u, p), _mm_set1_ps(2.0f));
    const __m128 w = _mm_shuffle_ps(u, u, _MM_SHUFFLE(3, 3, 3, 3));
    alignas(16) f32 out[4];
    _mm_store_ps(out, _mm_add_ps(_mm_add_ps(p, _mm_mul_ps(w, t)), CrossLanes(u, t)));
    return {out[0], out[1], out[2]};
}
#else
CVector3 Rotate(const CVector3& v, const CVector4& q)
{
    CVector3 out;
    QuatRotateVector(&out, v, q);
    return out;
}
#endif

CVector4 FromRotationVector(const CVector3& v)
{
    CVector4 q;
    QuatFromRotationVector(&q, v);
    return q;
}

// v·M in double, rounded per component.
CVector3 MulD(const CVector3& v, const CMatrix33d& m)
{
    const f64 x = v.x, y = v.y, z = v.z;
    return {static_cast<f32>(x * m.m[0] + y * m.m[3] + z * m.m[6]),
            static_cast<f32>(x * m.m[1] + y * m.m[4] + z * m.m[7]),
            static_cast<f32>(x * m.m[2] + y * m.m[5] + z * m.m[8])};
}

// QuatToRotationVector's operations with its arc cosine passed over where the clamped w is 1: acos(1) is +0
// exactly (C Annex F), so the same bits on every input.
__attribute__((always_inline)) inline CVector3 ToRotationVector(const CVector4& q)
{
    const f64 d = std::sqrt(f64(q.x) * q.x + f64(q.y) * q.y + f64(q.z) * q.z);
    if (d > kTinyRotationVector)
    {
        const f32 w = q.w < -1.0f ? -1.0f : (q.w > 1.0f ? 1.0f : q.w);
        const f64 k = 2.0 * (w == 1.0f ? 0.0 : std::acos(f64(w))) / d;
        return {f32(q.x * k), f32(q.y * k), f32(q.z * k)};
    }
    return {2.0f * q.x, 2.0f * q.y, 2.0f * q.z};
}

// X·(s·J)·X^T for the cross-product matrix X of r (v·X = r × v; rows (0, z, -y), (-z, 0, x), (y, -x, 0)), the
// products with X's zero diagonal left out.
__attribute__((always_inline)) inline CMatrix33d Sandwich(const CVector3& r, const CMatrix33d& j, f64 s)
{
    const f64 x = r.x, y = r.y, z = r.z;
    f64 sj[9];
    for (int e = 0; e < 9; ++e)
        sj[e] = j.m[e] * s;
    f64 t[9];
    for (int c = 0; c < 3; ++c)
    {
        t[c] = z * sj[3 + c] + -y * sj[6 + c];
        t[3 + c] = -z * sj[c] + x * sj[6 + c];
        t[6 + c] = y * sj[c] + -x * sj[3 + c];
    }
    CMatrix33d out;
    for (int i = 0; i < 3; ++i)
    {
        const f64* row = t + 3 * i;
        out.m[3 * i] = row[1] * z + row[2] * -y;
        out.m[3 * i + 1] = row[0] * -z + row[2] * x;
        out.m[3 * i + 2] = row[0] * y + row[1] * -x;
    }
    return out;
}

// The inverse when |det| > 2^-52, else the identity.
__attribute__((always_inline)) inline CMatrix33d InverseOrIdentity(const CMatrix33d& m)
{
    CMatrix33d out;
    PhInvertTensor(m, &out, true);
    return out;
}

CVector4 Conj(const CVector4& q)
{
    return QuatConjugate(q);
}

// True when acos(v) is surely not above limit, so the arc cosine need not be taken: acos(v) = θ is at most
// 2·tan(θ/2) = 2·sqrt((1 - v) / (1 + v)), so 4·(1 - v) <= limit²·(1 + v)·(1 - 10^-3)² puts θ a thousandth below a
// positive limit, far beyond the few ulps of rounding in this test and in acosf. A NaN, v outside [-1, 1]
// (clamped to 0 or π), or a limit not above 0 never passes, and the caller takes the arc cosine as before.
// (AxesSurelyWithinLimits takes the test on three axes at once where there is SSE.)
constexpr f32 kSurelyWithinShrink = 0.998001f;
#if !defined(__SSE__)
bool SurelyWithinLimit(f32 v, f32 limit)
{
    return limit > 0.0f && v <= 1.0f && 4.0f * (1.0f - v) <= limit * limit * kSurelyWithinShrink * (1.0f + v);
}
#endif

// Bit i set where SurelyWithinLimit holds for diagonal entry i of q's rotation matrix and limits[i]: the three
// entries and tests a lane each where there is SSE, each lane QuatRotationDiagonal's and SurelyWithinLimit's
// operations in their order, so the same bits and outcomes.
u32 AxesSurelyWithinLimits(const CVector4& q, const f32 (&limits)[3])
{
#if defined(__SSE__)
    const __m128 v = _mm_loadu_ps(&q.x);
    const __m128 squares = _mm_mul_ps(v, v);
    // Lanes (y², x², x²) and (z², z², y²): the squares of the other two vector components of each axis.
    const __m128 first = _mm_shuffle_ps(squares, squares, _MM_SHUFFLE(0, 0, 0, 1));
    const __m128 second = _mm_shuffle_ps(squares, squares, _MM_SHUFFLE(0, 1, 2, 2));
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 diagonal = _mm_sub_ps(one, _mm_mul_ps(_mm_set1_ps(2.0f), _mm_add_ps(first, second)));
    // Lane 3's limit 0 never passes.
    const __m128 limit = _mm_set_ps(0.0f, limits[2], limits[1], limits[0]);
    const __m128 lhs = _mm_mul_ps(_mm_set1_ps(4.0f), _mm_sub_ps(one, diagonal));
    const __m128 rhs = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(limit, limit), _mm_set1_ps(kSurelyWithinShrink)),
                                  _mm_add_ps(one, diagonal));
    const __m128 pass = _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(limit, _mm_setzero_ps()), _mm_cmple_ps(diagonal, one)),
                                   _mm_cmple_ps(lhs, rhs));
    return static_cast<u32>(_mm_movemask_ps(pass));
#else
    const f32 x = q.x, y = q.y, z = q.z;
    const f32 diagonal[3] = {QuatRotationDiagonal(y * y, z * z), QuatRotationDiagonal(x * x, z * z),
                             QuatRotationDiagonal(x * x, y * y)};
    u32 within = 0;
    for (int i = 0; i < 3; ++i)
        within |= SurelyWithinLimit(diagonal[i], limits[i]) ? 1u << i : 0u;
    return within;
#endif
}

// The error quaternion (A.rot · t) · conj(B.rot) with w >= 0.
CVector4 RotationError(const SPhJointPair& pair, const CVector4& target)
{
    CVector4 e = MulConj(Mul(pair.sideA.pose.rotation, target), pair.sideB.pose.rotation);
    if (e.w < 0.0f)
        e = {-e.x, -e.y, -e.z, -e.w};
    return e;
}
} // namespace

CVector3 PhJointRotationVector(const CVector4& q)
{
    return ToRotationVector(q);
}

CVector4 PhJointQuatProduct(const CVector4& a, bool conjugateA, const CVector4& b, bool conjugateB)
{
    return Product(a, conjugateA, b, conjugateB);
}

CVector3 PhJointRotatedVector(const CVector3& v, const CVector4& q)
{
    return Rotate(v, q);
}

void PhAddPointInertia(CMatrix33d* m, const CVector3& r, f32 mass)
{
    const f64 v[3] = {r.x, r.y, r.z};
    const f64 d = static_cast<f64>(mass) * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            m->m[i * 3 + j] += (i == j ? d : 0.0) - static_cast<f64>(mass) * v[i] * v[j];
}

void PhPointEffectiveMass(CMatrix33d* out, const CVector3& p, const CVector3& c, f32 m, const CMatrix33d& j)
{
    CMatrix33d k = Sandwich(p - c, j, 1.0);
    for (int i = 0; i < 3; ++i)
        k.m[i * 4] += m;
    PhInvertTensor(k, out, false);
}

void PhJointPointCorrection(CVector3* out, const CVector3& pointB, const CVector3& pointA, const CVector3& centreB,
                            const CVector3& centreA, f32 invMassB, f32 invMassA, const CMatrix33d& invInertiaB,
                            const CMatrix33d& invInertiaA)
{
    *out = {0, 0, 0};
    const f32 s = 1.0f / invMassB;
    const CMatrix33d kb = Sandwich(pointB - centreB, invInertiaB, s);
    const CMatrix33d ka = Sandwich(pointA - centreA, invInertiaA, s);
    CMatrix33d k;
    for (int e = 0; e < 9; ++e)
        k.m[e] = kb.m[e] + ka.m[e];
    for (int i = 0; i < 3; ++i)
        k.m[i * 4] += static_cast<f64>(s) * invMassA + 1.0;
    const f64 det = CMatrix33d::Determinant(k);
    if (!(std::fabs(det) > kDeterminantEpsilon))
        return;
    CMatrix33d inv;
    CMatrix33d::InverseWithDeterminant(k, &inv, det);
    const CVector3 g = pointA - pointB;
    const f64 x = g.x, y = g.y, z = g.z;
    *out = {static_cast<f32>((x * inv.m[0] + y * inv.m[3] + z * inv.m[6]) * s),
            static_cast<f32>((x * inv.m[1] + y * inv.m[4] + z * inv.m[7]) * s),
            static_cast<f32>((x * inv.m[2] + y * inv.m[5] + z * inv.m[8]) * s)};
}

void PhClampAxisAngles(CVector4* q, f32 a, f32 b, f32 c)
{
    const f32 limits[3] = {a, b, c};
    for (int round = 0; round < 8; ++round)
    {
        // The diagonal alone settles the common round: every axis surely within its limit.
        const u32 within = AxesSurelyWithinLimits(*q, limits);
        if (within == 7u)
            return;
        CMatrix33 m;
        QuatToMatrix33(&m, *q);
        auto at = [&](int r, int col) { return m.m[r * 3 + col]; };
        auto clampedAcos = [](f32 v) { return std::acos(v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v)); };
        // Axis i past its limit turns back about the other two (j, k cyclic after i) by its excess angle.
        f32 sum[3] = {0, 0, 0};
        int n = 0;
        for (int i = 0; i < 3; ++i)
        {
            if ((within & (1u << i)) != 0)
                continue;
            const f32 angle = clampedAcos(at(i, i));
            if (!(angle > limits[i]))
                continue;
            const int j = (i + 1) % 3;
            const int k = (i + 2) % 3;
            const f32 s = std::sqrt(at(i, k) * at(i, k) + at(i, j) * at(i, j));
            if (s > kEps23)
            {
                const f32 f = (angle - limits[i]) / s;
                sum[j] += f * at(i, k);
                sum[k] -= f * at(i, j);
                ++n;
            }
        }
        if (n == 0)
            return;
        const f32 mean = 1.0f / static_cast<f32>(n);
        *q = Mul(FromRotationVector(CVector3{sum[0] * mean, sum[1] * mean, sum[2] * mean}), *q);
    }
}

// --- One side ---

void SPhJointBodyState::Reset()
{
    pose = CTransform();
    centre = {0, 0, 0};
    inertia = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    inverseInertia = inertia;
    liveTensors = kLiveBoth;
}

void SPhJointBodyState::TurnTensors(const CVector4& q)
{
    switch (liveTensors & kLiveBoth)
    {
    case kLiveBoth:
        PhRotateTensors(&inertia, &inverseInertia, q);
        break;
    case kLiveInertia:
        PhRotateTensor(&inertia, q);
        break;
    case kLiveInverse:
        PhRotateTensor(&inverseInertia, q);
        break;
    default:
        break;
    }
}

namespace
{
// Displace and ApplyCorrectionAtPoint, expanded where the position solve calls them.
__attribute__((always_inline)) inline void DisplaceSide(SPhJointBodyState* side, const CVector4& q, const CVector3& t)
{
    side->pose.translation = side->centre + Rotate(side->pose.translation - side->centre, q) + t;
    side->pose.rotation = Mul(q, side->pose.rotation);
    side->centre.Add(t);
    side->TurnTensors(q);
}

// The turn of a side corrected by lambda at p: the rotation vector (p - centre) x lambda through the inverse tensor.
__attribute__((always_inline)) inline CVector3 CorrectionTurn(const SPhJointBodyState& side, const CVector3& p,
                                                              const CVector3& lambda)
{
    return MulD(Cross(p - side.centre, lambda), side.inverseInertia);
}

// theta with its length l taken to atan(l); kept as it is when l is at most 2^-23.
__attribute__((always_inline)) inline CVector3 BoundTurn(const CVector3& theta)
{
    const f32 len = Length(theta);
    return len > kEps23 ? theta * (std::atan(len) / len) : theta;
}

__attribute__((always_inline)) inline void CorrectSideAtPoint(SPhJointBodyState* side, const CVector3& p,
                                                              const CVector3& lambda)
{
    DisplaceSide(side, FromRotationVector(BoundTurn(CorrectionTurn(*side, p, lambda))), lambda * side->inverseMass);
}

// CorrectSideAtPoint on two distinct sides, b by lambdaB at pB and a by lambdaA at pA. Neither side's correction
// reads the other, so each stage (turn vector, bound, quaternion, displacement) runs for both sides before the
// next: the two chains of square roots, arc tangents and sines overlap instead of running one after the other.
__attribute__((always_inline)) inline void CorrectSidesAtPoints(SPhJointBodyState* b, const CVector3& pB,
                                                                const CVector3& lambdaB, SPhJointBodyState* a,
                                                                const CVector3& pA, const CVector3& lambdaA)
{
    const CVector3 thetaB = BoundTurn(CorrectionTurn(*b, pB, lambdaB));
    const CVector3 thetaA = BoundTurn(CorrectionTurn(*a, pA, lambdaA));
    const CVector4 qB = FromRotationVector(thetaB);
    const CVector4 qA = FromRotationVector(thetaA);
    DisplaceSide(b, qB, lambdaB * b->inverseMass);
    DisplaceSide(a, qA, lambdaA * a->inverseMass);
}
} // namespace

void SPhJointBodyState::ApplyCorrectionAtPoint(const CVector3& p, const CVector3& lambda)
{
    CorrectSideAtPoint(this, p, lambda);
}

void SPhJointBodyState::Displace(const CVector4& q, const CVector3& t)
{
    DisplaceSide(this, q, t);
}

void SPhJointBodyState::RotateAboutPoint(const CVector4& q, const CVector3& p)
{
    centre = p + Rotate(centre - p, q);
    pose.translation = p + Rotate(pose.translation - p, q);
    pose.rotation = Mul(q, pose.rotation);
    TurnTensors(q);
}

void SPhJointBodyState::RotateAboutCentre(const CVector4& q)
{
    pose.translation = centre + Rotate(pose.translation - centre, q);
    pose.rotation = Mul(q, pose.rotation);
    TurnTensors(q);
}

void SPhJointBodyState::RotateAboutOrigin(const CVector4& q)
{
    centre = pose.translation + Rotate(centre - pose.translation, q);
    pose.rotation = Mul(q, pose.rotation);
    TurnTensors(q);
}

void SPhJointBodyState::Translate(const CVector3& t)
{
    pose.translation.Add(t);
    centre.Add(t);
}

// --- The pair ---

void SPhJointPair::SolvePosition(EPhRelativeRotation relative)
{
    SPhJointBodyState& a = sideA;
    SPhJointBodyState& b = sideB;
    CVector3 pA = Rotate(anchor, a.pose.rotation) + a.pose.translation;
    if (a.active != 0 && b.active != 0)
    {
        CVector3 lambda;
        PhJointPointCorrection(&lambda, b.pose.translation, pA, b.centre, a.centre, b.inverseMass, a.inverseMass,
                               b.inverseInertia, a.inverseInertia);
        const CVector3 pB = b.pose.translation;
        CorrectSidesAtPoints(&b, pB, lambda, &a, pA, -lambda);
    }
    else if (a.active != 0)
    {
        CMatrix33d k;
        PhPointEffectiveMass(&k, pA, a.centre, a.inverseMass, a.inverseInertia);
        a.ApplyCorrectionAtPoint(pA, MulD(b.pose.translation - pA, k));
    }
    else if (b.active != 0)
    {
        CMatrix33d k;
        PhPointEffectiveMass(&k, b.pose.translation, b.centre, b.inverseMass, b.inverseInertia);
        const CVector3 pB = b.pose.translation;
        b.ApplyCorrectionAtPoint(pB, MulD(pA - pB, k));
    }
    // The exact closing step.
    pA = Rotate(anchor, a.pose.rotation) + a.pose.translation;
    const CVector3 g = pA - b.pose.translation;
    if (a.active != 0 && b.active != 0)
    {
        const f32 sum = a.inverseMass + b.inverseMass;
        if (sum > 0.0f)
        {
            b.Translate(g * (b.inverseMass / sum));
            a.Translate(g * (-a.inverseMass / sum));
        }
    }
    else if (a.active != 0)
        a.Translate(-g);
    else if (b.active != 0)
        b.Translate(g);
    if (relative == EPhRelativeRotation::Update)
        relativeRotation = ConjMul(a.pose.rotation, b.pose.rotation);
}

void SPhJointPair::SolveRotation(const CVector4& target, EPhRelativeRotation relative)
{
    SPhJointBodyState& a = sideA;
    SPhJointBodyState& b = sideB;
    const CVector3 v = ToRotationVector(RotationError(*this, target));
    if (a.active != 0 && b.active != 0)
    {
        const CVector3 uB = MulD(v, b.inverseInertia);
        const CVector3 uA = MulD(v, a.inverseInertia);
        const f32 n = Length(uA + uB);
        if (!(n < kEps23))
        {
            const f32 k = Length(v) / n;
            // Both turns are formed before either side moves: neither reads the other side.
            const CVector4 qB = FromRotationVector(k * uB);
            const CVector4 qA = FromRotationVector(-k * uA);
            b.RotateAboutCentre(qB);
            a.RotateAboutCentre(qA);
        }
    }
    else if (a.active != 0)
    {
        const CVector3 u = MulD(v, a.inverseInertia);
        if (!(Length(u) < kEps23))
            a.RotateAboutCentre(FromRotationVector(-(Length(v) / Length(u)) * u));
    }
    else if (b.active != 0)
    {
        const CVector3 u = MulD(v, b.inverseInertia);
        if (!(Length(u) < kEps23))
            b.RotateAboutCentre(FromRotationVector((Length(v) / Length(u)) * u));
    }
    if (relative == EPhRelativeRotation::Update)
        relativeRotation = ConjMul(a.pose.rotation, b.pose.rotation);
}

namespace
{
// True when every entry of t is at most 1e30 in size (NaN fails), all nine compared, two to a vector where there is
// SSE2.
bool TensorWithinBound(const CMatrix33d& t)
{
#if defined(__SSE2__)
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    const __m128d bound = _mm_set1_pd(1e30);
    // The last entry fills both lanes.
    __m128d within = _mm_cmple_pd(_mm_and_pd(_mm_load1_pd(t.m + 8), magnitude), bound);
    for (int e = 0; e < 8; e += 2)
        within = _mm_and_pd(within, _mm_cmple_pd(_mm_and_pd(_mm_loadu_pd(t.m + e), magnitude), bound));
    return _mm_movemask_pd(within) == 3;
#else
    bool within = true;
    for (int e = 0; e < 9; ++e)
        within = within && std::fabs(t.m[e]) <= 1e30;
    return within;
#endif
}

// True when the turn of two moving sides about the pivot inverts only finite tensors: |b.mass| in [1e-30, 1e30],
// |a.mass / b.mass| (rho, in floats) and the pivot's float offsets from both centres at most 1e30, every tensor
// entry at most 1e30 (NaN fails each test). The mass-scaled tensors are then below 1e60 and the point terms added
// below 4e90, so adjugates (below 4e181), determinants (below 4e272) and inverses (at most 4e181 / 2^-52) stay
// finite, and a zero error vector maps to zero turns through them.
bool PivotTurnIsFinite(const SPhJointBodyState& a, const SPhJointBodyState& b, const CVector3& pivot)
{
    constexpr f32 kLow = 1e-30f;
    constexpr f32 kHigh = 1e30f;
    const f32 mb = std::fabs(b.mass);
    if (!(mb >= kLow && mb <= kHigh && std::fabs(a.mass / b.mass) <= kHigh))
        return false;
    const CVector3 rb = pivot - b.centre;
    const CVector3 ra = pivot - a.centre;
    const f32 offsets[6] = {rb.x, rb.y, rb.z, ra.x, ra.y, ra.z};
    bool finite = true;
    for (f32 r : offsets)
        finite = finite && std::fabs(r) <= kHigh;
    return finite && TensorWithinBound(b.inertia) && TensorWithinBound(a.inertia);
}

// True when the turn of one moving side s about the pivot inverts only a finite tensor: |s.mass|, the pivot's
// float offset from its centre and every tensor entry at most 1e30 (NaN fails), so that the tensor with its point
// term stays below 1e100 and, as for two sides, its inverse is finite.
bool SidePivotTurnIsFinite(const SPhJointBodyState& s, const CVector3& pivot)
{
    constexpr f32 kHigh = 1e30f;
    const CVector3 r = pivot - s.centre;
    return std::fabs(s.mass) <= kHigh && std::fabs(r.x) <= kHigh && std::fabs(r.y) <= kHigh &&
           std::fabs(r.z) <= kHigh && TensorWithinBound(s.inertia);
}

// The pivot rotation from the error e and its rotation vector v; the relative rotation is the caller's.
void TurnAboutPivot(SPhJointPair* pair, const CVector4& e, const CVector3& v, bool direct)
{
    SPhJointBodyState& a = pair->sideA;
    SPhJointBodyState& b = pair->sideB;
    const CVector3 pivot = b.pose.translation;
    if (a.active != 0 && b.active != 0)
    {
        const f32 rho = a.mass / b.mass;
        const CVector3 c0 = (b.centre + rho * a.centre) * (1.0f / (rho + 1.0f));
        CMatrix33d ib = b.inertia, ia = a.inertia;
        for (int i = 0; i < 9; ++i)
        {
            ib.m[i] /= b.mass;
            ia.m[i] /= b.mass;
        }
        PhAddPointInertia(&ib, pivot - b.centre, 1.0f);
        PhAddPointInertia(&ia, pivot - a.centre, rho);
        const CVector3 uB = MulD(v, InverseOrIdentity(ib));
        const CVector3 uA = MulD(v, InverseOrIdentity(ia));
        const f32 n = Length(uA + uB);
        if (!(n < kEps23))
        {
            const f32 k = Length(v) / n;
            // Both turns are formed before either side moves: neither reads the other side.
            const CVector4 qB = FromRotationVector(k * uB);
            const CVector4 qA = FromRotationVector(-k * uA);
            b.RotateAboutOrigin(qB);
            a.RotateAboutPoint(qA, pivot);
            const CVector3 c1 = (b.centre + rho * a.centre) * (1.0f / (rho + 1.0f));
            b.Translate(c0 - c1);
            a.Translate(c0 - c1);
        }
    }
    else if (b.active != 0)
    {
        if (direct)
            b.RotateAboutOrigin(e);
        else
        {
            CMatrix33d i = b.inertia;
            PhAddPointInertia(&i, pivot - b.centre, b.mass);
            const CVector3 u = MulD(v, InverseOrIdentity(i));
            b.RotateAboutOrigin(Length(u) < kEps23 ? e : FromRotationVector((Length(v) / Length(u)) * u));
        }
    }
    else if (a.active != 0)
    {
        if (direct)
            a.RotateAboutPoint(Conj(e), pivot);
        else
        {
            CMatrix33d i = a.inertia;
            PhAddPointInertia(&i, pivot - a.centre, a.mass);
            const CVector3 u = -MulD(v, InverseOrIdentity(i));
            a.RotateAboutPoint(Length(u) < kEps23 ? Conj(e) : FromRotationVector((Length(v) / Length(u)) * u),
                               pivot);
        }
    }
}
} // namespace

// A zero error vector: the turn would invert the pivot tensors only to find the turn's length 0, and then leave two
// moving sides as they are or turn one moving side by the error itself. Where PivotTurnIsFinite or
// SidePivotTurnIsFinite shows that no inverse entry is infinite or NaN, every product with the zero vector is a
// zero, so the sides take that outcome without the inverses being formed.
void SPhJointPair::SolveRotationAboutPivot(const CVector4& target, bool direct, EPhRelativeRotation relative)
{
    const CVector4 e = RotationError(*this, target);
    const CVector3 v = ToRotationVector(e);
    bool passedOver = false;
    if (v.x == 0.0f && v.y == 0.0f && v.z == 0.0f)
    {
        const CVector3 pivot = sideB.pose.translation;
        const bool both = sideA.active != 0 && sideB.active != 0;
        if (both && PivotTurnIsFinite(sideA, sideB, pivot))
            passedOver = true;
        // One moving side: its zero turn through the inverse falls back to the error itself.
        else if (!both && !direct && sideB.active != 0 && SidePivotTurnIsFinite(sideB, pivot))
        {
            sideB.RotateAboutOrigin(e);
            passedOver = true;
        }
        else if (!both && !direct && sideA.active != 0 && SidePivotTurnIsFinite(sideA, pivot))
        {
            sideA.RotateAboutPoint(Conj(e), pivot);
            passedOver = true;
        }
    }
    if (!passedOver)
        TurnAboutPivot(this, e, v, direct);
    if (relative == EPhRelativeRotation::Update)
        relativeRotation = ConjMul(sideA.pose.rotation, sideB.pose.rotation);
}

void SPhJointPair::SolveRotationAboutPivotPlain(const CVector4& target, bool direct)
{
    const CVector4 e = RotationError(*this, target);
    TurnAboutPivot(this, e, QuatToRotationVector(e), direct);
    relativeRotation = ConjMul(sideA.pose.rotation, sideB.pose.rotation);
}

// --- The joint's solve ---

void CPhJoint::ApplyDrive(CVector4* r) const
{
    if (driveThreshold == 0.0f && driveStiffness == 0.0f)
        return;
    CVector4 d = MulConj(*r, referenceRotation);
    if (d.w < 0.0f)
        d = {-d.x, -d.y, -d.z, -d.w};
    f32 angle = 0.0f;
    CVector3 axis;
    QuatToAxisAngle(d, &angle, &axis);
    const CPhZone* zone = skeleton != nullptr ? skeleton->GetZone() : nullptr;
    const f32 dt = zone != nullptr ? zone->dt : 0.0f;
    if (driveStiffness != 1.0f && std::fabs(angle) >= dt * driveThreshold)
    {
        CVector4 turn;
        QuatFromAxisAngle(&turn, (1.0f - driveStiffness) * angle, axis);
        *r = Mul(turn, referenceRotation);
    }
    else
        *r = referenceRotation;
}

void CPhJoint::UpdateParentLimitRotation()
{
    parentLimitRotation = Mul(restLocalPose.rotation, descriptor->parentLimitFrame);
}

void CPhJoint::TargetRotation(CVector4* r) const
{
    ApplyDrive(r);
    const CVector4& p = parentLimitRotation;
    const CVector4 c = Mul(*r, descriptor->childLimitFrame);
    CVector4 l = ConjMul(p, c);
    PhClampAxisAngles(&l, limitX, limitY, limitZ);
    *r = MulConj(Mul(p, l), descriptor->childLimitFrame);
    if ((skeleton->skeletonFlags & CPhSkeleton::kFlagPoseBlend) != 0)
    {
        CVector4 blended;
        QuatSlerp(&blended, rotationBlend, *r, driveTarget.rotation);
        *r = blended;
    }
}

namespace
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The solve with every call it makes within this file inlined, built for AVX. VEX encoding only: the same scalar
// and packed operations on the same values (AVX has no fused multiply-add), in fewer instructions (three-operand
// forms instead of register copies), so the same bits; only where both inputs of an operation are NaN may the other
// NaN be passed on.
__attribute__((target("avx"), flatten)) void SolveJointAvx(CPhJoint* joint, int mode)
{
    joint->SolveHere(mode);
}

// Asked once when the program starts, so a solve reads a plain flag.
const bool kSolveWithAvx = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
}();
#endif
} // namespace

void CPhJoint::Solve(int mode)
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (kSolveWithAvx)
    {
        SolveJointAvx(this, mode);
        return;
    }
#endif
    SolveHere(mode);
}

void CPhJoint::SolvePlain(int mode)
{
    SolveHere(mode);
}

void CPhJoint::SolveHere(int mode)
{
    if ((skeleton->skeletonFlags & CPhSkeleton::kFlagKinematic) != 0 || HasFlag(kPinned))
        return;
    // Every field the solve reads is loaded or set before it is read, so none starts with a default.
    SPhJointPair pair(kPhUnset);
    LoadPair(&pair);
    SolvePair(&pair, mode);
}

void CPhJoint::LoadPair(SPhJointPair* pair) const
{
    const f32 b = parentJoint != nullptr ? parentJoint->dominance : kInf;
    const f32 c = dominance;
    pair->sideA.active = parentJoint != nullptr && b <= c && !parentJoint->HasFlag(kImmovable) ? 1 : 0;
    pair->sideB.active = (b >= c || std::isnan(b) || std::isnan(c)) && !HasFlag(kImmovable) ? 1 : 0;
    GetParentFrame(&pair->sideA.pose);
    pair->sideB.pose = pose;
    pair->anchor = driveTarget.translation;
    auto copySide = [](SPhJointBodyState* s, const CPhJoint& j) {
        s->mass = j.mass;
        s->inverseMass = j.inverseMass;
        s->centre = j.com;
        s->inertia = j.inertia;
        s->inverseInertia = j.inverseInertia;
    };
    if (pair->sideA.active != 0)
        copySide(&pair->sideA, *parentJoint);
    if (pair->sideB.active != 0)
        copySide(&pair->sideB, *this);
}

void CPhJoint::SolvePair(SPhJointPair* loaded, int mode)
{
    SPhJointPair& pair = *loaded;
    // Mode 1 hands both sides' turned tensors to the joints; mode 0 keeps only the poses, so each step turns just
    // the tensors a later step of this solve reads: the rotation reads the inverses and the position step reads
    // them before it turns its side; the pivot rotation reads the inertia the position step turned.
    const bool keepTensors = mode != 0;
    auto setLive = [&pair, keepTensors](u32 live) {
        pair.sideA.liveTensors = pair.sideB.liveTensors = keepTensors ? SPhJointBodyState::kLiveBoth : live;
    };
    if (pair.sideA.active != 0 || pair.sideB.active != 0)
    {
        // The relative rotation is read only as the start of the target rotation: no step after that updates it.
        if ((skeleton->skeletonFlags & CPhSkeleton::kFlagRotationFirst) != 0)
        {
            CVector4 t = ConjMul(pair.sideA.pose.rotation, pair.sideB.pose.rotation);
            TargetRotation(&t);
            setLive(SPhJointBodyState::kLiveInverse);
            pair.SolveRotation(t, EPhRelativeRotation::Leave);
            setLive(0);
            pair.SolvePosition(EPhRelativeRotation::Leave);
        }
        else
        {
            setLive(SPhJointBodyState::kLiveInertia);
            pair.SolvePosition();
            CVector4 t = pair.relativeRotation;
            TargetRotation(&t);
            const bool direct = limitX < kEps23 || limitY < kEps23 || limitZ < kEps23;
            setLive(0);
            pair.SolveRotationAboutPivot(t, direct, EPhRelativeRotation::Leave);
        }
    }
    if (!HasFlag(kImmovable) && pair.sideB.active != 0)
    {
        // Mode 0 marks the joint when its accumulated correction is applied (Finish), so that concurrent solves
        // of other joints never write this joint's flag word.
        if (mode == 0)
        {
            CVector3 position, rotation;
            CorrectionTowards(pair.sideB.pose, 1.0f, &position, &rotation);
            accPosition.Add(position);
            accRotation.Add(rotation);
            accWeight += 1.0f;
        }
        else
        {
            SetPose(pair.sideB.pose, pair.sideB.inertia, pair.sideB.inverseInertia);
            jointFlags |= kCorrected;
        }
    }
    CPhJoint* parent = parentJoint;
    if (parent != nullptr && !parent->HasFlag(kImmovable) && pair.sideA.active != 0 &&
        parent->HasFlag(kWeightedFreeAttachment) && !parent->HasFlag(kPinned))
    {
        if (mode == 0)
        {
            CVector3 position, rotation;
            parent->CorrectionTowards(pair.sideA.pose, 1.0f, &position, &rotation);
            toParentPosition.Add(position);
            toParentRotation.Add(rotation);
            toParentWeight += 1.0f;
        }
        else
        {
            parent->SetPose(pair.sideA.pose, pair.sideA.inertia, pair.sideA.inverseInertia);
            parent->jointFlags |= kCorrected;
        }
    }
}

void CPhJoint::CorrectionTowards(const CTransform& corrected, f32 w, CVector3* position, CVector3* rotation) const
{
    CVector4 q = MulConj(corrected.rotation, pose.rotation);
    if (q.w < 0.0f)
        q = {-q.x, -q.y, -q.z, -q.w};
    const CVector3 delta = corrected.translation + Rotate(com - pose.translation, q) - com;
    *position = w * delta;
    *rotation = w * ToRotationVector(q);
}

namespace
{
struct SCorrectionSum
{
    CVector3 position = {0, 0, 0};
    CVector3 rotation = {0, 0, 0};
    f32 weight = 0.0f;
    void Add(const CVector3& p, const CVector3& r, f32 w)
    {
        if (!(w > 0.0f))
            return;
        position.Add(p);
        rotation.Add(r);
        weight += w;
    }
};

// Adds the corrections of the sibling list from child on (held in descending joint order) in ascending joint
// order, the parent's own among them at its place, and clears the children's.
void SumInJointOrder(CPhJoint* parent, CPhJoint* child, SCorrectionSum* sum, bool* ownAdded)
{
    if (child == nullptr)
        return;
    SumInJointOrder(parent, child->nextSibling, sum, ownAdded);
    if (!*ownAdded && parent < child)
    {
        sum->Add(parent->accPosition, parent->accRotation, parent->accWeight);
        *ownAdded = true;
    }
    sum->Add(child->toParentPosition, child->toParentRotation, child->toParentWeight);
    child->toParentPosition = child->toParentRotation = {0, 0, 0};
    child->toParentWeight = 0.0f;
}
} // namespace

void CPhJoint::Finish()
{
    SCorrectionSum sum;
    bool ownAdded = false;
    SumInJointOrder(this, firstChild, &sum, &ownAdded);
    if (!ownAdded)
        sum.Add(accPosition, accRotation, accWeight);
    accPosition = accRotation = {0, 0, 0};
    accWeight = 0.0f;
    if (!(sum.weight > 0.0f))
        return;
    jointFlags |= kCorrected;
    const CVector3 delta = sum.position * (1.0f / sum.weight);
    const CVector4 q = FromRotationVector(sum.rotation * (1.0f / sum.weight));
    pose.rotation = Mul(q, pose.rotation);
    pose.translation = com + Rotate(pose.translation - com, q) + delta;
    PhRotateTensors(&inertia, &inverseInertia, q);
}

void CPhJoint::SetPose(const CTransform& corrected, const CMatrix33d& turnedInertia,
                       const CMatrix33d& turnedInverse)
{
    pose = corrected;
    QuatNormalize(&pose.rotation);
    inertia = turnedInertia;
    inverseInertia = turnedInverse;
}
} // namespace NZyrEngine
