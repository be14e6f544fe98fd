#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/decision_tree.h"
#include "engine/soundengine/core/group_listener.h"
#include "engine/soundengine/hierarchy/parent_node.h"
#include "engine/soundengine/hierarchy/sound_node.h"

namespace NZyrEngine
{
class CAuPlaylistState;

// Categories of the music nodes.
constexpr u8 AuNodeCategory_MusicTrack = 6;
constexpr u8 AuNodeCategory_MusicSegment = 7;
constexpr u8 AuNodeCategory_MusicPlaylist = 8;
constexpr u8 AuNodeCategory_MusicSwitch = 9;

// Hierarchy item types of the music nodes.
constexpr u8 kAuItemMusicSegment = 10;
constexpr u8 kAuItemMusicTrack = 11;
constexpr u8 kAuItemMusicSwitch = 12;
constexpr u8 kAuItemMusicPlaylist = 13;

// Refusal of a child whose category the container does not take.
constexpr AuResult kAuWrongChildKind = 4;
// Refusal of a child past the 65,535 a container counts.
constexpr AuResult kAuTooManyChildren = 9;

// A meter's lengths in samples at the output rate; tempo 0 means none.
struct AuMusicMeter
{
    f32 tempo = 0.0f;
    i32 beat = 0;
    i32 bar = 0;
    i32 gridPeriod = 0;
    i32 gridOffset = 0;
};

// A stinger: the segment a trigger plays at a sync point of the music.
struct AuMusicStinger
{
    u32 trigger;
    u32 segment;     // 0: the trigger plays nothing
    u32 syncKind;
    u32 cueFilter;   // 0: any marker
    u32 dontRepeatMs;
    u32 lookAheadSegments;
};
static_assert(sizeof(AuMusicStinger) == 24);

// A marker of a segment: position in samples from the segment's start; name null when it has none.
struct AuMusicMarker
{
    u32 id;
    i32 position;
    char* name;
};

// A sorted id list of a transition rule; a first id of 0xFFFFFFFF matches every node.
struct AuMusicIdList
{
    u32* ids = nullptr;
    u32 count = 0;
    bool MatchesAll() const { return count > 0 && ids[0] == 0xFFFFFFFFu; }
    bool Contains(u32 id) const;
};

// How a transition leaves its source.
struct AuMusicRuleSource
{
    u32 fadeMs = 0;
    u32 curve = 4;
    i32 fadeOffset = 0; // samples
    u8 syncKind = 0;    // kinds of FindSyncPoint
    u32 cueFilter = 0;
    bool playPostExit = false;
};

// How a transition enters its destination.
struct AuMusicRuleDestination
{
    u32 fadeMs = 0;
    u32 curve = 4;
    i32 fadeOffset = 0; // samples
    u32 cueFilter = 0;
    u32 jumpTo = 0;     // playlist item id, 0 none
    u8 entryKind = 0;   // kinds of ChooseEntryPosition
    bool playPreEntry = false;
    bool anyCue = false;
};

// A segment played between source and destination.
struct AuMusicTransitionSegment
{
    u32 segmentId = 0;
    u32 fadeInMs = 0;
    u32 fadeInCurve = 4;
    i32 fadeInOffset = 0;
    u32 fadeOutMs = 0;
    u32 fadeOutCurve = 4;
    i32 fadeOutOffset = 0;
    bool playPreEntry = false;
    bool playPostExit = false;
};

struct AuMusicTransitionRule
{
    AuMusicIdList sources;
    AuMusicIdList destinations;
    AuMusicRuleSource source;
    AuMusicRuleDestination destination;
    bool hasSegment = false;
    AuMusicTransitionSegment segment;
    u32 index = 0;
};

// The rule used when a switch's own rules found no sync point: exit cue with post-exit into the entry cue.
const AuMusicTransitionRule& AuMusicFallbackRule();

// A clip of a track: samples at the output rate; the source offset lies in [0, sourceDuration).
struct AuMusicClip
{
    u32 subTrack;
    u32 sourceId;
    i32 start;
    i32 length;
    i32 sourceDuration;
    i32 sourceOffset;
};

// A track's media source with the look-ahead its streaming needs.
struct AuMusicTrackSource
{
    AuMediaSource media;
    i32 lookAhead; // samples
    bool IsMidi() const { return (media.pluginId >> 16) == kMidiCodec; }
    bool IsStreamed() const { return media.StreamType() == 1; }
    static constexpr u32 kMidiCodec = 16;
};

// An automation curve of a clip (points in samples, values as the bank gives them).
struct AuMusicAutomationPoint
{
    f32 x;
    f32 y;
    u32 interpolation;
};
struct AuMusicAutomation
{
    u32 clipIndex;
    u32 type; // 0 volume, 1 low-pass, 2 high-pass, 3 fade-in, 4 fade-out
    AuMusicAutomationPoint* points;
    u32 pointCount;
    // The curve's value at x samples into its clip: the first point's before it, the last one's after it.
    f32 ValueAt(f32 x) const;
};

// How a switch track follows its group.
struct AuMusicSwitchTrackInfo
{
    u8 groupType = 0; // 0 switch, 1 state
    u32 group = 0;
    u32 defaultValue = 0;
    CAuArray<u32> values{4}; // one per sub-track
    AuMusicRuleSource source;
    AuMusicRuleDestination destination;
};

// Track modes.
enum AuMusicTrackMode : u32
{
    AuMusicTrack_Normal = 0,
    AuMusicTrack_Random = 1,
    AuMusicTrack_Sequence = 2,
    AuMusicTrack_Switch = 3,
};

// A track of a segment: sources, clips in sub-tracks, automation, and how a sub-track is chosen each play.
class CAuMusicTrackNode final : public CAuHierarchyNode
{
public:
    static CAuMusicTrackNode* Create(u32 id);
    ~CAuMusicTrackNode() override;
    u8 Category() const override { return AuNodeCategory_MusicTrack; }

