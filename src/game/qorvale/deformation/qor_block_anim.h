// The shield block: while a player holds the shield the character's rest shape is mapped from a sphere onto a
// cube (each rest point pushed out along its direction until its largest block coordinate equals its length),
// scaled, and sheared to and fro along the direction the character was moving when the block began. The block's
// axes (side, up, forward) are fixed at the start from the entity's up vector and the root body's velocity. Once
// the character touches the ground the contact normal and sideways speed are captured, upward motion along the
// normal is removed every frame and, after the pin delay, the particles in the lowest tenth of the body are
// pinned. Near the end the shape flickers between block and normal shape as a warning, attached children are
// pushed outward by their attachment scales, and after the block the visual scale dips once and recovers.
//
// Settings under "block_animations|<name>": "|duration", "|pinlimit", "|pindelay", "|shear|range[0..1]",
// "|shear|magnitude", "|shear|frequency", "|shear|falloff", "|shear|maxspeed", "|scale|range[0..1]",
// "|scale|magnitude", "|scale|falloff", "|recovery|scale", "|recovery|time", "|warning|range[0..1]",
// "|warning|frequency[0..1]", "|warning|amplitude[0..1]" and "|scale|attachments" ([name, scale] pairs).
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "game/qorvale/deformation/qor_squish_anim.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
struct SQorEntity;
struct SQorEnvironment;
class CJson;

struct SQorBlockAttachScale
{
    u64 attachment;
    f32 scale;
};

struct SQorBlockAnim
{
    static constexpr u64 kContact = 1u;

    explicit SQorBlockAnim(SQorEntity& entity);

    // Starts a fresh block from configuration under path; angle (radians) is the largest tilt from the
    // environment's up at which ground contact counts.
    void Start(const CJson& configuration, const char* path, f32 angle);
    // strength := x clamped to [0, 1]; the duration is scaled by it.
    void SetStrength(f32 x);
    // The animation pass (dt in seconds): contact, pins, the scale, shear and warning factors, child offsets.
    void Update(f32 dt);
    // The shape pass: every body toward the block shape, then the pins.
    void ApplyShape();
    // The block shape of placed rest position rest (world orientation, about the reference point).
    CVector3 DeformPoint(const CVector3& rest) const;
    // Makes the block idle (the recovery dip still plays).
    void Finish() { strength = duration = elapsed = contactTime = 0.0f; }
    // Drops the pins and the captured contact.
    void ResetContact();
    bool IsActive() const { return strength != 0.0f && duration > elapsed; }
    bool HasContact() const { return (flags & kContact) != 0; }
    // The scale factor while active; afterwards one cosine dip to the recovery scale over the recovery time.
    f32 GetVisualScale() const;
    // The block axes from up and velocity, and the rest-to-block transform of the root body.
    void ComputeFrame(const struct CPhBody& root, const CVector3& up);

    SQorEnvironment* environment = nullptr;
    u64 entityId = ~0ull;
    CArray<SQorDeformPin> pins{32};
    CArray<SQorBlockAttachScale> attachmentScales{32};
    CMatrix34 restToBlock = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    // Rows side, up, forward.
    CMatrix33 basis = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    CVector4 orientation = {0.0f, 0.0f, 0.0f, 1.0f};
    f32 pinLimit = 0.0f;
    f32 pinDelay = 0.0f;
    f32 strength = 0.0f;
    f32 duration = 0.0f;
    f32 elapsed = 0.0f;
    f32 contactTime = 0.0f;
    f32 scaleFactor = 1.0f;
    f32 shear = 0.0f;
    f32 shapeFactor = 0.0f;
    f32 appliedScale = 1.0f;
    f32 shearRange[2] = {};
    f32 shearMagnitude = 0.0f;
    f32 shearFrequency = 0.0f;
    f32 shearFalloff = 0.0f;
    f32 shearMaxSpeed = 0.0f;
    f32 scaleRange[2] = {};
    f32 scaleMagnitude = 0.0f;
    f32 scaleFalloff = 0.0f;
    f32 recoveryScale = 0.0f;
    f32 recoveryTime = 0.0f;
    f32 warningRange[2] = {};
    f32 warningFrequency[2] = {};
    f32 warningAmplitude[2] = {};
    CVector3 contactNormal = {0.0f, 0.0f, 0.0f};
    f32 uprightCosine = 0.0f;
    f32 contactSpeed = 0.0f;
    f32 recoveryTimer = 0.0f;
    u64 flags = 0;
    // What each particle of the last pass took from its rest position, four particles a block of 28 floats (the
    // rest positions as stored, then four lanes each of the placed point's x, y and z and its cube factor), by the
    // particle's place in the pass, for the rest-to-block transform memoStamp: a group whose rest bits are those of
    // its block skips the placement, the square root and the division.
    CArray<f32> particleMemo{32};
    f32 memoStamp[12] = {};
};
} // namespace NZyrEngine
