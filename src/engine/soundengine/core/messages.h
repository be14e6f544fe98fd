#pragma once

#include "base/types.h"
#include "engine/soundengine/core/action.h"
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/core/listener.h"

#include <cstddef>

namespace NZyrEngine
{
// Message types of the audio manager's queue.
enum EAuMessage : u16
{
    kAuMsgRenderMarker = 0,
    kAuMsgPostEvent = 1,
    kAuMsgSetGameParam = 2,
    kAuMsgSetGameParamRamp = 3,
    kAuMsgResetGameParam = 5,
    kAuMsgResetGameParamRamp = 6,
    kAuMsgSetState = 7,
    kAuMsgSetSwitch = 8,
    kAuMsgPostTrigger = 10,
    kAuMsgRegisterGameObj = 11,
    kAuMsgUnregisterGameObj = 12,
    kAuMsgSetPosition = 13,
    kAuMsgSetActiveListeners = 14,
    kAuMsgListenerPosition = 16,
    kAuMsgListenerSpatialization = 17,
    kAuMsgSetAuxSends = 18,
    kAuMsgGameObjectGain = 19,
    kAuMsgObstructionOcclusion = 20,
    kAuMsgUnloadBank = 24,
    kAuMsgStopAll = 25,
    kAuMsgStopPlayingId = 30,
    kAuMsgActionOnEvent = 31,
    kAuMsgGameObjectScaling = 33,
    kAuMsgMultiplePositions = 34,
    kAuMsgListenerScaling = 35,
    kAuMsgSeekOnEvent = 36,
    kAuMsgPanningRule = 42,
    kAuMsgSeedRandom = 46,
    kAuMsgWrap = 48,
    kAuMsgVoid = 49,
};

// Every message starts with its size in bytes (header and fields) and its type. Messages occupy their size
// rounded up to a multiple of 8, so that every record's 64-bit fields are aligned.
struct AuMsgHeader
{
    u16 size;
    u16 type;
};
constexpr u32 kAuMessageAlignment = 8;

struct AuMsgRenderMarker
{
    AuMsgHeader header;
    u32 unused;
};

struct AuMsgPostEvent
{
    AuMsgHeader header;
    u64 gameObject;
    u32 playingId;
    u32 targetPlayingId;
    AuCustomParams custom;
    CAuEvent* event; // holds a reference
};

struct AuMsgGameParam
{
    AuMsgHeader header;
    u32 gameParameter;
    f32 value;
    u64 gameObject;
    u32 playingId;
    i32 transitionMs;
    u32 curve;
    u8 bypass;
};

struct AuMsgSetState
{
    AuMsgHeader header;
    u32 group;
    u32 state;
    u8 skipTransition;
    u8 skipExtraProcessing;
};

struct AuMsgSetSwitch
{
    AuMsgHeader header;
    u64 gameObject;
    u32 group;
    u32 value;
};

struct AuMsgTrigger
{
    AuMsgHeader header;
    u64 gameObject;
    u32 trigger;
};

struct AuMsgGameObject
{
    AuMsgHeader header;
    u64 gameObject;
    u32 listenerMask;
};

struct AuMsgSetPosition
{
    AuMsgHeader header;
    u64 gameObject;
    AuEmitterPosition position;
};

struct AuMsgListenerPosition
{
    AuMsgHeader header;
    u32 listener;
    AuVector3 front;
    AuVector3 top;
    AuVector3 position;
};

struct AuMsgListenerSpatialization
{
    AuMsgHeader header;
    u32 listener;
    f32* offsets; // copy in the lower engine's pool, freed after processing
    u32 channelConfig;
    u8 spatialized;
    u8 offsetsPresent;
};

struct AuMsgAuxSends
{
    AuMsgHeader header;
    u64 gameObject;
    u32 count;
    AuAuxSend sends[kAuMaxAuxSends];
};

struct AuMsgObstructionOcclusion
{
    AuMsgHeader header;
    u64 gameObject;
    u32 listener;
    f32 obstruction;
    f32 occlusion;
};

struct AuMsgActionOnEvent
{
    AuMsgHeader header;
    CAuEvent* event; // holds a reference
    u64 gameObject;
    u32 kind;
    i32 transitionMs;
    u32 curve;
    u32 playingId;
};

struct AuMsgMultiplePositions
{
    AuMsgHeader header;
    u64 gameObject;
    u16 count;
    u8 type;
    AuEmitterPosition positions[1];
};

// A float of a game object: its gain factor (19) or its scaling factor (33).
struct AuMsgGameObjectFloat
{
    AuMsgHeader header;
    u64 gameObject;
    f32 value;
};

struct AuMsgListenerScaling
{
    AuMsgHeader header;
    u32 listener;
    f32 value;
};

struct AuMsgSeekOnEvent
{
    AuMsgHeader header;
    CAuEvent* event; // holds a reference
    u64 gameObject;
    union
    {
        i32 ms;
        f32 fraction;
    } position;
    u32 playingId;
    u8 byFraction;
    u8 nearestMarker;
};

struct AuMsgPanningRule
{
    AuMsgHeader header;
    u32 wordB;
    u32 wordA;
    u32 rule;
};

// A message carrying one pointer (an unloading bank).
struct AuMsgPointer
{
    AuMsgHeader header;
    void* pointer;
};

struct AuMsgU32
{
    AuMsgHeader header;
    u32 value;
};

// Bytes of a multiple-positions message for count positions.
constexpr u64 AuMultiplePositionsSize(u64 count)
{
    return offsetof(AuMsgMultiplePositions, positions) + count * sizeof(AuEmitterPosition);
}
} // namespace NZyrEngine
