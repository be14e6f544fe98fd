#pragma once

#include "os/sync.h"

namespace NZyrEngine
{
// State shared by Init, Term and the public calls.

// The audio thread's wake event (auto-reset), made at Init and closed at Term.
SysEventHandle& AuWakeEvent();
// Resets the priorities of the volume threshold and the voice limit to 3 and forgets the stored platform name.
void AuResetBankLevelSettings();
// Puts the volume threshold (-96.3 dB) and the voice limit (256) back to their defaults: the values banks set
// belong to the run that loaded them.
void AuResetBankLevelValues();
// Frees the stored platform name.
void AuFreePlatformName();
} // namespace NZyrEngine
