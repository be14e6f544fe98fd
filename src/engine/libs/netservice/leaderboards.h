#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CJson;

// The provider's leaderboards object; what its operations do is the provider's.
class CNSLeaderboards
{
public:
    // Slot 0: starts with the game's leaderboard definitions.
    virtual void Init(CJson* definitions) = 0;
    // Slot 1: stops at the user object's teardown.
    virtual void Shutdown() = 0;
    // Slot 2: refreshes (the lobby browser asks).
    virtual void Update() = 0;

protected:
    ~CNSLeaderboards() = default;
};

// The program keeps one leaderboards object, taken from the provider module by NSInitLeaderboards.
// True when the provider module gives a leaderboards object.
bool NSHasLeaderboards(void* providerModule);
// Keeps the provider's object and starts it with the definitions; nothing when the provider has none.
void NSInitLeaderboards(void* providerModule, CJson* definitions);
// Refreshes the kept object, if any.
void NSUpdateLeaderboards();
// Stops the kept object, if any, and forgets it.
void NSShutdownLeaderboards();
} // namespace NZyrEngine
