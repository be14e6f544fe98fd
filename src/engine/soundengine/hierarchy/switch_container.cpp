/*
 * Chooses which children play from the current value of a switch or state group. Play finds the
 * value's list, counts how often the game object has had that value in a row, and passes the
 * request on to the children. If the container follows changes, Play first stores the request, and
 * GroupChanged later goes through SwitchChange to stop and start children for the stored plays.
 * Stored plays own references and counts that ReleasePlay must give back, while the history holds
 * plain ids and numbers. Preparation by game syncs uses the same entries but keeps its own count.
 */
#include "engine/soundengine/hierarchy/switch_container.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/core/playing_manager.h"
#include "engine/soundengine/core/state_manager.h"
#include "engine/soundengine/core/switch_manager.h"

#include <new>
#include <utility>

namespace NZyrEngine
{
namespace
{
constexpr u8 kStopWithFadeOut = 1;
} // namespace

CAuSwitchContainer* CAuSwitchContainer::Create(u32 id)
{
    void* memory = AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(CAuSwitchContainer));
    if (!memory)
        return nullptr;
    auto* container = new (memory) CAuSwitchContainer(id);
    container->Register();
    return container;
}

// Both listener links are cut before any member is freed, so neither manager is left with a
// pointer to a destroyed container. ReleasePlay removes the play it is given, so the loop always
// takes the last one until none is left.
CAuSwitchContainer::~CAuSwitchContainer()
{
    Unsubscribe();
    if (m_prepareCount > 0 && g_auStateManager)
        g_auStateManager->RemovePreparationListener(m_groupKind, m_groupId, this);
    while (m_plays.Count() > 0)
        ReleasePlay(m_plays.Count() - 1);
    for (SEntry& entry : m_entries)
        AU::MemoryMgr::Free(AuDefaultPool(), entry.children);
    m_entries.Term();
    m_settings.Term();
    m_plays.Term();
    m_history.Term();
}

void CAuSwitchContainer::Unsubscribe()
{
    if (!m_subscribed)
        return;
    // Cleared first, which makes a second call do nothing. The manager is then picked by
    // m_groupKind, so this has to run while that field still names the group that was subscribed.
    m_subscribed = false;
    if (m_groupKind == kSwitchGroup && g_auSwitchManager)
        g_auSwitchManager->UnsubscribeListener(this);
    else if (m_groupKind == kStateGroup && g_auStateManager)
        g_auStateManager->RemoveGroupListener(this);
}

AuResult CAuSwitchContainer::SetGroup(u8 kind, u32 group)
{
    if (kind == m_groupKind && group == m_groupId)
        return kAuSuccess;
    // Checked before Unsubscribe, so an unknown kind leaves the present group and its subscription
    // as they were.
    if (kind != kSwitchGroup && kind != kStateGroup)
        return kAuInvalidParameter;
    Unsubscribe();
    m_groupKind = kind;
    m_groupId = group;
    // Group 0 means no group here: kind and id are stored, the old subscription is gone and no new
    // one is made.
    if (group == 0)
        return kAuSuccess;
    AuResult result = kAuFail;
    if (kind == kSwitchGroup && g_auSwitchManager)
        result = g_auSwitchManager->SubscribeListener(this, group);
    else if (kind == kStateGroup && g_auStateManager)
        result = g_auStateManager->AddGroupListener(this, group);
    m_subscribed = result == kAuSuccess;
    return result;
}

