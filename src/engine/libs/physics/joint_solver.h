#pragma once

#include "base/types.h"
#include "numerics/matrix.h"
#include "numerics/transform.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// Chooses the constructors that leave fields for the caller to set before anything reads them.
struct SPhUnset
{
};
constexpr SPhUnset kPhUnset{};

// One side of a two-body joint correction: a rigid body with a pose (for the
// joint side the position is the pivot), mass properties and world inertia
// about its centre of mass. The solve is positional: corrections move and
// turn the pose and carry the centre and both tensors along. Tensors are
// double precision; points and quaternions single.
struct SPhJointBodyState
{
    // Which tensors a turn carries along (liveTensors): a caller that reads neither tensor again clears both bits,
    // and the turns then leave the tensors as they were.
    static constexpr u32 kLiveInertia = 0x1;
    static constexpr u32 kLiveInverse = 0x2;
    static constexpr u32 kLiveBoth = kLiveInertia | kLiveInverse;

    i32 active;
    u32 liveTensors;
    CTransform pose;
    f32 mass;
    f32 inverseMass;
    CVector3 centre;
    CMatrix33d inertia;
    CMatrix33d inverseInertia;

    // Inactive and massless, with Reset's pose, centre and tensors.
    SPhJointBodyState() : active(0), mass(0.0f), inverseMass(0.0f) { Reset(); }
    // Every field but the pose (identity) unset.
    explicit SPhJointBodyState(SPhUnset) {}
    // Identity pose, zero centre, identity tensors, both live (active and masses are the caller's).
    void Reset();
    // Rigid correction by the positional impulse lambda at world point p; the turn is bounded by atan.
    void ApplyCorrectionAtPoint(const CVector3& p, const CVector3& lambda);
    // Rotates about the centre by q, then translates by t.
    void Displace(const CVector4& q, const CVector3& t);
    void RotateAboutPoint(const CVector4& q, const CVector3& p);
    void RotateAboutCentre(const CVector4& q);
    void RotateAboutOrigin(const CVector4& q);
    // Moves pose position and centre by t.
    void Translate(const CVector3& t);
    // Turns the live tensors by q.
    void TurnTensors(const CVector4& q);
};

// Whether a pair's solve step ends by setting relativeRotation to conj(A.rot)·B.rot (Update) or leaves it as it
// was (Leave), for a caller that reads it no more; the sides come out the same either way.
enum class EPhRelativeRotation : u8
{
    Update,
    Leave,
};

// A parent side A and a joint side B, the anchor (B's origin in A's frame, rotation only) and conj(A.rot)·B.rot.
struct SPhJointPair
{
    SPhJointBodyState sideA;
    SPhJointBodyState sideB;
    CVector3 anchor = {0, 0, 0};
    CVector4 relativeRotation = kQuatIdentity;

    // Both sides as SPhJointBodyState's default leaves them.
    SPhJointPair() = default;
    // Both sides' fields but their poses unset.
    explicit SPhJointPair(SPhUnset) : sideA(kPhUnset), sideB(kPhUnset) {}

    // Puts B's origin on the anchor (exactly, after the effective-mass step).
    void SolvePosition(EPhRelativeRotation relative = EPhRelativeRotation::Update);
    // Turns the sides about their centres so the relative rotation becomes target.
    void SolveRotation(const CVector4& target, EPhRelativeRotation relative = EPhRelativeRotation::Update);
    // Turns the sides about B's origin so the relative rotation becomes target; direct turns by the whole error.
    void SolveRotationAboutPivot(const CVector4& target, bool direct,
                                 EPhRelativeRotation relative = EPhRelativeRotation::Update);
    // SolveRotationAboutPivot forming both pivot inverses even where the error is zero: the reference its
    // pass-over is tested against.
    void SolveRotationAboutPivotPlain(const CVector4& target, bool direct);
};

// Enforces the angle of each rotated axis to its limit (radians), at most 8 rounds.
void PhClampAxisAngles(CVector4* q, f32 a, f32 b, f32 c);
// out = (m·E + [r]x·J·[r]x^T)^-1 with r = p - c; zero when singular.
void PhPointEffectiveMass(CMatrix33d* out, const CVector3& p, const CVector3& c, f32 m, const CMatrix33d& j);
// The two-sided point correction lambda that closes B point onto A point.
void PhJointPointCorrection(CVector3* out, const CVector3& pointB, const CVector3& pointA, const CVector3& centreB,
                            const CVector3& centreA, f32 invMassB, f32 invMassA, const CMatrix33d& invInertiaB,
                            const CMatrix33d& invInertiaA);
// m += mass·(|r|^2 E - r r^T), in double.
void PhAddPointInertia(CMatrix33d* m, const CVector3& r, f32 mass);
// QuatToRotationVector as the joint solve expands it in place: the same bits on every input.
CVector3 PhJointRotationVector(const CVector4& q);
// QuatMultiply (a ⊗ b, each conjugated first where asked) as the joint solve forms it, a component to a vector lane:
// the same bits on every input but a NaN, which may come out with the other sign.
CVector4 PhJointQuatProduct(const CVector4& a, bool conjugateA, const CVector4& b, bool conjugateB);
// QuatRotateVector (v turned by q) as the joint solve forms it, a component to a vector lane: the same bits on every
// input but a NaN, which may come out with the other sign.
CVector3 PhJointRotatedVector(const CVector3& v, const CVector4& q);
} // namespace NZyrEngine
