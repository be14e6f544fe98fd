// The vacuum: every frame each player's query finds the collectables (loose tribs, gibs and plain "actor|npc"
// pick-ups) inside the vacuum shape in front of it, or anywhere in its magnet sphere while the magnet power is on;
// each collectable then goes to the nearest player that found it, and the attraction pulls it toward that player.
//
// Both passes run as parallel jobs, one item per player for the query and one per (player, collectable) pair for
// the attraction. A query item writes only its own visitor and its own player's candidate list; an attraction item
// writes only its one collectable (the assignment gives each collectable to one player); everything else they read
// (configuration, player bodies, the zone's grids) does not change while they run.
#pragma once

#include "base/types.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/server/rules/body_query.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CQorServer;
struct CPhBody;
struct SQorEntity;
struct SQorPlayerRecord;

struct SQorVacuumVisitor
{
    // Bit 0 of flags: the player may take tribs (it holds fewer than its "collectables|max_tribs").
    static constexpr u32 kCanTakeTribs = 1;

    // One query item: fills the slot's player's candidate list (see the header comment).
    void Run(CQorServer* owner, u32 slot);

    CQorServer* server = nullptr;
    SQorPlayerRecord* record = nullptr;
    u32 slot = 8;
    u32 flags = 0;
    // The clock (microseconds) and the delay after an entity's creation before it can be vacuumed.
    u32 now = 0;
    u32 spawnDelay = 0;
    // Used while the player's magnet flag is set: centre and radius.
    CVector4 magnet = {0.0f, 0.0f, 0.0f, 0.0f};
    bool magnetOn = false;
    SQorInteractionShape shape = {};
    // The query's own buffers (items run on several threads at once).
    SQorBodyQueryBuffers buffers;
};

// One collectable given to one player for the attraction, and one player's claim on a collectable.
struct SQorVacuumPair
{
    u32 slot;
    u64 id;
};
struct SQorVacuumClaim
{
    u64 id;
    f32 distance;
    u32 slot;
};

// The vacuum candidate test of one body (the query's visitor).
void QorVisitVacuumCandidate(void* visitor, CPhBody* body, u16 part);
} // namespace NZyrEngine