AuResult CAuSwitchContainer::ReadBankRecord(const u8* record, u32 size, bool feedback)
{
    CAuItemCursor cursor(record, size);
    cursor.U32();
    AuResult result = ReadNodeBlock(cursor, false, feedback);
    if (result != kAuSuccess)
        return result;
    const u8 kind = cursor.U8();
    const u32 group = cursor.U32();
    const u32 defaultSwitch = cursor.U32();
    const u8 follow = cursor.U8();
    if (cursor.Failed())
        return kAuInvalidFile;
    result = SetGroup(kind, group);
    if (result != kAuSuccess)
        return result;
    m_default = defaultSwitch;
    m_follow = follow != 0;
    result = ReadChildren(cursor);
    if (result != kAuSuccess)
        return result;

    const u32 entryCount = cursor.U32();
    // An entry takes at least 8 bytes, its value and its child count, so a count too large for the
    // rest of the record is refused before memory is reserved for it.
    if (cursor.Failed() || !cursor.Fits(entryCount, 8))
        return kAuInvalidFile;
    if (!m_entries.Reserve(m_entries.Count() + entryCount))
        return kAuFail;
    for (u32 i = 0; i < entryCount; ++i)
    {
        const u32 value = cursor.U32();
        const u32 count = cursor.U32();
        if (cursor.Failed() || !cursor.Fits(count, 4))
            return kAuInvalidFile;
        for (u32 c = 0; c < count; ++c)
        {
            result = AddSwitchChild(value, cursor.U32());
            if (result != kAuSuccess)
                return result;
        }
        // A value with no children still gets an entry. Play then finds it and plays nothing,
        // where a value without an entry would fall back to the default's list.
        if (count == 0 && !FindOrAddEntry(value))
            return kAuFail;
    }

    const u32 settingCount = cursor.U32();
    // One setting is 14 bytes: a child id (4), two single bytes and two fade times (4 each).
    if (cursor.Failed() || !cursor.Fits(settingCount, 14))
        return kAuInvalidFile;
    for (u32 i = 0; i < settingCount; ++i)
    {
        const u32 child = cursor.U32();
        const u8 a = cursor.U8();
        const u8 b = cursor.U8();
        const i32 fadeOut = cursor.I32();
        const i32 fadeIn = cursor.I32();
        // Packs the two bytes into the flag layout, b in bits 0 to 2 and a in bits 3 and 4. With a
        // = 2 and b = 1 the result is 0x11: kContinue, and a stop with fade-out.
        result = SetChildSettings(child, static_cast<u8>(((a & 3u) << 3) | (b & 7u)), fadeOut, fadeIn);
        if (result != kAuSuccess)
            return result;
    }
    return cursor.Result();
}

const CAuSwitchContainer::SEntry* CAuSwitchContainer::FindEntry(u32 value) const
{
    for (const SEntry& entry : m_entries)
        if (entry.value == value)
            return &entry;
    return nullptr;
}

// The returned pointer holds only until another entry is added, since the array may move when it
// grows.
CAuSwitchContainer::SEntry* CAuSwitchContainer::FindOrAddEntry(u32 value)
{
    for (SEntry& entry : m_entries)
        if (entry.value == value)
            return &entry;
    SEntry* entry = m_entries.AddLast();
    if (entry)
        *entry = {value, nullptr, 0, 0};
    return entry;
}

AuResult CAuSwitchContainer::AddSwitchChild(u32 value, u32 child)
{
    SEntry* entry = FindOrAddEntry(value);
    if (!entry)
        return kAuFail;
    if (Lists(entry, child))
        return kAuInvalidSwitchType;
    if (entry->count == entry->capacity)
    {
        // Lists grow by one slot: a fourth child moves three ids into a new block of four. The old
        // block is freed only after the copy, so running out of memory leaves the list unchanged.
        const u32 capacity = entry->capacity + 1;
        auto* children = static_cast<u32*>(AU::MemoryMgr::Malloc(AuDefaultPool(), u64{capacity} * sizeof(u32)));
        if (!children)
            return kAuFail;
        for (u32 i = 0; i < entry->count; ++i)
            children[i] = entry->children[i];
        AU::MemoryMgr::Free(AuDefaultPool(), entry->children);
        entry->children = children;
        entry->capacity = capacity;
    }
    entry->children[entry->count++] = child;
    return kAuSuccess;
}