    // Reads an item payload (see the bank reader). refresh: only sources, clips and automation are replaced.
    // 1; 7 for a record that ends early or whose counts pass its bytes; 2 for a bad source record; 52 without
    // memory; or the node block's failure. Nothing of a failed read is kept.
    AuResult ReadBankRecord(const u8* record, u32 size, bool refresh, bool feedback);

    u32 ClipCount() const { return m_clips.Count(); }
    const AuMusicClip& Clip(u32 index) const { return m_clips[index]; }
    u32 SubTrackCount() const { return m_subTracks; }
    u32 Mode() const { return m_mode; }
    u8 TrackFlags() const { return m_trackFlags; }
    const AuMusicSwitchTrackInfo* SwitchInfo() const { return m_switch; }
    u32 AutomationCount() const { return m_automation.Count(); }
    const AuMusicAutomation& Automation(u32 index) const { return m_automation[index]; }
    // The source of an id, or null.
    const AuMusicTrackSource* FindSource(u32 sourceId) const;
    u32 SourceCount() const { return m_sources.Count(); }
    // The sub-track a new play of the segment uses (normal: 0; random; sequence: 0, 1, ... wrapping).
    u32 ChooseSubTrack();
    // The look-ahead the track needs when started at position p (samples from the segment's start).
    i32 LookAheadAt(i32 p) const;
    // Prepares the media of its in-memory sources that the bank does not hold (every one or none): 1 or the
    // failure; each preparation is undone by one UnprepareData.
    AuResult PrepareData() override;
    void UnprepareData() override;
    // Preparations held (tests).
    u32 PreparedCount() const { return m_preparations.Count(); }

private:
    explicit CAuMusicTrackNode(u32 id) : CAuHierarchyNode(id) {}
    void FreeContents();
    // Unprepares the media of the last count entries of m_preparedMedia and drops them.
    void UnprepareMedia(u32 count);

    CAuArray<AuMusicTrackSource> m_sources{2};
    CAuArray<AuMusicClip> m_clips{4};
    CAuArray<AuMusicAutomation> m_automation{2};
    AuMusicSwitchTrackInfo* m_switch = nullptr;
    u32 m_subTracks = 0;
    u32 m_mode = AuMusicTrack_Normal;
    u16 m_sequence = 0xFFFF;
    u8 m_trackFlags = 0;
    // The source ids each preparation prepared (in order), and how many each one did.
    CAuArray<u32> m_preparedMedia{2};
    CAuArray<u32> m_preparations{1};
};

// Base of segments and music containers: the children in bank order, the meter, the music flags and stingers.
class CAuMusicNodeBase : public CAuParentNode
{
public:
    ~CAuMusicNodeBase() override;
    // Container rules in order: 9 at 65,535 children, 4 for a category not taken, 21, 5, 23; 1.
    AuResult CanAddChild(const CAuHierarchyNode* node) const override;
    // Whether a child category may be attached here.
    virtual bool TakesCategory(u8 category) const = 0;

