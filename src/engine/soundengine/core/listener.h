#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_types.h"

namespace NZyrEngine
{
struct AuVector3
{
    f32 x;
    f32 y;
    f32 z;
};

// One emitter position: where it is and where it faces.
struct AuEmitterPosition
{
    AuVector3 position;
    AuVector3 front;
};

constexpr u32 kAuListenerCount = 8;
// The output device key of the main output.
constexpr u64 kAuMainOutputKey = 32;

// One of the eight listeners. They exist for the whole process; the lower engine sets their defaults at its
// initialisation and changes them on the audio thread.
struct AuListenerRecord
{
    AuVector3 front;
    AuVector3 top;
    AuVector3 position;
    f32 scalingFactor;
    u8 spatialized;
    void* offsetBlock;   // dB offsets then their linear gains, from the lower engine's pool; null for none
    u32 channelConfig;
    AuVector3 side;      // orientation matrix: side = top x front, top, front
    AuVector3 matrixTop;
    AuVector3 matrixFront;
    u64 outputKey;
    u8 changed;
};

// The eight listener records.
AuListenerRecord* AuListeners();
// Every listener to its defaults: front (0, 0, 1), top (0, 1, 0), at the origin, scaling 1, spatialised, changed.
// Offset blocks are not freed here.
void AuResetListeners();
// Stores a listener's orientation and position and marks it changed: 1, or 31 for an index above 7.
AuResult AuSetListenerPosition(u32 listener, const AuVector3& front, const AuVector3& top, const AuVector3& position);
// Stores a listener's scaling factor and marks it changed: 1, or 31 for an index above 7 or a factor that is not
// positive and finite (the old one stays).
AuResult AuSetListenerScaling(u32 listener, f32 factor);
// Collects the mask of changed listeners and clears their flags.
u32 AuTakeChangedListeners();

// One emitter-listener ray.
struct AuRay
{
    f32 distance;   // scaled distance
    f32 azimuth;    // radians
    f32 elevation;  // radians
    f32 coneAngle;  // radians
    f32 dryGain;
    f32 gameAuxGain;
    f32 userAuxGain;
    u8 listenerBit;
};

// The distance and angles from a listener to an emitter; the distance is divided by scaling x the listener's
// scaling factor. Returns the scaled distance.
f32 AuComputeRay(const AuListenerRecord& listener, const AuEmitterPosition& emitter, f32 scaling, AuRay* ray);
} // namespace NZyrEngine