AuResult CAuSwitchContainer::SetChildSettings(u32 child, u8 flags, i32 fadeOutMs, i32 fadeInMs)
{
    for (SChildSettings& settings : m_settings)
    {
        if (settings.child == child)
        {
            // A child has at most one settings record, so a second call replaces the first. The
            // struct stores the flags last, unlike the parameter order.
            settings = {child, fadeOutMs, fadeInMs, flags};
            return kAuSuccess;
        }
    }
    SChildSettings* settings = m_settings.AddLast();
    if (!settings)
        return kAuFail;
    *settings = {child, fadeOutMs, fadeInMs, flags};
    return kAuSuccess;
}

const CAuSwitchContainer::SChildSettings* CAuSwitchContainer::FindSettings(u32 child) const
{
    for (const SChildSettings& settings : m_settings)
        if (settings.child == child)
            return &settings;
    return nullptr;
}

bool CAuSwitchContainer::Lists(const SEntry* entry, u32 child)
{
    if (!entry)
        return false;
    for (u32 i = 0; i < entry->count; ++i)
        if (entry->children[i] == child)
            return true;
    return false;
}

void CAuSwitchContainer::RemoveChild(CAuHierarchyNode* node)
{
    for (u32 i = 0; i < m_settings.Count(); ++i)
    {
        if (m_settings[i].child == node->Id())
        {
            m_settings.RemoveAt(i);
            // SetChildSettings keeps one record per child, so there is no second match to look
            // for.
            break;
        }
    }
    CAuParentNode::RemoveChild(node);
}

u32 CAuSwitchContainer::CurrentValue(const AuPlayRequest& request) const
{
    // A state is global, so the request matters only for switch groups, where the game object and
    // playing id select the value. Without the manager the value is 0, which Play then looks up
    // like any other.
    if (m_groupKind == kStateGroup)
        return g_auStateManager ? g_auStateManager->GetState(m_groupId) : 0;
    if (!g_auSwitchManager)
        return 0;
    return g_auSwitchManager->GetSwitch(m_groupId, AuGameParamKey::ForObject(request.gameObject, request.playingId));
}

void CAuSwitchContainer::History(u64 gameObject, u32* value, u32* times) const
{
    *value = 0;
    *times = 0;
    for (const SHistory& record : m_history)
    {
        if (record.gameObject == gameObject)
        {
            *value = record.value;
            *times = record.times;
            return;
        }
    }
}

void CAuSwitchContainer::SetHistory(u64 gameObject, u32 value, u32 times)
{
    for (SHistory& record : m_history)
    {
        if (record.gameObject == gameObject)
        {
            record.value = value;
            record.times = times;
            return;
        }
    }
    // Without memory the history is lost: the next play counts as the first in a row.
    if (SHistory* record = m_history.AddLast())
        *record = {gameObject, value, times};
}

void CAuSwitchContainer::RemoveHistory(const CAuGameObject* gameObject)
{
    if (!gameObject)
    {
        m_history.Term();
        return;
    }
    for (u32 i = 0; i < m_history.Count(); ++i)
    {
        if (m_history[i].gameObject == gameObject->Id())
        {
            m_history.RemoveSwap(i);
            return;
        }
    }
}

void CAuSwitchContainer::ForgetUnplayedHistory()
{
    // Goes from the end so that whichever record fills a freed place has already been checked. A
    // stored play without a game object keeps no record alive.
    for (u32 i = m_history.Count(); i-- > 0;)
    {
        bool remembered = false;
        for (const SPlay& play : m_plays)
            remembered = remembered || (play.gameObject && play.gameObject->Id() == m_history[i].gameObject);
        if (!remembered)
            m_history.RemoveSwap(i);
    }
}

