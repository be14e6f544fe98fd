// The work that the client's message handlers hand on, in the form worker (client, fixed part, tail, tail size):
// entity and player creation, round preparation, the round presentation's deferred steps and the platform's
// cloth contacts. They run at once or from the deferred-event queue (see the handlers). The parts of the game
// that do this work install their operations here; until then each entry is a stand-in that does nothing. The
// entity creation, the round presentation's steps (pre-round, pre-transition, pre-show) and the cloth's contacts
// are the client's own by default. Every run of
// a kind is counted.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CQorClient;

enum class EQorClientWorker : u32
{
    CreateEntity,
    CreateClientOnlyEntity,
    CreatePlayer,
    CreatePlatformComponent,
    PrepareRound,
    PreRound,
    PreTransition,
    PlayersPrepared,
    PreShow,
    PlatformCloth,
    Count,
};

using QorClientWorker = void (*)(CQorClient* client, const u8* fixed, const u8* tail, u64 tailSize);

// The worker in use of a kind.
QorClientWorker GetClientWorker(EQorClientWorker kind);
// Installs a worker (null puts the default back).
void SetClientWorker(EQorClientWorker kind, QorClientWorker worker);
// Puts every default back and clears the counts.
void ResetClientWorkers();
// Runs of a kind since the last reset.
u64 GetClientWorkerCalls(EQorClientWorker kind);

// Applies pending entity update index of the client's list (on a task worker of the update job; each index once).
using QorEntityUpdateApplier = void (*)(CQorClient* client, u32 index);
// Installs the applier (null puts back the client's own, which writes the record into its entity's body).
void SetEntityUpdateApplier(QorEntityUpdateApplier applier);
// Applies pending update index through the installed applier.
void ApplyPendingEntityUpdate(CQorClient* client, u32 index);

// Runs the worker of kind at once with the message's fixed part (fixedSize bytes) and tail.
void RunClientWorker(CQorClient* client, EQorClientWorker kind, const u8* fixed, const u8* tail, u64 tailSize);
// Appends the worker call to the client's deferred-event queue with a copy of the fixed part and the tail, which
// must follow the fixed part in memory (as a message payload does); false (queue unchanged) when out of memory.
bool QueueClientWorker(CQorClient* client, EQorClientWorker kind, const u8* payload, u64 fixedSize, u64 length);
} // namespace NZyrEngine
