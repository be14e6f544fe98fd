#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Audio-device notices over SDL: an event watch sees output devices arrive and leave (capture devices are
// ignored), sets the lower engine's device-changed flag and wakes the audio thread, so the output reopens on the
// next render step.

// Starts watching (called after the lower engine's initialisation succeeded); false when SDL's event system can't
// be started.
bool AuRegisterDeviceNotifications();
// Stops watching.
void AuUnregisterDeviceNotifications();
// Reports a device change: the device-changed flag and a wake of the audio thread, when the audio manager exists.
void AuReportDeviceChange();
// Device changes reported since the process started.
u64 AuDeviceChangeCount();

// The id of an output device name: 32-bit FNV-1 of the name's first 258 bytes folded to lower case.
u32 AuDeviceIdFromDeviceName(const char* deviceName);

namespace AU
{
// The id of the first output device whose name contains name; all ones when none does or for null.
u32 GetDeviceIdFromName(const char* name);
} // namespace AU
} // namespace NZyrEngine
