/*
 * Keeps the offsets, mute ratios and effect bypass bits that are set on a node at run time, in one
 * global record and one record per game object. Setters find or create the record through
 * LiveValues and pass the change to Set, which applies it at once or starts a fade; the transition
 * list then feeds the fade back through ReceiveValue. When parameters are gathered, the global and
 * the per-object record both contribute, whereas for bypass bits the per-object record replaces
 * the global one. Buses use the global record alone.
 */
#include "engine/soundengine/hierarchy/live_values.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/core/game_object_registry.h"
#include "engine/soundengine/hierarchy/hierarchy_node.h"

namespace NZyrEngine
{
// A running transition holds this record as its user and would go on calling ReceiveValue on it
// after it is gone.
CAuLiveValues::~CAuLiveValues()
{
    for (u32 i = 0; i < m_count; ++i)
        if (m_entries[i].transition && g_auTransitionList)
            g_auTransitionList->RemoveUser(m_entries[i].transition, this);
}

const CAuLiveValues::SEntry* CAuLiveValues::Find(u8 id) const
{
    for (u32 i = 0; i < m_count; ++i)
        if (m_entries[i].id == id)
            return &m_entries[i];
    return nullptr;
}

// Entries are never removed, and the fixed array keeps their addresses stable. Once all 8 places
// are taken a new id gets null, and Set then drops the change.
CAuLiveValues::SEntry* CAuLiveValues::FindOrAdd(u8 id, f32 neutral)
{
    if (const SEntry* entry = Find(id))
        return const_cast<SEntry*>(entry);
    if (m_count == kCapacity)
        return nullptr;
    m_entries[m_count] = SEntry{id, neutral, neutral, nullptr};
    return &m_entries[m_count++];
}

f32 CAuLiveValues::Value(u8 id, f32 neutral) const
{
    const SEntry* entry = Find(id);
    return entry ? entry->value : neutral;
}

void CAuLiveValues::Set(u8 id, f32 neutral, f32 target, f32 delta, bool relative, u32 curve, i32 timeMs)
{
    SEntry* entry = FindOrAdd(id, neutral);
    if (!entry)
        return;
    const u32 duration = timeMs > 0 ? static_cast<u32>(timeMs) : 0;
    // A relative change during a fade builds on where the fade was going, not on where it is now:
    // fading from 0 to -6 and adding -3 gives -9, even if the value has only reached -2. The
    // target has to stay in step with the transition, because ReceiveValue ends on it.
    entry->target = relative && entry->transition ? entry->target + delta : target;
    if (entry->transition && g_auTransitionList)
    {
        // The running transition is kept and redirected, even for a duration of 0; the entry's
        // value changes when ReceiveValue is next called.
        g_auTransitionList->Retarget(entry->transition, id, relative ? delta : target, duration, curve,
                                     relative ? CAuTransitionList::kRelative : 0);
        return;
    }
    if (target == entry->value || duration == 0 || !g_auTransitionList)
    {
        entry->value = target;
        return;
    }
    // Volumes fade in linear gain, the fade handing back decibels.
    const u8 decibels = id == 0 || id == 5 || id == 8 ? 1 : 0;
    // The id travels with the transition and comes back as the word by which ReceiveValue finds
    // the entry.
    const AuTransitionParams params{this, id, entry->value, target, duration, curve, decibels, 0, 0};
    // A list without room hands the target over at once, through ReceiveValue.
    entry->transition = g_auTransitionList->Add(params, true, 0);
}

void CAuLiveValues::ReceiveValue(u64 word, f32 value, bool done)
{
    SEntry* entry = const_cast<SEntry*>(Find(static_cast<u8>(word)));
    if (!entry)
        return;
    // The last step takes the stored target instead of the delivered value, so rounding in the
    // fade cannot leave a mute at almost 1, which Contribute would still count as a factor.
    entry->value = done ? entry->target : value;
    // The finished transition is forgotten, so that a later Set starts a new one and the
    // destructor does not touch it.
    if (done)
        entry->transition = nullptr;
}

void CAuLiveValues::Contribute(AuParameterBlock& block, u32 mask, AuGainContributions& contributions) const
{
    for (u32 i = 0; i < m_count; ++i)
    {
        const SEntry& entry = m_entries[i];
        switch (entry.id)
        {
        case 0:
            if (mask & kAuGatherVolume)
                block.volume += entry.value;
            break;
        case 2:
            if (mask & kAuGatherPitch)
                block.pitch += entry.value;
            break;
        case 3:
            if (mask & kAuGatherLowPass)
                block.lowPass += entry.value;
            break;
        case 4:
            if (mask & kAuGatherHighPass)
                block.highPass += entry.value;
            break;
        case kMuteId:
            // A ratio of exactly 1 removes this record's factor.
            contributions.Set(this, 0, entry.value);
            break;
        // Other ids, such as 5 and 8, can be set and faded, but they add nothing here; LiveValue
        // still returns them.
        default:
            break;
        }
    }
}

// With create false nothing is allocated and null means that nothing was set. A new record starts
// with the node's own bypass bits, so bits that a later change does not mask keep the node's
// setting.
CAuLiveValues* CAuHierarchyNode::LiveValues(const CAuGameObject* gameObject, bool create)
{
    // Buses keep one record for every game object.
    if (!gameObject || IsBus())
    {
        if (!m_liveGlobal && create)
        {
            m_liveGlobal = AuNew<CAuLiveValues>(false, u64{0}, EffectBypassBits());
            if (m_liveGlobal && g_auGameObjectRegistry)
                (void)g_auGameObjectRegistry->AddGlobalDataNode(AuNodeKey{Id(), static_cast<u8>(IsBus() ? 1 : 0)});
        }
        return m_liveGlobal;
    }
    for (CAuLiveValues* record : m_liveObjects)
        if (record->GameObject() == gameObject->Id())
            return record;
    if (!create)
        return nullptr;
    CAuLiveValues** slot = m_liveObjects.AddLast();
    if (!slot)
        return nullptr;
    *slot = AuNew<CAuLiveValues>(true, gameObject->Id(), EffectBypassBits());
    if (!*slot)
    {
        // The empty slot is taken out again, because the loops over m_liveObjects use each record
        // without a null check.
        m_liveObjects.RemoveSwap(m_liveObjects.Count() - 1);
        return nullptr;
    }
    // The resets of every node or of a game object's nodes walk the same list of nodes that hold values.
    if (g_auGameObjectRegistry)
        (void)g_auGameObjectRegistry->AddGlobalDataNode(AuNodeKey{Id(), static_cast<u8>(IsBus() ? 1 : 0)});
    return *slot;
}

const CAuLiveValues* CAuHierarchyNode::FindLiveValues(const CAuGameObject* gameObject) const
{
    // Dropping const is harmless here, since a lookup without create changes nothing.
    return const_cast<CAuHierarchyNode*>(this)->LiveValues(gameObject, false);
}

void CAuHierarchyNode::FreeLiveValues()
{
    AuDelete(m_liveGlobal);
    m_liveGlobal = nullptr;
    for (CAuLiveValues* record : m_liveObjects)
        AuDelete(record);
    m_liveObjects.Term();
}

// Only the masked bits change: 0x01 with mask 0x03 on a record holding 0x06 gives 0x05. For a bus,
// or without a game object, the change also overwrites those bits in each existing per-object
// record.
void CAuHierarchyNode::SetBypassForObject(u8 bits, u8 mask, const CAuGameObject* gameObject)
{
    if (gameObject && !IsBus())
    {
        if (CAuLiveValues* record = LiveValues(gameObject, true))
            record->MergeBypass(bits, mask);
        return;
    }
    // For every game object: the global record and each per-object one.
    if (CAuLiveValues* record = LiveValues(nullptr, true))
        record->MergeBypass(bits, mask);
    for (CAuLiveValues* record : m_liveObjects)
        record->MergeBypass(bits, mask);
}

void CAuHierarchyNode::ResetBypassForObject(u8 mask, const CAuGameObject* gameObject)
{
    SetBypassForObject(EffectBypassBits(), mask, gameObject);
}

u8 CAuHierarchyNode::EffectBypassFor(const CAuGameObject* gameObject) const
{
    // For a bus the lookup returns the global record, which PerObject turns away, so the answer
    // comes from the global step below.
    if (gameObject)
        if (const CAuLiveValues* record = FindLiveValues(gameObject); record && record->PerObject())
            return record->Bypass();
    if (m_liveGlobal)
        return m_liveGlobal->Bypass();
    return EffectBypassBits();
}

void CAuHierarchyNode::ClearObjectData(u64 gameObject)
{
    for (u32 i = 0; i < m_liveObjects.Count();)
    {
        if (m_liveObjects[i]->GameObject() == gameObject)
        {
            AuDelete(m_liveObjects[i]);
            // The last record moves into the gap, so the index stays put and that record is
            // checked next.
            m_liveObjects.RemoveSwap(i);
        }
        else
        {
            ++i;
        }
    }
}

// Mode 1 sets an absolute value: with the node's own at -4, a value of -10 is stored as -6. Mode 2
// adds to the present offset. With any other mode the target is 0, back to the node's own value.
void CAuHierarchyNode::SetLiveValue(u8 id, const CAuGameObject* gameObject, u8 mode, f32 value, u32 curve, i32 timeMs)
{
    CAuLiveValues* record = LiveValues(gameObject, true);
    if (!record)
        return;
    const f32 current = record->Value(id, 0.0f);
    f32 target = 0.0f;
    if (mode == 1)
        target = value - FloatProperty(id); // stored as the offset from the node's own value
    else if (mode == 2)
        target = current + value;
    record->Set(id, 0.0f, target, value, mode == 2, curve, timeMs);
}

void CAuHierarchyNode::ResetLiveValue(u8 id, u32 curve, i32 timeMs)
{
    // Per-object values go back at once, the global one with the given fade.
    for (CAuLiveValues* record : m_liveObjects)
        if (record->Value(id, 0.0f) != 0.0f)
            record->Set(id, 0.0f, 0.0f, 0.0f, false, 4, 0);
    if (m_liveGlobal && m_liveGlobal->Value(id, 0.0f) != 0.0f)
        m_liveGlobal->Set(id, 0.0f, 0.0f, 0.0f, false, curve, timeMs);
}

void CAuHierarchyNode::SetMute(const CAuGameObject* gameObject, f32 ratio, u32 curve, i32 timeMs)
{
    // The neutral of 1 makes a first mute fade down from full level: a ratio of 0.5 fades from 1
    // to 0.5.
    if (CAuLiveValues* record = LiveValues(gameObject, true))
        record->Set(CAuLiveValues::kMuteId, 1.0f, ratio, 0.0f, false, curve, timeMs);
}

void CAuHierarchyNode::ResetMute(const CAuGameObject* gameObject, u32 curve, i32 timeMs)
{
    // No record means no mute to undo, so none is created.
    CAuLiveValues* record = LiveValues(gameObject, false);
    if (record && record->Value(CAuLiveValues::kMuteId, 1.0f) != 1.0f)
        record->Set(CAuLiveValues::kMuteId, 1.0f, 1.0f, 0.0f, false, curve, timeMs);
}

void CAuHierarchyNode::ResetAllMutes(u32 curve, i32 timeMs)
{
    // The global mute and the per-object ones all get the same fade, unlike in ResetLiveValue.
    ResetMute(nullptr, curve, timeMs);
    for (CAuLiveValues* record : m_liveObjects)
        if (record->Value(CAuLiveValues::kMuteId, 1.0f) != 1.0f)
            record->Set(CAuLiveValues::kMuteId, 1.0f, 1.0f, 0.0f, false, curve, timeMs);
}

// Looks at one record only. With a global offset of -3 and a per-object one of -2, asking for that
// object gives -2, while ContributeLiveValues adds up to -5.
f32 CAuHierarchyNode::LiveValue(u8 id, const CAuGameObject* gameObject) const
{
    const f32 neutral = id == CAuLiveValues::kMuteId ? 1.0f : 0.0f;
    const CAuLiveValues* record = FindLiveValues(gameObject);
    return record ? record->Value(id, neutral) : neutral;
}

void CAuHierarchyNode::ContributeLiveValues(AuParameterBlock& block, u32 mask, AuGainContributions& contributions,
                                            const CAuGameObject* gameObject) const
{
    if (m_liveGlobal)
        m_liveGlobal->Contribute(block, mask, contributions);
    // For a bus the lookup would return the global record again and its offsets would be added
    // twice.
    if (gameObject && !IsBus())
        if (const CAuLiveValues* record = FindLiveValues(gameObject))
            record->Contribute(block, mask, contributions);
}
} // namespace NZyrEngine
