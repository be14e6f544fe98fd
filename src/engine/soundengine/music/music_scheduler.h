#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/group_listener.h"
#include "engine/soundengine/music/music_context.h"
#include "engine/soundengine/music/music_midi.h"
#include "engine/soundengine/music/music_nodes.h"
#include "engine/soundengine/music/music_positions.h"
#include "engine/soundengine/music/music_segment_context.h"
#include "engine/soundengine/music/playlist_iterator.h"

namespace NZyrEngine
{
class CAuGameObject;
class CAuMusicSoundInstance;

// The clock of one top-level music play and the chain of segments it plays. Music time runs in samples: each
// audio frame of n output samples advances it by round(n x speed), the speed being the product of property 54 up
// the segment's music ancestors, held to [0.25, 4] and quantised so that n x speed is whole.
//
// The chain is a list of scheduled items, each one segment placed on the time line by its entry cue (origin), the
// part of it that plays [playFrom, stopAt) relative to that cue, and the sub-tracks chosen when it started. A
// playlist keeps three items scheduled ahead of the play head; each next segment comes from the playlist
// iterator and starts at the sync point of the rule between the two (a bar, a beat, the exit cue...). A switch
// container follows its state and switch groups as a group listener; a change moves to the child the decision
// tree names at the next sync point of the rule between them, the old segment stopping there (after its
// post-exit when the rule says so). Every clip of a started item's sub-tracks starts at its sample inside the
// frame as a music sound instance whose source starts at the clip's offset (a streamed source's instance starts its
// look-ahead early, its audio placed at the clip's start) (a MIDI clip instead sends its notes to
// its target node through the play's MIDI queue and note tracker); the game gets entry, exit, bar, beat, grid and
// user-cue callbacks for the part of each segment every frame crosses. Stingers play on top of the chain.
//
// The sounds hang in a context tree: the play's top-level context, a segment context per scheduled item (stingers
// included), below it a track context per sub-track that plays, and the clips' instances and MIDI clips as leaves
// of those. The chain of items itself is the item and clip lists here, on the top-level context's time line. The
// top-level context carries the play's fade-in, its faded stop and its faded pauses; a segment context fades its
// item in when it starts and out when a rule stops it with a fade; stops without a fade (an item's end, a clip's
// end) reach the voices at their sample inside the frame.
class CAuMusicScheduler
{
public:
    // A play of node (segment, playlist or switch container) for a post: null when it has nothing to play.
    // It starts with a fade-in of fade (ms, curve).
    static CAuMusicScheduler* Create(CAuMusicNodeBase* node, CAuGameObject* gameObject, u32 playingId,
                                     const AuMusicFade& fade = {});
    // Use Create.
    CAuMusicScheduler(CAuMusicNodeBase* node, CAuGameObject* gameObject, u32 playingId);
    ~CAuMusicScheduler();
    CAuMusicScheduler(const CAuMusicScheduler&) = delete;
    CAuMusicScheduler& operator=(const CAuMusicScheduler&) = delete;

    // Advances one audio frame of n output samples.
    void Execute(u32 frames);
    // Whether the play has ended (nothing left to play, or stopped): the director then frees it.
    bool Finished() const { return m_finished; }

    // Stops every clip at once and ends the play; with a fade (not while paused) the playing clips fade out over
    // it, nothing new starts, and the play ends when the last of them has gone.
    void Stop(u32 fadeMs = 0, u32 curve = 4);
    // One more pause: the music fades out over fade and then stands still.
    void Pause(const AuMusicFade& fade = {});
    // One resume per pause (force: all of them); the last one lets the music run on at once, fading in over fade.
    void Resume(bool force, const AuMusicFade& fade = {});
    bool Paused() const;
    // The top-level context of the play's tree.
    const CAuMusicContext* Root() const;
    // Seeks a single segment to ms (clamped to its pre-entry) or to a fraction of its active duration (clamped
    // to [0, 1]); snap moves to the nearest cue. 1; 2 for a play that is not a single segment or a position at or
    // past the exit cue's post-exit (the play then stops). A switch container moves at its rule's sync point to the
    // child its groups name, entering it at the position (ms from its entry cue, at least 0) or fraction sought.
    AuResult SeekToTime(f64 ms, bool snap);
    AuResult SeekToPercent(f32 fraction, bool snap);