// Takes everything a stored play holds: an activity count, a reference on the custom sources and
// on the game object, and a pending count on the playing id. ReleasePlay gives back the same four,
// so a change to one method needs its counterpart in the other.
AuResult CAuSwitchContainer::Remember(const AuPlayRequest& request)
{
    if (!IncrementActivityCount(3))
    {
        DecrementActivityCount(3);
        return kAuFail;
    }
    SPlay* play = m_plays.AddLast();
    if (!play)
    {
        DecrementActivityCount(3);
        return kAuFail;
    }
    *play = {request.custom, request.playingId, request.gameObject, request.startPaused};
    if (play->custom.sources)
        play->custom.sources->AddRef();
    if (play->gameObject)
        play->gameObject->AddRef();
    // The post's end waits for the container to forget the play.
    if (g_auPlayingManager)
        g_auPlayingManager->AddPending(request.playingId);
    return kAuSuccess;
}

void CAuSwitchContainer::ReleasePlay(u32 index)
{
    // Copied out because RemoveAt ends the slot's life. The play leaves the list before its
    // references are dropped, so nothing the releases set off can find it there.
    const SPlay play = m_plays[index];
    m_plays.RemoveAt(index);
    if (play.custom.sources)
        play.custom.sources->Release();
    if (play.gameObject)
        play.gameObject->Release();
    DecrementActivityCount(3);
    if (g_auPlayingManager)
        g_auPlayingManager->RemovePending(play.playingId);
}

AuResult CAuSwitchContainer::Play(AuPlayRequest& request)
{
    const u32 value = CurrentValue(request);
    if (m_follow)
    {
        // Stored before the value's list is looked up, so a play that starts silent on a value
        // without children can still start some after a change. If storing fails, no child has
        // been started yet.
        const AuResult remembered = Remember(request);
        if (remembered != kAuSuccess)
            return remembered;
    }
    const SEntry* entry = FindEntry(value);
    if (!entry)
        entry = FindEntry(m_default);
    // A continuous chain goes on past a switch that plays nothing, and ends in one that follows changes (the
    // children it swaps later play outside the chain).
    const bool chained = request.continuation && !m_follow;
    if (!entry)
        return chained ? ContinueChain(request) : kAuSuccess;
    const u64 objectId = request.gameObject ? request.gameObject->Id() : ~0ull;
    u32 lastValue = 0;
    u32 times = 0;
    History(objectId, &lastValue, &times);
    // The count follows the group's own value even when the default's list plays. Choosing 5, 5, 7
    // gives 1, 2, 1. An object without a record reads as value 0 with count 0, so a first choice
    // of value 0 also gives 1.
    times = lastValue == value ? times + 1 : 1;
    SetHistory(objectId, value, times);
    const bool first = times == 1;
    // The history is already written here, so choosing an empty entry still ends the run of the
    // value before it.
    if (entry->count == 0)
        return chained ? ContinueChain(request) : kAuSuccess;
    AuResult result = kAuFail;
    bool played = false;
    for (u32 i = 0; i < entry->count; ++i)
    {
        const u32 childId = entry->children[i];
        const SChildSettings* settings = FindSettings(childId);
        if (settings && (settings->flags & kFirstOnly) && !first)
            continue;
        // A request with a chain id stops at the first child that plays; a child that fails or is
        // not loaded lets the next one try.
        if (request.chainId != 0 && played)
            continue;
        CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(childId, false);
        if (!found)
            continue;
        auto* child = static_cast<CAuHierarchyNode*>(found);
        if (chained && entry->count > 1)
        {
            result = AuPlayBranch(this, m_branches, child, request);
        }
        else
        {
            // A single child carries a chain on itself; a switch that follows changes plays outside it.
            AuPlayRequest copy = AuChildRequest(request, chained);
            result = child->HandlePlayRequest(copy);
        }
        played = played || result == kAuSuccess;
        found->Release();
    }
    // No child took the chain over, so it is continued from here; otherwise it would end at this
    // container.
    if (chained && !played)
        return ContinueChain(request);
    return result;
}

