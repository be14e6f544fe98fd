#pragma once

// Payloads of the music items (segments, tracks, switch and playlist containers) and MIDI clip media.

#include "bank_writer.h"

#include <string>
#include <tuple>
#include <vector>

namespace NZyrEngine::BankWriter
{
constexpr u8 kItemMusicSegment = 10;
constexpr u8 kItemMusicTrack = 11;
constexpr u8 kItemMusicSwitch = 12;
constexpr u8 kItemMusicPlaylist = 13;

// The meter block: written always, taken by the engine only when overrides is non-zero.
struct SMusicMeter
{
    f64 gridMs = 0.0;
    f64 gridOffsetMs = 0.0;
    f32 tempo = 120.0f;
    u8 beatsPerBar = 4;
    u8 beatValue = 4;
    u8 overrides = 0;
};

struct SMusicStinger
{
    u32 trigger = 0;
    u32 segment = 0;
    u32 syncKind = 0;
    u32 cueFilter = 0;
    u32 dontRepeatMs = 0;
    u32 lookAheadSegments = 0;
};

// The part every segment and container record starts with.
struct SMusicNode
{
    u32 id = 0;
    u8 musicFlags = 0;
    SSound node = {}; // its node block (id and source fields are not written)
    std::vector<u32> children = {};
    SMusicMeter meter = {};
    std::vector<SMusicStinger> stingers = {};
};

struct SMarker
{
    u32 id = 0;
    f64 positionMs = 0.0;
    std::string name = {};
};
std::vector<u8> MusicSegmentPayload(const SMusicNode& node, f64 durationMs, const std::vector<SMarker>& markers);

struct STrackSource
{
    u32 pluginId = 0x00010001;
    u8 streamType = 0;
    u32 sourceId = 0;
    u32 mediaSize = 0;
    u8 bits = 0;
};
struct SMusicClip
{
    u32 subTrack = 0;
    u32 sourceId = 0;
    f64 playAtMs = 0.0;
    f64 beginTrimMs = 0.0;
    f64 endTrimMs = 0.0;
    f64 durationMs = 0.0;
};
struct SAutomation
{
    u32 clip = 0;
    u32 type = 0;
    std::vector<std::tuple<f32, f32, u32>> points = {};
};
struct SSwitchTrack
{
    u8 groupType = 1;
    u32 group = 0;
    u32 defaultValue = 0;
    std::vector<u32> values = {};
    u32 sourceFadeMs = 0;
    u32 sourceCurve = 4;
    u32 sourceOffsetMs = 0;
    u32 syncKind = 0;
    u32 cueFilter = 0;
    u32 destinationFadeMs = 0;
    u32 destinationCurve = 4;
    u32 destinationOffsetMs = 0;
};
struct SMusicTrack
{
    u32 id = 0;
    u8 trackFlags = 0;
    std::vector<STrackSource> sources = {};
    std::vector<SMusicClip> clips = {};
    u32 subTracks = 1; // written only with clips
    std::vector<SAutomation> automation = {};
    SSound node = {};
    u8 mode = 0;
    SSwitchTrack switchTrack = {}; // written for mode 3
    u32 lookAheadMs = 0;
};
std::vector<u8> MusicTrackPayload(const SMusicTrack& track);

// A transition rule; the defaults go from anything to anything at the exit cue into the entry cue.
struct SMusicRule
{
    std::vector<u32> sources = {0xFFFFFFFFu};
    std::vector<u32> destinations = {0xFFFFFFFFu};
    u32 sourceFadeMs = 0;
    u32 sourceCurve = 4;
    i32 sourceOffsetMs = 0;
    u32 syncKind = 7;
    u32 sourceCue = 0;
    u8 playPostExit = 0;
    u32 destinationFadeMs = 0;
    u32 destinationCurve = 4;
    i32 destinationOffsetMs = 0;
    u32 destinationCue = 0;
    u32 jumpTo = 0;
    u16 entryKind = 0;
    u8 playPreEntry = 0;
    u8 anyCue = 0;
    bool hasSegment = false;
    u32 segmentId = 0;
};

struct SPlaylistItem
{
    u32 segment = 0;
    u32 itemId = 0;
    u32 childCount = 0;
    u32 groupType = 0;
    u16 loopCount = 1;
    i16 loopMin = 0;
    i16 loopMax = 0;
    u32 weight = 50000;
    u16 avoidRepeat = 0;
    u8 shuffle = 0;
};
std::vector<u8> MusicPlaylistPayload(const SMusicNode& node, const std::vector<SMusicRule>& rules,
                                     const std::vector<SPlaylistItem>& items);

struct SMusicSwitch
{
    u8 continueToPlay = 1;
    std::vector<u32> groups = {};
    std::vector<u8> groupTypes = {};
    std::vector<u8> tree = {}; // decision-tree records (TreeBytes)
    u8 treeMode = 0;
};
std::vector<u8> MusicSwitchPayload(const SMusicNode& node, const std::vector<SMusicRule>& rules,
                                   const SMusicSwitch& container);

// A MIDI clip: ticks per quarter note (big-endian), tempo, then the event bytes as given.
std::vector<u8> MidiClip(u16 ticksPerQuarter, f32 tempo, const std::vector<u8>& events);
// A node block whose only state group binding is group with that sync kind (the group must be known to load).
std::vector<u8> StateSyncBlock(u32 group, u8 syncKind);
} // namespace NZyrEngine::BankWriter
