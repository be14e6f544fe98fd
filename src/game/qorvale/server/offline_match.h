// The offline match the local user's scripts spawned, as the match server reads it: whether one was spawned and
// the settings it was spawned with. The front end installs it; without it no match counts as spawned offline and
// every setting reads as absent.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CJson;

struct SQorOfflineMatch
{
    bool spawned = false;
    // The offline-match settings ("no_rounds", "no_chooser", "no_tribs", "no_powers", "options|disasters"); null
    // for none.
    const CJson* settings = nullptr;
};

// Installs the offline match the server reads (not owned; null removes it).
void SetQorOfflineMatch(const SQorOfflineMatch* match);
// True when an offline match was spawned.
bool IsSpawnedOffline();
// Spawned offline with the setting on: rounds without end, no chooser (the pre-transition and pre-show take no
// time), no tribs, no powers.
bool IsOfflineNoRounds();
bool IsOfflineNoChooser();
bool IsOfflineNoTribs();
bool IsOfflineNoPowers();
// Spawned offline with "options|disasters" false (it reads as true when absent).
bool IsOfflineDisastersOff();
} // namespace NZyrEngine
