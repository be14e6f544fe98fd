// The server's collision rule set. It listens to the physics world's "collision" records, keeps those whose two
// bodies lie in the server's own zone and belong to game entities, and once per server sub-step dispatches each
// to the rules registered for the pair of the two entities' categories. Each record names a reporting body (A);
// the categories are tried longest prefix first, every prefix of B against A's whole category before A is cut
// ("actor|player" x "actor|npc|trib", then x "actor|npc", x "actor", then "actor" x ...), and a rule answering 0
// ends the event. An entity removed or re-created (its 3-bit generation changed) between the physics step and the
// processing is not dispatched.
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "game/qorvale/server/rules/rule_table.h"
#include "physics/event_records.h"

namespace NZyrEngine
{
class CQorServer;
struct CPhContact;
struct SQorEntity;

// One collected collision record with its two entities.
struct SQorCollisionEvent
{
    SPhCollisionEventRecord record;
    u64 idA = ~0ull;
    u64 idB = ~0ull;
    // Valid only while the event is processed.
    SQorEntity* entityA = nullptr;
    SQorEntity* entityB = nullptr;
    u32 generationA = 0;
    u32 generationB = 0;
};

// A pending attack between two players' forms (kept by the player mechanics): who was charging, spawning,
// rampaging or shielding, the contact and each side's shield value and strength level.
struct SQorPendingAttack
{
    // Side flags: bit 0 A's shield raised, 1 B's; 2 A charging, 3 B's; 4 A spawning, 5 B's; 6 A rampaging, 7 B's.
    static constexpr u32 kShieldA = 1u << 0;
    static constexpr u32 kChargingA = 1u << 2;
    static constexpr u32 kSpawningA = 1u << 4;
    static constexpr u32 kRampagingA = 1u << 6;

    u32 start = ~0u;
    u32 sideFlags = 0;
    u64 idA = ~0ull;
    u64 idB = ~0ull;
    CVector3 pointA = {0.0f, 0.0f, 0.0f};
    CVector3 pointB = {0.0f, 0.0f, 0.0f};
    CVector3 velocityA = {0.0f, 0.0f, 0.0f};
    CVector3 velocityB = {0.0f, 0.0f, 0.0f};
    CVector3 contactPoint = {0.0f, 0.0f, 0.0f};
    CVector3 normal = {0.0f, 0.0f, 0.0f};
    f32 shieldA = 0.0f;
    f32 shieldB = 0.0f;
    f32 levelA = 0.0f;
    f32 levelB = 0.0f;
};

// The entity's 3-bit generation (flag bits 31-33).
u32 QorEntityGeneration(const SQorEntity* entity);
// The contact's normal on the reporting side (side 0 the stored one, 1 negated), turned round when it points away
// from centre (the reporting body's), so it points towards the reporting body whichever way the contact stores it.
CVector3 QorNormalTowards(const CPhContact& contact, u32 side, const CVector3& centre);

class CQorCollisionRules
{
public:
    CQorCollisionRules() = default;
    ~CQorCollisionRules() { Reset(); }
    CQorCollisionRules(const CQorCollisionRules&) = delete;
    CQorCollisionRules& operator=(const CQorCollisionRules&) = delete;

    // Subscribes to the current world's collision records (key "collision") for server and registers the rules.
    void Init(CQorServer* owner);
    // Inserts the 34 rules.
    void RegisterRules();
    // The listener: appends a record of the server's zone whose two bodies belong to entities; answers 0.
    static int Collect(void** context, const void* record);
    // Dispatches every collected event (entities looked up again) and empties the list.
    void Process();
    // Runs the rules of one event by the two category texts; 0 when a rule ended it, else 1.
    int Dispatch(const char* categoryA, const char* categoryB, SQorCollisionEvent* event);
    // Empties the table, unsubscribes and forgets the server.
    void Reset();

    // ---- Rows (0 ends the dispatch) ----
    int OnPlayerPlayer(SQorCollisionEvent* event);
    int OnPlayerNpc(SQorCollisionEvent* event);
    int OnPlayerTrib(SQorCollisionEvent* event);
    int OnShotHitPlayer(SQorCollisionEvent* event);
    int OnPlayerPlatform(SQorCollisionEvent* event);
    int OnSpawningPlatform(SQorCollisionEvent* event);
    int OnSpawningActor(SQorCollisionEvent* event);
    int OnCompoundPairOnce(SQorCollisionEvent* event);

    // ---- Spawn impacts ----
    // The landing of a player dropping in (or landing after the match) on the event's contact.
    void ApplySpawnImpact(u32 slot, SQorCollisionEvent* event);
    // Ends a drop-in without a contact: the landing blast is queued.
    void QueueSpawnImpact(u32 slot);

    // ---- Player hits ----
    // Resolves a pending attack whose window ended; and an immediate contact or bump.
    void OnPlayerHitPlayer(const SQorPendingAttack& attack);
    void OnRampageHit(const SQorPendingAttack& attack);

    CQorRuleTable table;
    CQorServer* server = nullptr;
    // The ball bounced on a platform in this sub-step (cleared as each sub-step's events are processed).
    bool ballBounced = false;
    i64 subscription = -1;
    CArray<SQorCollisionEvent> pending{32};
};
} // namespace NZyrEngine