    // The position of the segment playing now: 1, or 2 when none plays.
    AuResult GetPositionInfo(AuMusicPositionInfo* info) const;
    // The delay in samples until the current segment lets group change (its own, its tracks' and its music
    // ancestors' sync kinds for the group): 0 when it may change now.
    i64 StateSyncDelay(u32 group) const;
    // Applies a deferred state change when the clock reaches at: 1, or 2 without memory.
    AuResult ScheduleStateChange(u32 record, i64 at);

    CAuMusicNodeBase* Node() const { return m_node; }
    CAuGameObject* GameObject() const { return m_gameObject; }
    u32 PlayingId() const { return m_playingId; }
    u32 CallbackFlags() const { return m_callbackFlags; }
    void ClearPositionFlag() { m_callbackFlags &= ~kAuPostFlagMusicPosition; }
    i64 Time() const { return m_time; }
    f32 Speed() const { return m_speed; }
    // The scheduled segment ids in order (tests).
    u32 ItemCount() const { return m_items.Count(); }
    u32 ItemSegment(u32 index) const { return m_items[index].segment->Id(); }
    i64 ItemOrigin(u32 index) const { return m_items[index].origin; }
    // Instances of clips now playing.
    u32 InstanceCount() const { return m_instances.Count(); }
    // A clip instance is being destroyed.
    void Forget(CAuMusicSoundInstance* instance);
    // An argument group of the switch container changed to value (0: none) for key.
    void OnGroupChanged(u32 index, u32 value, const AuGameParamKey& key);
    // A trigger was posted on the play's game object: the stinger of the playing segment (or of its nearest music
    // ancestor) for it plays on top of the music from the stinger's next sync point (in the next segment when its
    // look-ahead allows one and this one has none), unless it played within its don't-repeat time. A retry is the
    // trigger asked for again after a switch cut the music its stinger was to play on.
    void OnTrigger(u32 trigger, bool retry = false);
    // Stinger segments scheduled or playing.
    u32 StingerCount() const { return m_overlays.Count(); }
    // MIDI clips playing.
    u32 MidiClipCount() const { return m_midi.Count(); }

    // Speeds outside [0.25, 4] (and NaN) are held inside; the result makes frames x speed whole.
    static f32 QuantiseSpeed(f32 speed, u32 frames);

    CAuMusicScheduler* next = nullptr;

private:
    struct SItem
    {
        CAuMusicSegmentNode* segment; // referenced
        i64 origin;                   // time of the entry cue
        i32 playFrom;                 // relative to the entry cue
        i32 stopAt;
        u32 playlistItem;
        u32 serial;     // tells the item's clips from another item's of the same segment
        u32 stopFadeMs; // the fade-out that starts at stopAt
        u32 fadeInMs;   // the fade-in of the clips that start with the item
        u8 started;
        u8 stopping;
        CAuMusicSegmentContext* context = nullptr; // referenced; the item's track contexts hang below it
        i32 lead = -1;                      // the look-ahead its streamed clips need at its start (-1: not known)
    };
    struct SClip
    {
        i64 time; // music time of the clip's start
        i64 end;
        CAuMusicTrackNode* track; // held by the segment
        u32 clip;
        i32 sourceOffset;
        u32 item; // the serial of the item it belongs to
        u32 fadeInMs;
        i32 lookAhead; // samples the instance starts before its audio (a streamed source's look-ahead)
        i64 clipStart; // music time of the clip's own start (its automation's position 0)
    };
    struct SPlaying
    {
        CAuMusicSoundInstance* instance;
        i64 end;
        u32 item;
        CAuMusicTrackNode* track;
        u32 subTrack;
        u32 clip;
        i64 clipStart;
        bool automated; // the clip has automation curves
    };
    enum class EMode : u8
    {
        Segment,
        Playlist,
        Switch,
    };

