// The breakable compounds of a level: entities whose asset configuration holds a "compound" object. Each has a
// record with its health, respawn delay range, lives, respawn burst and contents (the power it holds). Damage is
// scaled by the "compounddamage|<compound type>|<damage kind>|damage" factor and told to the clients
// (SQorDamageCompound); a hit that leaves health above 0 pushes the compound, one that takes it to 0 or below
// breaks it up: tribs spill out, then the compound hides until its respawn when it has lives left, else it goes.
// Records are reused through a free list; a removed entity gives its record back through its removal hook.
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CQorServer;
struct SQorEntity;

struct SQorCompoundRecord
{
    u64 entityId = ~0ull;
    f32 health = 0.0f;
    f32 maxHealth = 0.0f;
    f32 respawnDelay[2] = {0.0f, 0.0f};
    i64 lives = 0;
    u32 nextFree = 0xFFFFFFFFu;
    f32 burstPower = 0.0f;
    f32 burstTime = 0.0f;
    f32 burstRadius[2] = {0.0f, 0.0f};
    CSymbol64 contents;
};

// A compound waiting for its respawn or its contents choice: record index, seconds left.
struct SQorCompoundPending
{
    u32 index = 0;
    f32 timeLeft = 0.0f;
};

struct SQorCompoundDamageResult
{
    u32 broken = 0;
    f32 dealt = 0.0f;
    CSymbol64 contents;
};

// The motion of a compound captured at its break-up: centre, origin, linear and angular velocity, orientation.
struct SQorCompoundMotion
{
    CVector3 centre = {0.0f, 0.0f, 0.0f};
    CVector3 origin = {0.0f, 0.0f, 0.0f};
    CVector3 velocity = {0.0f, 0.0f, 0.0f};
    CVector3 spin = {0.0f, 0.0f, 0.0f};
    CVector4 orientation = {0.0f, 0.0f, 0.0f, 1.0f};
};

class CQorCompounds
{
public:
    static constexpr u32 kNoRecord = 0xFFFFFFFFu;
    // Size of the SQorDamageCompound and SQorHideEntity messages.
    static constexpr u64 kDamageMessageSize = 32;
    static constexpr u64 kHideMessageSize = 20;

    // Ties the table to its server (not owned); no free record.
    void Attach(CQorServer* server);
    // Forgets every record and pending entry (the match reset).
    void Clear();
    // Drops the pending entries of the round that ended; records stay.
    void ClearPending();
    // Makes entity a compound when its asset configures one; true when it did.
    bool Register(SQorEntity* entity);
    // The removal hook's work: the entity's record back to the free list; true when one was released.
    bool OnEntityRemoved(SQorEntity* entity);
    // amount of damage kind from damager (entity id) with impulse (its length is told, it pushes a compound that
    // does not break); the result says whether it broke and what was dealt.
    SQorCompoundDamageResult ApplyDamage(SQorEntity* entity, u64 damagerId, CSymbol64 kind, f32 amount,
                                         const CVector3& impulse);
    // Breaks a compound at once; nothing for other entities.
    void Break(SQorEntity* entity, const CVector3& away);
    // Breaks a compound where it is grabbed: the nearest carryable fragment's id (-1: none or not a compound).
    u64 BreakAt(SQorEntity* entity, const CVector3& point);
    // True when entity is a compound holding a power.
    bool HasContents(const SQorEntity* entity) const;
    // The record of a compound entity, null for anything else.
    SQorCompoundRecord* RecordOf(const SQorEntity* entity);
    const SQorCompoundRecord* RecordOf(const SQorEntity* entity) const;
    // Replaces the compound by its tribs, then hides it (lives left) or removes it; the carryable fragment nearest
    // to point when one is given (-1 otherwise).
    u64 BreakUp(SQorEntity* entity, const CVector3& away, const CVector3* point);
    // One step of dt seconds over the pending list: each entry whose time has run out is handled and dropped; a
    // broken compound comes back (shown, bodies enabled, SQorShowEntity, its respawn burst) once its space is free,
    // and every handled compound chooses its contents.
    void StepPending(f32 dt);
    // The contents of entity from its "player_power": a fixed name (not told), or a name drawn by the weights of
    // an object's members (told with SQorSelectMeshSet); anything else keeps them.
    void SelectContents(SQorEntity* entity, SQorCompoundRecord* record);

    CArray<SQorCompoundRecord> records{32};
    CArray<SQorCompoundPending> pending{32};
    u32 freeHead = kNoRecord;

private:
    // The removal hook installed by Register.
    static void OnRemoval(SQorEntity* entity, u64 flag, u64 unused);
    // Gives the entity's record back to the free list when its category still names a compound.
    bool Release(SQorEntity* entity);
    // Brings a broken compound back when its space is free; false (try again next step) when it is not.
    bool Respawn(SQorEntity* entity, SQorCompoundRecord* record);
    // The pieces of a break-up of the compound named asset, whose motion was captured before it went: the loose
    // debris thrown out of it, and its fragments placed where they sat in it (blown apart unless point is given);
    // SpawnFragments answers the carryable fragment nearest to point (-1: none or no point).
    void SpawnDebris(const char* asset, const SQorCompoundMotion& motion);
    u64 SpawnFragments(const char* asset, const SQorCompoundMotion& motion, const CVector3& away,
                       const CVector3* point);

    CQorServer* m_server = nullptr;
};
} // namespace NZyrEngine
