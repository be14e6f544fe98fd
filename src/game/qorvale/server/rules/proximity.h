// The proximity blast of an armed bomb: every body whose centre lies in the bomb's trigger volume (a capsule
// tapering between two spheres, each widened by the body's own radius) gets the action the bomb names for what it
// is: a friendly or an enemy player, a dynamic or a static breakable, a bomb, or another actor. "detonate" arms the
// bomb itself, "damage" and "murder" apply its "<kind>|proximity" damage tables (only "murder" may condemn),
// "heal" lowers a live player's damage total.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CQorServer;
struct CPhBody;
struct SQorEntity;

struct SQorProximityVisitor
{
    // The actions by target: friendly player, enemy player, dynamic breakable, static breakable, other actor, bomb.
    enum ETarget : u32
    {
        kFriend,
        kEnemy,
        kDynamicBreakable,
        kStaticBreakable,
        kOtherActor,
        kBomb,
        kTargets
    };

    CQorServer* server = nullptr;
    SQorEntity* bomb = nullptr;
    CVector3 bombCentre = {0.0f, 0.0f, 0.0f};
    // The bomb's unit velocity (zero when slower than 2^-23).
    CVector3 travel = {0.0f, 0.0f, 0.0f};
    // The two trigger spheres: centre and radius.
    CVector4 spheres[2] = {};
    u32 ownerAlliance = 8;
    CSymbol64 kind;
    CSymbol64 proximityKey;
    CSymbol64 actions[kTargets];
    // Damage healed (heal rate x step time) and the damage tables' strength (the step time).
    f32 healAmount = 0.0f;
    f32 strength = 0.0f;
};

// The visitor of the bomb's proximity query (part 0xFFFF: a whole body; parts are left alone).
void QorVisitProximity(void* visitor, CPhBody* body, u16 part);
// True when point lies within the capsule tapering from sphere a to sphere b, each radius grown by margin.
bool QorInTaperedCapsule(const CVector4& a, const CVector4& b, f32 margin, const CVector3& point);
} // namespace NZyrEngine
