#include "engine/soundengine/core/action.h"
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/bus.h"

// Ducking. A source bus lists the buses it ducks; each target keeps one record per source and property whose dB
// value fades through the transition list. The source's state moves idle -> ducking on its first instance,
// ducking -> recovering (or idle without a recovery time) on the end of its last, recovering -> idle when its
// recovery action runs, and recovering -> ducking when it plays again (the late recovery action then does nothing).
namespace NZyrEngine
{
namespace
{
// The pending action that ends a source's recovery time; pending-action filters pass its kind over.
constexpr u16 kAuActionDuckRecovery = kAuActionDynamicSequence;
// Transition modes: 1 sets the target, 0 restores to 0 dB.
constexpr u32 kDuckModeRestore = 0;
constexpr u32 kDuckModeSet = 1;
// Curve 4 is linear.
constexpr u32 kLinearCurve = 4;

class CAuDuckRecoveryAction final : public CAuAction
{
public:
    CAuDuckRecoveryAction(u32 delaySamples, u32 busId) : CAuAction(0, kAuActionDuckRecovery, delaySamples, busId) {}
    void Execute(AuPendingAction&) override
    {
        if (CAuIndexable* bus = g_auObjectIndex->GetNodeAndAddRef(TargetId(), true))
        {
            static_cast<CAuBus*>(bus)->OnDuckRecoveryElapsed();
            bus->Release();
        }
    }
};

u8 PropertyList(u8 property)
{
    return property == 5 ? 1 : 0;
}
} // namespace

void AuDuckRecord::ReceiveValue(u64, f32 value, bool done)
{
    owner->OnDuckValue(*this, done ? targetDb : value, done);
}

void CAuBus::FreeDucks()
{
    for (CAuArray<AuDuckRecord*>& list : m_received)
    {
        for (AuDuckRecord* record : list)
        {
            if (record->transition && g_auTransitionList)
                g_auTransitionList->RemoveUser(record->transition, record);
            AuDelete(record);
        }
        list.Term();
    }
}

void CAuBus::StartDucking()
{
    SetDuckState(AuDuckState_Ducking);
    ApplyDucking();
}

void CAuBus::OnDuckSourceStopped()
{
    SetDuckState(AuDuckState_Idle);
    if (m_recoverySamples != 0 && m_ducks.Count() != 0 && g_auAudioManager)
    {
        auto* action = AuNew<CAuDuckRecoveryAction>(m_recoverySamples, Id());
        auto* record = action ? AuNew<AuPendingAction>() : nullptr;
        if (record)
        {
            record->action = action;
            SetDuckState(AuDuckState_Recovering);
            g_auAudioManager->EnqueueOrExecuteAction(record);
        }
        // The record holds its own reference on the action.
        if (action)
            action->Release();
    }
    ApplyDucking();
}

void CAuBus::OnDuckRecoveryElapsed()
{
    if (DuckState() != AuDuckState_Recovering)
        return;
    SetDuckState(AuDuckState_Idle);
    ApplyDucking();
}

void CAuBus::ApplyDucking()
{
    for (const AuDuckTarget& duck : m_ducks)
    {
        CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(duck.busId, true);
        if (!found)
            continue;
        auto* target = static_cast<CAuBus*>(found);
        switch (DuckState())
        {
        case AuDuckState_Ducking:
            target->DuckTarget(Id(), duck);
            break;
        case AuDuckState_Recovering:
            target->HoldDuck(Id());
            break;
        default:
            if (AuDuckRecord* record = target->FindDuck(Id(), duck.property))
                target->SetDuckValue(*record, 0.0f, kDuckModeRestore, duck.curve, duck.fadeInMs);
            break;
        }
        found->Release();
    }
}

AuDuckRecord* CAuBus::FindDuck(u32 sourceId, u8 property)
{
    for (AuDuckRecord* record : m_received[PropertyList(property)])
        if (record->sourceId == sourceId)
            return record;
    return nullptr;
}

void CAuBus::DuckTarget(u32 sourceId, const AuDuckTarget& duck)
{
    AuDuckRecord* record = FindDuck(sourceId, duck.property);
    if (!record)
    {
        CAuArray<AuDuckRecord*>& list = m_received[PropertyList(duck.property)];
        if (list.Count() >= kMaxDucks)
            return;
        AuDuckRecord** slot = list.AddLast();
        record = slot ? AuNew<AuDuckRecord>() : nullptr;
        if (!record)
        {
            if (slot)
                list.RemoveAt(list.Count() - 1);
            return;
        }
        record->sourceId = sourceId;
        record->property = duck.property == 5 ? 5 : 0;
        record->owner = this;
        *slot = record;
    }
    SetDuckValue(*record, duck.volumeDb, kDuckModeSet, duck.curve, duck.fadeOutMs);
}

void CAuBus::HoldDuck(u32 sourceId)
{
    for (u8 property : {u8{0}, u8{5}})
    {
        AuDuckRecord* record = FindDuck(sourceId, property);
        if (!record)
            continue;
        if (record->transition)
        {
            record->targetDb = record->valueDb;
            g_auTransitionList->Retarget(record->transition, property, record->valueDb, 0, kLinearCurve, kDuckModeSet);
        }
        else
            OnDuckValue(*record, record->valueDb, true);
    }
}

void CAuBus::SetDuckValue(AuDuckRecord& record, f32 valueDb, u32 mode, u32 curve, u32 timeMs)
{
    const f32 target = mode == kDuckModeSet ? valueDb : 0.0f;
    record.targetDb = target;
    // A running fade turns towards the new value from where it is. The target is absolute: a source that ducks
    // again while its fade still runs reaches its duck volume, not the sum of two.
    if (record.transition)
    {
        g_auTransitionList->Retarget(record.transition, record.property, target, timeMs, curve, kDuckModeSet);
        return;
    }
    if (target == record.valueDb || timeMs == 0 || !g_auTransitionList)
    {
        OnDuckValue(record, target, true);
        return;
    }
    AuTransitionParams params{};
    params.user = &record;
    params.word = record.property;
    params.start = record.valueDb;
    params.target = target;
    params.durationMs = timeMs;
    params.curve = curve;
    params.decibels = 1;
    record.transition = g_auTransitionList->Add(params, true, 0);
}

void CAuBus::OnDuckValue(AuDuckRecord& record, f32 valueDb, bool finished)
{
    const f32 before = GetDuckSum(record.property);
    record.valueDb = valueDb;
    const f32 after = GetDuckSum(record.property);
    if (finished)
        record.transition = nullptr;
    // The instances below the bus hear the change through its parameters; count it for them.
    if (after != before)
        ++m_duckChanges;
}

f32 CAuBus::GetDuckSum(u8 property) const
{
    f32 sum = 0.0f;
    for (const AuDuckRecord* record : m_received[PropertyList(property)])
        sum += record->valueDb;
    return sum < m_maxDuckDb ? m_maxDuckDb : sum;
}
} // namespace NZyrEngine
