/*
 * Turns an action record of a bank into an object and carries it out on request. ReadBankRecord
 * reads the target, the property lists and the part that depends on the kind, then converts the
 * delay to samples. Execute picks a handler by kind, and most handlers pick their reach by scope:
 * 0x02 and 0x03 work on the target, 0x04 and 0x05 on everything, 0x08 and 0x09 on everything
 * outside the exception list. Where a handler tells such a pair apart, the odd one is limited to
 * the game object of the pending action.
 */
#include "engine/soundengine/hierarchy/bank_action.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/au_random.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/core/global_managers.h"
#include "engine/soundengine/hierarchy/bus.h"
#include "engine/soundengine/core/game_object_registry.h"
#include "engine/soundengine/core/state_manager.h"
#include "engine/soundengine/core/switch_manager.h"
#include "engine/soundengine/hierarchy/hierarchy_node.h"
#include "engine/soundengine/hierarchy/live_values.h"
#include "engine/soundengine/hierarchy/parameter_block.h"
#include "engine/soundengine/hierarchy/play_and_continue.h"
#include "engine/soundengine/hierarchy/random_sequence_container.h"
#include "engine/soundengine/hierarchy/sound_instance.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
bool KnownKind(u8 kind)
{
    return (kind >= kAuKindStop && kind <= kAuKindPlay) || (kind >= kAuKindMute && kind <= kAuKindResetGameParameter) ||
           (kind >= kAuKindSetSwitch && kind <= kAuKindResetPlaylist) || kind == kAuKindResetProperty4;
}

// Says which kinds the common tail of ReadKindPart reads: a curve byte, the fields of the kind,
// then the exception list. Kinds with another layout, such as play and seek, are dealt with before
// this is asked.
bool HasCurveAndExceptions(u8 kind)
{
    switch (kind)
    {
    case kAuKindStop:
    case kAuKindPause:
    case kAuKindResume:
    case kAuKindMute:
    case kAuKindUnmute:
    case kAuKindResetPlaylist:
    case kAuKindSetGameParameter:
    case kAuKindResetGameParameter:
        return true;
    default:
        return (kind >= kAuKindSetProperty2 && kind <= kAuKindResetProperty3) || kind == kAuKindSetProperty4 ||
               kind == kAuKindResetProperty4;
    }
}
} // namespace

CAuBankAction* CAuBankAction::Create(u16 type, u32 id)
{
    // The kind is the high byte of the type: 0x0105 gives 0x01. It is checked before the
    // allocation, so a refused type takes no memory.
    if (!KnownKind(static_cast<u8>(type >> 8)))
        return nullptr;
    void* memory = AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(CAuBankAction));
    if (!memory)
        return nullptr;
    auto* action = new (memory) CAuBankAction(type, id);
    // An action with id 0 stays out of the index, which lets StopAll make temporary actions that
    // no lookup by id can find.
    if (id != 0)
        action->AddToIndex();
    return action;
}

CAuBankAction::~CAuBankAction() { m_exceptions.Term(); }

// Stops everything, or everything of one game object, by running a temporary stop action through
// the same path as one read from a bank. When the action can't be allocated, nothing is stopped.
void CAuBankAction::StopAll(CAuGameObject* gameObject)
{
    CAuBankAction* action = Create(gameObject ? 0x0105 : 0x0104, 0);
    if (!action)
        return;
    AuPendingAction record;
    record.action = action;
    if (gameObject)
    {
        gameObject->AddRef();
        record.gameObject = gameObject;
    }
    action->Execute(record);
    action->Release();
}

// Reads a count and then 5 bytes per entry, a 4-byte id and a bus flag. The earlier list is
// dropped first, so reading again replaces it.
AuResult CAuBankAction::ReadExceptions(CAuItemCursor& cursor)
{
    m_exceptions.Term();
    const u32 count = cursor.U32();
    // Checked before reserving: a count of 1000 needs 5000 bytes left in the record, so a wrong
    // count fails here instead of asking the pool for memory.
    if (!cursor.Fits(count, 5))
        return kAuInvalidFile;
    if (count && !m_exceptions.Reserve(count))
        return kAuFail;
    for (u32 i = 0; i < count; ++i)
    {
        const u32 id = cursor.U32();
        const u8 isBus = cursor.U8();
        bool listed = false;
        for (const AuNodeKey& key : m_exceptions)
            listed = listed || (key.id == id && key.isBus == isBus);
        // Room for count entries is reserved and duplicates only lower the number needed, so the
        // slot from AddLast is used without a null check.
        if (!listed)
            *m_exceptions.AddLast() = AuNodeKey{id, isBus};
    }
    return cursor.Result();
}