    AuResult Begin();
    class CRootContext;
    // Gives a new item its context under the top-level one: false without memory.
    bool AttachContext(SItem& item);
    // The context of the item of a serial (null when it has gone).
    CAuMusicSegmentContext* ContextOf(u32 serial) const;
    // Appends a segment item: false when the node is not a loaded segment with markers or memory runs out.
    bool Append(u32 segmentId, i64 origin, i32 playFrom, u32 playlistItem);
    // Schedules the playlist's next segment after the last item (through the rule's transition segment when it
    // has one): false when it has none.
    bool ScheduleNext();
    // Appends destination after the last item as a rule's source and destination parts say: false when the
    // segment is not loaded (the playlist then ends).
    bool ApplyRule(const AuMusicRuleSource& source, const AuMusicRuleDestination& target, u32 destination,
                   u32 itemId);
    void FillLookAhead();
    void StartItem(SItem& item);
    // The look-ahead the item's tracks need before its first position.
    i32 ItemLead(SItem& item) const;
    // Schedules the clips of one sub-track of a track of item that play from from (a segment position from its
    // start) until the item's stop, those under way at from from their wrapped offsets. A faded stop lets the
    // clips begun before it sound on to the fade's end, and starts what begins at the item's first position even
    // when the fade begins there.
    void ScheduleSubTrack(const SItem& item, CAuMusicTrackNode* track, u32 subTrack, i64 from, u32 fadeInMs);
    // The value a switch track's group has for the play (its default for none).
    u32 SwitchTrackValue(const AuMusicSwitchTrackInfo& info) const;
    // A switch track's group changed: the sub-tracks of the old value stop and those of the new one start at the
    // track's next sync point (nothing past the exit cue).
    class CTrackListener;
    void OnTrackSwitch(CTrackListener& listener, u32 value);
    // Forgets the switch-track listeners of an item (every one with all).
    void RemoveTrackListeners(u32 serial, bool all);
    void ProcessClips(i64 t, i64 advance, u32 frames);
    // Applies a playing clip's automation curves at music time at.
    static void ApplyAutomation(const SPlaying& playing, i64 at);
    // Starts a MIDI clip of a track at music time clip.time.
    void StartMidi(const SClip& clip, const AuMusicTrackSource& source, i64 t);
    // Moves the MIDI clips on by the frame's advance and hands their events to their targets.
    void RunMidi(i64 t, i64 advance, u32 frames);
    void StopMidi();
    void PostCallbacks(i64 t, i64 advance);
    void PostMeter(u32 kind, const CAuMusicSegmentNode& segment, const char* cue);
    void ReleaseItem(SItem& item);
    void StopInstancesOf(u32 serial, bool all);
    void RemoveClipsOf(u32 serial, i64 from);
    // Removes the items whose stop has passed.
    void FinishItems(i64 t);
    // Stops the items whose stop falls in the frame [t, t + advance) through their contexts.
    void StopItems(i64 t, i64 advance);
    void FinishOverlays(i64 t);
    void RunDeferred(i64 until);
    // The switch's child for the groups' current values.
    u32 ResolveSwitch() const;
    // Starts what a switch child plays from time at: a segment at the entry position of the rule's entry kind (the
    // entry cue; the source's position at the switch for same time; a random cue, of the rule's id or of the source
    // cue it left at; last exit position: the entry cue), its pre-entry before it when the rule asks, its fade-in
    // from its offset; a switch container child plays the child its own groups name, down to kMaxSwitchDepth levels.
    bool StartChild(u32 childId, i64 at, const AuMusicRuleDestination& entry, u32 depth = 0, i32 sourcePosition = 0,
                    u32 sourceCue = 0);
    // A seek of a switch container: where its child enters.
    struct SSeek
    {
        i64 position; // samples past the entry cue
        f32 fraction; // of the active part, with percent
        bool percent;
    };
    AuResult SeekSwitch(const SSeek& seek);
    const SSeek* m_seek = nullptr; // the seek being made, while its transition is decided
    // The child a switch container names for its groups' values now (changedGroup: that group's value is
    // changedValue, its change being told).
    u32 ResolveSwitchOf(const CAuMusicSwitchNode& node, u32 changedGroup = 0, u32 changedValue = 0) const;
    static constexpr u32 kMaxSwitchDepth = 32;
    // Moves the switch at nesting depth (0: the play's own; deeper: a switch container playing inside it) to
    // childId by the rules of that switch.
    void TransitionTo(u32 childId, const CAuMusicSwitchNode& rulesOf, u32 depth);
    // A switch container playing inside the play's: the child it plays now, its groups followed while it plays.
    struct SNested
    {
        CAuMusicSwitchNode* node; // referenced
        u32 child;
    };
    class CNestedListener;
    // Ends the nested switches deeper than depth (depth 1 is the one inside the play's own switch; 0 ends all).
    void TruncateNested(u32 depth);
    // Makes node the nested switch at depth, playing child: false without memory.
    bool PushNested(u32 depth, CAuMusicSwitchNode* node, u32 child);
    // A group of the nested switch at depth changed.
    void OnNestedGroupChanged(u32 depth, u32 group, u32 type, u32 value, const AuGameParamKey& key);
    // Plays a rule's transition segment with its entry cue at at: false when it is not a loaded segment; else
    // *exitAt is the time of its exit cue.
    bool PlayTransitionSegment(const AuMusicTransitionSegment& between, i64 at, i64* exitAt);
    // The first segment a child node plays (0 when none).
    u32 FirstSegmentOf(u32 childId) const;
    u32 CurrentItem() const;

