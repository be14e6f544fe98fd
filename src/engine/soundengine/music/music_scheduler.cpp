#include "engine/soundengine/music/music_scheduler.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/core/playing_manager.h"
#include "engine/soundengine/core/state_manager.h"
#include "engine/soundengine/core/switch_manager.h"
#include "engine/soundengine/hierarchy/node_state_binding.h"
#include "engine/soundengine/music/music_engine.h"
#include "engine/soundengine/music/music_sound_instance.h"
#include "engine/soundengine/music/music_time.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace NZyrEngine
{
namespace
{
// The value that stands for "no value" of a switch container's argument.
constexpr u32 kNoGroupValue = 748895195;
// Playlist items kept scheduled ahead of the play head, and the most scheduling attempts of one fill.
constexpr u32 kItemsAhead = 3;
constexpr u32 kMaxScheduleAttempts = 64;

struct SInstanceSetup
{
    const AuMusicTrackSource* source;
    i32 sourceOffset;
    f32 rate;
    CAuMusicScheduler* owner;
};

CAuSoundInstance* MakeClipInstance(CAuHierarchyNode* node, u64 gameObject, u32 playingId, f32 priority,
                                   IAuVoiceCommandSink* sink, void* context)
{
    auto* setup = static_cast<const SInstanceSetup*>(context);
    auto* instance = static_cast<CAuMusicSoundInstance*>(
        CAuMusicSoundInstance::Make(node, gameObject, playingId, priority, sink, nullptr));
    if (instance)
    {
        instance->SetClip(setup->source, setup->sourceOffset);
        instance->SetPlaybackRate(setup->rate);
        instance->SetOwner(setup->owner);
    }
    return instance;
}

// The track context a clip is about to join, held while the clip starts: a context no clip joined goes with the
// holder.
class CTrackContextHold
{
public:
    CTrackContextHold(CAuMusicSegmentContext* segment, const CAuMusicTrackNode* track, u32 subTrack)
        : m_context(segment ? segment->AcquireTrackContext(track, subTrack) : nullptr), m_wanted(segment != nullptr)
    {
    }
    ~CTrackContextHold()
    {
        if (m_context)
            m_context->Release();
    }
    CTrackContextHold(const CTrackContextHold&) = delete;
    CTrackContextHold& operator=(const CTrackContextHold&) = delete;
    // False when the clip's segment has a context but no track context could be made for it.
    bool Ready() const { return m_context || !m_wanted; }
    // Links leaf below the track context (nothing without one).
    void Connect(CAuMusicContextLeaf& leaf) const
    {
        if (m_context)
            leaf.Connect(m_context);
    }

private:
    CAuMusicTrackContext* m_context;
    bool m_wanted;
};

CAuHierarchyNode* FindNode(u32 id)
{
    return g_auObjectIndex ? static_cast<CAuHierarchyNode*>(g_auObjectIndex->GetNodeAndAddRef(id, false)) : nullptr;
}
} // namespace

// Follows one argument group of a switch container for its scheduler.
class CAuMusicScheduler::CGroupListener final : public CAuGroupListener
{
public:
    CGroupListener(CAuMusicScheduler* owner, u32 index) : m_owner(owner), m_index(index) {}
    void GroupChanged(u32 value, const AuGameParamKey& key, const AuOverrideCheck* check) override
    {
        (void)check;
        m_owner->OnGroupChanged(m_index, value, key);
    }

private:
    CAuMusicScheduler* m_owner;
    u32 m_index;
};

// The top-level context of a play.
class CAuMusicScheduler::CRootContext final : public CAuMusicContext
{
public:
    explicit CRootContext(CAuMusicScheduler* owner) : CAuMusicContext(nullptr), owner(owner) {}

    CAuMusicScheduler* owner; // null once the scheduler has gone
};

// Follows one group of a nested switch container for its scheduler.
class CAuMusicScheduler::CNestedListener final : public CAuGroupListener
{
public:
    CNestedListener(CAuMusicScheduler* owner, u32 depth, u32 group, u32 type)
        : depth(depth), m_owner(owner), m_group(group), m_type(type)
    {
    }
    void GroupChanged(u32 value, const AuGameParamKey& key, const AuOverrideCheck* check) override
    {
        (void)check;
        m_owner->OnNestedGroupChanged(depth, m_group, m_type, value, key);
    }

    u32 depth;

private:
    CAuMusicScheduler* m_owner;
    u32 m_group;
    u32 m_type;
};

// Hears the triggers posted on the play's game object.
class CAuMusicScheduler::CTriggerListener final : public IAuTriggerListener
{
public:
    explicit CTriggerListener(CAuMusicScheduler* owner) : m_owner(owner) {}
    void Triggered(u32 trigger) override { m_owner->OnTrigger(trigger); }

private:
    CAuMusicScheduler* m_owner;
};

f32 CAuMusicScheduler::QuantiseSpeed(f32 speed, u32 frames)
{
    if (!(speed >= 0.25f))
        speed = 0.25f;
    if (speed > 4.0f)
        speed = 4.0f;
    if (frames == 0)
        return speed;
    return static_cast<f32>(AuMusicRound(static_cast<f64>(frames) * speed)) / static_cast<f32>(frames);
}

CAuMusicScheduler::CAuMusicScheduler(CAuMusicNodeBase* node, CAuGameObject* gameObject, u32 playingId)
    : m_node(node), m_gameObject(gameObject), m_playingId(playingId)
{
    m_node->AddRef();
    if (m_gameObject)
        m_gameObject->AddRef();
}

CAuMusicScheduler* CAuMusicScheduler::Create(CAuMusicNodeBase* node, CAuGameObject* gameObject, u32 playingId,
                                             const AuMusicFade& fade)
{
    if (!node || playingId == 0)
        return nullptr;
    auto* scheduler = AuNew<CAuMusicScheduler>(node, gameObject, playingId);
    if (!scheduler)
        return nullptr;
    scheduler->m_root = AuNew<CRootContext>(scheduler);
    if (scheduler->m_root)
        scheduler->m_root->AddRef();
    if (!scheduler->m_root || scheduler->Begin() != kAuSuccess)
    {
        AuDelete(scheduler);
        return nullptr;
    }
    AuMusicFade start = fade;
    start.offset = 0;
    scheduler->m_root->Play(start);
    // Stingers answer the triggers posted on the game object (or on none).
    if (g_auStateManager && (scheduler->m_triggers = AuNew<CTriggerListener>(scheduler)) != nullptr &&
        g_auStateManager->AddTriggerListener(scheduler->m_triggers, gameObject) != kAuSuccess)
    {
        AuDelete(scheduler->m_triggers);
        scheduler->m_triggers = nullptr;
    }
    if (g_auPlayingManager)
    {
        g_auPlayingManager->AddActive(playingId, &scheduler->m_callbackFlags);
        g_auPlayingManager->NotifyPlain(playingId, AuCallbackKind_MusicPlayStarted);
    }
    return scheduler;
}

CAuMusicScheduler::~CAuMusicScheduler()
{
    TruncateNested(0);
    m_nested.Term();
    m_nestedListeners.Term();
    RemoveTrackListeners(0, true);
    m_trackListeners.Term();
    m_trackFades.Term();
    StopMidi();
    AuDelete(m_midiQueue);
    AuDelete(m_midiTracker);
    if (m_triggers)
    {
        if (g_auStateManager)
            g_auStateManager->RemoveTriggerListener(m_triggers);
        AuDelete(m_triggers);
    }
    for (SItem& item : m_overlays)
        ReleaseItem(item);
    m_overlays.Term();
    m_stingers.Term();
    for (CGroupListener* listener : m_listeners)
    {
        listener->UnsubscribeGroup();
        AuDelete(listener);
    }
    m_listeners.Term();
    m_groupValues.Term();
    // The clips still playing stop with the play; they no longer report back.
    for (SPlaying& playing : m_instances)
    {
        playing.instance->SetOwner(nullptr);
        playing.instance->StopWithFade({0, 4}, true);
    }
    m_instances.Term();
    m_clips.Term();
    for (SItem& item : m_items)
        ReleaseItem(item);
    m_items.Term();
    // A deferred state change is never lost: it applies when its play goes.
    for (const SDeferred& deferred : m_deferred)
        CAuMusicDirector::ExecuteDeferred(deferred.record);
    m_deferred.Term();
    m_iterator.End();
    if (m_playlist)
        m_playlist->Release();
    if (m_root)
    {
        // The clips stopped above leave the tree as they go; the contexts go with the last of them.
        m_root->owner = nullptr;
        m_root->Release();
    }
    if (m_gameObject)
        m_gameObject->Release();
    if (m_callbackFlags || g_auPlayingManager)
        if (g_auPlayingManager && m_playingId)
            g_auPlayingManager->RemoveActive(m_playingId);
    m_node->Release();
}

AuResult CAuMusicScheduler::Begin()
{
    const u8 category = m_node->Category();
    if (category == AuNodeCategory_MusicSegment)
    {
        m_mode = EMode::Segment;
        auto* segment = static_cast<CAuMusicSegmentNode*>(m_node);
        if (segment->MarkerCount() == 0)
            return kAuFail;
        // The pre-entry plays first: the segment's start is time 0.
        return Append(segment->Id(), segment->PreEntryDuration(), -segment->PreEntryDuration(), 0) ? kAuSuccess
                                                                                                   : kAuFail;
    }
    if (category == AuNodeCategory_MusicPlaylist)
    {
        m_mode = EMode::Playlist;
        m_playlist = static_cast<CAuMusicPlaylistNode*>(m_node);
        m_playlist->AddRef();
        if (m_iterator.Start(m_playlist, m_playingId) != kAuSuccess)
            return kAuFail;
        m_moreToSchedule = true;
        if (!ScheduleNext())
            return kAuFail;
        FillLookAhead();
        return kAuSuccess;
    }
    if (category != AuNodeCategory_MusicSwitch)
        return kAuFail;
    m_mode = EMode::Switch;
    auto* node = static_cast<CAuMusicSwitchNode*>(m_node);
    const AuGameParamKey key = AuGameParamKey::ForObject(m_gameObject, m_playingId);
    for (u32 i = 0; i < node->GroupCount(); ++i)
    {
        auto* listener = AuNew<CGroupListener>(this, i);
        CGroupListener** slot = listener ? m_listeners.AddLast() : nullptr;
        u32* value = slot ? m_groupValues.AddLast() : nullptr;
        if (!value)
        {
            AuDelete(listener);
            if (slot)
                m_listeners.RemoveAt(m_listeners.Count() - 1);
            return kAuInsufficientMemory;
        }
        *slot = listener;
        const u32 type = node->GroupType(i) == 1 ? 1 : 0;
        listener->SubscribeGroup(node->Group(i), type);
        const u32 current = CAuGroupListener::GroupValue(key, node->Group(i), type);
        *value = current ? current : kNoGroupValue;
    }
    m_child = ResolveSwitch();
    AuMusicRuleDestination entry;
    StartChild(m_child, 0, entry);
    return kAuSuccess;
}

u32 CAuMusicScheduler::ResolveSwitch() const
{
    const auto* node = static_cast<const CAuMusicSwitchNode*>(m_node);
    return node->Resolve(m_groupValues.begin(), m_groupValues.Count());
}

u32 CAuMusicScheduler::ResolveSwitchOf(const CAuMusicSwitchNode& node, u32 changedGroup, u32 changedValue) const
{
    u32 values[16];
    const u32 count = node.GroupCount() < 16 ? node.GroupCount() : 16;
    const AuGameParamKey key = AuGameParamKey::ForObject(m_gameObject, m_playingId);
    for (u32 i = 0; i < count; ++i)
    {
        // The group whose change is being told has its new value already.
        const u32 value = changedGroup != 0 && node.Group(i) == changedGroup
                              ? changedValue
                              : CAuGroupListener::GroupValue(key, node.Group(i), node.GroupType(i) == 1 ? 1 : 0);
        values[i] = value ? value : kNoGroupValue;
    }
    return node.Resolve(values, count);
}

bool CAuMusicScheduler::Append(u32 segmentId, i64 origin, i32 playFrom, u32 playlistItem)
{
    CAuHierarchyNode* node = FindNode(segmentId);
    if (!node)
        return false;
    if (node->Category() != AuNodeCategory_MusicSegment ||
        static_cast<CAuMusicSegmentNode*>(node)->MarkerCount() == 0)
    {
        node->Release();
        return false;
    }
    SItem* item = m_items.AddLast();
    if (!item)
    {
        node->Release();
        return false;
    }
    auto* segment = static_cast<CAuMusicSegmentNode*>(node);
    *item = SItem{segment, origin, playFrom, segment->ActiveDuration() + segment->PostExitDuration(), playlistItem,
                  m_nextSerial++, 0, 0, 0, 0};
    if (!AttachContext(*item))
    {
        ReleaseItem(*item);
        m_items.RemoveAt(m_items.Count() - 1);
        return false;
    }
    return true;
}

bool CAuMusicScheduler::AttachContext(SItem& item)
{
    auto* context = AuNew<CAuMusicSegmentContext>(m_root, item.segment, item.playlistItem);
    if (!context)
        return false;
    context->SetStartPosition(item.playFrom);
    context->AddRef();
    context->Connect(m_root);
    item.context = context;
    return true;
}

CAuMusicSegmentContext* CAuMusicScheduler::ContextOf(u32 serial) const
{
    for (const CAuArray<SItem>* items : {&m_items, &m_overlays})
        for (const SItem& item : *items)
            if (item.serial == serial)
                return item.context;
    return nullptr;
}

void CAuMusicScheduler::ReleaseItem(SItem& item)
{
    if (item.segment)
        item.segment->Release();
    item.segment = nullptr;
    if (item.context)
        item.context->Release();
    item.context = nullptr;
}

bool CAuMusicScheduler::ScheduleNext()
{
    if (!m_playlist || !m_moreToSchedule || !m_iterator.HasNext() || m_iterator.SegmentId() == 0)
    {
        m_moreToSchedule = false;
        return false;
    }
    const u32 destination = m_iterator.SegmentId();
    const u32 itemId = m_iterator.ItemId();
    m_iterator.Advance();
    const AuMusicTransitionRule* found =
        m_playlist->FindRule(m_items.Count() ? m_items[m_items.Count() - 1].segment->Id() : 0, destination);
    const AuMusicTransitionRule& rule = found ? *found : AuMusicFallbackRule();
    if (!rule.hasSegment)
        return ApplyRule(rule.source, rule.destination, destination, itemId);
    // Through the transition segment: into it with its fade-in at its entry cue, out of it at its exit cue with
    // its fade-out, into the destination as the rule says.
    const AuMusicTransitionSegment& between = rule.segment;
    AuMusicRuleDestination into;
    into.fadeMs = between.fadeInMs;
    into.curve = between.fadeInCurve;
    into.fadeOffset = between.fadeInOffset;
    into.playPreEntry = between.playPreEntry;
    AuMusicRuleSource outOf;
    outOf.fadeMs = between.fadeOutMs;
    outOf.curve = between.fadeOutCurve;
    outOf.fadeOffset = between.fadeOutOffset;
    outOf.syncKind = 7;
    outOf.playPostExit = between.playPostExit;
    if (!ApplyRule(rule.source, into, between.segmentId, itemId))
        return false;
    return ApplyRule(outOf, rule.destination, destination, itemId);
}

bool CAuMusicScheduler::ApplyRule(const AuMusicRuleSource& source, const AuMusicRuleDestination& target,
                                  u32 destination, u32 itemId)
{
    SItem* last = m_items.Count() ? &m_items[m_items.Count() - 1] : nullptr;
    CAuHierarchyNode* node = FindNode(destination);
    if (!node || node->Category() != AuNodeCategory_MusicSegment)
    {
        // A segment that is not loaded ends the playlist.
        if (node)
            node->Release();
        m_moreToSchedule = false;
        return false;
    }
    auto* segment = static_cast<CAuMusicSegmentNode*>(node);
    u32 cue = 0;
    i32 entry = 0;
    // With any-cue the random cue kinds take every marker, whatever the rule's cue filter.
    segment->ChooseEntryPosition(target.entryKind, target.anyCue ? 0 : target.cueFilter, 0, &cue, &entry);
    const i32 pre = segment->PreEntryDuration();
    node->Release();
    i64 origin = target.playPreEntry ? pre : 0;
    if (last)
    {
        const CAuMusicSegmentNode& previous = *last->segment;
        // The sync point from the previous segment's entry cue; a grid, bar or beat line past its exit cue counts
        // all the same, and none found counts as the entry cue.
        u32 sourceCue = source.cueFilter;
        i32 c = 0;
        previous.FindSyncPoint(0, source.syncKind, &sourceCue, true, &c);
        // The fade-out ends at the sync point; it cannot begin before the previous segment's entry cue.
        i64 g = i64{source.fadeOffset} - i64{source.fadeMs} * (AuMusicSampleRate() / 1000);
        u32 fadeMs = source.fadeMs;
        if (g < -c)
        {
            g = -c;
            fadeMs = static_cast<u32>(std::max(0, AuMusicSamplesToMs(i64{source.fadeOffset} + c)));
        }
        if (g == 0 && fadeMs == 0 && source.playPostExit)
            g = previous.PostExitDuration();
        last->stopAt = static_cast<i32>(previous.ActiveDuration() + g);
        last->stopFadeMs = fadeMs;
        origin = last->origin + c - entry;
    }
    // Positions are sums of two sample counts a bank chooses freely, so they are taken in 64 bits and kept in
    // the range of a position.
    i64 from = entry;
    if (target.fadeMs == 0)
        from = target.playPreEntry ? i64{entry} - pre : entry;
    else
    {
        from = i64{entry} + target.fadeOffset;
        if (from < 0 && !target.playPreEntry)
            from = 0;
    }
    const i32 playFrom = AuMusicHoldToI32(from);
    if (!Append(destination, origin, playFrom, itemId))
    {
        m_moreToSchedule = false;
        return false;
    }
    m_items[m_items.Count() - 1].fadeInMs = target.fadeMs;
    return true;
}

void CAuMusicScheduler::FillLookAhead()
{
    if (!m_playlist)
        return;
    for (u32 attempts = 0; m_moreToSchedule; ++attempts)
    {
        u32 ahead = 0;
        for (const SItem& item : m_items)
            if (item.origin + item.playFrom >= m_time)
                ++ahead;
        if (ahead >= kItemsAhead)
            return;
        if (attempts >= kMaxScheduleAttempts || !ScheduleNext())
        {
            m_moreToSchedule = false;
            return;
        }
    }
}

u32 CAuMusicScheduler::CurrentItem() const
{
    for (u32 i = m_items.Count(); i-- > 0;)
        if (m_items[i].origin + m_items[i].playFrom <= m_time)
            return i;
    return m_items.Count() ? 0 : ~0u;
}

// Follows the group of one switch track of one playing item.
class CAuMusicScheduler::CTrackListener final : public CAuGroupListener
{
public:
    CTrackListener(CAuMusicScheduler* owner, u32 serial, CAuMusicTrackNode* track, u32 value)
        : owner(owner), serial(serial), track(track), value(value)
    {
    }
    void GroupChanged(u32 changed, const AuGameParamKey& key, const AuOverrideCheck* check) override
    {
        (void)check;
        // A switch set on another game object is not this play's.
        if (track->SwitchInfo()->groupType != 1 && key.gameObject && key.gameObject != owner->m_gameObject)
            return;
        owner->OnTrackSwitch(*this, changed);
    }

    CAuMusicScheduler* owner;
    u32 serial;
    CAuMusicTrackNode* track; // held by the item's segment
    u32 value;
};

u32 CAuMusicScheduler::SwitchTrackValue(const AuMusicSwitchTrackInfo& info) const
{
    const u32 value = CAuGroupListener::GroupValue(AuGameParamKey::ForObject(m_gameObject, m_playingId), info.group,
                                                   info.groupType == 1 ? 1 : 0);
    return value ? value : info.defaultValue;
}

void CAuMusicScheduler::ScheduleSubTrack(const SItem& item, CAuMusicTrackNode* track, u32 subTrack, i64 from,
                                         u32 fadeInMs)
{
    const i32 pre = item.segment->PreEntryDuration();
    const i64 stop = i64{item.stopAt} + pre;
    const i64 fade = item.stopFadeMs ? AuMusicWholeMsToSamples(item.stopFadeMs) : 0;
    const i64 until = fade ? std::max(stop, i64{item.playFrom} + pre + 1) : stop;
    const i64 endBy = stop + fade;
    for (u32 c = 0; c < track->ClipCount(); ++c)
    {
        const AuMusicClip& clip = track->Clip(c);
        if (clip.subTrack != subTrack)
            continue;
        const i64 clipEnd = i64{clip.start} + clip.length;
        if (clipEnd <= from || clip.start >= until)
            continue;
        SClip scheduled{};
        scheduled.item = item.serial;
        scheduled.track = track;
        scheduled.clip = c;
        scheduled.sourceOffset = clip.sourceOffset;
        i64 start = clip.start;
        if (start < from)
        {
            // Under way: the rest of the clip from the wrapped offset.
            const i64 into = from - start;
            scheduled.sourceOffset =
                clip.sourceDuration > 0 ? static_cast<i32>((clip.sourceOffset + into) % clip.sourceDuration) : 0;
            start = from;
        }
        // A streamed source starts its instance its look-ahead early (not needed when the clip starts from the
        // source's start, whose first part the bank holds).
        const AuMusicTrackSource* source = track->FindSource(clip.sourceId);
        scheduled.lookAhead = source && source->IsStreamed() ? source->lookAhead : 0;
        if (source && (source->media.flags & kAuSourceBankStreamed) && clip.start >= from && clip.sourceOffset == 0)
            scheduled.lookAhead = 0;
        scheduled.time = item.origin - pre + start - scheduled.lookAhead;
        scheduled.clipStart = item.origin - pre + clip.start;
        // The clips sounding from the first sample fade in with it.
        scheduled.fadeInMs = start == from ? fadeInMs : 0;
        scheduled.end = item.origin - pre + std::min<i64>(clipEnd, endBy);
        if (SClip* slot = m_clips.AddLast())
            *slot = scheduled;
    }
}

i32 CAuMusicScheduler::ItemLead(SItem& item) const
{
    if (item.lead >= 0)
        return item.lead;
    const CAuMusicSegmentNode& segment = *item.segment;
    // Summed wide and held to the i32 range: a bank's play position and pre-entry may each be near its limit.
    const i32 from = static_cast<i32>(std::clamp<i64>(static_cast<i64>(item.playFrom) + segment.PreEntryDuration(),
                                                      std::numeric_limits<i32>::min(), std::numeric_limits<i32>::max()));
    i32 lead = 0;
    for (u32 t = 0; t < segment.OrderedChildCount(); ++t)
    {
        CAuHierarchyNode* child = segment.OrderedChild(t);
        if (child && child->Category() == AuNodeCategory_MusicTrack)
            lead = std::max(lead, static_cast<CAuMusicTrackNode*>(child)->LookAheadAt(from));
    }
    item.lead = lead;
    return lead;
}

void CAuMusicScheduler::StartItem(SItem& item)
{
    item.started = 1;
    // The item's clips fade in together through its context, from the item's first position (after the lead
    // its streamed clips start early by).
    if (item.context)
        item.context->Play({static_cast<i32>(item.fadeInMs), 4, item.lead > 0 ? item.lead : 0});
    CAuMusicSegmentNode& segment = *item.segment;
    const i32 pre = segment.PreEntryDuration();
    // From the segment's start: the first position played, and where the item stops.
    const i64 from = i64{item.playFrom} + pre;
    for (u32 t = 0; t < segment.OrderedChildCount(); ++t)
    {
        CAuHierarchyNode* child = segment.OrderedChild(t);
        if (!child || child->Category() != AuNodeCategory_MusicTrack)
            continue;
        auto* track = static_cast<CAuMusicTrackNode*>(child);
        if (track->Mode() != AuMusicTrack_Switch || !track->SwitchInfo())
        {
            ScheduleSubTrack(item, track, track->ChooseSubTrack(), from, 0);
            continue;
        }
        // Every sub-track whose switch value the group has now plays, and the track follows the group.
        const AuMusicSwitchTrackInfo& info = *track->SwitchInfo();
        const u32 value = SwitchTrackValue(info);
        for (u32 v = 0; v < info.values.Count(); ++v)
            if (info.values[v] == value)
                ScheduleSubTrack(item, track, v, from, 0);
        auto* listener = AuNew<CTrackListener>(this, item.serial, track, value);
        CTrackListener** slot = listener ? m_trackListeners.AddLast() : nullptr;
        if (!slot)
        {
            AuDelete(listener);
            continue;
        }
        *slot = listener;
        listener->SubscribeGroup(info.group, info.groupType == 1 ? 1 : 0);
    }
}

void CAuMusicScheduler::RemoveTrackListeners(u32 serial, bool all)
{
    for (u32 i = 0; i < m_trackListeners.Count();)
    {
        CTrackListener* listener = m_trackListeners[i];
        if (!all && listener->serial != serial)
        {
            ++i;
            continue;
        }
        listener->UnsubscribeGroup();
        AuDelete(listener);
        m_trackListeners.RemoveAt(i);
    }
}

void CAuMusicScheduler::OnTrackSwitch(CTrackListener& listener, u32 value)
{
    if (value == listener.value || m_finished || m_fadingOut)
        return;
    const SItem* found = nullptr;
    for (const SItem& item : m_items)
        if (item.serial == listener.serial)
            found = &item;
    const AuMusicSwitchTrackInfo& info = *listener.track->SwitchInfo();
    const u32 previous = listener.value;
    listener.value = value;
    if (!found || info.source.syncKind == 8)
        return;
    const SItem& item = *found;
    const CAuMusicSegmentNode& segment = *item.segment;
    // The change takes effect at the track's next sync point after the fade-out's lead.
    const i64 c = i64{info.source.fadeOffset} - i64{info.source.fadeMs} * (AuMusicSampleRate() / 1000);
    const i64 a = m_time - item.origin;
    const i64 start = std::max<i64>(0, a + std::max<i64>(0, -c));
    if (start > segment.ActiveDuration())
        return;
    u32 cue = info.source.cueFilter;
    i32 h = 0;
    if (segment.FindSyncPoint(static_cast<i32>(start), info.source.syncKind, &cue, false, &h) != kAuSuccess)
        return;
    if (h > segment.ActiveDuration() || (h == segment.ActiveDuration() && segment.PostExitDuration() == 0))
        return;
    auto matches = [&info](u32 subTrack, u32 of) { return subTrack < info.values.Count() && info.values[subTrack] == of; };
    // The old value's sub-tracks end at the change (clips not started yet never start): with a fade-out, their
    // track contexts fade out from there and their clips end with the fade; a sub-track the new value keeps keeps
    // playing, its fade called off.
    const i64 stop = item.origin + h + std::min<i64>(c, 0);
    const i64 fadeSamples = i64{info.source.fadeMs} * (AuMusicSampleRate() / 1000);
    for (u32 i = 0; i < m_trackFades.Count();)
    {
        const STrackFade& fade = m_trackFades[i];
        if (fade.item == item.serial && fade.track == listener.track && matches(fade.subTrack, value))
            m_trackFades.RemoveAt(i);
        else
            ++i;
    }
    for (SPlaying& playing : m_instances)
    {
        if (playing.item != item.serial || playing.track != listener.track || matches(playing.subTrack, value))
            continue;
        playing.end = std::min(playing.end, stop + fadeSamples);
        if (fadeSamples == 0)
            continue;
        bool queued = false;
        for (STrackFade& fade : m_trackFades)
        {
            if (fade.item == item.serial && fade.track == listener.track && fade.subTrack == playing.subTrack)
            {
                fade.at = std::min(fade.at, stop);
                queued = true;
            }
        }
        if (STrackFade* fade = queued ? nullptr : m_trackFades.AddLast())
            *fade = STrackFade{item.serial, listener.track, playing.subTrack, stop, info.source.fadeMs,
                               info.source.curve};
    }
    for (u32 i = 0; i < m_clips.Count();)
    {
        const SClip& clip = m_clips[i];
        if (clip.item == item.serial && clip.track == listener.track && clip.time >= stop &&
            !matches(clip.track->Clip(clip.clip).subTrack, value))
            m_clips.RemoveAt(i);
        else
            ++i;
    }
    // The new value's sub-tracks that were not playing join from the change.
    const i32 pre = segment.PreEntryDuration();
    for (u32 v = 0; v < info.values.Count(); ++v)
        if (matches(v, value) && !matches(v, previous))
            ScheduleSubTrack(item, listener.track, v, i64{h} + pre, info.destination.fadeMs);
}

void CAuMusicScheduler::StartTrackFades(i64 t, i64 advance)
{
    for (u32 i = 0; i < m_trackFades.Count();)
    {
        const STrackFade fade = m_trackFades[i];
        if (fade.at >= t + advance)
        {
            ++i;
            continue;
        }
        m_trackFades.RemoveAt(i);
        // The fade runs from the frame its start falls in; its end stops the sub-track's clips.
        if (CAuMusicSegmentContext* segment = ContextOf(fade.item))
            if (CAuMusicTrackContext* context = segment->FindTrackContext(fade.track, fade.subTrack))
                context->Stop({static_cast<i32>(fade.fadeMs), static_cast<i32>(fade.curve), 0}, kAuMusicNoOffset);
    }
}

void CAuMusicScheduler::ProcessClips(i64 t, i64 advance, u32 frames)
{
    StartTrackFades(t, advance);
    for (CAuArray<SItem>* items : {&m_items, &m_overlays})
        for (SItem& item : *items)
            if (!item.started && item.origin + item.playFrom - ItemLead(item) < t + advance)
                StartItem(item);
    for (u32 i = 0; i < m_clips.Count();)
    {
        SClip clip = m_clips[i];
        if (clip.time >= t + advance)
        {
            ++i;
            continue;
        }
        m_clips.RemoveAt(i);
        const AuMusicClip& data = clip.track->Clip(clip.clip);
        const AuMusicTrackSource* source = clip.track->FindSource(data.sourceId);
        if (!source)
            continue;
        if (source->IsMidi())
        {
            StartMidi(clip, *source, t);
            continue;
        }
        // The audio begins at the clip's time after the look-ahead; a clip started late begins now, or a streamed
        // one after its look-ahead from now (not at all when that passes its end), further into its source.
        const i64 audioAt = clip.time + clip.lookAhead;
        i64 begin = audioAt;
        if (begin < t)
            begin = t + clip.lookAhead;
        if (clip.lookAhead > 0 && begin >= clip.end)
            continue;
        i32 sourceOffset = clip.sourceOffset;
        if (begin > audioAt && data.sourceDuration > 0)
            sourceOffset = static_cast<i32>((sourceOffset + (begin - audioAt)) % data.sourceDuration);
        u32 offset = static_cast<u32>(AuMusicRound(static_cast<f64>(begin - t) / m_speed));
        if (clip.lookAhead == 0 && offset >= frames)
            offset = frames - 1;
        // Its sub-track's context under the item's: without memory for it the clip does not start.
        const CTrackContextHold hold(ContextOf(clip.item), clip.track, data.subTrack);
        if (!hold.Ready())
            continue;
        AuPlayRequest request;
        request.gameObject = m_gameObject;
        request.playingId = m_playingId;
        request.frameOffset = static_cast<i32>(offset);
        request.transition.timeMs = static_cast<i32>(clip.fadeInMs);
        SInstanceSetup setup{source, sourceOffset, m_speed, this};
        CAuSoundInstance* started = nullptr;
        if (AuPlaySoundWith(clip.track, request, &MakeClipInstance, &setup, &started) != kAuSuccess || !started)
            continue;
        auto* instance = static_cast<CAuMusicSoundInstance*>(started);
        SPlaying* slot = m_instances.AddLast();
        if (!slot)
        {
            instance->SetOwner(nullptr);
            instance->StopWithFade({0, 4}, true);
            continue;
        }
        bool automated = false;
        for (u32 a = 0; a < clip.track->AutomationCount() && !automated; ++a)
            automated = clip.track->Automation(a).clipIndex == clip.clip;
        *slot = SPlaying{instance,  clip.end,  clip.item,     clip.track,
                         data.subTrack, clip.clip, clip.clipStart, automated};
        // A leaf of its sub-track's context: the item's fades and stops reach it from there.
        hold.Connect(*instance);
    }
    // Clips whose end falls in this frame stop at its sample (their automation at its last value); the tree stops
    // what their voices never ended. The others' automation moves to the frame's end.
    for (u32 i = 0; i < m_instances.Count();)
    {
        if (m_instances[i].automated)
            ApplyAutomation(m_instances[i], std::min(t + advance, m_instances[i].end));
        if (m_instances[i].end < t + advance)
        {
            CAuMusicSoundInstance* instance = m_instances[i].instance;
            const i64 offset = m_instances[i].end > t ? m_instances[i].end - t : 0;
            m_instances.RemoveAt(i);
            instance->SetOwner(nullptr);
            instance->StopAtOffset(static_cast<u32>(offset));
            continue;
        }
        ++i;
    }
}

void CAuMusicScheduler::ApplyAutomation(const SPlaying& playing, i64 at)
{
    const f32 x = static_cast<f32>(at - playing.clipStart);
    for (u32 a = 0; a < playing.track->AutomationCount(); ++a)
    {
        const AuMusicAutomation& automation = playing.track->Automation(a);
        if (automation.clipIndex == playing.clip)
            playing.instance->ApplyAutomation(automation.type, automation.ValueAt(x));
    }
}

void CAuMusicScheduler::StartMidi(const SClip& clip, const AuMusicTrackSource& source, i64 t)
{
    const AuMusicClip& data = clip.track->Clip(clip.clip);
    i64 startOffset = clip.sourceOffset;
    if (clip.time < t)
        startOffset += t - clip.time;
    if (data.sourceDuration > 0)
        startOffset %= data.sourceDuration;
    if (!m_midiQueue)
        m_midiQueue = AuNew<CAuMidiEventQueue>();
    if (!m_midiTracker)
        m_midiTracker = AuNew<CAuMidiNoteTracker>(AuEngine().samplesPerFrame ? AuEngine().samplesPerFrame : 1024u);
    if (!m_midiQueue || !m_midiTracker)
        return;
    const CTrackContextHold hold(ContextOf(clip.item), clip.track, data.subTrack);
    if (!hold.Ready())
        return;
    CAuMusicMidiClip* midi =
        CAuMusicMidiClip::Create(clip.track, source, m_gameObject, m_playingId, static_cast<i32>(startOffset),
                                 static_cast<i32>(clip.time > t ? clip.time - t : 0));
    if (!midi)
        return;
    SMidiPlaying* slot = m_midi.AddLast();
    if (!slot)
    {
        AuDelete(midi);
        return;
    }
    *slot = SMidiPlaying{midi, clip.end, clip.item};
    // A leaf under its sub-track's context: the item's stops and the play's pauses reach it there.
    midi->SetTracker(m_midiTracker);
    hold.Connect(*midi);
}

void CAuMusicScheduler::RunMidi(i64 t, i64 advance, u32 frames)
{
    if (!m_midiQueue || !m_midiTracker)
        return;
    for (SMidiPlaying& playing : m_midi)
    {
        if (playing.end < t + advance)
            playing.clip->StopAt(static_cast<i32>(std::max<i64>(0, playing.end - t)));
        playing.clip->Collect(static_cast<u32>(advance), m_speed, *m_midiQueue);
    }
    m_midiQueue->Dispatch(*m_midiTracker, frames);
    for (u32 i = 0; i < m_midi.Count();)
    {
        if (m_midi[i].clip->Stopped())
        {
            AuDelete(m_midi[i].clip);
            m_midi.RemoveAt(i);
            continue;
        }
        ++i;
    }
}

void CAuMusicScheduler::StopMidi()
{
    for (SMidiPlaying& playing : m_midi)
    {
        if (m_midiTracker && playing.clip->Target())
            m_midiTracker->Silence(playing.clip->Target());
        AuDelete(playing.clip);
    }
    m_midi.Term();
}

void CAuMusicScheduler::StopInstancesOf(u32 serial, bool all)
{
    for (u32 i = 0; i < m_instances.Count();)
    {
        if (all || m_instances[i].item == serial)
        {
            CAuMusicSoundInstance* instance = m_instances[i].instance;
            m_instances.RemoveAt(i);
            instance->SetOwner(nullptr);
            instance->StopWithFade({0, 4}, true);
            continue;
        }
        ++i;
    }
}

void CAuMusicScheduler::StopItems(i64 t, i64 advance)
{
    for (CAuArray<SItem>* items : {&m_items, &m_overlays})
    {
        for (SItem& item : *items)
        {
            const i64 stop = item.origin + item.stopAt;
            if (item.stopping || stop >= t + advance || !item.context)
                continue;
            // The item stops in this frame: a fade-out from its stop position, else its clips end at that sample.
            item.stopping = 1;
            RemoveClipsOf(item.serial, stop);
            if (item.stopFadeMs)
                item.context->Stop({static_cast<i32>(item.stopFadeMs), 4, 0}, kAuMusicNoOffset);
            else
                item.context->OnStopped(static_cast<u32>(stop > t ? stop - t : 0));
        }
    }
}

void CAuMusicScheduler::FinishItems(i64 t)
{
    while (m_items.Count())
    {
        SItem& item = m_items[0];
        const i64 stop = item.origin + item.stopAt;
        // A faded stop at the item's first position starts it first: it fades from there.
        if (stop > t || (item.stopFadeMs && !item.started))
            return;
        if (!item.stopping)
        {
            // A stop moved into the past: the item's clips end now.
            StopInstancesOf(item.serial, false);
            if (item.context)
                item.context->OnStopped(0);
        }
        RemoveClipsOf(item.serial, stop);
        RemoveTrackListeners(item.serial, false);
        ReleaseItem(item);
        m_items.RemoveAt(0);
    }
}

void CAuMusicScheduler::RemoveClipsOf(u32 serial, i64 from)
{
    for (u32 i = 0; i < m_clips.Count();)
    {
        if (m_clips[i].item == serial && m_clips[i].time >= from)
            m_clips.RemoveAt(i);
        else
            ++i;
    }
}

void CAuMusicScheduler::FinishOverlays(i64 t)
{
    for (u32 i = 0; i < m_overlays.Count();)
    {
        SItem& item = m_overlays[i];
        if (item.origin + item.stopAt > t)
        {
            ++i;
            continue;
        }
        if (!item.stopping)
            StopInstancesOf(item.serial, false);
        RemoveClipsOf(item.serial, INT64_MIN);
        ReleaseItem(item);
        m_overlays.RemoveAt(i);
    }
}

void CAuMusicScheduler::OnTrigger(u32 trigger, bool retry)
{
    const u32 current = CurrentItem();
    if (m_finished || current == ~0u)
        return;
    const i64 now = m_time;
    // Records whose don't-repeat time has passed are forgotten; a live one of the trigger blocks it.
    for (u32 i = 0; i < m_stingers.Count();)
    {
        if (m_stingers[i].syncTime + m_stingers[i].dontRepeat < now)
        {
            m_stingers.RemoveAt(i);
            continue;
        }
        if (m_stingers[i].trigger == trigger)
            return;
        ++i;
    }
    CAuArray<AuMusicStinger> stingers{2};
    m_items[current].segment->GatherStingers(stingers);
    AuMusicStinger stinger{};
    bool found = false;
    for (const AuMusicStinger& candidate : stingers)
        if (candidate.trigger == trigger)
        {
            stinger = candidate;
            found = true;
        }
    stingers.Term();
    if (!found)
        return;
    const i64 dontRepeat = i64{stinger.dontRepeatMs} * (AuMusicSampleRate() / 1000);
    CAuHierarchyNode* node = stinger.segment ? FindNode(stinger.segment) : nullptr;
    if (stinger.segment && (!node || node->Category() != AuNodeCategory_MusicSegment ||
                            static_cast<CAuMusicSegmentNode*>(node)->MarkerCount() == 0))
    {
        if (node)
            node->Release();
        return;
    }
    // The stinger's pre-entry must fit before its sync point.
    const i64 lead = node ? static_cast<CAuMusicSegmentNode*>(node)->PreEntryDuration() : 0;
    i64 syncTime = -1;
    u32 syncItem = 0;
    const u32 last = stinger.lookAheadSegments == 1 ? current + 1 : current;
    for (u32 i = current; i <= last && i < m_items.Count() && syncTime < 0; ++i)
    {
        const SItem& item = m_items[i];
        const i64 from = std::max<i64>(now + lead, item.origin + item.playFrom) - item.origin;
        if (from > item.segment->ActiveDuration())
            continue;
        u32 cue = stinger.cueFilter;
        i32 position = 0;
        if (item.segment->FindSyncPoint(static_cast<i32>(std::max<i64>(0, from)), stinger.syncKind, &cue, false,
                                        &position) == kAuSuccess &&
            position < item.stopAt)
        {
            syncTime = item.origin + position;
            syncItem = item.serial;
        }
    }
    if (syncTime < 0)
    {
        if (node)
            node->Release();
        return;
    }
    u32 overlaySerial = 0;
    if (node)
    {
        auto* segment = static_cast<CAuMusicSegmentNode*>(node);
        if (SItem* overlay = m_overlays.AddLast())
        {
            overlaySerial = m_nextSerial++;
            *overlay = SItem{segment, syncTime, -segment->PreEntryDuration(),
                             segment->ActiveDuration() + segment->PostExitDuration(), 0, overlaySerial, 0, 0, 0, 0};
            if (!AttachContext(*overlay))
            {
                ReleaseItem(*overlay);
                m_overlays.RemoveAt(m_overlays.Count() - 1);
                overlaySerial = 0;
            }
        }
        else
        {
            node->Release();
        }
    }
    if (SStingerRecord* record = m_stingers.AddLast())
        *record = SStingerRecord{trigger, syncTime, dontRepeat, syncItem, overlaySerial,
                                 !retry && stinger.lookAheadSegments != 0};
}

void CAuMusicScheduler::CutStingersOf(u32 serial)
{
    u32 again[4];
    u32 count = 0;
    for (u32 i = 0; i < m_stingers.Count();)
    {
        const SStingerRecord record = m_stingers[i];
        if (record.item != serial)
        {
            ++i;
            continue;
        }
        // A removed record no longer blocks its trigger.
        m_stingers.RemoveAt(i);
        for (u32 o = 0; o < m_overlays.Count(); ++o)
        {
            SItem& overlay = m_overlays[o];
            if (record.overlay == 0 || overlay.serial != record.overlay)
                continue;
            if (overlay.origin + overlay.playFrom < m_time)
            {
                // Its pre-entry already sounds: it stops now.
                overlay.stopAt = std::min<i32>(overlay.stopAt, static_cast<i32>(m_time - overlay.origin));
                overlay.stopFadeMs = 0;
                break;
            }
            StopInstancesOf(overlay.serial, false);
            RemoveClipsOf(overlay.serial, INT64_MIN);
            ReleaseItem(overlay);
            m_overlays.RemoveAt(o);
            break;
        }
        if (record.retrigger && count < 4)
            again[count++] = record.trigger;
    }
    for (u32 i = 0; i < count; ++i)
        OnTrigger(again[i], true);
}

void CAuMusicScheduler::PostMeter(u32 kind, const CAuMusicSegmentNode& segment, const char* cue)
{
    if (!g_auPlayingManager || (m_callbackFlags & kind) == 0)
        return;
    const AuMusicMeter& meter = segment.GetMeter();
    const f32 scale = 1.0f / (static_cast<f32>(AuMusicSampleRate()) * m_speed);
    AuMusicCallbackInfo info{};
    info.beatSeconds = static_cast<f32>(meter.beat) * scale;
    info.barSeconds = static_cast<f32>(meter.bar) * scale;
    info.gridSeconds = static_cast<f32>(meter.gridPeriod) * scale;
    info.gridOffsetSeconds = static_cast<f32>(meter.gridOffset) * scale;
    info.cueName = cue;
    g_auPlayingManager->NotifyMusic(m_playingId, kind, &info);
}

void CAuMusicScheduler::PostCallbacks(i64 t, i64 advance)
{
    if ((m_callbackFlags & 0x7F00) == 0)
        return;
    for (u32 i = 0; i < m_items.Count(); ++i)
    {
        const SItem& item = m_items[i];
        if (!item.started || item.origin + item.playFrom >= t + advance || item.origin + item.stopAt <= t)
            continue;
        const CAuMusicSegmentNode& segment = *item.segment;
        // The window in segment time; markers and lines count from where the item started playing (a seek
        // inside the segment posts nothing before its position).
        const i64 w = t - item.origin;
        const i64 end = w + advance;
        const i64 from = std::max<i64>(w, item.playFrom);
        const i32 entry = segment.PreEntryDuration();
        for (u32 m = 1; m + 1 < segment.MarkerCount(); ++m)
        {
            const i64 position = i64{segment.Marker(m).position} - entry;
            if (position >= end)
                break;
            if (position >= from)
                PostMeter(AuCallbackKind_MusicCue, segment, segment.Marker(m).name);
        }
        if (item.playFrom <= 0 && w <= 0 && 0 < end)
            PostMeter(AuCallbackKind_MusicEntry, segment, nullptr);
        u32 bars = 0;
        u32 beats = 0;
        u32 grids = 0;
        segment.CountBoundaries(segment.GetMeter(), static_cast<i32>(from), static_cast<i32>(end - from), &bars,
                                &beats, &grids);
        for (u32 k = 0; k < bars; ++k)
            PostMeter(AuCallbackKind_MusicBar, segment, nullptr);
        for (u32 k = 0; k < beats; ++k)
            PostMeter(AuCallbackKind_MusicBeat, segment, nullptr);
        for (u32 k = 0; k < grids; ++k)
            PostMeter(AuCallbackKind_MusicGrid, segment, nullptr);
        const i64 exit = segment.ActiveDuration();
        if (exit >= from && exit < end)
            PostMeter(AuCallbackKind_MusicExit, segment, nullptr);
    }
}

void CAuMusicScheduler::RunDeferred(i64 until)
{
    // Newest first, so a newer change of a group supersedes an older one due at the same time.
    for (u32 i = 0; i < m_deferred.Count();)
    {
        if (m_deferred[i].at < until)
        {
            const u32 record = m_deferred[i].record;
            m_deferred.RemoveAt(i);
            CAuMusicDirector::ExecuteDeferred(record);
            continue;
        }
        ++i;
    }
}

void CAuMusicScheduler::Execute(u32 frames)
{
    if (m_fadingOut)
    {
        // Stopping with a fade: the play ends once its fade-out has ended, or its clips have gone.
        m_root->OnFrameEnd();
        m_finished = m_instances.Count() == 0 || m_root->State() == CAuMusicContext::kStopped;
        return;
    }
    if (m_finished || m_root->IsPaused())
        return;
    const u32 current = CurrentItem();
    const u32 segmentBefore = current != ~0u ? m_items[current].segment->Id() : 0;
    if (!m_speedComputed && current != ~0u)
    {
        f32 speed = 1.0f;
        m_items[current].segment->MultiplyPlaybackSpeed(&speed);
        const f32 quantised = QuantiseSpeed(speed, frames);
        if (quantised != m_speed)
        {
            m_speed = quantised;
            m_root->OnParameterChanged(54, m_speed);
        }
        m_speedComputed = true;
    }
    const i64 advance = static_cast<i64>(static_cast<f64>(frames) * m_speed + 0.5);
    const i64 t = m_time;
    // Items whose stop has passed go at the start of the frame after it.
    FinishItems(t);
    FinishOverlays(t);
    FillLookAhead();
    ProcessClips(t, advance, frames);
    StopItems(t, advance);
    RunMidi(t, advance, frames);
    PostCallbacks(t, advance);
    RunDeferred(t + advance);
    m_time = t + advance;
    if (m_nestedWaiting && m_time >= m_transitionAt)
        ReevaluateNested();
    m_root->OnFrameEnd();
    if (m_items.Count() == 0 && m_overlays.Count() == 0 && m_midi.Count() == 0 && !m_moreToSchedule)
    {
        StopInstancesOf(0, true);
        m_finished = true;
        return;
    }
    const u32 after = CurrentItem();
    if ((after != ~0u ? m_items[after].segment->Id() : 0) != segmentBefore)
        m_speedComputed = false;
}

void CAuMusicScheduler::Forget(CAuMusicSoundInstance* instance)
{
    for (u32 i = 0; i < m_instances.Count(); ++i)
        if (m_instances[i].instance == instance)
        {
            m_instances.RemoveAt(i);
            return;
        }
}

void CAuMusicScheduler::Stop(u32 fadeMs, u32 curve)
{
    RemoveTrackListeners(0, true);
    m_trackFades.Term();
    StopMidi();
    if (fadeMs > 0 && !Paused() && m_root->State() == CAuMusicContext::kPlaying)
    {
        // The whole tree fades out; its clips stop when the fade ends.
        m_root->Stop({static_cast<i32>(fadeMs), static_cast<i32>(curve), 0}, kAuMusicNoOffset);
        m_fadingOut = true;
    }
    else
    {
        m_root->Stop({0, 4, 0}, 0);
        StopInstancesOf(0, true);
    }
    m_clips.Term();
    for (CAuArray<SItem>* items : {&m_items, &m_overlays})
    {
        for (SItem& item : *items)
            ReleaseItem(item);
        items->Term();
    }
    m_moreToSchedule = false;
    m_finished = !m_fadingOut || m_instances.Count() == 0;
}

bool CAuMusicScheduler::Paused() const { return m_root && (m_root->PauseCount() > 0 || m_root->IsPaused()); }

const CAuMusicContext* CAuMusicScheduler::Root() const { return m_root; }

void CAuMusicScheduler::Pause(const AuMusicFade& fade)
{
    if (m_finished)
        return;
    m_root->Pause(fade);
}

void CAuMusicScheduler::Resume(bool force, const AuMusicFade& fade)
{
    if (m_finished)
        return;
    m_root->Resume(fade, force);
}

AuResult CAuMusicScheduler::SeekSwitch(const SSeek& seek)
{
    if (m_finished || m_fadingOut)
        return kAuFail;
    // The child the groups name now plays again, entering at the position sought, at the rule's sync point.
    m_seek = &seek;
    TransitionTo(ResolveSwitch(), *static_cast<const CAuMusicSwitchNode*>(m_node), 0);
    m_seek = nullptr;
    return kAuSuccess;
}

AuResult CAuMusicScheduler::SeekToTime(f64 ms, bool snap)
{
    if (m_mode == EMode::Switch)
    {
        const f64 whole = std::floor(ms);
        return SeekSwitch(SSeek{whole > 0 ? static_cast<i64>(whole) * (AuMusicSampleRate() / 1000) : 0, 0.0f, false});
    }
    if (m_mode != EMode::Segment || m_finished)
        return kAuFail;
    auto* segment = static_cast<CAuMusicSegmentNode*>(m_node);
    const f64 whole = std::floor(ms);
    i64 p = static_cast<i64>(whole) * (AuMusicSampleRate() / 1000);
    if (p < -segment->PreEntryDuration())
        p = -segment->PreEntryDuration();
    if (snap)
        p = segment->NearestMarker(static_cast<i32>(std::min<i64>(p, segment->ActiveDuration())));
    if (p >= i64{segment->ActiveDuration()} + segment->PostExitDuration())
    {
        Stop();
        return kAuFail;
    }
    StopInstancesOf(0, true);
    RemoveTrackListeners(0, true);
    m_clips.Term();
    for (SItem& item : m_items)
        ReleaseItem(item);
    m_items.Term();
    if (!Append(segment->Id(), m_time - p, static_cast<i32>(p), 0))
    {
        Stop();
        return kAuFail;
    }
    return kAuSuccess;
}

AuResult CAuMusicScheduler::SeekToPercent(f32 fraction, bool snap)
{
    if (m_mode == EMode::Switch)
        return SeekSwitch(SSeek{0, fraction, true});
    if (m_mode != EMode::Segment)
        return kAuFail;
    if (!(fraction >= 0.0f))
        fraction = 0.0f;
    if (fraction > 1.0f)
        fraction = 1.0f;
    auto* segment = static_cast<CAuMusicSegmentNode*>(m_node);
    const i64 p = static_cast<i64>(static_cast<f32>(segment->ActiveDuration()) * fraction);
    return SeekToTime(static_cast<f64>(p) * 1000.0 / AuMusicSampleRate(), snap);
}

namespace
{
// Adds the sync kind a node keeps for group (its state binding's), when it has one.
void CollectSyncKind(const CAuHierarchyNode& node, u32 group, u32* kinds, u32* count, bool* immediate)
{
    for (const CAuNodeStateBinding* binding = node.StateBindings(); binding; binding = binding->nextBinding)
    {
        if (binding->Group() != group)
            continue;
        if (binding->syncKind == 0)
            *immediate = true;
        for (u32 i = 0; i < *count; ++i)
            if (kinds[i] == binding->syncKind)
                return;
        if (*count < 8)
            kinds[(*count)++] = binding->syncKind;
    }
}
} // namespace

AuResult CAuMusicScheduler::GetPositionInfo(AuMusicPositionInfo* info) const
{
    const u32 current = CurrentItem();
    if (current == ~0u)
        return kAuFail;
    const SItem& item = m_items[current];
    const CAuMusicSegmentNode& segment = *item.segment;
    const i64 position = m_time - item.origin;
    info->positionMs = AuMusicSamplesToMs(position);
    info->preEntryMs = AuMusicSamplesToMs(segment.PreEntryDuration());
    info->activeMs = AuMusicSamplesToMs(segment.ActiveDuration());
    info->postExitMs = AuMusicSamplesToMs(segment.PostExitDuration());
    info->remainingToStartMs = item.playFrom > position ? AuMusicSamplesToMs(item.playFrom - position) : 0;
    return kAuSuccess;
}

i64 CAuMusicScheduler::StateSyncDelay(u32 group) const
{
    const u32 current = CurrentItem();
    if (current == ~0u)
        return 0;
    const SItem& item = m_items[current];
    const CAuMusicSegmentNode& segment = *item.segment;
    u32 kinds[8];
    u32 count = 0;
    bool immediate = false;
    for (u32 t = 0; t < segment.ChildCount(); ++t)
        CollectSyncKind(*segment.Child(t), group, kinds, &count, &immediate);
    for (const CAuHierarchyNode* node = &segment; node && !immediate; node = node->Parent())
        CollectSyncKind(*node, group, kinds, &count, &immediate);
    // No sync kind asks to wait: the change applies now.
    if (immediate || count == 0)
        return 0;
    const i64 now = m_time - item.origin;
    i64 best = -1;
    for (u32 k = 0; k < count; ++k)
    {
        u32 cue = 0;
        i32 position = 0;
        const i32 from = static_cast<i32>(std::max<i64>(0, std::min<i64>(now, segment.ActiveDuration() + 1)));
        if (segment.FindSyncPoint(from, kinds[k], &cue, false, &position) == kAuSuccess &&
            (best < 0 || position < best))
            best = position;
    }
    if (best >= 0)
        return std::max<i64>(0, best - now);
    // Not in this segment: at the start of the next one.
    if (current + 1 < m_items.Count())
        return std::max<i64>(0, m_items[current + 1].origin + m_items[current + 1].playFrom - m_time);
    return 0;
}

AuResult CAuMusicScheduler::ScheduleStateChange(u32 record, i64 at)
{
    SDeferred* slot = m_deferred.InsertAt(0);
    if (!slot)
        return kAuFail;
    *slot = SDeferred{record, at};
    return kAuSuccess;
}

bool CAuMusicScheduler::PlayTransitionSegment(const AuMusicTransitionSegment& between, i64 at, i64* exitAt)
{
    CAuHierarchyNode* node = FindNode(between.segmentId);
    if (!node)
        return false;
    const bool segment = node->Category() == AuNodeCategory_MusicSegment;
    const i32 pre = segment ? static_cast<CAuMusicSegmentNode*>(node)->PreEntryDuration() : 0;
    node->Release();
    if (!segment || !Append(between.segmentId, at, between.playPreEntry ? -pre : 0, 0))
        return false;
    SItem& item = m_items[m_items.Count() - 1];
    item.fadeInMs = between.fadeInMs;
    const i32 active = item.segment->ActiveDuration();
    item.stopAt = active + (between.playPostExit ? item.segment->PostExitDuration() : 0);
    *exitAt = at + active;
    return true;
}

u32 CAuMusicScheduler::FirstSegmentOf(u32 childId) const
{
    CAuHierarchyNode* node = FindNode(childId);
    if (!node)
        return 0;
    u32 segment = 0;
    if (node->Category() == AuNodeCategory_MusicSegment)
        segment = childId;
    else if (node->Category() == AuNodeCategory_MusicPlaylist)
    {
        // The first leaf in the tree's order.
        const auto* playlist = static_cast<const CAuMusicPlaylistNode*>(node);
        for (u32 i = 0; i < playlist->ItemCount() && !segment; ++i)
            segment = playlist->Item(i).segmentId;
    }
    node->Release();
    return segment;
}

void CAuMusicScheduler::TruncateNested(u32 depth)
{
    const u32 keep = depth;
    for (u32 i = 0; i < m_nestedListeners.Count();)
    {
        CNestedListener* listener = m_nestedListeners[i];
        if (listener->depth <= keep)
        {
            ++i;
            continue;
        }
        listener->UnsubscribeGroup();
        AuDelete(listener);
        m_nestedListeners.RemoveAt(i);
    }
    while (m_nested.Count() > keep)
    {
        m_nested[m_nested.Count() - 1].node->Release();
        m_nested.RemoveAt(m_nested.Count() - 1);
    }
}

bool CAuMusicScheduler::PushNested(u32 depth, CAuMusicSwitchNode* node, u32 child)
{
    TruncateNested(depth - 1);
    SNested* slot = m_nested.AddLast();
    if (!slot)
        return false;
    node->AddRef();
    *slot = SNested{node, child};
    for (u32 i = 0; i < node->GroupCount(); ++i)
    {
        const u32 type = node->GroupType(i) == 1 ? 1 : 0;
        auto* listener = AuNew<CNestedListener>(this, depth, node->Group(i), type);
        CNestedListener** entry = listener ? m_nestedListeners.AddLast() : nullptr;
        if (!entry)
        {
            AuDelete(listener);
            return false;
        }
        *entry = listener;
        listener->SubscribeGroup(node->Group(i), type);
    }
    return true;
}

void CAuMusicScheduler::OnNestedGroupChanged(u32 depth, u32 group, u32 type, u32 value, const AuGameParamKey& key)
{
    if (m_finished || m_fadingOut || depth == 0 || depth > m_nested.Count())
        return;
    // A switch change of another game object is not ours.
    if (type != 1 && key.gameObject && key.gameObject != m_gameObject)
        return;
    // A transition decided above is still to come: the change applies once it has.
    if (m_time < m_transitionAt)
    {
        m_nestedWaiting = true;
        return;
    }
    SNested& nested = m_nested[depth - 1];
    const u32 child = ResolveSwitchOf(*nested.node, group, value);
    if (child == nested.child && nested.node->ContinueToPlay())
        return;
    nested.child = child;
    CAuMusicSwitchNode* node = nested.node;
    node->AddRef();
    TransitionTo(child, *node, depth);
    node->Release();
}

void CAuMusicScheduler::ReevaluateNested()
{
    m_nestedWaiting = false;
    // The shallowest switch whose groups now name another child moves; deeper ones are made anew under it.
    for (u32 depth = 1; depth <= m_nested.Count(); ++depth)
    {
        SNested& nested = m_nested[depth - 1];
        const u32 child = ResolveSwitchOf(*nested.node);
        if (child == nested.child && nested.node->ContinueToPlay())
            continue;
        nested.child = child;
        CAuMusicSwitchNode* node = nested.node;
        node->AddRef();
        TransitionTo(child, *node, depth);
        node->Release();
        return;
    }
}

bool CAuMusicScheduler::StartChild(u32 childId, i64 at, const AuMusicRuleDestination& entry, u32 depth,
                                   i32 sourcePosition, u32 sourceCue)
{
    m_transitionAt = std::max(m_transitionAt, at);
    // What played inside the switch at this depth ends here.
    TruncateNested(depth);
    m_child = childId;
    if (m_playlist)
    {
        m_iterator.End();
        m_playlist->Release();
        m_playlist = nullptr;
    }
    m_moreToSchedule = false;
    CAuHierarchyNode* node = childId ? FindNode(childId) : nullptr;
    if (!node)
        return false;
    bool started = false;
    if (node->Category() == AuNodeCategory_MusicSegment)
    {
        auto* segment = static_cast<CAuMusicSegmentNode*>(node);
        i32 e = 0;
        const u32 kind = entry.entryKind & 7;
        if (m_seek)
        {
            // A seek enters at its position, a fraction of the active part or samples past the entry cue.
            const i64 limit = i64{segment->ActiveDuration()} + segment->PostExitDuration();
            const f64 at = m_seek->percent ? static_cast<f64>(segment->ActiveDuration()) * m_seek->fraction
                                           : static_cast<f64>(m_seek->position);
            e = static_cast<i32>(std::max<f64>(0.0, std::min<f64>(at, static_cast<f64>(limit))));
        }
        else if (kind == 1)
        {
            // Same time: where the source stands at the switch, within the destination's active part.
            const i32 last = segment->ActiveDuration() > 0 ? segment->ActiveDuration() - 1 : 0;
            e = std::max(0, std::min(sourcePosition, last));
        }
        else if (kind == 2 || kind == 3)
        {
            // A random cue (a user cue for 3) of the rule's id, or of the cue the source left at.
            u32 cue = 0;
            segment->ChooseEntryPosition(kind | (entry.anyCue ? 0x10u : 0u), entry.cueFilter, sourceCue, &cue, &e);
        }
        // Kind 0 enters at the entry cue, and so does kind 4 (last exit position) without a position given.
        const i32 pre = segment->PreEntryDuration();
        const bool preEntry = entry.playPreEntry && e == 0 && kind != 1;
        i32 playFrom = preEntry ? e - pre : e;
        if (entry.fadeMs > 0)
        {
            playFrom = AuMusicHoldToI32(i64{e} + entry.fadeOffset);
            if (playFrom < 0 && !preEntry)
                playFrom = 0;
        }
        // Position e plays at the switch time.
        started = Append(childId, at - e, playFrom, 0);
        if (started)
            m_items[m_items.Count() - 1].fadeInMs = entry.fadeMs;
        node->Release();
    }
    else if (node->Category() == AuNodeCategory_MusicPlaylist)
    {
        m_playlist = static_cast<CAuMusicPlaylistNode*>(node);
        // A rule that names a playlist item starts the playlist there; an item it does not hold ends it.
        if (m_iterator.Start(m_playlist, m_playingId) == kAuSuccess &&
            (entry.jumpTo == 0 || m_iterator.SeekToItem(entry.jumpTo) == kAuSuccess))
        {
            m_moreToSchedule = true;
            // The playlist's first segment takes its entry at the sync time.
            const u32 destination = m_iterator.SegmentId();
            const u32 itemId = m_iterator.ItemId();
            m_iterator.Advance();
            started = Append(destination, at, 0, itemId);
            if (started)
                m_items[m_items.Count() - 1].fadeInMs = entry.fadeMs;
            else
                m_moreToSchedule = false;
        }
    }
    else if (node->Category() == AuNodeCategory_MusicSwitch && depth < kMaxSwitchDepth)
    {
        // A switch container inside: the child its groups name, followed while it plays.
        auto* inner = static_cast<CAuMusicSwitchNode*>(node);
        const u32 innerChild = ResolveSwitchOf(*inner);
        PushNested(depth + 1, inner, innerChild);
        node->Release();
        const u32 outer = m_child;
        started = StartChild(innerChild, at, entry, depth + 1, sourcePosition, sourceCue);
        m_child = outer;
    }
    else
    {
        // Deeper than the cursor would follow: refused.
        node->Release();
    }
    return started;
}

void CAuMusicScheduler::OnGroupChanged(u32 index, u32 value, const AuGameParamKey& key)
{
    if (m_finished || m_fadingOut || index >= m_groupValues.Count())
        return;
    const auto* node = static_cast<const CAuMusicSwitchNode*>(m_node);
    // A switch change of another game object is not ours.
    if (node->GroupType(index) != 1 && key.gameObject && key.gameObject != m_gameObject)
        return;
    if (value == 0)
        value = kNoGroupValue;
    if (m_groupValues[index] == value)
        return;
    m_groupValues[index] = value;
    const u32 child = ResolveSwitch();
    if (child == m_child && node->ContinueToPlay())
        return;
    TransitionTo(child, *node, 0);
}

void CAuMusicScheduler::TransitionTo(u32 childId, const CAuMusicSwitchNode& rulesOf, u32 depth)
{
    const CAuMusicSwitchNode* node = &rulesOf;
    // A nested switch's change leaves the play's own child as it is.
    const u32 ownChild = m_child;
    struct SRestore
    {
        u32& child;
        u32 value;
        bool keep;
        ~SRestore()
        {
            if (keep)
                child = value;
        }
    } restore{m_child, ownChild, depth > 0};
    const u32 current = CurrentItem();
    if (current == ~0u || !m_items[current].started)
    {
        // Nothing plays yet: the new child starts now.
        u32 dropped[16];
        u32 droppedCount = 0;
        RemoveTrackListeners(0, true);
        for (SItem& item : m_items)
        {
            if (droppedCount < 16)
                dropped[droppedCount++] = item.serial;
            ReleaseItem(item);
        }
        m_items.Term();
        m_clips.Term();
        StartChild(childId, m_time, AuMusicRuleDestination{}, depth);
        for (u32 d = 0; d < droppedCount; ++d)
            CutStingersOf(dropped[d]);
        return;
    }
    const u32 source = m_items[current].segment->Id();
    const u32 destination = FirstSegmentOf(childId);
    const AuMusicTransitionRule* found = node->FindRule(source, destination);
    // The node's rule first, then once the fallback rule (exit cue); a change that finds no sync point with
    // either is dropped rather than retried without end.
    const AuMusicTransitionRule* rules[2] = {found ? found : &AuMusicFallbackRule(), &AuMusicFallbackRule()};
    // The destination's pre-entry, when the rule plays it, must fit before the switch too.
    i64 destinationPre = 0;
    if (CAuHierarchyNode* first = destination ? FindNode(destination) : nullptr)
    {
        if (first->Category() == AuNodeCategory_MusicSegment)
            destinationPre = static_cast<CAuMusicSegmentNode*>(first)->PreEntryDuration();
        first->Release();
    }
    for (const AuMusicTransitionRule* rule : rules)
    {
        const u32 entryKind = rule->destination.entryKind & 7;
        for (u32 i = current; i < m_items.Count(); ++i)
        {
            SItem& item = m_items[i];
            const CAuMusicSegmentNode& segment = *item.segment;
            const i64 fadeLead = std::max<i64>(
                0, i64{rule->source.fadeMs} * (AuMusicSampleRate() / 1000) - rule->source.fadeOffset);
            const bool playsPre = rule->destination.playPreEntry && !rule->hasSegment;
            const i64 lead = std::max<i64>(fadeLead, playsPre ? destinationPre : 0);
            const i64 earliest = std::max<i64>(m_time + lead, item.origin + item.playFrom) - item.origin;
            if (earliest > segment.ActiveDuration())
                continue;
            u32 cue = rule->source.cueFilter;
            i32 position = 0;
            // Same time, and a random cue matched to the source's, may switch exactly at the earliest point.
            const bool exclusive =
                entryKind != 1 && !((entryKind == 2 || entryKind == 3) && rule->destination.anyCue);
            if (segment.FindSyncPoint(static_cast<i32>(std::max<i64>(0, earliest)), rule->source.syncKind, &cue,
                                      exclusive && earliest > 0, &position) != kAuSuccess)
                continue;
            const i64 sync = item.origin + position;
            // The source ends at the sync point (after its post-exit at the exit cue when the rule says so), or
            // fades out before it.
            i32 stopAt = position;
            u32 fadeMs = 0;
            if (rule->source.fadeMs > 0)
            {
                stopAt = static_cast<i32>(position - fadeLead);
                fadeMs = rule->source.fadeMs;
            }
            else if (rule->source.playPostExit && rule->source.syncKind == 7)
            {
                stopAt = position + segment.PostExitDuration();
            }
            item.stopAt = std::min(item.stopAt, stopAt);
            item.stopFadeMs = fadeMs;
            // Everything scheduled after the source item is dropped with its clips.
            u32 dropped[16];
            u32 droppedCount = 0;
            for (u32 later = m_items.Count(); later-- > i + 1;)
            {
                if (droppedCount < sizeof(dropped) / sizeof(dropped[0]))
                    dropped[droppedCount++] = m_items[later].serial;
                StopInstancesOf(m_items[later].serial, false);
                RemoveClipsOf(m_items[later].serial, INT64_MIN);
                RemoveTrackListeners(m_items[later].serial, false);
                ReleaseItem(m_items[later]);
                m_items.RemoveAt(later);
            }
            RemoveClipsOf(item.serial, item.origin + item.stopAt);
            // With a transition segment the destination enters where it leaves, at its exit cue.
            i64 entryAt = sync;
            if (rule->hasSegment && PlayTransitionSegment(rule->segment, sync, &entryAt))
            {
                StartChild(childId, entryAt, rule->destination, depth);
            }
            else
            {
                // The source cue found at the switch (for a destination cue matched to it), 0 when the sync point
                // is not a cue.
                const u32 sourceCue = rule->source.syncKind >= 4 ? cue : 0;
                StartChild(childId, entryAt, rule->destination, depth, position, sourceCue);
            }
            // Stingers were to play on the dropped items: asked for again once the destination is scheduled.
            for (u32 d = 0; d < droppedCount; ++d)
                CutStingersOf(dropped[d]);
            return;
        }
    }
}
} // namespace NZyrEngine
