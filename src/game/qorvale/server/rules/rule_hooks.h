// The match rules' calls into the operations of other rule sets, reached through a table so that tests can put a
// recording stand-in in place of any of them: the bomb rows (bombs.h), the ball-on-platform, bouncer and
// player-compound rows and the rampage bump (bouncers.h), the compound, shot and ball-object rows and the shots'
// on-hit behaviours (impacts.h), arming a bomb (QorArmBomb), the compound table's damage, the trib pool, the ball's
// touches, the power slot, the carry and squish ends, hazards, kicks and the automatic spawner's impacts. Every
// entry counts its calls (GetRuleHookCalls). The power recoil alone is still a stand-in that only counts.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CQorServer;
class CQorCollisionRules;
struct CPhBody;
struct SQorCollisionEvent;
struct SQorEntity;
struct SQorPlayerRecord;

enum class EQorRuleHook : u32
{
    BombPlayer,
    BombNpc,
    BombBreakable,
    BombPlatform,
    BombBomb,
    CompoundImpact,
    CompoundPair,
    NpcCompoundPlatform,
    PlayerNpcCompound,
    ProjectileImpact,
    ProjectileBall,
    BallObject,
    BallPlatform,
    Bouncer,
    ArmBomb,
    CompoundDamage,
    BallInteract,
    SpillTribs,
    GetProjectile,
    FinishPower,
    Uncarry,
    EndSquish,
    ApplyHazard,
    KickObject,
    RampageBounce,
    TribImpact,
    SpawnerPlatformImpact,
    SpawnerActorImpact,
    SetTribReservation,
    PowerRecoil,
    Count,
};

// What the rules read of a trib's projectile record: the owner slot (8 or more: none), the tribs it carries and
// the owner's entity id.
struct SQorProjectileView
{
    u32 ownerSlot = 8;
    u32 tribCount = 1;
    u64 ownerEntityId = ~0ull;
};

using QorCollisionRow = int (*)(CQorCollisionRules* rules, SQorCollisionEvent* event);

struct SQorRuleHooks
{
    // Collision rows of the bombs, compounds, bounces and projectiles.
    QorCollisionRow bombPlayer;
    QorCollisionRow bombNpc;
    QorCollisionRow bombBreakable;
    QorCollisionRow bombPlatform;
    QorCollisionRow bombBomb;
    QorCollisionRow compoundImpact;
    QorCollisionRow compoundPair;
    QorCollisionRow npcCompoundPlatform;
    QorCollisionRow playerNpcCompound;
    QorCollisionRow projectileImpact;
    QorCollisionRow projectileBall;
    QorCollisionRow ballObject;
    QorCollisionRow ballPlatform;
    QorCollisionRow bouncer;
    // A bomb hit by damage: its detonation pending and its timer zero.
    void (*armBomb)(CQorServer* server, SQorEntity* bomb);
    // Damage of a breakable compound by dealer (push a velocity); true when it was destroyed.
    bool (*compoundDamage)(CQorServer* server, SQorEntity* target, u64 dealerId, CSymbol64 kind, f32 damage,
                           const CVector3& push);
    // A touch of the ball by slot (8 or more: none) of kind with a vector and a value.
    void (*ballInteract)(CQorServer* server, u32 slot, u32 kind, const CVector3& vector, f32 value);
    // Spills count tribs from entity id, reward of them for the dealer slot, owned by owner.
    void (*spillTribs)(CQorServer* server, u64 entityId, u32 count, u32 dealerSlot, u32 reward, u32 owner);
    // The projectile record of a trib entity; false when it has none.
    bool (*getProjectile)(CQorServer* server, u64 entityId, SQorProjectileView* out);
    // A loose trib's reservation (the slot + 1 of the player it is kept for, 0 none, -1 collected) and its pick-up
    // delay (s, 0 when over); the stand-in: not reserved. Setting it.
    i64 (*tribReservation)(CQorServer* server, u64 entityId, f32* pickupDelay);
    void (*setTribReservation)(CQorServer* server, u64 entityId, i64 reservation);
    // Ends the power of slot.
    void (*finishPower)(CQorServer* server, u32 slot);
    // Drops the carry link of a player; ends its squish.
    void (*uncarry)(CQorServer* server, SQorPlayerRecord* record);
    void (*endSquish)(CQorServer* server, SQorPlayerRecord* record);
    // The hazard of a thrown object striking the player (mode as the caller gives).
    void (*applyHazard)(CQorCollisionRules* rules, SQorCollisionEvent* event, u32 mode);
    // Kicks a loose object (asset name, the kicked body, the kicking body).
    void (*kickObject)(CQorServer* server, const char* asset, CPhBody* kicked, CPhBody* kicking);
    // Bounces two bodies off each other in a bump mode (0-2) from their hit velocities along direction (slots 8
    // or more: no player); the bump's strength.
    f32 (*rampageBounce)(CQorServer* server, const CVector3& velocityA, const CVector3& velocityB, CPhBody* a,
                         CPhBody* b, const CVector3& direction, u32 mode, u32 slotA, u32 slotB);
    // A projectile striking a surface of the given name (the event's B the projectile).
    void (*tribImpact)(CQorCollisionRules* rules, SQorCollisionEvent* event, CSymbol64 surface);
    // The automatic spawner's impacts: on the platform (point, impulse), on an actor.
    void (*spawnerPlatformImpact)(CQorServer* server, SQorEntity* spawned, const CVector3& point,
                                  const CVector3& impulse);
    void (*spawnerActorImpact)(CQorServer* server, SQorEntity* spawned, SQorEntity* actor);
    // The recoil of a power (its "|recoil" settings) on the slot's player along direction.
    void (*powerRecoil)(CQorServer* server, u32 slot, CSymbol64 power, const CVector3& direction);
};

// The table in use.
SQorRuleHooks& GetRuleHooks();
// Puts every stand-in back and clears their counts.
void ResetRuleHooks();
u64 GetRuleHookCalls(EQorRuleHook hook);
void CountRuleHookCall(EQorRuleHook hook);
} // namespace NZyrEngine
