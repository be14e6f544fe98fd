#pragma once

#include "engine/soundengine/lowerengine/plugin_interface.h"

namespace NZyrEngine
{
// What a bus volume callback may change once per frame, before the bus passes its mix on: the gain matrix from the
// bus's channels to its parent's (input-major, rows of the parent's channel count rounded up to 4, filled with the
// bus's 2-D pan or downmix) and a gain (starting at 1) that multiplies the bus's linear volume. The bus's volume,
// its input interface and its parent's mixer context (null without a mixer) are there to read.
struct AuBusVolumeRequest
{
    f32* matrix;
    AuChannelLayout busLayout;
    AuChannelLayout parentLayout;
    const f32* volume;
    f32* gain;
    CAuMixerInputContext* input;
    CAuMixerPluginContext* parentMixer;
};

// The volume callbacks of buses, by bus id (bus id 0 never calls one). Audio thread only.
using AuBusVolumeCallback = void (*)(u32 busId, AuBusVolumeRequest& request, void* cookie);
namespace AuBusVolume
{
// Registers (or with a null callback removes) the callback of a bus: 1; 31 for bus id 0; 52 when the table is full
// (64 buses).
AuResult Register(u32 busId, AuBusVolumeCallback callback, void* cookie);
bool Has(u32 busId);
// Calls the bus's callback: true when one is registered.
bool Call(u32 busId, AuBusVolumeRequest& request);
// Forgets every callback.
void Clear();
} // namespace AuBusVolume
} // namespace NZyrEngine