// Reads the rest of the record, whose layout depends on the kind. A kind without a part of its own
// succeeds and leaves the cursor where it was.
AuResult CAuBankAction::ReadKindPart(CAuItemCursor& cursor)
{
    const u8 kind = Kind();
    // m_flags also holds the bus and bank id flags, so only the curve bits are replaced.
    auto curve = [&] { m_flags = static_cast<u8>((m_flags & ~kAuActionCurveMask) | (cursor.U8() & kAuActionCurveMask)); };
    auto values = [&] {
        m_base = cursor.F32();
        m_min = cursor.F32();
        m_max = cursor.F32();
    };
    switch (kind)
    {
    case kAuKindPlay:
        // Older records end before the curve or the bank id; a later bank completes them.
        if (cursor.Left() >= 1)
            curve();
        // A tail of 5 bytes gives both fields; a tail of 1 gives the curve alone, and the bank id
        // flag is not set.
        if (cursor.Left() >= 4)
        {
            m_bankId = cursor.U32();
            m_flags |= kAuActionHasBankId;
        }
        return cursor.Result();
    case kAuKindSetState:
    case kAuKindSetSwitch:
        m_group = cursor.U32();
        m_value = cursor.U32();
        return cursor.Result();
    case kAuKindBypassEffects:
    case kAuKindResetBypassEffects:
        m_bypass = cursor.U8();
        m_effectMask = cursor.U8();
        return cursor.Failed() ? cursor.Result() : ReadExceptions(cursor);
    case kAuKindSeek:
        m_seekRelative = cursor.U8();
        values();
        m_seekSnap = cursor.U8();
        return cursor.Failed() ? cursor.Result() : ReadExceptions(cursor);
    default:
        break;
    }
    if (!HasCurveAndExceptions(kind))
        return kAuSuccess;
    curve();
    if (kind == kAuKindPause)
        m_pausePending = cursor.U8();
    else if (kind == kAuKindResume)
        m_active = cursor.U8();
    else if (kind == kAuKindSetGameParameter || kind == kAuKindResetGameParameter)
    {
        m_bypassTransition = cursor.U8();
        m_valueMode = cursor.U8();
        values();
    }
    else if (kind >= kAuKindSetProperty2 && kind != kAuKindResetPlaylist)
    {
        // The reset kinds carry the mode and the three values too; they must be read to reach the
        // exception list behind them.
        m_valueMode = cursor.U8();
        values();
    }
    return cursor.Failed() ? cursor.Result() : ReadExceptions(cursor);
}

namespace
{
// A count of milliseconds in samples, held inside the int range (bank values may be anything).
u32 MsToSamples(u32 ms, i64 perMs)
{
    // The 64-bit product keeps negative delays and can't wrap: at 48 samples per millisecond, 500
    // becomes 24000, while 100000000 would give 4800000000 and is held at 2147483647.
    const i64 samples = i64{static_cast<i32>(ms)} * perMs;
    return static_cast<u32>(static_cast<i32>(std::clamp<i64>(samples, INT32_MIN, INT32_MAX)));
}
} // namespace

// Turns the delay and its random range from milliseconds into samples, in place. It must run once
// per read, as a second run would multiply the samples again.
void CAuBankAction::ConvertDelay()
{
    const i64 perMs = AuEngine().sampleRate / 1000;
    u32 value = 0;
    if (m_properties.Find(kAuPropDelay, &value))
        m_properties.Replace(kAuPropDelay, MsToSamples(value, perMs));
    u32 min = 0;
    u32 max = 0;
    if (m_ranged.FindRange(kAuPropDelay, &min, &max))
        m_ranged.Replace(kAuPropDelay, MsToSamples(min, perMs), MsToSamples(max, perMs));
}

