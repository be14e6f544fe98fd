#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Kinds of event callbacks, one bit each. A post receives a kind only when its callback flags hold the kind's bit.
enum AuCallbackKind : u32
{
    AuCallbackKind_EndOfEvent = 0x1,
    AuCallbackKind_SequenceItem = 0x2,
    AuCallbackKind_Marker = 0x4,
    AuCallbackKind_Duration = 0x8,
    AuCallbackKind_SpeakerVolumes = 0x10,
    AuCallbackKind_Starvation = 0x20,
    AuCallbackKind_PlaylistSelect = 0x40,
    AuCallbackKind_MusicPlayStarted = 0x80,
    AuCallbackKind_MusicBeat = 0x100,
    AuCallbackKind_MusicBar = 0x200,
    AuCallbackKind_MusicEntry = 0x400,
    AuCallbackKind_MusicExit = 0x800,
    AuCallbackKind_MusicGrid = 0x1000,
    AuCallbackKind_MusicCue = 0x2000,
    AuCallbackKind_MusicSyncPoint = 0x4000,
    AuCallbackKind_Midi = 0x10000,
};

// Feature flags of a post; they stay set on a post without a callback.
constexpr u32 kAuPostFlagPlayPosition = 0x100000;  // the post records its source's play position
constexpr u32 kAuPostFlagBufferingInfo = 0x400000; // the post records its stream's buffering
// The flag bits a post without a callback keeps.
constexpr u32 kAuPostFlagsWithoutCallback = 0xFFF02004;
// The callback-request bits that CancelEventCallbacks clears.
constexpr u32 kAuPostCallbackBits = 0xFFFFF;

// The part every callback's info record starts with.
struct AuCallbackInfo
{
    void* cookie;
    u64 gameObject;
    u32 playingId;
    u32 eventId;
};

// Kind 0x4: a marker of the playing source was passed.
struct AuMarkerCallbackInfo : AuCallbackInfo
{
    u32 identifier;
    u32 position; // in samples
    const char* label;
};

// Kind 0x8: a playback instance of the post started and knows its duration.
struct AuDurationCallbackInfo : AuCallbackInfo
{
    f32 durationMs;
    f32 estimatedDurationMs; // the duration at the instance's pitch
    u32 audioNodeId;
    u8 streaming;
};

// The music kinds (beat, bar, entry, exit, grid, user cue, sync point): the meter of the segment playing, in seconds
// at the music's speed, and the user cue's name (null for other kinds and for a marker without a name).
struct AuMusicCallbackInfo : AuCallbackInfo
{
    f32 beatSeconds;
    f32 barSeconds;
    f32 gridSeconds;
    f32 gridOffsetSeconds;
    const char* cueName;
};

// Kind 0x40: a music playlist picked a child of a group; the callback may replace the index (values below
// childCount) or set stop to end the group.
struct AuPlaylistSelectCallbackInfo : AuCallbackInfo
{
    u32 playlistItemId;
    u32 childCount;
    u32 index;
    u32 stop;
};

// An event callback: kind is one of AuCallbackKind, info the kind's record (valid during the call only).
using AuEventCallback = void (*)(u32 kind, AuCallbackInfo* info);
} // namespace NZyrEngine
