// The trib pool: every fired cluster of tribs flies as one projectile entity with a record here, and turns back
// into loose tribs when it stops, times out, strikes something or comes near an enemy.
//
// A trib entity is in one of two states. Loose: category "actor|npc|trib", collectable, collision types Trib and
// Collectable. Projectile: category "actor|npc|trib|projectile", a record in the pool, collision type Projectile
// and a constant acceleration (the body's own gravity). Records are kept in one growable array and reused through
// a free list threaded through their flags word; the array never shrinks. A burst projectile that made shrapnel
// keeps its record until its last shrapnel has been released, so the shrapnel can name it as its parent.
//
// Everything here runs on the main thread inside the server's update.
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "numerics/vector.h"

#include <limits>

namespace NZyrEngine
{
class CQorServer;
struct CPhBody;
struct SQorEntity;

struct STribProjectile
{
    // Bit 0 of flags: shrapnel of a burst.
    static constexpr u64 kShrapnel = 1;

    i32 ownerSlot = -1;
    // Seconds until the projectile bursts.
    f32 timeLeft = std::numeric_limits<f32>::infinity();
    // It bursts when slower than this (units per second) or when an enemy's body is nearer than proximity.
    f32 minSpeed = 0.0f;
    f32 proximity = 0.0f;
    u32 tribCount = 0;
    // Shrapnel: the index of the burst record; a burst record: its shrapnel still alive.
    i32 parentOrChildren = 0;
    // Flag bits while in use; the next free index while free.
    u64 flagsOrNext = 0;
    u64 entityId = ~0ull;
    u64 ownerEntityId = ~0ull;
};

struct STribsPool
{
    // The category of a loose trib and of a projectile.
    static constexpr const char* kLooseKind = "actor|npc|trib";
    static constexpr const char* kProjectileKind = "actor|npc|trib|projectile";

    // Makes a projectile entity of count tribs fired by slot at position with velocity and a constant
    // acceleration, moved on by advance seconds of its flight; null when it could not be made.
    STribProjectile* CreateProjectile(const CVector3& position, const CVector3& velocity,
                                      const CVector3& acceleration, f32 advance, u32 count, u32 slot);
    // Turns a loose trib into a projectile of slot; null when it is not a loose trib.
    STribProjectile* Acquire(SQorEntity* entity, u32 slot);
    // Turns a projectile back into a loose trib, tells the match (SQorTribImpact kind 0) and returns the tribs it
    // carried; 0 for anything else.
    u32 Release(SQorEntity* entity);
    // Breaks a projectile into its tribs (see the source); one trib is only released.
    void Burst(SQorEntity* entity);
    // The record of a projectile entity, null for anything else.
    STribProjectile* GetProjectile(const SQorEntity* entity);
    // Throws count loose tribs out of entity id; the first reward of them (when the dealer slot has a body) are
    // reward tribs kept for the dealer. Prefix names the ranges' overrides (null: none).
    void SpillFromEntity(u64 entityId, u32 count, u32 dealerSlot, u32 reward, i32 ownerSlot, const char* prefix);
    // Spill from a source pose: origin (the body's centre of the spill), the source body's position, velocity and
    // spin, its orientation, and radius.
    void Spill(const CVector3& origin, const CVector4& orientation, const CVector3& position, f32 radius,
               const CVector3& velocity, const CVector3& spin, u32 count, u32 dealerSlot, u32 reward, i32 ownerSlot,
               const char* prefix);
    // The removal hook of trib entities (flag 0: a removal).
    static void OnTribRemoved(SQorEntity* entity, u64 flag, u64 unused);
    // Records in use (for tests and the benchmark).
    u64 CountInUse() const;

    CQorServer* server = nullptr;
    // Loose tribs in the world counted by whoever put them there.
    u64 liveTribs = 0;
    CArray<STribProjectile> records{32};
    i64 freeHead = -1;

private:
    STribProjectile* Allocate(i64* index);
    void Free(i64 index);
    // A loose trib entity of the single-trib asset at position, orientation as given, owned by ownerSlot.
    SQorEntity* MakeLooseTrib(const CVector3& position, const CVector4& orientation, i32 ownerSlot);
    // Hooks a trib entity to the pool with the tag.
    void Adopt(SQorEntity* entity, i64 tag);
};

// The burst and spill ranges: [a, b] from "tribspool|<name>[0]" and "[1]", then the prefix's overrides.
struct SQorRange
{
    f32 low = 0.0f;
    f32 high = 0.0f;
};
SQorRange ReadTribScatter(CQorServer* server, const char* prefix);
SQorRange ReadTribSpeed(CQorServer* server, const char* prefix);
SQorRange ReadTribSpeedup(CQorServer* server, const char* prefix);
} // namespace NZyrEngine