void CAuSwitchContainer::ApplyToRemembered(const AuActionParams& params, bool anyPlayingId)
{
    const bool forget = params.kind == AuNodeAction_Stop || params.kind == AuNodeAction_Break;
    bool removed = false;
    // Runs backwards because ReleasePlay removes the element at i, and the lower indexes still to
    // be visited must stay valid.
    for (u32 i = m_plays.Count(); i-- > 0;)
    {
        SPlay& play = m_plays[i];
        // A null game object matches every play, and so does playing id 0. When both are given,
        // both must match: object A with id 12 leaves A's play 13 alone.
        if ((params.gameObject && play.gameObject != params.gameObject) ||
            (!anyPlayingId && params.playingId != 0 && play.playingId != params.playingId))
            continue;
        if (forget)
        {
            ReleasePlay(i);
            removed = true;
        }
        else if (params.kind == AuNodeAction_Pause)
            play.startPaused = 1;
        else if (params.kind == AuNodeAction_Resume)
            play.startPaused = 0;
    }
    // The history goes with the last remembered play of its object: another play of the object still follows
    // changes from its value, and would otherwise restart the children that continue across them.
    if (removed)
        ForgetUnplayedHistory();
}

void CAuSwitchContainer::ExecuteAction(const AuActionParams& params)
{
    ApplyToRemembered(params, false);
    CAuParentNode::ExecuteAction(params);
}

void CAuSwitchContainer::ExecuteActionExcept(const AuActionParams& params)
{
    // A break that spares some children leaves the stored plays in place, so later changes are
    // still followed for them.
    if (params.kind != AuNodeAction_Break)
        ApplyToRemembered(params, true);
    CAuParentNode::ExecuteActionExcept(params);
}

void CAuSwitchContainer::GroupChanged(u32 value, const AuGameParamKey& key, const AuOverrideCheck* check)
{
    if (!m_follow)
        return;
    // Stopping children may drop other references to this container, so it holds itself until the
    // change is done.
    AddRef();
    if (key.gameObject)
    {
        SwitchChange(value, key.gameObject);
    }
    else if (m_plays.Count() == 0)
    {
        // With no stored plays there is nothing to swap; clearing the history makes each object's
        // next play count as the first in a row.
        RemoveHistory(nullptr);
    }
    else
    {
        // The objects of the remembered plays, each held while its change runs; an object listed twice finds no
        // change the second time.
        CAuArray<CAuGameObject*> objects{4};
        // The objects are gathered first because SwitchChange runs children's code, which may
        // alter m_plays. Objects that the check reports as overriding the change stay out of it.
        for (const SPlay& play : m_plays)
        {
            if (!play.gameObject)
                continue;
            if (check && check->Overrides(AuGameParamKey::ForObject(play.gameObject)))
                continue;
            if (CAuGameObject** slot = objects.AddLast())
            {
                *slot = play.gameObject;
                play.gameObject->AddRef();
            }
        }
        for (CAuGameObject* object : objects)
        {
            SwitchChange(value, object);
            object->Release();
        }
        objects.Term();
    }
    Release();
}