    CAuMusicNodeBase* m_node;
    CAuGameObject* m_gameObject;
    u32 m_playingId;
    u32 m_callbackFlags = 0;
    EMode m_mode = EMode::Segment;
    i64 m_time = 0;
    f32 m_speed = 1.0f;
    bool m_speedComputed = false;
    bool m_finished = false;
    bool m_fadingOut = false;
    CRootContext* m_root = nullptr; // referenced
    CAuArray<SItem> m_items{4};
    CAuArray<SClip> m_clips{8};
    CAuArray<SPlaying> m_instances{8};
    CAuMusicPlaylistIterator m_iterator;
    CAuMusicPlaylistNode* m_playlist = nullptr; // the playlist the iterator walks
    bool m_moreToSchedule = false;
    u32 m_child = 0;                       // the switch's current child
    CAuArray<u32> m_groupValues{2};        // the switch's argument values
    class CGroupListener;
    CAuArray<CGroupListener*> m_listeners{2};
    struct SDeferred
    {
        u32 record;
        i64 at;
    };
    CAuArray<SDeferred> m_deferred{2};
    CAuArray<SNested> m_nested{1};                  // entry i: the switch at depth i + 1
    // The time the last transition's destination starts: a nested switch's change heard before waits for it.
    i64 m_transitionAt = 0;
    bool m_nestedWaiting = false;
    // Applies the nested switches' changes that waited for a transition to complete.
    void ReevaluateNested();
    CAuArray<CNestedListener*> m_nestedListeners{2};
    CAuArray<SItem> m_overlays{2}; // stinger segments
    struct SStingerRecord
    {
        u32 trigger;
        i64 syncTime;
        i64 dontRepeat;
        u32 item;       // the serial of the item its sync point lies in
        u32 overlay;    // the serial of its segment's overlay (0: a stinger of no segment)
        bool retrigger; // asked for again when a switch cuts its item (a first attempt that may look ahead)
    };
    // A switch dropped the item of this serial: its stingers stop before they start (their triggers no longer
    // blocked), and those that may be asked for again are, on the music that now plays.
    void CutStingersOf(u32 serial);
    CAuArray<SStingerRecord> m_stingers{2};
    class CTriggerListener;
    CTriggerListener* m_triggers = nullptr;
    u32 m_nextSerial = 1;
    struct SMidiPlaying
    {
        CAuMusicMidiClip* clip;
        i64 end;
        u32 item;
    };
    CAuArray<SMidiPlaying> m_midi{2};
    CAuArray<CTrackListener*> m_trackListeners{2};
    // A switch track's old sub-track fading out from a music time: its track context stops with the fade then.
    struct STrackFade
    {
        u32 item; // the serial of the item
        const CAuMusicTrackNode* track;
        u32 subTrack;
        i64 at;
        u32 fadeMs;
        u32 curve;
    };
    CAuArray<STrackFade> m_trackFades{1};
    // Starts the track fades due before t + advance.
    void StartTrackFades(i64 t, i64 advance);
    CAuMidiEventQueue* m_midiQueue = nullptr;
    CAuMidiNoteTracker* m_midiTracker = nullptr;
};
} // namespace NZyrEngine