// Each part starts where the one before it ended, so a failure skips the parts behind it. The
// delay is converted even then, and the error is still returned.
AuResult CAuBankAction::ReadBankRecord(const u8* record, u32 size)
{
    CAuItemCursor cursor(record, size);
    cursor.Skip(6);
    SetTargetId(cursor.U32());
    m_flags = static_cast<u8>((m_flags & ~kAuActionTargetIsBus) | (cursor.U8() ? kAuActionTargetIsBus : 0));
    AuResult result = m_properties.Read(cursor, false);
    if (result == kAuSuccess)
        result = m_ranged.Read(cursor, true);
    if (result == kAuSuccess)
        result = ReadKindPart(cursor);
    ConvertDelay();
    return result;
}

// Gives the property plus a random draw from its range, or 0 when it is in neither list. A range
// with some width is drawn anew on each call, so callers keep the result instead of asking twice.
i32 CAuBankAction::GetIntProperty(u8 id) const
{
    u32 bits = 0;
    const i64 base = m_properties.Find(id, &bits) ? static_cast<i32>(bits) : 0;
    u32 minBits = 0;
    u32 maxBits = 0;
    if (!m_ranged.FindRange(id, &minBits, &maxBits))
        return static_cast<i32>(base);
    const i64 min = static_cast<i32>(minBits);
    const i64 max = static_cast<i32>(maxBits);
    i64 r = 0;
    // Adding 0.5 before the cut rounds to the nearest whole number: with base 100, range -10 to 10
    // and a draw at 0.3 of the maximum, 0.3 * 20 + 0.5 = 6.5 becomes 6 and the result is 96.
    if (min != max)
        r = static_cast<i64>(static_cast<f64>(AuRand()) * (1.0 / kAuRandMax) * static_cast<f64>(max - min) + 0.5);
    return static_cast<i32>(std::clamp<i64>(base + min + r, INT32_MIN, INT32_MAX));
}

// Runs the action once for a pending record. The result is cleared first, so m_lastResult speaks
// for this run alone. Not every failure shows in it: the results of setting a switch or a game
// parameter are dropped.
void CAuBankAction::Execute(AuPendingAction& record)
{
    m_lastResult = kAuSuccess;
    switch (Kind())
    {
    case kAuKindPlay:
        ExecutePlay(record);
        break;
    case kAuKindStop:
    case kAuKindPause:
    case kAuKindResume:
        ExecuteStopPauseResume(record);
        break;
    case kAuKindSetState:
        g_auStateManager->SetState(m_group, m_value, false, false);
        break;
    case kAuKindUseState:
    case kAuKindUnuseState:
        // Only the use-state type on its target switches states on; every other type of the two switches them off.
        if (CAuIndexable* target = g_auObjectIndex->GetNodeAndAddRef(TargetId(), TargetIsBus()))
        {
            static_cast<CAuHierarchyNode*>(target)->SetStatesEnabled(Type() == 0x1002);
            target->Release();
        }
        break;
    case kAuKindPlayEvent:
        ExecutePlayEvent(record);
        break;
    case kAuKindBreak:
        ExecuteBreak(record);
        break;
    case kAuKindSeek:
        ExecuteSeek(record);
        break;
    case kAuKindRelease:
        if (Scope() != 0x02 && Scope() != 0x03)
            m_lastResult = kAuFail;
        break;
    case kAuKindMute:
    case kAuKindUnmute:
    case kAuKindSetProperty2:
    case kAuKindResetProperty2:
    case kAuKindSetProperty0:
    case kAuKindResetProperty0:
    case kAuKindSetProperty5:
    case kAuKindResetProperty5:
    case kAuKindSetProperty3:
    case kAuKindResetProperty3:
    case kAuKindSetProperty4:
    case kAuKindResetProperty4:
        ExecuteLiveValue(record);
        break;
    case kAuKindSetGameParameter:
    case kAuKindResetGameParameter:
        ExecuteGameParameter(record);
        break;
    case kAuKindBypassEffects:
    case kAuKindResetBypassEffects:
        ExecuteBypass(record);
        break;
    case kAuKindResetPlaylist:
        // Step containers start their playlists over, for the game object or for all.
        if (Scope() == 0x02 || Scope() == 0x03)
        {
            if (CAuIndexable* target = g_auObjectIndex->GetNodeAndAddRef(TargetId(), TargetIsBus()))
            {
                auto* node = static_cast<CAuHierarchyNode*>(target);
                // The category is tested before the cast, since the target may be another type of
                // node, which is then left alone.
                if (node->Category() == AuNodeCategory_RandomSequence)
                    static_cast<CAuRandomSequenceContainer*>(node)->ResetPlaylist(Scope() == 0x03 ? record.gameObject
                                                                                                : nullptr);
                target->Release();
            }
        }
        break;
    case kAuKindSetSwitch:
        if (g_auSwitchManager)
            (void)g_auSwitchManager->SetSwitch(m_group, m_value, record.gameObject);
        break;
    case kAuKindTrigger:
        // Here the target id is the id of the trigger, so no node is looked up.
        if (g_auStateManager)
            g_auStateManager->PostTrigger(TargetId(), record.gameObject);
        break;
    default:
        // A target that is not loaded does nothing.
        break;
    }
}

