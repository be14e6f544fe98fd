// Music nodes: construction, the bank records of segments, tracks, switch and playlist containers, and the few
// run-time answers the nodes give about themselves. Every count read from a record is checked against the bytes
// left before anything is allocated for it, and a failed read keeps nothing of what it read.

#include "engine/soundengine/music/music_nodes.h"

#include "engine/soundengine/banks/bank_manager.h"
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/global_managers.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/core/state_manager.h"
#include "engine/soundengine/hierarchy/child_playlist.h"
#include "engine/soundengine/hierarchy/playlist_state.h"
#include "engine/soundengine/music/music_engine.h"
#include "engine/soundengine/music/music_time.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace NZyrEngine
{
namespace
{
// The property holds the bits of a float, a factor that MultiplyPlaybackSpeed gathers up the tree.
constexpr u32 kMusicPropertySpeed = 54;

void* NodeMemory(u64 size) { return AU::MemoryMgr::Malloc(AuDefaultPool(), size); }

// The largest position a segment's markers and duration may take, in samples.
constexpr i32 kMaxPosition = 1 << 30;
// The largest clip time, in ms (six hours).
constexpr f64 kMaxClipMs = 6.0 * 3600.0 * 1000.0;

// Reads a u32 count and that many u32 ids into a sorted list (from the default pool): 1, 7, or 52.
AuResult ReadIdList(CAuItemCursor& cursor, AuMusicIdList* list)
{
    const u32 count = cursor.U32();
    if (cursor.Failed() || !cursor.Fits(count, 4))
        return kAuInvalidFile;
    // The list is made empty before anything can return, so FreeIdList can be called on it after a
    // failed allocation too.
    list->count = 0;
    list->ids = nullptr;
    if (count == 0)
        return kAuSuccess;
    list->ids = static_cast<u32*>(AU::MemoryMgr::Malloc(AuDefaultPool(), u64{count} * 4));
    if (!list->ids)
        return kAuInsufficientMemory;
    for (u32 i = 0; i < count; ++i)
        list->ids[i] = cursor.U32();
    list->count = count;
    // The "any" marker stays first; the rest is sorted for bisection.
    if (!list->MatchesAll())
        std::qsort(list->ids, count, 4, [](const void* a, const void* b) {
            // The ids are compared, not subtracted: a difference of two u32 values such as 1 and
            // 0xFFFFFFFF would not give a usable sign.
            const u32 x = *static_cast<const u32*>(a);
            const u32 y = *static_cast<const u32*>(b);
            return x < y ? -1 : (x > y ? 1 : 0);
        });
    return kAuSuccess;
}

// Moves the contents of src into dst (whose own contents were freed), leaving src empty.
template <typename T> void TakeOver(CAuArray<T>& dst, CAuArray<T>& src, u32 step)
{
    // The bytes are copied as they stand, so for a moment both arrays refer to one block. Building
    // src anew on the next line leaves dst as the one owner; without it a later Term on src would
    // free the block that dst uses.
    std::memcpy(static_cast<void*>(&dst), &src, sizeof(src));
    new (&src) CAuArray<T>(step);
}

void FreeIdList(AuMusicIdList& list)
{
    AU::MemoryMgr::Free(AuDefaultPool(), list.ids);
    list.ids = nullptr;
    list.count = 0;
}

// Shared by transition rules and switch tracks, and read in the record's field order. The
// post-exit byte exists only in transition rules, so ReadRules reads it after this call.
AuMusicRuleSource ReadRuleSource(CAuItemCursor& cursor)
{
    AuMusicRuleSource source;
    source.fadeMs = cursor.U32();
    source.curve = cursor.U32();
    source.fadeOffset = AuMusicWholeMsToSamples(cursor.I32());
    source.syncKind = static_cast<u8>(cursor.U32() & 0x1F);
    source.cueFilter = cursor.U32();
    return source;
}
} // namespace

bool AuMusicIdList::Contains(u32 id) const
{
    u32 low = 0;
    u32 high = count;
    // Finds the first id not below the one asked for, which needs the order ReadIdList made. In 3,
    // 7, 9 a search for 7 looks at 7 and sets high to 1, looks at 3 and sets low to 1, and ends on
    // index 1.
    while (low < high)
    {
        const u32 middle = (low + high) / 2;
        if (ids[middle] < id)
            low = middle + 1;
        else
            high = middle;
    }
    // low equals count when the list is empty or its ids are all smaller, so it is tested before
    // the entry is read.
    return low < count && ids[low] == id;
}

const AuMusicTransitionRule& AuMusicFallbackRule()
{
    // Built once on the first call; the returned reference stays good for the rest of the run.
    static const AuMusicTransitionRule rule = [] {
        AuMusicTransitionRule fallback;
        fallback.source.curve = 0;
        fallback.source.syncKind = 7;
        fallback.source.playPostExit = true;
        fallback.destination.curve = 0;
        return fallback;
    }();
    return rule;
}

// ---- Tracks ----

CAuMusicTrackNode* CAuMusicTrackNode::Create(u32 id)
{
    // The memory comes from the default pool and the object is built in place. Without memory the
    // result is null and nothing is registered.
    void* memory = NodeMemory(sizeof(CAuMusicTrackNode));
    CAuMusicTrackNode* track = memory ? new (memory) CAuMusicTrackNode(id) : nullptr;
    if (track)
        track->Register();
    return track;
}

CAuMusicTrackNode::~CAuMusicTrackNode()
{
    // Each call takes one entry off m_preparations, so the loop ends once every outstanding
    // preparation has given its media back. It has to run before the two arrays are freed, as they
    // hold the counts and ids it needs.
    while (m_preparations.Count())
        UnprepareData();
    m_preparations.Term();
    m_preparedMedia.Term();
    FreeContents();
    if (m_switch)
    {
        m_switch->values.Term();
        AuDelete(m_switch);
    }
}

void CAuMusicTrackNode::FreeContents()
{
    m_sources.Term();
    m_clips.Term();
    // Each automation owns its points, so they are freed before the array that refers to them.
    for (AuMusicAutomation& automation : m_automation)
        AU::MemoryMgr::Free(AuDefaultPool(), automation.points);
    m_automation.Term();
}

const AuMusicTrackSource* CAuMusicTrackNode::FindSource(u32 sourceId) const
{
    // ReadBankRecord keeps one entry per source id, so the first match is the only one.
    for (const AuMusicTrackSource& source : m_sources)
        if (source.media.sourceId == sourceId)
            return &source;
    return nullptr;
}

u32 CAuMusicTrackNode::ChooseSubTrack()
{
    // The test for 0 sub-tracks keeps the remainder from dividing by zero.
    if (m_mode == AuMusicTrack_Random)
        return m_subTracks ? static_cast<u32>(std::rand()) % m_subTracks : 0;
    if (m_mode == AuMusicTrack_Sequence)
    {
        // The position moves on before it is used: with three sub-tracks and m_sequence at 1 the
        // calls give 2, 0, 1. With no sub-tracks or one it stays at 0.
        m_sequence = static_cast<u16>(m_sequence + 1);
        if (m_sequence >= m_subTracks)
            m_sequence = 0;
        return m_sequence;
    }
    return 0;
}

f32 AuMusicAutomation::ValueAt(f32 x) const
{
    if (pointCount == 0)
        return 0.0f;
    // Written as a negation so that an x that is not a number also ends here, with the first
    // point's value.
    if (!(x > points[0].x))
        return points[0].y;
    for (u32 i = 0; i + 1 < pointCount; ++i)
    {
        const AuMusicAutomationPoint& from = points[i];
        const AuMusicAutomationPoint& to = points[i + 1];
        if (x >= to.x)
            continue;
        // Keeps the division below from a span that is not a positive number.
        if (!(to.x > from.x))
            return to.y;
        // Between (0, 0) and (480, 1), x = 120 gives t = 0.25, and a linear point then yields
        // 0.25. The shape of a span is set by the point it starts from.
        const f32 t = (x - from.x) / (to.x - from.x);
        if (from.interpolation == kAuCurveLinear)
            return from.y + t * (to.y - from.y);
        if (from.interpolation == kAuCurveConstant)
            return from.y;
        return AuInterpolate(t, from.y, to.y, from.interpolation);
    }
    // Past the last point its value holds.
    return points[pointCount - 1].y;
}

// The longest lead that a clip still needs when play begins at p. A clip starting after p has that
// distance as time in hand: with a look-ahead of 4800 samples and a start 1000 after p, 3800
// remain. The result is never negative, as best starts at 0.
i32 CAuMusicTrackNode::LookAheadAt(i32 p) const
{
    i32 best = 0;
    for (const AuMusicClip& clip : m_clips)
    {
        const AuMusicTrackSource* source = FindSource(clip.sourceId);
        if (!source)
            continue;
        i32 lead = source->IsStreamed() ? source->lookAhead : 0;
        // A bank-streamed source needs no lead when it will be heard from its very beginning.
        // Entered midway, or with an offset into the source, it needs the full one.
        if ((source->media.flags & kAuSourceBankStreamed) && clip.start >= p && clip.sourceOffset == 0)
            lead = 0;
        const i32 ahead = clip.start > p ? clip.start - p : 0;
        if (lead - ahead > best)
            best = lead - ahead;
    }
    return best;
}

// Sources, clips and automation are built in local arrays and handed to the track only after the
// last check that can refuse the record, so a failure leaves the track's present ones in place. A
// refresh renews these three and the sub-track count, and skips the rest of the record.
AuResult CAuMusicTrackNode::ReadBankRecord(const u8* record, u32 size, bool refresh, bool feedback)
{
    CAuItemCursor cursor(record, size);
    cursor.U32();
    const u8 bankFlags = cursor.U8();
    const u32 sourceCount = cursor.U32();
    // A source record takes at least 14 bytes.
    if (cursor.Failed() || !cursor.Fits(sourceCount, 14))
        return kAuInvalidFile;
    CAuArray<AuMusicTrackSource> sources{2};
    CAuArray<AuMusicClip> clips{4};
    CAuArray<AuMusicAutomation> automation{2};
    // The exits taken after this point go through here, since the local arrays and the points of
    // the automations already added must be freed by hand.
    auto fail = [&](AuResult result) {
        sources.Term();
        clips.Term();
        for (AuMusicAutomation& entry : automation)
            AU::MemoryMgr::Free(AuDefaultPool(), entry.points);
        automation.Term();
        return result;
    };
    for (u32 i = 0; i < sourceCount; ++i)
    {
        AuMusicTrackSource source{};
        const AuResult result = CAuSound::ReadSourceBlock(cursor, source.media);
        if (result != kAuSuccess)
            return fail(result);
        // A later record of the same source replaces the earlier one.
        bool replaced = false;
        for (AuMusicTrackSource& existing : sources)
            if (existing.media.sourceId == source.media.sourceId)
            {
                existing = source;
                replaced = true;
            }
        if (!replaced)
        {
            AuMusicTrackSource* slot = sources.AddLast();
            if (!slot)
                return fail(kAuFail);
            *slot = source;
        }
    }
    const u32 clipCount = cursor.U32();
    if (cursor.Failed() || !cursor.Fits(clipCount, 40))
        return fail(kAuInvalidFile);
    // Room for the full count is taken now, so AddLast in the loop below needs no check.
    if (clipCount && !clips.Reserve(clipCount))
        return fail(kAuInsufficientMemory);
    for (u32 i = 0; i < clipCount; ++i)
    {
        const u32 subTrack = cursor.U32();
        const u32 sourceId = cursor.U32();
        f64 values[4];
        for (f64& value : values)
        {
            const u8* bytes = cursor.Bytes(8);
            if (!bytes)
                return fail(kAuInvalidFile);
            // The double is copied byte by byte because the record gives no promise of alignment.
            std::memcpy(&value, bytes, 8);
        }
        const f64 playAt = values[0];
        const f64 beginTrim = values[1];
        const f64 endTrim = values[2];
        const f64 duration = values[3];
        // The end trim is added, so a negative one shortens the clip. A source of 4000 ms with a
        // begin trim of 500 and an end trim of -250 plays 3250 ms; with playAt at 1000 it is first
        // heard at 1500.
        const f64 lengthMs = endTrim + duration - beginTrim;
        // Times past six hours (or not numbers) are refused; a clip of no length is dropped.
        for (f64 value : values)
            if (!(std::fabs(value) <= kMaxClipMs))
                return fail(kAuInvalidFile);
        if (!(lengthMs > 0.0))
            continue;
        AuMusicClip clip{};
        clip.subTrack = subTrack;
        clip.sourceId = sourceId;
        clip.start = AuMusicMsToSamples(playAt + beginTrim);
        clip.length = AuMusicMsToSamples(lengthMs);
        clip.sourceDuration = AuMusicMsToSamples(duration);
        const i32 trim = AuMusicMsToSamples(beginTrim);
        // A source of no length has no place to start in but its beginning.
        if (clip.sourceDuration > 0)
        {
            clip.sourceOffset = trim % clip.sourceDuration;
            // The remainder keeps the sign of the trim. For a source of 1000 samples a trim of
            // -100 gives -100 and then 900, while a trim of 2500 gives 500, so the offset ends
            // inside the source.
            if (clip.sourceOffset < 0)
                clip.sourceOffset += clip.sourceDuration;
        }
        // A very short positive time can still come to no samples, so the length is tested again
        // after the conversion.
        if (clip.length <= 0)
            continue;
        *clips.AddLast() = clip;
    }
    u32 subTracks = 0;
    // The record holds this count only when it has clips. Reading it regardless would shift all
    // that follows by four bytes.
    if (clipCount)
        subTracks = cursor.U32();
    const u32 automationCount = cursor.U32();
    // An automation takes at least 12 bytes.
    if (cursor.Failed() || !cursor.Fits(automationCount, 12))
        return fail(kAuInvalidFile);
    for (u32 i = 0; i < automationCount; ++i)
    {
        AuMusicAutomation entry{};
        entry.clipIndex = cursor.U32();
        entry.type = cursor.U32();
        const u32 points = cursor.U32();
        if (cursor.Failed() || !cursor.Fits(points, 12))
            return fail(kAuInvalidFile);
        if (points)
        {
            // A point is three fields of four bytes, which is the 12 used here and in the check
            // above.
            entry.points =
                static_cast<AuMusicAutomationPoint*>(AU::MemoryMgr::Malloc(AuDefaultPool(), u64{points} * 12));
            if (!entry.points)
                return fail(kAuInsufficientMemory);
            for (u32 p = 0; p < points; ++p)
            {
                // Turns milliseconds into samples, the unit ValueAt is asked in: 500 at 48 kHz
                // becomes 24000.
                entry.points[p].x = cursor.F32() * static_cast<f32>(AuMusicSampleRate()) / 1000.0f;
                entry.points[p].y = cursor.F32();
                entry.points[p].interpolation = cursor.U32();
            }
            entry.pointCount = points;
        }
        AuMusicAutomation* slot = automation.AddLast();
        if (!slot)
        {
            // The entry is not in the array yet, so fail would not free its points.
            AU::MemoryMgr::Free(AuDefaultPool(), entry.points);
            return fail(kAuFail);
        }
        *slot = entry;
    }
    if (refresh)
    {
        // The old contents have to go first, because TakeOver overwrites the arrays without
        // freeing them. Mode, flags, switch settings and the node block stay as the full read left
        // them.
        FreeContents();
        TakeOver(m_sources, sources, 2);
        TakeOver(m_clips, clips, 4);
        TakeOver(m_automation, automation, 2);
        m_subTracks = subTracks;
        return kAuSuccess;
    }
    AuResult result = ReadNodeBlock(cursor, false, feedback);
    if (result != kAuSuccess)
        return fail(result);
    const u8 mode = cursor.U8();
    AuMusicSwitchTrackInfo* info = nullptr;
    if (mode == AuMusicTrack_Switch)
    {
        // Until the track takes it over at the end, info belongs to this function, and a failure
        // after this point must free it together with its values.
        info = AuNew<AuMusicSwitchTrackInfo>();
        if (!info)
            return fail(kAuInsufficientMemory);
        info->groupType = cursor.U8();
        info->group = cursor.U32();
        info->defaultValue = cursor.U32();
        const u32 values = cursor.U32();
        if (cursor.Failed() || !cursor.Fits(values, 4) || (values && !info->values.Reserve(values)))
        {
            const bool memory = !cursor.Failed();
            info->values.Term();
            AuDelete(info);
            return fail(memory ? kAuInsufficientMemory : kAuInvalidFile);
        }
        for (u32 v = 0; v < values; ++v)
            *info->values.AddLast() = cursor.U32();
        info->source = ReadRuleSource(cursor);
        info->destination.fadeMs = cursor.U32();
        info->destination.curve = cursor.U32();
        info->destination.fadeOffset = AuMusicWholeMsToSamples(cursor.I32());
    }
    const u32 lookAheadMs = cursor.U32();
    if (cursor.Failed())
    {
        if (info)
        {
            info->values.Term();
            AuDelete(info);
        }
        return fail(kAuInvalidFile);
    }
    // 100 ms at a scale of 1 and 48 kHz gives 4800 samples. The record has one look-ahead for the
    // whole track, so it is copied to each source, with 0 for MIDI.
    const i32 lookAhead =
        AuMusicRound(static_cast<f64>(lookAheadMs) * static_cast<f64>(AuMusicEngineLookAheadScale()) *
                     static_cast<f64>(AuMusicSampleRate()) / 1000.0);
    for (AuMusicTrackSource& source : sources)
        source.lookAhead = source.IsMidi() ? 0 : lookAhead;
    // Nothing from here on can fail, so the old contents can be given up.
    FreeContents();
    TakeOver(m_sources, sources, 2);
    TakeOver(m_clips, clips, 4);
    TakeOver(m_automation, automation, 2);
    m_subTracks = subTracks;
    m_mode = mode;
    // Rearranges the record's bits: bit 2 becomes 0x01 (own tempo source), bit 1 becomes 0x02 (own
    // MIDI target) and bit 3 becomes 0x04 (the target is a bus). A record value of 0x0A thus gives
    // 0x06. The masks in music_midi.cpp rely on this order.
    m_trackFlags = static_cast<u8>(((bankFlags >> 2) & 1) | (((bankFlags >> 1) & 1) << 1) | (((bankFlags >> 3) & 1) << 2));
    if (m_switch)
    {
        m_switch->values.Term();
        AuDelete(m_switch);
    }
    m_switch = info;
    return kAuSuccess;
}

// ---- Preparation ----

AuResult CAuMusicTrackNode::PrepareData()
{
    // Preparations form a stack: m_preparations holds how many media each call took, and
    // m_preparedMedia their ids in one run. Two calls that took two and one media leave the counts
    // 2, 1 and three ids, and the next UnprepareData drops just the last id.
    u32* count = m_preparations.AddLast();
    if (!count)
        return kAuInsufficientMemory;
    *count = 0;
    for (const AuMusicTrackSource& source : m_sources)
    {
        // Skips sources that need nothing from the media table: MIDI, those without an in-memory
        // part and those whose data is already at hand.
        if (source.IsMidi() || source.media.inMemorySize == 0 || source.media.data)
            continue;
        AuResult result = kAuFail;
        // The place for the id is made before the media is prepared, so running out of memory
        // cannot leave a prepared media without a record.
        u32* slot = m_preparedMedia.AddLast();
        if (slot && g_auBankManager)
        {
            CCriticalSectionScope hold(AuBankTableLock());
            result = g_auBankManager->Media().PrepareMedia(source.media.sourceId, source.media.inMemorySize,
                                                           AuEngine().settings.mediaPoolId);
        }
        else if (!slot)
        {
            result = kAuInsufficientMemory;
        }
        if (result != kAuSuccess)
        {
            // The slot of the failed source goes first. UnprepareMedia takes ids from the end and
            // would otherwise release one that was never prepared.
            if (slot)
                m_preparedMedia.RemoveAt(m_preparedMedia.Count() - 1);
            UnprepareMedia(*count);
            m_preparations.RemoveAt(m_preparations.Count() - 1);
            return result;
        }
        *slot = source.media.sourceId;
        ++*count;
    }
    return kAuSuccess;
}

void CAuMusicTrackNode::UnprepareMedia(u32 count)
{
    for (u32 i = 0; i < count && m_preparedMedia.Count(); ++i)
    {
        const u32 id = m_preparedMedia[m_preparedMedia.Count() - 1];
        m_preparedMedia.RemoveAt(m_preparedMedia.Count() - 1);
        // The id has already been removed, so the list shrinks as it should even when the bank
        // manager is gone.
        if (!g_auBankManager)
            continue;
        CCriticalSectionScope hold(AuBankTableLock());
        g_auBankManager->Media().UnprepareMedia(id);
    }
}

void CAuMusicTrackNode::UnprepareData()
{
    if (m_preparations.Count() == 0)
        return;
    // The ids recorded at preparation are used, not m_sources, which a refresh may have replaced
    // in the meantime.
    const u32 count = m_preparations[m_preparations.Count() - 1];
    m_preparations.RemoveAt(m_preparations.Count() - 1);
    UnprepareMedia(count);
}

AuResult CAuMusicNodeBase::PrepareById(u32 id)
{
    // An unknown id, or no index at all, counts as a failed preparation, which makes the callers
    // undo what they had prepared.
    CAuIndexable* found = g_auObjectIndex ? g_auObjectIndex->GetNodeAndAddRef(id, false) : nullptr;
    if (!found)
        return kAuFail;
    const AuResult result = static_cast<CAuHierarchyNode*>(found)->PrepareData();
    // The reference stays while the node is prepared.
    if (result != kAuSuccess)
        found->Release();
    return result;
}

void CAuMusicNodeBase::UnprepareById(u32 id)
{
    CAuIndexable* found = g_auObjectIndex ? g_auObjectIndex->GetNodeAndAddRef(id, false) : nullptr;
    if (!found)
        return;
    static_cast<CAuHierarchyNode*>(found)->UnprepareData();
    // Gives back the reference taken by the lookup above.
    found->Release();
    found->Release(); // the preparation's
}

AuResult CAuMusicNodeBase::PrepareDependencies()
{
    for (u32 i = 0; i < m_stingers.Count(); ++i)
    {
        if (m_stingers[i].segment == 0)
            continue;
        const AuResult result = PrepareById(m_stingers[i].segment);
        if (result == kAuSuccess)
            continue;
        // Undoes the stingers before the failed one, with the same test for segment 0 as above. A
        // different test would release a node that was not prepared, or leave one prepared.
        for (u32 k = 0; k < i; ++k)
            if (m_stingers[k].segment != 0)
                UnprepareById(m_stingers[k].segment);
        return result;
    }
    return kAuSuccess;
}

void CAuMusicNodeBase::UnprepareDependencies()
{
    for (const AuMusicStinger& stinger : m_stingers)
        if (stinger.segment != 0)
            UnprepareById(stinger.segment);
}

AuResult CAuMusicNodeBase::PrepareData()
{
    // Dependencies come first and are undone if the children fail, so a failed call leaves no
    // preparation of this node behind. UnprepareData goes the opposite way.
    AuResult result = PrepareDependencies();
    if (result != kAuSuccess)
        return result;
    result = CAuParentNode::PrepareData();
    if (result != kAuSuccess)
        UnprepareDependencies();
    return result;
}

void CAuMusicNodeBase::UnprepareData()
{
    CAuParentNode::UnprepareData();
    UnprepareDependencies();
}

AuResult CAuMusicTransitionNode::PrepareDependencies()
{
    AuResult result = CAuMusicNodeBase::PrepareDependencies();
    if (result != kAuSuccess)
        return result;
    for (u32 i = 0; i < m_rules.Count(); ++i)
    {
        if (!m_rules[i].hasSegment || m_rules[i].segment.segmentId == 0)
            continue;
        result = PrepareById(m_rules[i].segment.segmentId);
        if (result == kAuSuccess)
            continue;
        // The failed rule itself holds nothing, so the undo stops before it. The stingers prepared
        // by the base call are then released as well.
        for (u32 k = 0; k < i; ++k)
            if (m_rules[k].hasSegment && m_rules[k].segment.segmentId != 0)
                UnprepareById(m_rules[k].segment.segmentId);
        CAuMusicNodeBase::UnprepareDependencies();
        return result;
    }
    return kAuSuccess;
}

void CAuMusicTransitionNode::UnprepareDependencies()
{
    for (const AuMusicTransitionRule& rule : m_rules)
        if (rule.hasSegment && rule.segment.segmentId != 0)
            UnprepareById(rule.segment.segmentId);
    CAuMusicNodeBase::UnprepareDependencies();
}

// ---- Music node base ----

CAuMusicNodeBase::~CAuMusicNodeBase()
{
    m_stingers.Term();
    m_order.Term();
}

AuResult CAuMusicNodeBase::CanAddChild(const CAuHierarchyNode* node) const
{
    // A node with 65534 children takes one more; with 65535 it refuses.
    if (ChildCount() >= 65535)
        return kAuTooManyChildren;
    if (!TakesCategory(node->Category()))
        return kAuWrongChildKind;
    return CAuParentNode::CanAddChild(node);
}

CAuHierarchyNode* CAuMusicNodeBase::OrderedChild(u32 index) const
{
    // The index follows the order of the bank record, kept in m_order, and must be below its
    // count. The child is looked up by id, so null means that no attached child has that id any
    // more.
    const u32 id = m_order[index];
    for (u32 i = 0; i < ChildCount(); ++i)
        if (Child(i)->Id() == id)
            return Child(i);
    return nullptr;
}

namespace
{
bool IsMusicContainer(const CAuHierarchyNode* node)
{
    // Unlike a test that accepts null, this one reads the node at once, so callers check the
    // pointer first.
    const u8 category = node->Category();
    return category >= AuNodeCategory_MusicSegment && category <= AuNodeCategory_MusicSwitch;
}
} // namespace

const AuMusicMeter& CAuMusicNodeBase::GetMeter() const
{
    const CAuMusicNodeBase* top = this;
    for (const CAuMusicNodeBase* node = this; node;)
    {
        if (node->HasOwnMeter())
            return node->m_meter;
        top = node;
        const CAuHierarchyNode* parent = node->Parent();
        // The cast needs the category test: a parent outside the music containers ends the walk
        // and does not count as an ancestor here.
        node = parent && IsMusicContainer(parent) ? static_cast<const CAuMusicNodeBase*>(parent) : nullptr;
    }
    // Without an override anywhere, the meter of the topmost music node is used, whatever values
    // it holds.
    return top->m_meter;
}

void CAuMusicNodeBase::GatherStingers(CAuArray<AuMusicStinger>& out) const
{
    const CAuHierarchyNode* parent = Parent();
    // Ancestors go in first, so that a node's own stinger can replace an inherited one with the
    // same trigger.
    if (parent && IsMusicContainer(parent))
        static_cast<const CAuMusicNodeBase*>(parent)->GatherStingers(out);
    for (const AuMusicStinger& stinger : m_stingers)
    {
        for (u32 i = 0; i < out.Count(); ++i)
            if (out[i].trigger == stinger.trigger)
            {
                // RemoveSwap changes the order of the array, so the search ends at once. One
                // removal is enough because this method adds at most one entry per trigger.
                out.RemoveSwap(i);
                break;
            }
        if (AuMusicStinger* slot = out.AddLast())
            *slot = stinger;
    }
}

void CAuMusicNodeBase::MultiplyPlaybackSpeed(f32* speed) const
{
    // The caller's value is multiplied, not set, so it must hold a number on entry. A factor of 2
    // on a segment under a playlist with 0.5 leaves the speed unchanged.
    for (const CAuHierarchyNode* node = this; node && IsMusicContainer(node); node = node->Parent())
    {
        u32 bits = 0;
        if (node->Properties().Find(kMusicPropertySpeed, &bits))
        {
            f32 value;
            // The property is stored as a u32 but holds a float's bits, so they are copied; a cast
            // would convert the integer's value.
            std::memcpy(&value, &bits, 4);
            *speed *= value;
        }
    }
}

AuResult CAuMusicNodeBase::ReadMusicBlock(CAuItemCursor& cursor, bool feedback)
{
    const u8 bankFlags = cursor.U8();
    if (cursor.Failed())
        return kAuInvalidFile;
    AuResult result = ReadNodeBlock(cursor, false, feedback);
    if (result != kAuSuccess)
        return result;
    // The children: their ids in bank order, each attached (children load before their parents).
    const u32 children = cursor.U32();
    if (cursor.Failed() || !cursor.Fits(children, 4))
        return kAuInvalidFile;
    m_order.Term();
    if (children && !m_order.Reserve(children))
        return kAuInsufficientMemory;
    for (u32 i = 0; i < children; ++i)
    {
        const u32 id = cursor.U32();
        result = AddChildById(id);
        if (result != kAuSuccess)
            return result;
        *m_order.AddLast() = id;
    }
    f64 gridMs = 0.0;
    f64 offsetMs = 0.0;
    // A record that ends here leaves both values at 0 and is refused by the check after the fixed
    // fields.
    if (const u8* bytes = cursor.Bytes(16))
    {
        std::memcpy(&gridMs, bytes, 8);
        std::memcpy(&offsetMs, bytes + 8, 8);
    }
    const f32 tempo = cursor.F32();
    const u8 beatsPerBar = cursor.U8();
    const u8 beatValue = cursor.U8();
    const u8 overrides = cursor.U8();
    const u32 stingers = cursor.U32();
    if (cursor.Failed() || !cursor.Fits(stingers, 24))
        return kAuInvalidFile;
    // Bit 1 of the record becomes 0x01 (own tempo source), bit 2 becomes 0x02 (own MIDI target)
    // and bit 3 stays 0x08 (the target is a bus), so 0x0C gives 0x0A. The assignment also clears
    // the own-meter flag, which is set again below only for a usable meter.
    m_musicFlags = static_cast<u8>(((bankFlags >> 1) & 1) | (((bankFlags >> 2) & 1) << 1) | (bankFlags & 0x08));
    // A meter whose beat has no finite positive length does not override its parent's.
    const f64 beat = (tempo > 0.0f && beatValue != 0) ? 4.0 / beatValue * 60.0 / tempo * AuMusicSampleRate() : 0.0;
    if (overrides && beat > 0.0 && std::isfinite(beat))
    {
        m_musicFlags |= kOwnMeter;
        m_meter.tempo = tempo;
        m_meter.beat = AuMusicRound(beat);
        // The bar is built from the rounded beat, so it is a whole number of beats. At 120 beats
        // per minute, beat value 4 and 48 kHz, a beat is 24000 samples and a bar of four is 96000.
        m_meter.bar = AuMusicRound(static_cast<f64>(m_meter.beat) * beatsPerBar);
        m_meter.gridPeriod = AuMusicMsToSamples(gridMs);
        m_meter.gridOffset = AuMusicMsToSamples(offsetMs);
        if (m_meter.gridPeriod < 0)
            m_meter.gridPeriod = 0;
    }
    m_stingers.Term();
    if (stingers && !m_stingers.Reserve(stingers))
        return kAuFail;
    for (u32 i = 0; i < stingers; ++i)
    {
        AuMusicStinger stinger;
        stinger.trigger = cursor.U32();
        stinger.segment = cursor.U32();
        stinger.syncKind = cursor.U32();
        stinger.cueFilter = cursor.U32();
        stinger.dontRepeatMs = cursor.U32();
        stinger.lookAheadSegments = cursor.U32();
        *m_stingers.AddLast() = stinger;
    }
    return kAuSuccess;
}

// ---- Segments ----

CAuMusicSegmentNode* CAuMusicSegmentNode::Create(u32 id)
{
    void* memory = NodeMemory(sizeof(CAuMusicSegmentNode));
    CAuMusicSegmentNode* segment = memory ? new (memory) CAuMusicSegmentNode(id) : nullptr;
    if (segment)
        segment->Register();
    return segment;
}

CAuMusicSegmentNode::~CAuMusicSegmentNode() { FreeMarkers(m_markers); }

// Each marker owns its name, so the names are freed before the array. Also used for partly filled
// lists when a read fails.
void CAuMusicSegmentNode::FreeMarkers(CAuArray<AuMusicMarker>& markers)
{
    for (AuMusicMarker& marker : markers)
        AU::MemoryMgr::Free(AuDefaultPool(), marker.name);
    markers.Term();
}

i32 CAuMusicSegmentNode::ActiveDuration() const
{
    // Markers are in order of position, so the first and last bound the active part. With markers
    // at 1000, 5000 and 9000 and a duration of 10000, the active part is 8000 and the part after
    // the exit 1000. Without markers the active part is 0 and PostExitDuration gives the whole
    // duration.
    const u32 count = m_markers.Count();
    return count ? m_markers[count - 1].position - m_markers[0].position : 0;
}

i32 CAuMusicSegmentNode::PostExitDuration() const
{
    const u32 count = m_markers.Count();
    return count ? m_duration - m_markers[count - 1].position : m_duration;
}

AuResult CAuMusicSegmentNode::ReadBankRecord(const u8* record, u32 size, bool feedback)
{
    CAuItemCursor cursor(record, size);
    cursor.U32();
    AuResult result = ReadMusicBlock(cursor, feedback);
    if (result != kAuSuccess)
        return result;
    f64 durationMs = 0.0;
    if (const u8* bytes = cursor.Bytes(8))
        std::memcpy(&durationMs, bytes, 8);
    const u32 count = cursor.U32();
    // A marker takes at least 16 bytes.
    if (cursor.Failed() || !cursor.Fits(count, 16))
        return kAuInvalidFile;
    // Markers are gathered here first, so a refused record leaves the segment's present markers
    // and duration untouched.
    CAuArray<AuMusicMarker> markers{4};
    if (count && !markers.Reserve(count))
        return kAuFail;
    for (u32 i = 0; i < count; ++i)
    {
        AuMusicMarker marker{};
        marker.id = cursor.U32();
        f64 positionMs = 0.0;
        if (const u8* bytes = cursor.Bytes(8))
            std::memcpy(&positionMs, bytes, 8);
        marker.position = AuMusicMsToSamples(positionMs);
        // Positions inside [0, 2^30] samples (six hours), in order: the position arithmetic never overflows.
        if (!(positionMs >= 0.0) || marker.position > kMaxPosition ||
            (markers.Count() && marker.position < markers[markers.Count() - 1].position))
        {
            FreeMarkers(markers);
            return kAuInvalidFile;
        }
        const u32 length = cursor.U32();
        const u8* name = length ? cursor.Bytes(length) : nullptr;
        if (cursor.Failed())
        {
            FreeMarkers(markers);
            return kAuInvalidFile;
        }
        if (length)
        {
            // The record gives a length and no end sign, so one more byte is taken for it. The
            // length is widened first, so adding 1 cannot wrap to 0.
            marker.name = static_cast<char*>(AU::MemoryMgr::Malloc(AuDefaultPool(), u64{length} + 1));
            if (!marker.name)
            {
                FreeMarkers(markers);
                return kAuFail;
            }
            std::memcpy(marker.name, name, length);
            marker.name[length] = '\0';
        }
        *markers.AddLast() = marker;
    }
    // The duration is read before the markers but can be judged only after them, as it must not
    // lie before the last one. A duration equal to the last position is accepted and leaves
    // nothing after the exit.
    const i32 duration = AuMusicMsToSamples(durationMs);
    if (!(durationMs >= 0.0) || duration > kMaxPosition ||
        (markers.Count() && duration < markers[markers.Count() - 1].position))
    {
        FreeMarkers(markers);
        return kAuInvalidFile;
    }
    FreeMarkers(m_markers);
    TakeOver(m_markers, markers, 4);
    m_duration = duration;
    return kAuSuccess;
}

// ---- Containers with rules ----

CAuMusicTransitionNode::~CAuMusicTransitionNode() { FreeRules(m_rules); }

void CAuMusicTransitionNode::FreeRules(CAuArray<AuMusicTransitionRule>& rules)
{
    for (AuMusicTransitionRule& rule : rules)
    {
        FreeIdList(rule.sources);
        FreeIdList(rule.destinations);
    }
    rules.Term();
}

const AuMusicTransitionRule* CAuMusicTransitionNode::FindRule(u32 source, u32 destination) const
{
    // Rules are searched from the last to the first, so a later rule beats an earlier one. With
    // rule 0 for any pair and rule 1 for A to B, the pair A, B finds rule 1 and A, C finds rule 0.
    for (u32 i = m_rules.Count(); i-- > 0;)
    {
        const AuMusicTransitionRule& rule = m_rules[i];
        if ((rule.sources.MatchesAll() || rule.sources.Contains(source)) &&
            (rule.destinations.MatchesAll() || rule.destinations.Contains(destination)))
            return &rule;
    }
    // Without a match the first rule serves for the pair, even if its lists do not name it. Null
    // means that the container has no rules.
    return m_rules.Count() ? &m_rules[0] : nullptr;
}

AuResult CAuMusicTransitionNode::ReadRules(CAuItemCursor& cursor)
{
    const u32 count = cursor.U32();
    // A rule without ids or a segment takes at least 61 bytes.
    if (cursor.Failed() || !cursor.Fits(count, 61))
        return kAuInvalidFile;
    CAuArray<AuMusicTransitionRule> rules{2};
    if (count && !rules.Reserve(count))
        return kAuFail;
    for (u32 i = 0; i < count; ++i)
    {
        // The rule joins the array and gets its defaults before its lists are read, so FreeRules
        // finds either an empty list or a valid one in it when a read fails.
        AuMusicTransitionRule* rule = rules.AddLast();
        *rule = AuMusicTransitionRule{};
        rule->index = i;
        AuResult result = ReadIdList(cursor, &rule->sources);
        if (result == kAuSuccess)
            result = ReadIdList(cursor, &rule->destinations);
        if (result != kAuSuccess)
        {
            FreeRules(rules);
            return result;
        }
        rule->source = ReadRuleSource(cursor);
        rule->source.playPostExit = (cursor.U8() & 1) != 0;
        AuMusicRuleDestination& destination = rule->destination;
        destination.fadeMs = cursor.U32();
        destination.curve = cursor.U32();
        destination.fadeOffset = AuMusicWholeMsToSamples(cursor.I32());
        destination.cueFilter = cursor.U32();
        destination.jumpTo = cursor.U32();
        destination.entryKind = static_cast<u8>(cursor.U16() & 7);
        destination.playPreEntry = (cursor.U8() & 1) != 0;
        destination.anyCue = (cursor.U8() & 1) != 0;
        rule->hasSegment = cursor.U8() != 0;
        // These fields are in the record only when the byte before them is not 0, so reading them
        // regardless would misplace the next rule.
        if (rule->hasSegment)
        {
            AuMusicTransitionSegment& segment = rule->segment;
            segment.segmentId = cursor.U32();
            segment.fadeInMs = cursor.U32();
            segment.fadeInCurve = cursor.U32();
            segment.fadeInOffset = AuMusicWholeMsToSamples(cursor.I32());
            segment.fadeOutMs = cursor.U32();
            segment.fadeOutCurve = cursor.U32();
            segment.fadeOutOffset = AuMusicWholeMsToSamples(cursor.I32());
            segment.playPreEntry = (cursor.U8() & 1) != 0;
            segment.playPostExit = (cursor.U8() & 1) != 0;
        }
        // One check per rule covers all the plain reads above. The two id lists check themselves,
        // as they allocate by a count.
        if (cursor.Failed())
        {
            FreeRules(rules);
            return kAuInvalidFile;
        }
    }
    FreeRules(m_rules);
    TakeOver(m_rules, rules, 2);
    return kAuSuccess;
}

// ---- Playlists ----

CAuMusicPlaylistNode* CAuMusicPlaylistNode::Create(u32 id)
{
    void* memory = NodeMemory(sizeof(CAuMusicPlaylistNode));
    CAuMusicPlaylistNode* playlist = memory ? new (memory) CAuMusicPlaylistNode(id) : nullptr;
    if (playlist)
        playlist->Register();
    return playlist;
}

CAuMusicPlaylistNode::~CAuMusicPlaylistNode() { FreeItems(); }

void CAuMusicPlaylistNode::FreeItems()
{
    // A step state is ended through its own Destroy, before the array that refers to it goes.
    for (AuMusicPlaylistItem& item : m_items)
        if (item.stepState)
            item.stepState->Destroy();
    m_items.Term();
    m_childIndices.Term();
}

AuResult CAuMusicPlaylistNode::ReadBankRecord(const u8* record, u32 size, bool feedback)
{
    CAuItemCursor cursor(record, size);
    cursor.U32();
    // The parts follow one another in the record, so each is read only when the one before it
    // succeeded and left the cursor at its end.
    AuResult result = ReadMusicBlock(cursor, feedback);
    if (result == kAuSuccess)
        result = ReadRules(cursor);
    if (result == kAuSuccess)
        result = ReadItems(cursor);
    return result;
}

AuResult CAuMusicPlaylistNode::ReadItems(CAuItemCursor& cursor)
{
    const u32 count = cursor.U32();
    if (cursor.Failed() || !cursor.Fits(count, 30))
        return kAuInvalidFile;
    FreeItems();
    if (count == 0)
        return kAuSuccess;
    // Every item but the root is the child of one group, so count entries are enough for the child
    // indices as well, and the AddLast calls on both arrays need no check.
    if (!m_items.Reserve(count) || !m_childIndices.Reserve(count))
        return kAuFail;
    // Items come depth first: each group's children follow it. The stack holds the open groups and how many
    // children each still expects; a count that claims more items than the record holds, a leaf with children
    // or items after the root's tree refuse the record.
    struct SOpen
    {
        u32 index;
        u32 left;
    };
    CAuArray<SOpen> open{8};
    AuResult result = kAuSuccess;
    for (u32 i = 0; i < count && result == kAuSuccess; ++i)
    {
        AuMusicPlaylistItem item{};
        item.segmentId = cursor.U32();
        item.itemId = cursor.U32();
        const u32 children = cursor.U32();
        item.groupType = cursor.U32();
        item.loopCount = cursor.U16();
        item.loopMin = static_cast<i16>(cursor.U16());
        item.loopMax = static_cast<i16>(cursor.U16());
        item.weight = cursor.U32();
        item.avoidRepeat = cursor.U16();
        cursor.U8();
        item.shuffle = cursor.U8();
        // The first item is the root of the tree and is treated as a group whatever id the record
        // gives it.
        if (i == 0)
            item.segmentId = 0;
        item.parent = ~0u;
        // Groups that have received all their children are closed, so the last open one is this
        // item's parent. For a root with two children, a group A of two and a leaf B, A is removed
        // when B arrives and B goes to the root.
        while (open.Count() && open[open.Count() - 1].left == 0)
            open.RemoveAt(open.Count() - 1);
        if (i > 0)
        {
            if (open.Count() == 0)
            {
                result = kAuInvalidFile;
                break;
            }
            SOpen& parent = open[open.Count() - 1];
            --parent.left;
            item.parent = parent.index;
        }
        // An item can have no more children than there are items after it: the second of five can
        // claim at most three.
        if (children > count - 1 - i || (item.segmentId != 0 && children != 0))
        {
            result = kAuInvalidFile;
            break;
        }
        *m_items.AddLast() = item;
        if (children)
        {
            SOpen* slot = open.AddLast();
            if (!slot)
            {
                result = kAuFail;
                break;
            }
            *slot = {i, children};
        }
    }
    // Closes the groups completed by the last item. One that remains open was promised more
    // children than the record gave, which the next check refuses.
    while (result == kAuSuccess && open.Count() && open[open.Count() - 1].left == 0)
        open.RemoveAt(open.Count() - 1);
    if (result == kAuSuccess && (cursor.Failed() || open.Count()))
        result = kAuInvalidFile;
    open.Term();
    if (result != kAuSuccess)
    {
        FreeItems();
        return result;
    }
    // Children lists in order, and what each group learns of its children.
    u32 next = 0;
    for (u32 i = 0; i < m_items.Count(); ++i)
    {
        AuMusicPlaylistItem& group = m_items[i];
        // Each group's children form one run in m_childIndices. For a root 0 with children 1 and
        // 4, and group 1 with children 2 and 3, the list is 1, 4, 2, 3; the root starts at 0 and
        // group 1 at 2, each with two entries. A leaf gets the current end and a count of 0.
        group.firstChild = next;
        for (u32 c = i + 1; c < m_items.Count(); ++c)
            if (m_items[c].parent == i)
            {
                *m_childIndices.AddLast() = c;
                ++next;
                ++group.childCount;
                // One child with a weight other than the default is enough to mark the group.
                if (m_items[c].weight != kAuDefaultItemWeight)
                    group.usesWeights = 1;
            }
    }
    for (u32 i = m_items.Count(); i-- > 0;)
    {
        AuMusicPlaylistItem& item = m_items[i];
        // Each segment marks the groups above it up to the root, so a group left at 0 has no
        // segment anywhere below it.
        if (item.segmentId != 0 && item.parent != ~0u)
            for (u32 p = item.parent; p != ~0u; p = m_items[p].parent)
                m_items[p].hasSegments = 1;
    }
    return kAuSuccess;
}

// ---- Switch containers ----

CAuMusicSwitchNode* CAuMusicSwitchNode::Create(u32 id)
{
    void* memory = NodeMemory(sizeof(CAuMusicSwitchNode));
    CAuMusicSwitchNode* node = memory ? new (memory) CAuMusicSwitchNode(id) : nullptr;
    if (node)
        node->Register();
    return node;
}

bool CAuMusicSwitchNode::PreparesBySyncs() const
{
    // Only one group is handled this way, because the values are looked up as single keys. The
    // answer has to be the same for a prepare and its unprepare, as each call picks its path by
    // it.
    return AuEngine().settings.gameSyncPreparation != 0 && g_auStateManager && m_groups.Count() == 1;
}

AuResult CAuMusicSwitchNode::PrepareChildrenOfValues(bool prepare)
{
    CAuArray<AuDecisionPair> pairs{4};
    if (!m_tree.CollectSingle(pairs))
    {
        pairs.Term();
        return prepare ? kAuInsufficientMemory : kAuSuccess;
    }
    const u8 kind = m_groupTypes[0] == 1 ? 1 : 0;
    AuResult result = kAuSuccess;
    u32 done = 0;
    for (; done < pairs.Count(); ++done)
    {
        const AuDecisionPair& pair = pairs[done];
        // Key 0 is the default child and is taken in every case; other values only while the state
        // manager has them prepared.
        if (pair.key != 0 && !g_auStateManager->IsPrepared(kind, m_groups[0], pair.key))
            continue;
        if (!prepare)
        {
            UnprepareById(pair.audioNodeId);
            continue;
        }
        result = PrepareById(pair.audioNodeId);
        if (result != kAuSuccess)
            break;
    }
    // done stands at the pair that failed, so only the pairs before it are undone, chosen by the
    // same test as in the loop above.
    if (result != kAuSuccess)
        for (u32 k = 0; k < done; ++k)
            if (pairs[k].key == 0 || g_auStateManager->IsPrepared(kind, m_groups[0], pairs[k].key))
                UnprepareById(pairs[k].audioNodeId);
    pairs.Term();
    return result;
}

AuResult CAuMusicSwitchNode::PrepareData()
{
    if (!PreparesBySyncs())
        return CAuMusicNodeBase::PrepareData();
    // Further preparations are only counted; the first one does the work and the last
    // UnprepareData undoes it.
    if (m_prepareCount > 0)
    {
        ++m_prepareCount;
        return kAuSuccess;
    }
    AuResult result = PrepareDependencies();
    if (result != kAuSuccess)
        return result;
    result = PrepareChildrenOfValues(true);
    if (result == kAuSuccess)
    {
        // The listener is added after the children are prepared, and a failure here takes them
        // back. From then on ValuePrepared follows the changes of single values.
        result = g_auStateManager->AddPreparationListener(m_groupTypes[0] == 1 ? 1 : 0, m_groups[0], this);
        if (result != kAuSuccess)
            PrepareChildrenOfValues(false);
    }
    if (result != kAuSuccess)
    {
        UnprepareDependencies();
        return result;
    }
    m_prepareCount = 1;
    return kAuSuccess;
}

void CAuMusicSwitchNode::UnprepareData()
{
    if (!PreparesBySyncs())
    {
        CAuMusicNodeBase::UnprepareData();
        return;
    }
    // A call without a preparation ends at the first test, so the count cannot wrap below 0.
    if (m_prepareCount == 0 || --m_prepareCount > 0)
        return;
    PrepareChildrenOfValues(false);
    g_auStateManager->RemovePreparationListener(m_groupTypes[0] == 1 ? 1 : 0, m_groups[0], this);
    UnprepareDependencies();
}

AuResult CAuMusicSwitchNode::ValuePrepared(u32 value, bool prepared)
{
    // Value 0 is passed over because the default child is prepared together with the node. A value
    // without a child of its own also gives 0 and counts as success.
    const u32 child = m_prepareCount > 0 && value != 0 ? m_tree.FindSingle(value) : 0;
    if (child == 0)
        return kAuSuccess;
    if (prepared)
        return PrepareById(child);
    UnprepareById(child);
    return kAuSuccess;
}

CAuMusicSwitchNode::~CAuMusicSwitchNode()
{
    // The state manager would otherwise go on calling a node that is gone. The count is tested
    // directly, not through PreparesBySyncs, so the listener goes even if the setting has changed
    // since.
    if (m_prepareCount > 0 && g_auStateManager && m_groups.Count() == 1)
        g_auStateManager->RemovePreparationListener(m_groupTypes[0] == 1 ? 1 : 0, m_groups[0], this);
    m_tree.Free();
    m_groups.Term();
    m_groupTypes.Term();
}

AuResult CAuMusicSwitchNode::ReadBankRecord(const u8* record, u32 size, bool feedback)
{
    CAuItemCursor cursor(record, size);
    cursor.U32();
    AuResult result = ReadMusicBlock(cursor, feedback);
    if (result == kAuSuccess)
        result = ReadRules(cursor);
    if (result != kAuSuccess)
        return result;
    m_continue = cursor.U8();
    const u32 groups = cursor.U32();
    // A group takes five bytes: four for its id and one for its type.
    if (cursor.Failed() || !cursor.Fits(groups, 5))
        return kAuInvalidFile;
    m_groups.Term();
    m_groupTypes.Term();
    if (groups && (!m_groups.Reserve(groups) || !m_groupTypes.Reserve(groups)))
        return kAuFail;
    for (u32 i = 0; i < groups; ++i)
        *m_groups.AddLast() = cursor.U32();
    // All the ids come before the first type in the record, so the two lists need separate loops.
    for (u32 i = 0; i < groups; ++i)
        *m_groupTypes.AddLast() = cursor.U8();
    const u32 treeSize = cursor.U32();
    // The mode byte lies between the tree's size and its bytes, so it is read here and stored only
    // once the tree is accepted.
    const u8 mode = cursor.U8();
    const u8* tree = cursor.Bytes(treeSize);
    if (cursor.Failed())
        return kAuInvalidFile;
    // The tree is given the number of groups it has to decide on, after the cursor check has made
    // sure that all its bytes are there.
    result = m_tree.SetTree(tree, treeSize, groups);
    if (result != kAuSuccess)
        return result;
    m_tree.mode = mode;
    return kAuSuccess;
}
} // namespace NZyrEngine