    // The meter the node plays with: its own, else its nearest ancestor's with one, else the top music ancestor's.
    const AuMusicMeter& GetMeter() const;
    bool HasOwnMeter() const { return (m_musicFlags & kOwnMeter) != 0; }
    u8 MusicFlags() const { return m_musicFlags; }
    // Stingers of this node and its ancestors, a descendant's replacing an ancestor's of the same trigger.
    void GatherStingers(CAuArray<AuMusicStinger>& out) const;
    u32 StingerCount() const { return m_stingers.Count(); }
    // speed *= property 54 of this node and of every music ancestor.
    void MultiplyPlaybackSpeed(f32* speed) const;
    // A play of the node starts a top-level music play under the music director: 1, or 2 (nothing to play).
    AuResult Play(AuPlayRequest& request) override;
    // Stop, pause, resume and seek reach the music plays of this node; then the children as for every parent.
    void ExecuteAction(const AuActionParams& params) override;
    // Prepares the segments its stingers (and a container's transition rules) play, then the children; a failure
    // undoes everything this call prepared.
    AuResult PrepareData() override;
    // The children, then the stingers' and rules' segments.
    void UnprepareData() override;
    // Children in the order the bank lists them (only those attached).
    u32 OrderedChildCount() const { return m_order.Count(); }
    CAuHierarchyNode* OrderedChild(u32 index) const;
    u32 OrderedChildId(u32 index) const { return m_order[index]; }

    static constexpr u8 kOwnMeter = 0x04;

protected:
    explicit CAuMusicNodeBase(u32 id) : CAuParentNode(id) {}
    // Reads the music node block after the item id: flags, node block, children, meter, stingers.
    AuResult ReadMusicBlock(CAuItemCursor& cursor, bool feedback);
    // Prepares the segments the node plays besides its children (kept referenced until unprepared): 1, or the
    // failure with nothing left prepared.
    virtual AuResult PrepareDependencies();
    virtual void UnprepareDependencies();
    // Prepares a node by id, keeping a reference: 1, 2 when it is not loaded, or its failure.
    static AuResult PrepareById(u32 id);
    static void UnprepareById(u32 id);

private:
    CAuArray<u32> m_order{4};
    CAuArray<AuMusicStinger> m_stingers{2};
    AuMusicMeter m_meter;
    u8 m_musicFlags = 0;
};

// A segment: tracks under a meter, with markers (the first is the entry cue, the last the exit cue).
class CAuMusicSegmentNode final : public CAuMusicNodeBase
{
public:
    static CAuMusicSegmentNode* Create(u32 id);
    ~CAuMusicSegmentNode() override;
    u8 Category() const override { return AuNodeCategory_MusicSegment; }
    bool TakesCategory(u8 category) const override { return category == AuNodeCategory_MusicTrack; }
    AuResult ReadBankRecord(const u8* record, u32 size, bool feedback);

    i32 Duration() const { return m_duration; }
    u32 MarkerCount() const { return m_markers.Count(); }
    const AuMusicMarker& Marker(u32 index) const { return m_markers[index]; }
    // Position of the entry cue; 0 without markers.
    i32 PreEntryDuration() const { return m_markers.Count() ? m_markers[0].position : 0; }
    // Exit cue minus entry cue.
    i32 ActiveDuration() const;
    // Duration after the exit cue.
    i32 PostExitDuration() const;

    // The next sync point of a kind at or after a (relative to the entry cue): 1 with *position (and *cue, the
    // marker id or 0), 2 none (a grid, bar or beat line past the exit cue is written all the same). Kinds: 0 immediate, 1 grid, 2 bar, 3 beat, 4 cue, 5 user cue, 6 entry cue, 7 exit cue.
    AuResult FindSyncPoint(i32 a, u32 kind, u32* cue, bool exclusive, i32* position) const;
    // The entry position for an entry kind (low 3 bits of setting; 0x10 match source cue) into *position.
    void ChooseEntryPosition(u32 setting, u32 settingCue, u32 sourceCue, u32* outCue, i32* position) const;
    // A marker at or after a, uniformly among the candidates (filter 0: any; skipEntry: never the entry cue).
    i32 PickRandomMarker(i32 a, u32 filter, bool skipEntry, u32* outId) const;
    u32 CountMarkersWithId(u32 start, u32 id) const;
    // Bar, beat and grid lines in [a, a + n) (positions relative to the entry cue, held to the active part).
    void CountBoundaries(const AuMusicMeter& meter, i32 a, i32 n, u32* bars, u32* beats, u32* grids) const;
    // The closest marker to p (relative), never the exit cue; p itself when there is none.
    i32 NearestMarker(i32 p) const;

private:
    explicit CAuMusicSegmentNode(u32 id) : CAuMusicNodeBase(id) {}
    void FreeMarkers(CAuArray<AuMusicMarker>& markers);

