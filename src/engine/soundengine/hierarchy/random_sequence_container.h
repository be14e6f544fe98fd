#pragma once

#include "base/types.h"
#include "engine/soundengine/hierarchy/child_playlist.h"
#include "engine/soundengine/hierarchy/parent_node.h"
#include "engine/soundengine/hierarchy/playlist_state.h"

namespace NZyrEngine
{
class CAuGameObject;

// A child already in a random playlist.
constexpr AuResult kAuAlreadyInPlaylist = 35;

// The loops a continuous walk has left at one level, and how it loops.
struct AuLoopCounter
{
    static constexpr u8 kLooping = 1;  // the loop count is not 1
    static constexpr u8 kInfinite = 2; // the loop count is 0

    i16 loops = 1;
    u8 flags = 0;
};

// A container that passes each play on to one of its children, chosen from its playlist at random (standard or
// shuffle, optionally weighted, with an avoid-repeat window) or in sequence (restarting or ping-ponging at the end).
// The position in the playlist is kept per game object, or once for all in global scope; positions are made on
// first use and forgotten whenever a setting changes. Selection runs on the audio thread, reading and setting up on
// the bank thread under the global lock; the container takes no lock of its own.
class CAuRandomSequenceContainer final : public CAuParentNode
{
public:
    static constexpr u8 kPlayRandom = 0;
    static constexpr u8 kPlaySequence = 1;
    static constexpr u8 kRandomStandard = 0;
    static constexpr u8 kRandomShuffle = 1;
    // Transition modes of continuous play.
    static constexpr u8 kTransitionNone = 0;
    static constexpr u8 kTransitionCrossFadeLinear = 1;
    static constexpr u8 kTransitionCrossFadeSine = 2;
    static constexpr u8 kTransitionDelay = 3;
    static constexpr u8 kTransitionSampleAccurate = 4;
    static constexpr u8 kTransitionTriggerRate = 5;

    // A container of that play mode entered into the node table, or null when memory runs out.
    static CAuRandomSequenceContainer* Create(u32 id, u8 playMode);
    ~CAuRandomSequenceContainer() override;

    u8 Category() const override { return AuNodeCategory_RandomSequence; }
    // Detaches a child, forgetting the children found for the playlist's items.
    void RemoveChild(CAuHierarchyNode* node) override;
    // Step containers pass the request on to the child chosen for its game object, noting the choice in the
    // request's path: the child's result; without a child 2, or, inside a continuous chain, the chain goes on.
    // Continuous containers start a chain (or join the one the request carries) with a level of their own and
    // play its first item: the instance carries the chain on.
    AuResult Play(AuPlayRequest& request) override;
    // Reads an item payload (id, node block, loop and transition settings, modes, children, playlist): 1, or the
    // first failure (7 for a record that ends early, 35 for a child twice in a random playlist).
    AuResult ReadBankRecord(const u8* record, u32 size, bool feedback);
    // Appends a child to the playlist: 1; 35 when a random playlist has it already; 2 when it can't grow.
    AuResult AddItem(u32 childId, u32 weight);
    u32 ItemCount() const { return m_playlist ? m_playlist->Count() : 0; }

    // Setters store a new value and forget every position (equal values change nothing). SetPlayMode also empties
    // the playlist into one of the new kind: 2 when that can't be made.
    AuResult SetPlayMode(u8 mode);
    void SetAvoidRepeatCount(u16 count);
    void SetTransitionMode(u8 mode);
    void SetRandomMode(u8 mode);
    void SetRestartEachPlay(bool on);
    void SetContinuous(bool on);
    void SetGlobalScope(bool on);
    void SetLoop(u16 count, i16 minimumOffset, i16 maximumOffset);
    void SetTransitionTime(f32 ms, f32 minimumOffsetMs, f32 maximumOffsetMs);

    u8 PlayMode() const { return m_modeB & 7; }
    u8 GetTransitionMode() const { return m_modeA & 0xF; }
    u8 RandomMode() const { return static_cast<u8>((m_modeA >> 4) & 3); }
    bool IsContinuous() const { return (m_modeB & kContinuous) != 0; }
    bool IsGlobal() const { return (m_modeB & kGlobal) != 0; }
    bool IsWeighted() const { return (m_modeB & kWeighted) != 0; }
    bool IsPingPong() const { return (m_modeB & kPingPong) != 0; }
    bool RestartsEachPlay() const { return (m_modeB & kRestart) != 0; }
    u16 AvoidRepeatCount() const { return m_avoidRepeat; }
    u16 LoopCount() const { return m_loopCount; }

