// Attaching one body onto another's surface: the attach pair and its no-collision pair.
#include "game/qorvale/environment/qor_common.h"
#include "containers/error.h"
#include "game/qorvale/environment/qor_entity.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u16 kNoCollisionPair = 0xFFFF;

// The rotation of a frame whose rows may carry a scale.
CVector4 FrameRotation(const CMatrix34& frame)
{
    CMatrix33 rows;
    for (u32 r = 0; r < 3; ++r)
    {
        const CVector3 row = {frame.m[r * 3], frame.m[r * 3 + 1], frame.m[r * 3 + 2]};
        const f32 length = Length(row);
        const f32 k = length > 1.1920929e-7f ? 1.0f / length : 0.0f;
        rows.m[r * 3] = row.x * k;
        rows.m[r * 3 + 1] = row.y * k;
        rows.m[r * 3 + 2] = row.z * k;
    }
    CVector4 q;
    QuatFromMatrix33(&q, rows);
    QuatNormalize(&q);
    return q;
}

// A unit vector perpendicular to the unit vector u.
CVector3 Perpendicular(const CVector3& u)
{
    const CVector3 other = std::fabs(u.x) < 0.9f ? CVector3{1.0f, 0.0f, 0.0f} : CVector3{0.0f, 0.0f, 1.0f};
    CVector3 axis = Cross(u, other);
    const f32 length = Length(axis);
    return length > 0.0f ? axis * (1.0f / length) : CVector3{0.0f, 1.0f, 0.0f};
}
} // namespace

bool CQorCommon::AttachBodies(CPhBody* host, CPhBody* attached, const SPhFeatureRef& feature)
{
    if (host == nullptr || attached == nullptr || host->IsKinematicWithRadius() || attached->IsKinematicWithRadius())
        return false;
    const SQorEntity* hostEntity = FindEntity(host->ownerWord);
    const SQorEntity* attachedEntity = FindEntity(attached->ownerWord);
    if (hostEntity == nullptr || attachedEntity == nullptr)
        return false;
    const i64 hostIndex = hostEntity->FindBodyIndex(host->self);
    const i64 attachedIndex = attachedEntity->FindBodyIndex(attached->self);
    if (hostIndex < 0 || attachedIndex < 0)
        return false;

    attached->UpdateFrame();
    CVector4 f = attached->orientation;
    CVector3 up;
    QuatRotateVector(&up, {0.0f, 1.0f, 0.0f}, f);
    CMatrix34 frame;
    host->GetFeatureFrame(feature, &frame);
    CVector3 normal;
    host->GetFeatureNormal(&normal, feature);
    if (std::fabs(Length(normal) - 1.0f) <= 2.3841858e-7f)
    {
        CVector4 turn;
        if (Dot(up, normal) > -0.9999999f)
            QuatFromToRotation(&turn, up, normal);
        else
            QuatFromAxisAngle(&turn, 3.14159265358979f, Perpendicular(up));
        CVector4 turned;
        QuatMultiply(&turned, turn, f);
        f = turned;
    }
    SQorAttachPair* pair = AddAttachPair();
    if (pair == nullptr)
        return false;
    pair->idA = hostEntity->id;
    pair->idB = attachedEntity->id;
    pair->bodyA = static_cast<u16>(hostIndex);
    pair->bodyB = static_cast<u16>(attachedIndex);
    static_assert(sizeof(feature) == sizeof(pair->feature));
    std::memcpy(pair->feature, &feature, sizeof(feature));
    // The pair upkeep turns the attached body to (feature rotation x stored rotation) each step: storing
    // conj(feature rotation) x f keeps it at f while the host holds still.
    QuatMultiply(&pair->rotation, QuatConjugate(FrameRotation(frame)), f);
    QuatNormalize(&pair->rotation);
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 3; ++c)
            pair->localFrame[r * 4 + c] = frame.m[r * 3 + c];
    if (CPhZone* zone = attached->GetZone())
        ReportError(zone->exceptionSet.AddPair(attached->self, host->self, kNoCollisionPair, 0.0f), kLogError);
    return true;
}
} // namespace NZyrEngine
