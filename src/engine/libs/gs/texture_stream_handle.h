#pragma once

#include "containers/error.h"
#include "base/types.h"

namespace NZyrEngine
{
struct CGTextureStreamingData;

// One holder's registration with the scene texture streamer (GetSceneTextureStreamer): the streaming data, the row
// the streamer gave it (-1 = none) and its priority, the distance in metres taken off the viewer's distance when the
// holder asks for its textures (a higher priority gets finer mips sooner). A scene keeps one from activation to
// deactivation and asks for its textures once per view.
struct STextureStreamHandle
{
    static constexpr u32 kModeRegions = 0;
    static constexpr u32 kModeDistance = 1;

    const CGTextureStreamingData* data = nullptr;
    i64 row = -1;
    f32 priority = 0.0f;

    // Keeps the data and the priority and registers the data when it names textures and a streamer is installed
    // (row -1 otherwise); the registration's code (a failed one keeps row -1). A handle still registered is
    // released first.
    ErrCode Init(const CGTextureStreamingData* streamingData, f32 streamingPriority);
    // Asks the streamer for the row's textures as seen from viewer (world position, metres) for an object in the
    // world sphere {x, y, z, radius}: by the viewer's region when the data has regions, else by the distance to the
    // sphere less the priority. Nothing without a row or a streamer.
    void Request(const f32 viewer[3], const f32 sphere[4]) const;
    // Unregisters the row (the streamer's code) and sets it to -1; the data is forgotten. 0 when there is no row.
    ErrCode Release();
    // The mode a request of this handle's data takes.
    u32 RequestMode() const;
};
} // namespace NZyrEngine
