// The stand-ins of the rule hooks and their call counts.
#include "game/qorvale/server/rules/rule_hooks.h"

#include "game/qorvale/server/players/player_carry.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/bombs.h"
#include "game/qorvale/server/rules/bouncers.h"
#include "game/qorvale/server/rules/hazards.h"
#include "game/qorvale/server/rules/impacts.h"
#include "game/qorvale/server/rules/kicks.h"

#include <atomic>

namespace NZyrEngine
{
namespace
{
// One counter per hook, indexed by the enum value. Static storage starts them at zero, and being
// atomic they can be raised from several threads without losing a call.
std::atomic<u64> g_calls[static_cast<u32>(EQorRuleHook::Count)];

template <EQorRuleHook kHook> int CountedRow(CQorCollisionRules*, SQorCollisionEvent*)
{
    CountRuleHookCall(kHook);
    return 1;
}

// Builds a complete table from nothing, for the first set-up and for each reset. The lambdas
// capture nothing and take all their state from the arguments, so the table owns no object. Most
// of them count the call and then forward it.
SQorRuleHooks MakeStandIns()
{
    SQorRuleHooks hooks;
    // These collision rows point straight at their rule functions, so no count is taken here,
    // unlike in the lambdas below.
    hooks.bombPlayer = &OnBombPlayer;
    hooks.bombNpc = &OnBombNpc;
    hooks.bombBreakable = &OnBombBreakable;
    hooks.bombPlatform = &OnBombPlatform;
    hooks.bombBomb = &OnBombBomb;
    hooks.compoundImpact = &OnCompoundImpact;
    hooks.compoundPair = &OnCompoundPair;
    hooks.npcCompoundPlatform = &OnNpcCompoundPlatform;
    hooks.playerNpcCompound = &OnPlayerNpcCompound;
    hooks.projectileImpact = &OnProjectileImpact;
    hooks.projectileBall = &OnProjectileBall;
    hooks.ballObject = &OnBallObject;
    hooks.ballPlatform = &OnBallPlatform;
    hooks.bouncer = &OnBouncer;
    // The call is counted before the bomb is armed. The proximity blast's "detonate" action comes
    // through here, so replacing this hook changes that too.
    hooks.armBomb = [](CQorServer*, SQorEntity* bomb)
    {
        CountRuleHookCall(EQorRuleHook::ArmBomb);
        QorArmBomb(bomb);
    };
    hooks.compoundDamage = [](CQorServer* server, SQorEntity* target, u64 dealerId, CSymbol64 kind, f32 damage,
                              const CVector3& push)
    {
        CountRuleHookCall(EQorRuleHook::CompoundDamage);
        // The caller learns only whether the hit broke something; the rest of the damage result is
        // dropped.
        return server->compounds.ApplyDamage(target, dealerId, kind, damage, push).broken != 0;
    };
    hooks.ballInteract = [](CQorServer* server, u32 slot, u32 kind, const CVector3& vector, f32 value)
    {
        CountRuleHookCall(EQorRuleHook::BallInteract);
        server->BallInteract(slot, kind, vector, value);
    };
    // The trib pool's own operations.
    hooks.spillTribs = [](CQorServer* server, u64 entityId, u32 count, u32 dealerSlot, u32 reward, u32 owner)
    {
        CountRuleHookCall(EQorRuleHook::SpillTribs);
        // The owner arrives unsigned and is turned back into a signed number, so 0xFFFFFFFF
        // becomes -1.
        server->match.tribsPool.SpillFromEntity(entityId, count, dealerSlot, reward, static_cast<i32>(owner), nullptr);
    };
    hooks.getProjectile = [](CQorServer* server, u64 entityId, SQorProjectileView* out)
    {
        CountRuleHookCall(EQorRuleHook::GetProjectile);
        const STribProjectile* record = server->match.tribsPool.GetProjectile(server->FindEntity(entityId));
        // On false, out has not been written, so the caller must not read it.
        if (record == nullptr)
            return false;
        // An owner outside 0-7 becomes 8, the value for no player slot: 3 stays 3, while -1 gives
        // 8. Callers need just one test, below 8.
        out->ownerSlot = record->ownerSlot >= 0 && record->ownerSlot < 8 ? static_cast<u32>(record->ownerSlot) : 8;
        out->tribCount = record->tribCount;
        out->ownerEntityId = record->ownerEntityId;
        return true;
    };
    hooks.tribReservation = [](CQorServer* server, u64 entityId, f32* pickupDelay) -> i64
    {
        // A missing entity reads as delay 0 and reservation 0, the same as one whose fields are
        // both zero. pickupDelay is written in either case and must not be null. This read is not
        // counted.
        const SQorEntity* trib = server->FindEntity(entityId);
        *pickupDelay = trib != nullptr ? trib->rewardDelay : 0.0f;
        return trib != nullptr ? trib->tribTag : 0;
    };
    hooks.setTribReservation = [](CQorServer* server, u64 entityId, i64 reservation)
    {
        CountRuleHookCall(EQorRuleHook::SetTribReservation);
        // If the entity has gone, the reservation is dropped silently, though the call has been
        // counted.
        if (SQorEntity* trib = server->FindEntity(entityId))
            trib->tribTag = reservation;
    };
    hooks.finishPower = [](CQorServer* server, u32 slot)
    {
        CountRuleHookCall(EQorRuleHook::FinishPower);
        server->FinishPower(slot);
    };
    hooks.uncarry = [](CQorServer* server, SQorPlayerRecord* record)
    {
        CountRuleHookCall(EQorRuleHook::Uncarry);
        // The release takes references, so both the server and the record must exist when this
        // hook is called.
        ReleaseCarry(*server, *record, false);
    };
    hooks.endSquish = [](CQorServer* server, SQorPlayerRecord* record)
    {
        CountRuleHookCall(EQorRuleHook::EndSquish);
        EndGrab(*server, *record);
    };
    hooks.applyHazard = [](CQorCollisionRules* rules, SQorCollisionEvent* event, u32 mode)
    {
        CountRuleHookCall(EQorRuleHook::ApplyHazard);
        ApplyThrownHazard(rules->server, event, mode);
    };
    hooks.kickObject = [](CQorServer* server, const char* asset, CPhBody* kicked, CPhBody* kicking)
    {
        CountRuleHookCall(EQorRuleHook::KickObject);
        KickLooseObject(server, asset, kicked, kicking);
    };
    hooks.rampageBounce = [](CQorServer* server, const CVector3& velocityA, const CVector3& velocityB, CPhBody* a,
                             CPhBody* b, const CVector3& direction, u32 mode, u32 slotA, u32 slotB)
    {
        CountRuleHookCall(EQorRuleHook::RampageBounce);
        return ApplyRampageBounce(server, velocityA, velocityB, a, b, direction, mode, slotA, slotB);
    };
    hooks.tribImpact = [](CQorCollisionRules* rules, SQorCollisionEvent* event, CSymbol64 surface)
    {
        CountRuleHookCall(EQorRuleHook::TribImpact);
        // Turns the surface symbol into the text the on-hit rule takes. A surface that is none of
        // the three named ones becomes "other", so the target text is never null.
        const char* target = surface == ZYR_SYM("shield")      ? "shield"
                             : surface == ZYR_SYM("player")    ? "player"
                             : surface == ZYR_SYM("breakable") ? "breakable"
                                                               : "other";
        ApplyOnHit(rules, event, target, 1);
    };
    hooks.spawnerPlatformImpact = [](CQorServer* server, SQorEntity* spawned, const CVector3& point,
                                     const CVector3& impulse)
    {
        CountRuleHookCall(EQorRuleHook::SpawnerPlatformImpact);
        server->autoSpawner.OnPlatformImpact(spawned, point, impulse);
    };
    hooks.spawnerActorImpact = [](CQorServer* server, SQorEntity* spawned, SQorEntity* actor)
    {
        CountRuleHookCall(EQorRuleHook::SpawnerActorImpact);
        server->autoSpawner.OnActorImpact(spawned, actor);
    };
    // Only counts: with this entry in place a power's recoil has no other effect.
    hooks.powerRecoil = [](CQorServer*, u32, CSymbol64, const CVector3&) { CountRuleHookCall(EQorRuleHook::PowerRecoil); };
    return hooks;
}

SQorRuleHooks g_hooks = MakeStandIns();
} // namespace

// Hands out the live table, not a copy: a hook assigned through the reference serves every later
// caller until ResetRuleHooks.
SQorRuleHooks& GetRuleHooks()
{
    return g_hooks;
}

void ResetRuleHooks()
{
    // Assigns into the same object, so references obtained earlier stay valid and see the restored
    // hooks. All replacements are lost, and the counts restart at zero with them.
    g_hooks = MakeStandIns();
    for (std::atomic<u64>& calls : g_calls)
        calls.store(0, std::memory_order_relaxed);
}

u64 GetRuleHookCalls(EQorRuleHook hook)
{
    // Relaxed order is enough for a plain tally, but the number says nothing about whether other
    // memory written by the counted call is visible yet.
    return g_calls[static_cast<u32>(hook)].load(std::memory_order_relaxed);
}

// Also for hooks defined elsewhere that want to be counted. The index is not checked, so hook must
// be below Count.
void CountRuleHookCall(EQorRuleHook hook)
{
    g_calls[static_cast<u32>(hook)].fetch_add(1, std::memory_order_relaxed);
}
} // namespace NZyrEngine