AuResult CAuSwitchContainer::SwitchChange(u32 value, CAuGameObject* gameObject)
{
    u32 oldValue = 0;
    u32 times = 0;
    History(gameObject->Id(), &oldValue, &times);
    // The history decides whether this is a change at all, which makes repeated calls harmless. An
    // object without a record reads as 0, so a change to value 0 does nothing for it.
    if (oldValue == value)
        return kAuSuccess;
    const SEntry* oldEntry = FindEntry(oldValue);
    const SEntry* newEntry = FindEntry(value);
    if (!newEntry)
        newEntry = FindEntry(m_default);
    // The entries may move while children stop and start: work on copies of their lists.
    CAuArray<u32> oldList{4};
    CAuArray<u32> newList{4};
    // Reserve makes room for the whole list first, so each AddLast below can be written through
    // without a null check. A list that gets no memory stays empty.
    for (const auto& [entry, list] : {std::pair{oldEntry, &oldList}, std::pair{newEntry, &newList}})
        if (entry && list->Reserve(entry->count))
            for (u32 i = 0; i < entry->count; ++i)
                *list->AddLast() = entry->children[i];
    auto listed = [](const CAuArray<u32>& list, u32 child) {
        for (u32 id : list)
            if (id == child)
                return true;
        return false;
    };
    for (u32 child : oldList)
    {
        const SChildSettings* settings = FindSettings(child);
        // A child plays on only if it has kContinue and is in both lists. The start loop below
        // applies the same test, so such a child is neither stopped nor started a second time.
        const bool keep = settings && (settings->flags & kContinue) && newEntry && listed(newList, child);
        if (!keep)
            StopChild(child, gameObject, settings);
    }
    RemoveHistory(gameObject);
    AuResult result = kAuSuccess;
    u32 newTimes = 0;
    bool any = false;
    for (u32 i = 0; i < m_plays.Count(); ++i)
    {
        if (m_plays[i].gameObject != gameObject)
            continue;
        any = true;
        // The count is rebuilt as if every stored play of the object had just chosen the value.
        // Two stored plays give 2, so the next Play on that value counts 3 and skips children
        // marked kFirstOnly.
        newTimes = newTimes + 1;
        // Copied so that StartChild does not read through a reference into m_plays, which may
        // change while children start.
        const SPlay play = m_plays[i];
        for (u32 child : newList)
        {
            const SChildSettings* settings = FindSettings(child);
            if (settings && (settings->flags & kContinue) && listed(oldList, child))
                continue;
            result = StartChild(child, play, settings);
        }
    }
    // Without a stored play the object keeps no record, and its next Play starts again at 1.
    if (any)
        SetHistory(gameObject->Id(), value, newTimes);
    oldList.Term();
    newList.Term();
    return result;
}

void CAuSwitchContainer::StopChild(u32 child, CAuGameObject* gameObject, const SChildSettings* settings)
{
    CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(child, false);
    if (!found)
        return;
    auto* node = static_cast<CAuHierarchyNode*>(found);
    node->RemovePendingBelow(gameObject);
    AuActionParams params;
    params.gameObject = gameObject;
    // Only the low three bits decide: flags 0x11 give 1 and stop with the fade-out, while 0x10
    // gives 0 and breaks. A child without settings breaks as well.
    if (settings && (settings->flags & kOnChangeMask) == kStopWithFadeOut)
    {
        params.kind = AuNodeAction_Stop;
        params.fade = {settings->fadeOutMs, 4};
    }
    else
    {
        // Left to play to the end of what plays now; a chain stops continuing within this container.
        params.kind = AuNodeAction_Break;
        params.target = this;
    }
    node->ExecuteAction(params);
    found->Release();
}

AuResult CAuSwitchContainer::StartChild(u32 child, const SPlay& play, const SChildSettings* settings)
{
    CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(child, false);
    if (!found)
        return kAuFail;
    auto* node = static_cast<CAuHierarchyNode*>(found);
    // Built anew from the stored play, so no chain data of the first request comes along; fields
    // not set here keep their defaults.
    AuPlayRequest request;
    request.continuousOwner = node;
    request.gameObject = play.gameObject;
    request.custom = play.custom;
    request.playingId = play.playingId;
    // Carries pauses and resumes that came after the post, since ApplyToRemembered updates this
    // field. A child started while the play is paused therefore starts paused.
    request.startPaused = play.startPaused;
    request.transition = {settings ? settings->fadeInMs : 0, 4};
    const AuResult result = node->HandlePlayRequest(request);
    found->Release();
    return result;
}

bool CAuSwitchContainer::PreparesBySyncs()
{
    // Also false without a state manager, so code behind this check may use g_auStateManager
    // directly, as ValuePreparedNow does.
    return AuEngine().settings.gameSyncPreparation != 0 && g_auStateManager;
}