namespace
{
// The property a set or reset kind of run-time value changes; 10 (the mute ratio) for mute and unmute.
u8 LiveValueProperty(u8 kind)
{
    switch (kind)
    {
    case kAuKindSetProperty2:
    case kAuKindResetProperty2:
        return 2;
    case kAuKindSetProperty0:
    case kAuKindResetProperty0:
        return 0;
    case kAuKindSetProperty5:
    case kAuKindResetProperty5:
        return 5;
    case kAuKindSetProperty3:
    case kAuKindResetProperty3:
        return 3;
    case kAuKindSetProperty4:
    case kAuKindResetProperty4:
        return 4;
    default:
        return CAuLiveValues::kMuteId;
    }
}

bool IsSetKind(u8 kind)
{
    return kind == kAuKindMute || kind == kAuKindSetProperty2 || kind == kAuKindSetProperty0 ||
           kind == kAuKindSetProperty5 || kind == kAuKindSetProperty3 || kind == kAuKindSetProperty4;
}
} // namespace

// Adds the base, the minimum and a random share of the width. With base 0, range -2 to 4 and a
// draw at half the maximum, the result is -2 + 3 = 1. Equal ends use up no random number.
f32 CAuBankAction::DrawValue() const
{
    f32 offset = 0.0f;
    if (m_min != m_max)
        offset = static_cast<f32>(static_cast<f64>(AuRand()) * (1.0 / kAuRandMax) * static_cast<f64>(m_max - m_min));
    return m_base + (m_min + offset);
}