    CAuArray<AuMusicMarker> m_markers{4};
    i32 m_duration = 0;
};

// A music container with transition rules.
class CAuMusicTransitionNode : public CAuMusicNodeBase
{
public:
    ~CAuMusicTransitionNode() override;
    u32 RuleCount() const { return m_rules.Count(); }
    const AuMusicTransitionRule& Rule(u32 index) const { return m_rules[index]; }
    // Rules from the last to the first: the first whose source and destination lists match; rule 0 when none
    // does; null without rules.
    const AuMusicTransitionRule* FindRule(u32 source, u32 destination) const;

protected:
    explicit CAuMusicTransitionNode(u32 id) : CAuMusicNodeBase(id) {}
    AuResult ReadRules(CAuItemCursor& cursor);
    // The stingers' segments, then every rule's transition segment.
    AuResult PrepareDependencies() override;
    void UnprepareDependencies() override;

private:
    void FreeRules(CAuArray<AuMusicTransitionRule>& rules);
    CAuArray<AuMusicTransitionRule> m_rules{2};
};

// One item of a playlist tree (depth-first as the bank lays it out).
struct AuMusicPlaylistItem
{
    u32 segmentId; // non-zero: a leaf
    u32 itemId;
    u32 groupType; // 0 sequence continuous, 1 sequence step, 2 random continuous, 3 random step
    u32 weight;
    u32 parent;     // index, ~0u for the root
    u32 firstChild; // index into the child index list
    u32 childCount;
    u16 loopCount;  // 0 infinite
    i16 loopMin;
    i16 loopMax;
    u16 avoidRepeat;
    u8 shuffle;
    u8 usesWeights;
    u8 hasSegments;
    CAuPlaylistState* stepState; // the persistent state of a step-mode group
};

// A playlist container: its rules and the tree of groups and segment leaves.
class CAuMusicPlaylistNode final : public CAuMusicTransitionNode
{
public:
    static CAuMusicPlaylistNode* Create(u32 id);
    ~CAuMusicPlaylistNode() override;
    u8 Category() const override { return AuNodeCategory_MusicPlaylist; }
    bool TakesCategory(u8 category) const override { return category == AuNodeCategory_MusicSegment; }
    AuResult ReadBankRecord(const u8* record, u32 size, bool feedback);

    u32 ItemCount() const { return m_items.Count(); }
    AuMusicPlaylistItem& Item(u32 index) { return m_items[index]; }
    const AuMusicPlaylistItem& Item(u32 index) const { return m_items[index]; }
    // The index of the k-th child of a group item.
    u32 ChildOf(const AuMusicPlaylistItem& group, u32 k) const { return m_childIndices[group.firstChild + k]; }

private:
    explicit CAuMusicPlaylistNode(u32 id) : CAuMusicTransitionNode(id) {}
    AuResult ReadItems(CAuItemCursor& cursor);
    void FreeItems();

    CAuArray<AuMusicPlaylistItem> m_items{8};
    CAuArray<u32> m_childIndices{8};
};

// A switch container: its rules and the decision tree that maps group values to the child that plays.
class CAuMusicSwitchNode final : public CAuMusicTransitionNode, public IAuPreparationListener
{
public:
    static CAuMusicSwitchNode* Create(u32 id);
    ~CAuMusicSwitchNode() override;
    u8 Category() const override { return AuNodeCategory_MusicSwitch; }
    bool TakesCategory(u8 category) const override
    {
        return category >= AuNodeCategory_MusicSegment && category <= AuNodeCategory_MusicSwitch;
    }
    AuResult ReadBankRecord(const u8* record, u32 size, bool feedback);

    bool ContinueToPlay() const { return m_continue != 0; }
    u32 GroupCount() const { return m_groups.Count(); }
    u32 Group(u32 index) const { return m_groups[index]; }
    u8 GroupType(u32 index) const { return m_groupTypes[index]; }
    // The child node id for the groups' values (0 when none matches).
    u32 Resolve(const u32* values, u32 count) const { return m_tree.ResolvePath(values, count); }
    // With game-sync preparation and one argument, preparing prepares its own segments and only the children of
    // the argument's prepared values and of the wildcard, following the values prepared later until unprepared;
    // else every child. Repeated prepares are counted.
    AuResult PrepareData() override;
    void UnprepareData() override;
    AuResult ValuePrepared(u32 value, bool prepared) override;

private:
    bool PreparesBySyncs() const;
    // Prepares (or unprepares) the children of the values now prepared and of the wildcard; a failure undoes
    // what it did.
    AuResult PrepareChildrenOfValues(bool prepare);
    u32 m_prepareCount = 0;
    explicit CAuMusicSwitchNode(u32 id) : CAuMusicTransitionNode(id) { m_tree.Init(); }

    CAuArray<u32> m_groups{2};
    CAuArray<u8> m_groupTypes{2};
    AuDecisionTree m_tree;
    u8 m_continue = 1;
};

// The music bank reader for hierarchy items 10-13 (3 for other types): the shared node when one of the id is
// loaded (a track is re-read unless it plays), else a new node read from the payload; the bank keeps a reference.
AuResult AuReadMusicItem(class CAuLoadedBank* bank, u8 type, const u8* payload, u32 size, bool feedback);
} // namespace NZyrEngine
