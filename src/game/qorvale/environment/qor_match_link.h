#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CBroadcaster;
class CJson;
struct CPhBody;
struct SQorEntity;
struct SQorEnvironment;

// A server player as the match code sees it: flags (bits 0-2 slot, 3-5 team, 0x200 being killed, 0x400 out of
// play) and the player's entity id (-1 without one).
struct SQorServerPlayerView
{
    static constexpr u64 kTeamShift = 3;
    static constexpr u64 kTeamMask = 0x7ull << kTeamShift;
    static constexpr u64 kCondemned = 0x200;
    static constexpr u64 kOutOfPlay = 0x400;
    u64 flags = 0;
    u64 entityId = ~0ull;
    u32 Team() const { return static_cast<u32>((flags & kTeamMask) >> kTeamShift); }
};

// What the environment's match physics and the creatures ask of the match
// server or client that owns a common environment. The match server and client
// implement it; tests give their own.
class IQorMatchLink
{
public:
    virtual ~IQorMatchLink() = default;
    // The owner's match state field (a client's 7 and a server's 8 end a match).
    virtual i32 GetMatchState() const = 0;
    // The server player of slot 0-7; false for an empty slot (and on a client).
    virtual bool GetServerPlayer(u64 slot, SQorServerPlayerView* out) const = 0;
    // The server's hit handler: the damage table under damagePath for the relation of attacker and victim,
    // pushed along up, tangent and radial (unit vectors or zero), scaled by scale.
    virtual void ApplyHit(SQorEnvironment* environment, CSymbol64 attackerKind, u64 attackerId, const CJson& config,
                          CSymbol64 damagePath, SQorEntity* victim, const CVector3& up, const CVector3& tangent,
                          const CVector3& radial, f32 scale, u32 flag) = 0;
    // A random point on the ground faces of collision type typeName whose slope to up is within maxSlope degrees,
    // (0, 0, 0) when there are none.
    virtual CVector3 PickGroundPoint(const CPhBody* body, const char* typeName, f32 maxSlopeDegrees) = 0;
    // The lobby entrant name of slot ("" when none).
    virtual const char* GetEntrantName(u64 slot) const = 0;
    // The match broadcaster, null when none.
    virtual CBroadcaster* GetBroadcaster() = 0;
};
} // namespace NZyrEngine