// Sets or resets a run-time value or a mute. A set reaches only the target; a reset can also go
// through every node that holds run-time values. An unsupported scope, or a game-object scope for
// property 5, changes nothing.
void CAuBankAction::ExecuteLiveValue(AuPendingAction& record)
{
    const u8 kind = Kind();
    const u8 scope = Scope();
    const u8 property = LiveValueProperty(kind);
    const bool mute = property == CAuLiveValues::kMuteId;
    // Bus volume has no game-object forms.
    const bool objectForms = property != 5;
    const u32 curve = m_flags & kAuActionCurveMask;
    const i32 time = GetIntProperty(kAuPropTransition);
    // The reference keeps the target alive while apply runs. Without a target apply is not called,
    // so a set draws no value.
    auto withTarget = [&](auto apply) {
        if (CAuIndexable* target = g_auObjectIndex->GetNodeAndAddRef(TargetId(), TargetIsBus()))
        {
            apply(static_cast<CAuHierarchyNode*>(target));
            target->Release();
        }
    };
    if (IsSetKind(kind))
    {
        if (scope != 0x02 && !(scope == 0x03 && objectForms))
            return;
        const CAuGameObject* gameObject = scope == 0x03 ? record.gameObject : nullptr;
        withTarget([&](CAuHierarchyNode* node) {
            if (mute)
                node->SetMute(gameObject, 0.0f, curve, time);
            else
                node->SetLiveValue(property, gameObject, m_valueMode, DrawValue(), curve, time);
        });
        return;
    }
    // Resets: of a game object's value (mute: its ratio) or of the global value, which for properties takes every
    // game object's along.
    auto resetOne = [&](CAuHierarchyNode* node, const CAuGameObject* gameObject) {
        // For one game object, a property is reset by setting it to 0 with mode 0; mute has a
        // reset of its own.
        if (mute)
            node->ResetMute(gameObject, curve, time);
        else if (gameObject)
            node->SetLiveValue(property, gameObject, 0, 0.0f, curve, time);
        else
            node->ResetLiveValue(property, curve, time);
    };
    const bool perObjectScope = scope == 0x03 || scope == 0x05 || scope == 0x09;
    if (perObjectScope && !objectForms)
        return;
    if (scope == 0x02 || scope == 0x03)
    {
        const CAuGameObject* gameObject = scope == 0x03 ? record.gameObject : nullptr;
        withTarget([&](CAuHierarchyNode* node) { resetOne(node, gameObject); });
        return;
    }
    if (scope != 0x04 && scope != 0x05 && scope != 0x08 && scope != 0x09)
        return;
    if (!g_auGameObjectRegistry)
        return;
    // Every node that holds run-time values; the all-except forms skip the listed ones.
    const bool except = scope == 0x08 || scope == 0x09;
    for (u32 i = 0; i < g_auGameObjectRegistry->GlobalDataNodeCount(); ++i)
    {
        const AuNodeKey key = g_auGameObjectRegistry->GlobalDataNode(i);
        CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(key.id, key.isBus != 0);
        // The registry lists keys, not pointers, so a key may find no node in the index; it is
        // passed over.
        if (!found)
            continue;
        auto* node = static_cast<CAuHierarchyNode*>(found);
        if (!except || !node->IsExcepted(&m_exceptions))
        {
            if (perObjectScope)
                resetOne(node, record.gameObject);
            else if (mute)
                node->ResetAllMutes(curve, time);
            else
                node->ResetLiveValue(property, curve, time);
        }
        found->Release();
    }
}

// Sets or resets the bypass of the effects picked by the mask. A set works on the target only; a
// reset can also go through all nodes that hold run-time values.
void CAuBankAction::ExecuteBypass(AuPendingAction& record)
{
    const u8 scope = Scope();
    const u8 mask = static_cast<u8>(m_effectMask);
    const bool set = Kind() == kAuKindBypassEffects;
    const CAuGameObject* object = scope == 0x03 || scope == 0x05 || scope == 0x09 ? record.gameObject : nullptr;
    if (scope == 0x02 || scope == 0x03)
    {
        if (CAuIndexable* target = g_auObjectIndex->GetNodeAndAddRef(TargetId(), TargetIsBus()))
        {
            auto* node = static_cast<CAuHierarchyNode*>(target);
            // The mask picks the bits and the first argument gives their new state: with mask
            // 0x05, a nonzero m_bypass passes 0x05 and a zero one passes 0x00 for the same two
            // bits.
            if (set)
                node->SetBypassForObject(m_bypass ? mask : u8{0}, mask, object);
            else
                node->ResetBypassForObject(mask, object);
            target->Release();
        }
        return;
    }
    // The reset-all forms: every node that holds run-time values, for every game object or the posting one.
    if (set || (scope != 0x04 && scope != 0x05 && scope != 0x08 && scope != 0x09) || !g_auGameObjectRegistry)
        return;
    const bool except = scope == 0x08 || scope == 0x09;
    for (u32 i = 0; i < g_auGameObjectRegistry->GlobalDataNodeCount(); ++i)
    {
        const AuNodeKey key = g_auGameObjectRegistry->GlobalDataNode(i);
        if (CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(key.id, key.isBus != 0))
        {
            auto* node = static_cast<CAuHierarchyNode*>(found);
            if (!except || !node->IsExcepted(&m_exceptions))
                node->ResetBypassForObject(mask, object);
            found->Release();
        }
    }
}

