// The stand-ins of the rule hooks and their call counts.
#include "game/qorvale/server/rules/rule_hooks.h"

#include <atomic>

namespace NZyrEngine
{
namespace
{
std::atomic<u64> g_calls[static_cast<u32>(EQorRuleHook::Count)];

template <EQorRuleHook kHook> int CountedRow(CQorCollisionRules*, SQorCollisionEvent*)
{
    CountRuleHookCall(kHook);
    return 1;
}

SQorRuleHooks MakeStandIns()
{
    SQorRuleHooks hooks;
    hooks.bombPlayer = &CountedRow<EQorRuleHook::BombPlayer>;
    hooks.bombNpc = &CountedRow<EQorRuleHook::BombNpc>;
    hooks.bombBreakable = &CountedRow<EQorRuleHook::BombBreakable>;
    hooks.bombPlatform = &CountedRow<EQorRuleHook::BombPlatform>;
    hooks.bombBomb = &CountedRow<EQorRuleHook::BombBomb>;
    hooks.compoundImpact = &CountedRow<EQorRuleHook::CompoundImpact>;
    hooks.compoundPair = &CountedRow<EQorRuleHook::CompoundPair>;
    hooks.npcCompoundPlatform = &CountedRow<EQorRuleHook::NpcCompoundPlatform>;
    hooks.playerNpcCompound = &CountedRow<EQorRuleHook::PlayerNpcCompound>;
    hooks.projectileImpact = &CountedRow<EQorRuleHook::ProjectileImpact>;
    hooks.projectileBall = &CountedRow<EQorRuleHook::ProjectileBall>;
    hooks.ballObject = &CountedRow<EQorRuleHook::BallObject>;
    hooks.ballPlatform = &CountedRow<EQorRuleHook::BallPlatform>;
    hooks.bouncer = &CountedRow<EQorRuleHook::Bouncer>;
    hooks.armBomb = [](CQorServer*, SQorEntity*) { CountRuleHookCall(EQorRuleHook::ArmBomb); };
    hooks.compoundDamage = [](CQorServer*, SQorEntity*, u64, CSymbol64, f32, const CVector3&)
    {
        CountRuleHookCall(EQorRuleHook::CompoundDamage);
        return false;
    };
    hooks.ballInteract = [](CQorServer*, u32, u32, const CVector3&, f32)
    { CountRuleHookCall(EQorRuleHook::BallInteract); };
    hooks.spillTribs = [](CQorServer*, u64, u32, u32, u32, u32) { CountRuleHookCall(EQorRuleHook::SpillTribs); };
    hooks.getProjectile = [](CQorServer*, u64, SQorProjectileView*)
    {
        CountRuleHookCall(EQorRuleHook::GetProjectile);
        return false;
    };
    hooks.tribReservation = [](CQorServer*, u64, f32* pickupDelay) -> i64
    {
        *pickupDelay = 0.0f;
        return 0;
    };
    hooks.setTribReservation = [](CQorServer*, u64, i64) { CountRuleHookCall(EQorRuleHook::SetTribReservation); };
    hooks.finishPower = [](CQorServer*, u32) { CountRuleHookCall(EQorRuleHook::FinishPower); };
    hooks.uncarry = [](CQorServer*, SQorPlayerRecord*) { CountRuleHookCall(EQorRuleHook::Uncarry); };
    hooks.endSquish = [](CQorServer*, SQorPlayerRecord*) { CountRuleHookCall(EQorRuleHook::EndSquish); };
    hooks.applyHazard = [](CQorCollisionRules*, SQorCollisionEvent*, u32)
    { CountRuleHookCall(EQorRuleHook::ApplyHazard); };
    hooks.kickObject = [](CQorServer*, const char*, CPhBody*, CPhBody*)
    { CountRuleHookCall(EQorRuleHook::KickObject); };
    hooks.rampageBounce = [](CQorServer*, CPhBody*, CPhBody*, u32)
    {
        CountRuleHookCall(EQorRuleHook::RampageBounce);
        return 0.0f;
    };
    hooks.tribImpact = [](CQorCollisionRules*, SQorCollisionEvent*, CSymbol64)
    { CountRuleHookCall(EQorRuleHook::TribImpact); };
    hooks.spawnerPlatformImpact = [](CQorServer*, SQorEntity*, const CVector3&, const CVector3&)
    { CountRuleHookCall(EQorRuleHook::SpawnerPlatformImpact); };
    hooks.spawnerActorImpact = [](CQorServer*, SQorEntity*, SQorEntity*)
    { CountRuleHookCall(EQorRuleHook::SpawnerActorImpact); };
    return hooks;
}

SQorRuleHooks g_hooks = MakeStandIns();
} // namespace

SQorRuleHooks& GetRuleHooks()
{
    return g_hooks;
}

void ResetRuleHooks()
{
    g_hooks = MakeStandIns();
    for (std::atomic<u64>& calls : g_calls)
        calls.store(0, std::memory_order_relaxed);
}

u64 GetRuleHookCalls(EQorRuleHook hook)
{
    return g_calls[static_cast<u32>(hook)].load(std::memory_order_relaxed);
}

void CountRuleHookCall(EQorRuleHook hook)
{
    g_calls[static_cast<u32>(hook)].fetch_add(1, std::memory_order_relaxed);
}
} // namespace NZyrEngine