    // The time between items in ms for the game object: base plus a random offset plus the game-parameter curve on
    // property 7 (in seconds); never below 0, and 0 for transition modes that take no time.
    f32 GetTransitionTime(CAuGameObject* gameObject) const;
    // The loop count with its random offset (callers use at least 1).
    i16 RandomisedLoopCount() const;
    // A fresh loop counter for a continuous walk.
    AuLoopCounter NewLoopCounter() const;

    // Step selection: the child to play for the game object, with a reference, and its playlist index; null when
    // there is none (an empty playlist, no memory, or no loaded child after one attempt per item).
    CAuHierarchyNode* SelectChild(CAuGameObject* gameObject, u16* index);
    // Continuous selection into a walk's own state and loop counter: the next child with a reference, or null when
    // this level is finished.
    CAuHierarchyNode* SelectNextForContinuation(CAuGameObject* gameObject, u16* index, u32* childId,
                                                CAuPlaylistState** state, AuLoopCounter* loops);
    // Forgets the positions of a step container: all of them (null), or one game object's outside global scope.
    void ResetPlaylist(CAuGameObject* gameObject);
    // Forgets what the container keeps for a game object that goes away.
    void ClearObjectData(CAuGameObject* gameObject);
    // The number of game objects with a position of their own.
    u32 PositionCount() const { return m_positions.Count(); }

private:
    static constexpr u8 kWeighted = 0x08;
    static constexpr u8 kRestart = 0x10;
    static constexpr u8 kPingPong = 0x20;
    static constexpr u8 kContinuous = 0x40;
    static constexpr u8 kGlobal = 0x80;

    struct SObjectPosition
    {
        CAuGameObject* gameObject;
        CAuPlaylistState* state;
    };

    explicit CAuRandomSequenceContainer(u32 id) : CAuParentNode(id) {}
    AuResult Init(u8 playMode);
    void SetModeBit(u8 bit, bool on);
    AuResult PlayContinuous(AuPlayRequest& request);
    // A setting changed: positions are forgotten and, once the container has played, what waits or plays below it
    // is stopped at once.
    void SettingChanged();
    void DestroyAllPositions();
    // The saved position of the game object (global or its own), made on first use; null when memory runs out.
    CAuPlaylistState* SavedPosition(CAuGameObject* gameObject);
    CAuPlaylistState* NewState() const;
    u32 FindPosition(CAuGameObject* gameObject, bool* found) const;
    // One step of a sequence; false when a pass ends and the loop counter says stop.
    bool SequenceStep(CAuSequencePosition& position, AuLoopCounter* loops) const;
    // One random pick; false when a cycle ends and the loop counter says stop.
    bool RandomPick(CAuRandomPickState& state, AuLoopCounter* loops, u16* index) const;
    // Enters a pick into the avoid-repeat history (sums: the playlist's running sums, or null to ask it for weights).
    AuResult HistoryPush(CAuRandomPickState& state, u16 index, const u64* sums) const;
    // The weight of an item, from the running sums when given.
    u32 ItemWeight(const u64* sums, u16 index) const;
    bool Eligible(const CAuRandomPickState& state, u16 index) const;
    // The item a draw names among the items outside the avoid-repeat history, by running sums (null: every item
    // weighs 1): its index, or -1 when the draw passes them all.
    i32 PickBySums(const CAuRandomPickState& state, const u64* sums, u64 draw) const;
    // The child of a playlist item with a reference, or null when it is not loaded: from the children found before
    // (a child attached to this container stays valid until RemoveChild), else from the node table.
    CAuHierarchyNode* LookUpChild(u16 index) const;
    // Forgets the children found for the playlist's items (the playlist or the children changed).
    void ForgetFoundChildren() const;

    CAuChildPlaylist* m_playlist = nullptr;
    // The attached child found for each playlist item (null: not yet found), so that a pick takes no table lock.
    mutable CAuArray<CAuHierarchyNode*> m_foundChildren{1};
    CAuArray<SObjectPosition> m_positions{1};
    CAuPlaylistState* m_global = nullptr;
    // The game object whose own position was looked up last, and that position (null: none).
    CAuGameObject* m_lastObject = nullptr;
    CAuPlaylistState* m_lastState = nullptr;
    f32 m_transitionTime = 0.0f;
    f32 m_transitionMinOffset = 0.0f;
    f32 m_transitionMaxOffset = 0.0f;
    u16 m_loopCount = 1;
    i16 m_loopMinOffset = 0;
    i16 m_loopMaxOffset = 0;
    u16 m_avoidRepeat = 0;
    u8 m_modeA = 0;
    u8 m_modeB = 0;
    bool m_played = false;
};
} // namespace NZyrEngine
