#pragma once

#include "base/types.h"
#include "engine/soundengine/core/action.h"
#include "engine/soundengine/core/object_index.h"

namespace NZyrEngine
{
class CAuContinuationStack;
class CAuGameObject;
class CAuHierarchyNode;
class CAuIndexable;
class CAuPositionPath;
class CAuSoundInstance;
class IAuVoiceCommandSink;

// The fade a play starts with: its length in ms and its curve (4 is linear).
struct AuPlayFade
{
    i32 timeMs = 0;
    u32 curve = 4;
};

// Play-request flag bits.
constexpr u8 kAuPlayFeedback = 0x01;      // the instance is a motion-feedback instance
constexpr u8 kAuPlayMidiParentFirst = 0x02; // the MIDI filter asks the parent chain first
constexpr u8 kAuPlayMisc = 0x04;          // handed to the instance, and carried along a continuous chain
constexpr u8 kAuPlayDelayRealised = 0x08; // the initial delay was already waited for

// The MIDI event a play was started by: status (0x90 note-on, 0x80 note-off, 0 none), channel (0xFF none), note
// and velocity.
struct AuPlayMidi
{
    u8 status = 0;
    u8 channel = 0xFF;
    u8 note = 0;
    u8 velocity = 0;

    bool IsNoteOn() const { return status == 0x90 && velocity != 0; }
    // Whether the note byte means a note (note-off, note-on, polyphonic pressure).
    bool CarriesNote() const { return status == 0x80 || status == 0x90 || status == 0xA0; }
};

// The owner of the notes a MIDI-started play plays: it makes the playing instances (so that each can leave its note
// when it goes) and hears of every one that starts, however many the containers on the way start.
class IAuNoteOwner
{
public:
    virtual ~IAuNoteOwner() = default;
    // A playing instance of node for the play (null when memory runs out).
    virtual CAuSoundInstance* MakeInstance(CAuHierarchyNode* node, u64 gameObject, u32 playingId, f32 priority,
                                           IAuVoiceCommandSink* sink) = 0;
    // An instance the owner made has started.
    virtual void OnStarted(CAuSoundInstance* instance) = 0;
};

// What a play carries on its way down from the play action through containers to the sounds. The source array is
// borrowed: whoever keeps a request beyond the call takes a reference on it.
struct AuPlayRequest
{
    static constexpr u32 kMaxPathDepth = 32;

    u32 mode = 0; // 0 step, 1 continuous
    CAuHierarchyNode* continuousOwner = nullptr;
    CAuGameObject* gameObject = nullptr;
    AuPlayFade transition;
    AuCustomParams custom{};
    u32 playingId = 0;
    u32 pathDepth = 0;
    u16 pathIndices[kMaxPathDepth] = {};
    u32 continuousPathMask = 0;
    u32 startPaused = 0;
    i32 frameOffset = 0;
    CAuContinuationStack* continuation = nullptr; // the levels of a continuous chain (borrowed)
    u32 chainId = 0;
    AuPlayMidi midi;
    IAuNoteOwner* noteOwner = nullptr; // shared, not owned
    // The position path the previous item of a continuous chain moved along, with the node whose positioning laid
    // it out (borrowed: whoever keeps the request beyond the call holds them); the next item laid out by the same
    // node moves on along it.
    CAuPositionPath* handedPath = nullptr;
    CAuIndexable* handedPathNode = nullptr;
    u8 flags = kAuPlayMidiParentFirst | kAuPlayMisc;

    // Notes the child index a container chose at the current depth (continuous tells which kind of container).
    void PushPath(u16 index, bool continuous)
    {
        if (pathDepth < kMaxPathDepth)
        {
            pathIndices[pathDepth] = index;
            continuousPathMask = continuous ? (continuousPathMask | (1u << pathDepth))
                                            : (continuousPathMask & ~(1u << pathDepth));
        }
        ++pathDepth;
    }
};

// A copy of request for a child; without keepChain the child plays it as a step play outside the request's
// continuous chain.
inline AuPlayRequest AuChildRequest(const AuPlayRequest& request, bool keepChain)
{
    AuPlayRequest copy = request;
    if (!keepChain)
    {
        copy.continuation = nullptr;
        copy.mode = 0;
        copy.chainId = 0;
        copy.handedPath = nullptr;
        copy.handedPathNode = nullptr;
    }
    return copy;
}

// Kinds of node actions.
enum AuNodeActionKind : u32
{
    AuNodeAction_Stop = 0,
    AuNodeAction_Pause = 1,
    AuNodeAction_Resume = 2,
    AuNodeAction_Break = 3,
    AuNodeAction_Seek = 4,
    AuNodeAction_ReleaseEnvelope = 5,
};

// A stop, pause, resume, break or seek on its way down the node tree to the instances it reaches: null game object
// and playing id 0 reach every instance.
struct AuActionParams
{
    u32 kind = AuNodeAction_Stop;
    CAuGameObject* gameObject = nullptr;
    u32 playingId = 0;
    AuPlayFade fade;
    bool allObjects = false; // set by the buses: the walk reaches every node, also those with their own bus
    bool active = false;     // resume: also the master resume of every pause
    // Seek: a fraction of the length (relative) or a time in ms, and whether it snaps to the nearest marker.
    bool seekRelative = false;
    bool seekSnap = false;
    f32 seekValue = 0.0f;
    // All-except walks: the nodes and buses left out, with everything below them.
    const CAuArray<AuNodeKey>* exceptions = nullptr;
    // Break: the node broken (a continuous chain stops continuing within it).
    const CAuHierarchyNode* target = nullptr;
};
} // namespace NZyrEngine