// Sets or resets the game parameter whose id is the target id, for the game object of the record
// (0x03) or with a key made without one (0x02).
void CAuBankAction::ExecuteGameParameter(AuPendingAction& record)
{
    const u8 scope = Scope();
    if ((scope != 0x02 && scope != 0x03) || !g_auGameParameterManager)
        return;
    const AuGameParamKey key = AuGameParamKey::ForObject(scope == 0x03 ? record.gameObject : nullptr);
    const AuGameParamRequest request{GetIntProperty(kAuPropTransition), static_cast<u32>(m_flags & kAuActionCurveMask),
                                     static_cast<u8>(m_bypassTransition != 0 ? 1 : 0)};
    if (Kind() == kAuKindSetGameParameter)
        (void)g_auGameParameterManager->SetValue(
            TargetId(), DrawValue(), key, request, m_valueMode == 2 ? CAuGameParameterManager::kRelative : 0);
    else
        (void)g_auGameParameterManager->ResetValue(TargetId(), key, request);
}

// Plays the target, subject to the probability property if there is one. A play left out by chance
// is no failure: m_lastResult stays at success.
void CAuBankAction::ExecutePlay(AuPendingAction& record)
{
    u32 bits = 0;
    if (m_properties.Find(kAuPropProbability, &bits))
    {
        const f32 probability = AuFloatFromBits(bits);
        // Zero is settled here because a draw of exactly 0 is not above it and would still play.
        if (probability == 0.0f)
            return;
        const f64 first = AuRand();
        const f64 second = AuRand();
        // Two 15-bit draws form one 30-bit number, scaled to 0 to 100: 16384 and 0 give just over
        // 50, so a probability of 75 plays and one of 25 does not.
        const f64 x = (first * 32768.0 + second) / 1073741823.0 * 100.0;
        if (x > probability)
            return;
    }
    CAuIndexable* target = g_auObjectIndex->GetNodeAndAddRef(TargetId(), TargetIsBus());
    if (!target)
    {
        m_lastResult = kAuIdNotFound;
        return;
    }
    auto* node = static_cast<CAuHierarchyNode*>(target);
    AuPlayRequest request;
    request.continuousOwner = node;
    request.gameObject = record.gameObject;
    request.transition = {GetIntProperty(kAuPropTransition), static_cast<u32>(m_flags & kAuActionCurveMask)};
    request.custom = record.custom;
    request.playingId = record.playingId;
    request.frameOffset = static_cast<i32>(record.sampleOffset);
    m_lastResult = node->HandlePlayRequest(request);
    target->Release();
}

// Works in two steps with the same game object and playing id: first on the nodes, then on the
// actions still waiting in the audio manager, which could otherwise run after a stop. A target
// that is not loaded ends it before either step.
void CAuBankAction::ExecuteStopPauseResume(AuPendingAction& record)
{
    AuPendingFilter filter;
    filter.playingId = record.targetPlayingId;
    filter.gameObject = record.gameObject;
    const u8 scope = Scope();
    AuActionParams params;
    params.kind = Kind() == kAuKindStop ? AuNodeAction_Stop : Kind() == kAuKindPause ? AuNodeAction_Pause
                                                                                      : AuNodeAction_Resume;
    params.gameObject = record.gameObject;
    params.playingId = record.targetPlayingId;
    params.fade = {GetIntProperty(kAuPropTransition), static_cast<u32>(m_flags & kAuActionCurveMask)};
    params.active = m_active != 0;
    if (scope == 0x02 || scope == 0x03)
    {
        CAuIndexable* target = g_auObjectIndex->GetNodeAndAddRef(TargetId(), TargetIsBus());
        if (!target)
            return;
        static_cast<CAuHierarchyNode*>(target)->ExecuteAction(params);
        target->Release();
        // Narrows the second step to pending actions for this target; the wider scopes leave the
        // field alone.
        filter.targetId = TargetId();
    }
    else if (scope == 0x04 || scope == 0x05)
    {
        params.allObjects = record.gameObject == nullptr;
        CAuBus::ExecuteActionOnMasters(params);
    }
    else if (scope == 0x08 || scope == 0x09)
    {
        params.allObjects = true;
        // Both steps get a pointer to the action's own list, so it must stay unchanged until the
        // pending actions are filtered.
        params.exceptions = &m_exceptions;
        CAuBus::ExecuteActionExceptOnMasters(params);
        filter.exceptions = &m_exceptions;
    }
    else
    {
        return;
    }
    CAuAudioManager& manager = *g_auAudioManager;
    if (Kind() == kAuKindStop)
        manager.RemovePendingActions(filter);
    else if (Kind() == kAuKindPause)
        manager.PausePendingActions(filter, m_pausePending != 0);
    else
        manager.ResumePendingActions(filter, m_active != 0);
}