bool CAuSwitchContainer::ValuePreparedNow(u32 value) const
{
    return g_auStateManager->IsPrepared(m_groupKind, m_groupId, value);
}

AuResult CAuSwitchContainer::PrepareEntry(const SEntry& entry)
{
    for (u32 i = 0; i < entry.count; ++i)
    {
        CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(entry.children[i], false);
        const AuResult result = found ? static_cast<CAuHierarchyNode*>(found)->PrepareData() : kAuFail;
        if (result != kAuSuccess)
        {
            if (found)
                found->Release();
            // Undoes only the children before the failed one: a failure at index 2 undoes 0 and 1.
            // The failed child's lookup reference was released just above.
            UnprepareEntry(entry, i);
            return result;
        }
    }
    return kAuSuccess;
}

void CAuSwitchContainer::UnprepareEntry(const SEntry& entry, u32 count)
{
    for (u32 i = 0; i < count && i < entry.count; ++i)
    {
        CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(entry.children[i], false);
        if (!found)
            continue;
        // Done before the two releases, since the second may drop the last reference to the node.
        static_cast<CAuHierarchyNode*>(found)->UnprepareData();
        found->Release();
        found->Release(); // the preparation's
    }
}

AuResult CAuSwitchContainer::PrepareData()
{
    if (!PreparesBySyncs())
        return CAuParentNode::PrepareData();
    // Further preparations only raise the count, so the children are prepared once and undone when
    // the last matching UnprepareData arrives.
    if (m_prepareCount > 0)
    {
        ++m_prepareCount;
        return kAuSuccess;
    }
    for (u32 e = 0; e < m_entries.Count(); ++e)
    {
        if (!ValuePreparedNow(m_entries[e].value))
            continue;
        const AuResult result = PrepareEntry(m_entries[e]);
        if (result != kAuSuccess)
        {
            // Undoes the entries before e; entry e has already undone itself in PrepareEntry. The
            // same prepared test picks them, so values that were skipped above are skipped here
            // too.
            for (u32 done = 0; done < e; ++done)
                if (ValuePreparedNow(m_entries[done].value))
                    UnprepareEntry(m_entries[done], m_entries[done].count);
            return result;
        }
    }
    // Raised before joining because ValuePrepared ignores every call while the count is 0. A
    // refused join undoes the children and sets it back.
    m_prepareCount = 1;
    const AuResult joined = g_auStateManager->AddPreparationListener(m_groupKind, m_groupId, this);
    if (joined != kAuSuccess)
    {
        for (const SEntry& entry : m_entries)
            if (ValuePreparedNow(entry.value))
                UnprepareEntry(entry, entry.count);
        m_prepareCount = 0;
    }
    return joined;
}

void CAuSwitchContainer::UnprepareData()
{
    if (!PreparesBySyncs())
    {
        CAuParentNode::UnprepareData();
        return;
    }
    // A call without a matching preparation is ignored, which keeps the unsigned count from
    // wrapping. From 3 the count drops to 2 and the children stay prepared.
    if (m_prepareCount == 0 || --m_prepareCount > 0)
        return;
    for (const SEntry& entry : m_entries)
        if (ValuePreparedNow(entry.value))
            UnprepareEntry(entry, entry.count);
    g_auStateManager->RemovePreparationListener(m_groupKind, m_groupId, this);
}

AuResult CAuSwitchContainer::ValuePrepared(u32 value, bool prepared)
{
    // A value without an entry succeeds without doing anything; unlike Play, this does not fall
    // back to the default's children.
    const SEntry* entry = m_prepareCount > 0 ? FindEntry(value) : nullptr;
    if (!entry)
        return kAuSuccess;
    if (prepared)
        return PrepareEntry(*entry);
    UnprepareEntry(*entry, entry->count);
    return kAuSuccess;
}
} // namespace NZyrEngine