// Looks the target id up among the events, not the nodes, and posts that event's actions with the
// game object, playing id and custom data of this record, so they run under the same playing id.
void CAuBankAction::ExecutePlayEvent(AuPendingAction& record)
{
    auto* event = static_cast<CAuEvent*>(g_auObjectIndex->Table(EAuIndexKind::Event).GetAndAddRef(TargetId()));
    if (!event)
    {
        m_lastResult = kAuIdNotFound;
        return;
    }
    m_lastResult = g_auAudioManager->PostActionsOf(event, record.gameObject, record.playingId, 0, record.custom);
    event->Release();
}

// Breaks the target node, then removes the waiting play-and-continue actions for which BreakWithin
// returns true.
void CAuBankAction::ExecuteBreak(AuPendingAction& record)
{
    CAuIndexable* target = g_auObjectIndex->GetNodeAndAddRef(TargetId(), TargetIsBus());
    if (!target)
    {
        m_lastResult = kAuIdNotFound;
        return;
    }
    AuActionParams params;
    params.kind = AuNodeAction_Break;
    params.gameObject = record.gameObject;
    params.playingId = record.targetPlayingId;
    params.target = static_cast<CAuHierarchyNode*>(target);
    static_cast<CAuHierarchyNode*>(target)->ExecuteAction(params);
    // Chains already on their way past the item playing end within the broken node.
    AuPendingFilter filter;
    filter.gameObject = record.gameObject;
    filter.playingId = record.targetPlayingId;
    filter.actionContext = target;
    filter.acceptsAction = [](CAuAction* action, const void* broken) {
        // The type is tested first because the cast holds only for play-and-continue actions.
        return action->Type() == kAuActionPlayAndContinue &&
               static_cast<CAuPlayAndContinue*>(action)->BreakWithin(static_cast<const CAuHierarchyNode*>(broken));
    };
    g_auAudioManager->RemovePendingActions(filter);
    // The filter holds a bare pointer to the target, so the reference is given up only after the
    // pending actions are filtered.
    target->Release();
}

// Seeks in the target or below the master busses. Unlike stop, pause and resume, it leaves pending
// actions alone.
void CAuBankAction::ExecuteSeek(AuPendingAction& record)
{
    AuActionParams params;
    params.kind = AuNodeAction_Seek;
    params.gameObject = record.gameObject;
    params.playingId = record.targetPlayingId;
    params.fade = {0, static_cast<u32>(m_flags & kAuActionCurveMask)};
    params.seekRelative = m_seekRelative != 0;
    params.seekSnap = m_seekSnap != 0;
    // The position is drawn once per execution: a fraction of the length, or whole milliseconds.
    f32 value = m_base + m_min;
    if (m_min != m_max)
        value += static_cast<f32>(AuRand()) * (1.0f / kAuRandMax) * (m_max - m_min);
    // A relative seek keeps its fraction, such as 0.25; otherwise the value is cut toward zero, so
    // 1500.7 becomes 1500.
    params.seekValue = params.seekRelative ? value : std::trunc(value);
    const u8 scope = Scope();
    if (scope == 0x02 || scope == 0x03)
    {
        CAuIndexable* target = g_auObjectIndex->GetNodeAndAddRef(TargetId(), TargetIsBus());
        if (!target)
        {
            m_lastResult = kAuIdNotFound;
            return;
        }
        static_cast<CAuHierarchyNode*>(target)->ExecuteAction(params);
        target->Release();
    }
    else if (scope == 0x04 || scope == 0x05)
    {
        CAuBus::ExecuteActionOnMasters(params);
    }
    else if (scope == 0x08 || scope == 0x09)
    {
        params.exceptions = &m_exceptions;
        CAuBus::ExecuteActionExceptOnMasters(params);
    }
}
} // namespace NZyrEngine
