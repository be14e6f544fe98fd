#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "game/qorvale/environment/qor_environment.h"
#include "os/time_source.h"

#include <cstddef>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
class CQorCommon;
struct CPhBody;
struct SPhFeatureRef;

// The contact sphere of a player, the ball or a tracked entity: the pushes gathered this step (push A moves the
// body with velocity, push B without), each with its number of contributions, then the previous (first) and the
// current (second) sample's centre and radius.
struct SQorContactSphere
{
    CVector3 pushA = {0.0f, 0.0f, 0.0f};
    f32 pushACount = 0.0f;
    CVector3 pushB = {0.0f, 0.0f, 0.0f};
    f32 pushBCount = 0.0f;
    CVector3 previousCentre;
    f32 previousRadius = 0.0f;
    CVector3 centre;
    f32 radius = 0.0f;
    SQorContactSphere();
};

struct SQorNpcSphere
{
    u64 id;
    SQorContactSphere sphere;
};

// A charge collision between entities A and B. startTime (environment clock, µs) -1 while fresh, -2 once it is
// over; direction is the unit contact normal from B toward A; the strengths of A and B are 0 for a weak and 1 for a
// strong charge.
struct SQorChargeCollision
{
    static constexpr i64 kOver = -2;

    i64 startTime;
    u64 idA;
    u64 idB;
    CVector3 centreA;
    CVector3 centreB;
    SPhItemHandle bodyA;
    SPhItemHandle bodyB;
    CVector3 midpoint;
    CVector3 direction;
    f32 strengthA;
    f32 strengthB;
    u8 reserved[24];
};

// A rigid attachment of entity B to entity A: the bodies' indexes in their entities' body lists, the surface
// feature of A's body that holds B (feature index, kind, then zeros), B's rotation relative to the feature frame
// and, in memory only, A's local frame at the feature. The first 56 bytes are what the server's attach-pair stream
// carries.
struct SQorAttachPair
{
    u64 idA = ~0ull;
    u64 idB = ~0ull;
    u16 bodyA = 0;
    u16 bodyB = 0;
    i32 feature[5] = {-1, 3, 0, 0, 0};
    CVector4 rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    f64 localFrame[16] = {1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0};
};
static_assert(offsetof(SQorAttachPair, feature) == 20 && offsetof(SQorAttachPair, rotation) == 40);

// A carry: the carrier, the carried entity and 40 bytes of the carry rules' own (zero when made).
struct SQorCarry
{
    u64 carrierId = ~0ull;
    u64 carriedId = ~0ull;
    u8 fields[40] = {};
};
static_assert(sizeof(SQorCarry) == 56);

// Two entities that must not collide: their ids, for how long (s, +infinity unless the caller sets it) and the
// caller's kind.
struct SQorCollisionException
{
    u64 firstId = ~0ull;
    u64 secondId = ~0ull;
    f32 time = std::numeric_limits<f32>::infinity();
    i32 kind = 0;
};
static_assert(sizeof(SQorCollisionException) == 24);

// A key of the platform's keyframe track: rotation, position (zone space), scale (1), speed to the next key (units
// or degrees per second) and a zero.
struct SQorPlatformKey
{
    CVector4 rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    CVector3 position = {0.0f, 0.0f, 0.0f};
    f32 scale = 1.0f;
    f32 speed = 0.0f;
    f32 zero = 0.0f;
};
static_assert(sizeof(SQorPlatformKey) == 40);

// The tilting platform's rigid state that the caller keeps between steps (doubles where marked), and its
// settings: maxTilt (degrees; 0 selects the keyframe track, negative turns both off), torqueScale, springRate and
// uprightPull.
struct SQorPlatformState
{
    f64 inverseInertia[9] = {};
    f64 rotation[4] = {0.0, 0.0, 0.0, 1.0};
    CVector3 angularVelocity = {0.0f, 0.0f, 0.0f};
    CVector3 springState = {0.0f, 0.0f, 0.0f};
};
struct SQorPlatformSettings
{
    f32 maxTilt = 0.0f;
    f32 torqueScale = 0.0f;
    f32 springRate = 0.0f;
    f32 uprightPull = 0.0f;
};

class IQorMatchLink;

// A player's state record: 43 words; the two blend levels are 6-bit integers at bytes 100 and 104.
struct SQorPlayerState
{
    u32 words[43] = {};
    // Level A and B as i32 (0..63 normally).
    i32& LevelA() { return reinterpret_cast<i32&>(words[25]); }
    i32& LevelB() { return reinterpret_cast<i32&>(words[26]); }
    // The state of a player at the start of a match: all zero, then flag bit 24, the empty symbol at byte 8,
    // the levels at bytes 36, 40 and 104 at 63 and -1 at byte 140 (level A 0, level B 1).
    void Reset();
};
static_assert(sizeof(SQorPlayerState) == 172);

// A bound member call of a deferred event: called as function(target + adjustment, arguments, payload, length).
struct SQorBoundCallback
{
    void (*function)(void* target, const u8* arguments, const u8* payload, u64 length);
    i64 adjustment;
};
static_assert(sizeof(SQorBoundCallback) == 16);

// The byte queue of deferred calls and its flags (bit 0: being drained). Records are taken from a read offset;
// the bytes before it are dropped when the queue runs empty or once they are more than half of it.
struct SQorDeferredEventQueue
{
    static constexpr u32 kFlagDraining = 1;
    // Bytes of a record before its payload.
    static constexpr u64 kHeaderBytes = 72;

    // Bytes of the records not yet taken.
    u64 Pending() const { return bytes.Count() - readOffset; }

    CArray<u8> bytes{32};
    // Start of the first record not yet taken.
    u64 readOffset = 0;
    u32 flags = 0;
    // Spin lock of appends made from entity jobs.
    std::atomic<u32> lock{0};
};

// A 6-bit level of a player state (0..63) as a real: level / 63.
inline f32 DequantizeLevel63(const i32* level)
{
    return static_cast<f32>(*level) / 63.0f;
}
// A value quantised in thirtieths as a real.
inline f32 DequantizeLevel30(const i32* value)
{
    return static_cast<f32>(*value) / 30.0f;
}

// Runs one deferred-event record (at record) and returns its size in bytes.
inline u64 PerformDeferredEvent(const u8* record)
{
    u64 size = 0;
    u8* target = nullptr;
    SQorBoundCallback callback = {};
    std::memcpy(&size, record, 8);
    std::memcpy(&target, record + 48, 8);
    // Word by word: a record just copied in 16-byte blocks forwards each word from one store (a 16-byte read
    // across two of them would wait for both to reach the cache).
    std::memcpy(&callback.function, record + 56, 8);
    std::memcpy(&callback.adjustment, record + 64, 8);
    if (callback.function != nullptr)
        callback.function(target + callback.adjustment, record + 16, record + 72,
                          size - SQorDeferredEventQueue::kHeaderBytes);
    return size;
}

// The interaction volume of a grab or vacuum query.
struct SQorInteractionShape
{
    CVector3 fromCentre;
    f32 fromRadius;
    CVector3 toCentre;
    f32 toRadius;
    CVector3 baseNormal;
    f32 baseOffset;
    f32 bottom;
    f32 top;
    CVector3 cutoffNormal;
    f32 cutoffOffset;
    f32 lookAtWeight;
};

// The part of the environment that the match client and the match server
// share: the fixed physics step, per-player configurations, contact spheres,
// charge collisions and the deferred-event queue of the outermost common
// environment. The player accessors (slots 5-19) are the client's and the
// server's; a common environment without them cannot be built.
class CQorCommon : public SQorEnvironment
{
public:
    static constexpr u32 kChargeCollisionRoom = 64;
    static constexpr u32 kNpcSphereRoom = 16;
    static constexpr u32 kPlatformKeyRoom = 4096;
    static constexpr u32 kPlatformKeyGrowStep = 1024;
    static constexpr f32 kDeferredBudget = 0.003f;
    static constexpr u64 kFormTextBytes = 2048;

    // The fiber that drains the deferred-event queue one record at a time: each record is copied out (to the
    // stack up to 1,024 bytes, else to one heap block) before its runner runs, so a runner may append records
    // (they land after the remaining ones) and may yield the fiber. Finish performs every remaining record before
    // the fiber goes; records the fiber cannot run (no OS fiber, or it has finished) run on the calling thread.
    class CDeferredEventFiber : public CFiber
    {
    public:
        explicit CDeferredEventFiber(CQorCommon* owner) : m_owner(owner) {}
        void Run() override;
        // Drains the queue (see above), clears the running bit and deletes the OS fiber.
        void Finish() override;
        // Drains the queue without stopping the fiber.
        void Flush();

    private:
        CQorCommon* m_owner;
        u32 m_running = 1;
    };

    // The environment with a fixed physics step in microseconds, which the zone in use takes as its own step.
    CQorCommon(CQorvale* engine, int ownNode, u64 stepMicros, CSymbol64 name, u32 viewportMask,
               SQorEnvironment* parent);
    ~CQorCommon() override;

    // As the environment's, and the player configurations, charge collisions, carries and exceptions go too.
    void Reset() override;

    // Slot 0: 1 when id is entity A or B of a live charge collision.
    int IsInChargeCollision(u64 id) override;

    // Slots of the match client and server.
    virtual SQorEntity* GetEntityA() = 0;
    virtual SQorEntity* GetEntityB() = 0;
    virtual SQorEntity* GetPlayerEntity(u64 slot) = 0;
    virtual SQorEntity* GetActivePlayerEntity(u64 slot) = 0;
    virtual CPhBody* GetPlayerBody(u64 slot) = 0;
    virtual void* GetPlayerRecord(u64 slot) = 0;
    virtual const char* GetPlayerFormText(u64 slot) = 0;
    virtual u64 GetPlayerClass(u64 slot) = 0;
    virtual u64 GetPlayerBits9to24(u64 slot) = 0;
    virtual u64 GetPlayerBits25to40(u64 slot) = 0;
    virtual void* GetPlayerController(u64 key) = 0;
    virtual SQorPlayerState* GetPlayerState(u64 slot) = 0;
    virtual i64 GetPlayerSlotOfEntity(u64 id) = 0;
    virtual CSymbol64* GetGameType(CSymbol64* out) = 0;
    virtual int IsTeamGameType() = 0;

    // The queue of the outermost common environment of the parent chain.
    SQorDeferredEventQueue* GetDeferredEventQueue()
    {
        return parent == nullptr ? &deferredEvents : OutermostDeferredEventQueue();
    }
    // The same walked up the parent chain.
    SQorDeferredEventQueue* OutermostDeferredEventQueue();
    // Appends a record of 72 + length bytes; false (queue unchanged) when out of memory.
    static bool AppendDeferredEvent(SQorDeferredEventQueue* queue, void* target, const SQorBoundCallback& callback,
                                    const u8 (&arguments)[32], const void* payload, u64 length);
    // True while the outermost queue holds bytes or is being drained.
    bool HasDeferredEvents();
    // Performs the first record of the outermost queue from a copy and removes it; false when the queue is empty.
    bool PerformNextDeferredEvent();
    // Drains the queue synchronously (the client calls it when a match has loaded).
    void FlushDeferredEvents() { deferredFiber.Flush(); }
    // Yields the deferred-event fiber (forced or by its budget) when called from inside it; nothing otherwise.
    void YieldIfDeferred(bool force);
    // The deferred callback of an entity's replicated script message: arguments {u64 entity id, u64 message,
    // u32 kind, f32 real, u64 symbol}, the text as payload; posted to the entity's script queue when the entity
    // of environment (an SQorEnvironment) still exists.
    static void DeliverEntityScriptMessage(void* environment, const u8* arguments, const u8* payload, u64 length);

    // Appends an attach pair with its defaults; null when out of memory.
    SQorAttachPair* AddAttachPair();
    // Fixes body attached onto host at host's surface feature: attached is turned so that its up (0, 1, 0)
    // follows the surface normal there, the pair is recorded (idA the host) and the two bodies stop colliding.
    // False, with nothing recorded, when a body or its entity is missing or either body is kinematic with a
    // particle radius.
    bool AttachBodies(CPhBody* host, CPhBody* attached, const SPhFeatureRef& feature);
    // Appends a carry with no ids; null when out of memory.
    SQorCarry* AddCarry();
    // Appends a collision exception of kind with no ids and no time limit; null when out of memory.
    SQorCollisionException* AddException(i32 kind);
    // Interaction pruning: every entry that names id goes (the last entry moves into its place). The attach pairs
    // whose host is id, with the no-collision pair between the two root bodies when both exist; the carries whose
    // carrier or carried entity is id; the exceptions naming id either way; the pending attacks of id, whatever
    // their state.
    void RemoveAttachPairsOf(u64 id);
    void RemoveCarriesOf(u64 id);
    void RemoveExceptionsOf(u64 id);
    void RemovePendingAttacksOf(u64 id);
    // Appends a fresh charge collision (first word -1); null when out of memory.
    SQorChargeCollision* AddChargeCollision();
    // A charge collision of A and B from their contact spheres blended by t; null when one exists, when an
    // entity, its body or its sphere is missing.
    SQorChargeCollision* CreateChargeCollision(u64 idA, u64 idB, f32 t);
    // The match's work at the "preext" stage.
    void RunCustomShapeStage(bool custom, bool play);

    // Weapon launches (weapon ramps and the launch built from them).
    // Ramp name of weapon at charge: a random value in the band the charge selects, times scale, clamped to the
    // ramp's corners.
    f32 EvalWeaponRamp(const char* weapon, f32 charge, f32 scale, const char* ramp);
    // direction x the "acceleration" ramp + the zone's world gravity x the "gravity" ramp.
    CVector3 GetLaunchAcceleration(const char* weapon, f32 charge, f32 scale, const CVector3& direction);
    // The launch of slot's shot from muzzle: spreads *direction (written back), the start point, velocity and
    // acceleration; nothing without the slot's player entity and its root body.
    void ComputeLaunch(u64 slot, const char* weapon, CVector3* direction, f32 charge, f32 scale,
                       const CVector3& muzzle, CVector3* start, CVector3* velocity, CVector3* acceleration);

    // Carry and charge-collision constraints.
    // One carry constraint step with gap (units).
    void ApplyCarry(const SQorCarry& carry, f32 gap);
    // One charge-collision constraint step.
    void ApplyChargeCollision(const SQorChargeCollision& record);
    // True when a and b are carrier and carried of a carry, either way round.
    bool IsCarryPair(u64 a, u64 b) const;
    // The kind of the first exception naming a and b either way round; 0 when none.
    u32 GetExceptionKind(u64 a, u64 b) const;
    // True when a charge collision record (finished or not) names a and b either way round.
    bool HasChargeCollisionRecord(u64 a, u64 b) const;

    // Contact spheres and pair upkeep, run at the "preext" stage.
    // Samples every sphere (first: the previous sample; else the current one after a centre update) and sets the
    // bodies' constraint overrides; first also marks the bodies of every paired entity touched.
    void SampleContactSpheres(bool first);
    // The contact stage: second samples, every pair test, then the pushes applied.
    void RunContactSpheres();
    // The sweep test of one pair (see the source for the rules); normal null for none.
    void TestContactPair(SQorEntity* a, SQorEntity* b, SQorContactSphere* sphereA, SQorContactSphere* sphereB,
                         f32 strengthA, f32 strengthB, bool charge, bool mark, bool grownMark,
                         const CVector3* normal);
    // The rest of the pair test for a pair whose spheres met at time m of the step.
    void MeetContactPair(SQorEntity* a, SQorEntity* b, SQorContactSphere* sphereA, SQorContactSphere* sphereB,
                         f32 strengthA, f32 strengthB, bool charge, bool mark, bool grownMark, const CVector3* normal,
                         f32 m);
    // Applies and clears the sphere's pushes scaled by strength (body may be null).
    void ApplyContactPushes(SQorContactSphere* sphere, CPhBody* body, f32 strength);
    // Every carry constraint with the gap "carry_separation".
    void ApplyCarrySeparation();
    // Keeps every attach pair rigid; removes broken ones.
    void UpdateAttachPairs();
    // Removes attach pair index (the last moves into its place), dropping its no-collision pair.
    void RemoveAttachPair(u64 index);
    // Puts the entity's force-field spheres on its root body and sets their collectable bit.
    void PlaceCollectableSpheres(SQorEntity* entity);
    // Bends trib projectiles toward enemy players within their weapon's autotarget cone.
    void AutotargetTribProjectiles();
    // Starts tracking a non-player entity's contact sphere (nothing when tracked already); false when out of room.
    bool TrackNpcSphere(u64 id);

    // The platform.
    // One platform step (keyframe track or tilt, see the source); key receives the track's current key.
    void UpdatePlatform(SQorPlatformState* state, const SQorPlatformSettings& settings, f32 dt, f32 time,
                        SQorPlatformKey* key);
    // Puts the zone back at rest and the caller's state with it.
    void ResetPlatform(SQorPlatformState* state);
    // Stops the keyframe track.
    void StopPlatformTrack();
    // Track builders from a peer's values: a lift through heights, a path through (x, z) pairs (count = values),
    // a turn through angles (degrees). False (reported, track stopped) for a non-finite start, duration or value;
    // a count of 0 (1 for the path) or a duration under 2^-22 leaves no track.
    bool SetVerticalTrack(f32 start, f32 duration, const f32* values, u64 count);
    bool SetPathTrack(f32 start, f32 duration, const f32* values, u64 count);
    bool SetRotationTrack(f32 start, f32 duration, const f32* values, u64 count);
    // Sets the random-shape strength of slot's form by its out state.
    void SetPlayerOutState(u64 slot);

    // Per-player configuration.
    // Rebuilds the slot's database from the player's form text and class; false (reported) on failure.
    bool BuildPlayerConfig(u64 slot);
    void DropPlayerConfigs();
    // A class parameter blended by the two levels; 0 without a built configuration.
    f32 GetPlayerParam(u64 slot, CSymbol64 path, f32 levelA, f32 levelB);
    // GetPlayerParam with the player's own levels (A 0, B 1 without a state record).
    f32 GetPlayerParam(u64 slot, CSymbol64 path);
    void GetGrabShape(u64 slot, CSymbol64 prefix, const CVector3& facing, SQorInteractionShape* out);
    void GetVacuumShape(u64 slot, const CVector3& facing, SQorInteractionShape* out);
    // The first slot whose player entity has id, -1 when none.
    i64 FindPlayerSlotOfEntity(u64 id);
    // The symbol at "resource|scene" of the slot's configuration; the empty symbol when none.
    CSymbol64 GetPlayerSceneSymbol(u64 slot);

    u64 physicsStepMicros;
    CJson* playerConfigs[8] = {};
    SQorContactSphere ballSphere;
    SQorContactSphere playerSpheres[8];
    CArray<SQorChargeCollision> chargeCollisions{32};
    CArray<SQorCarry> carries{32};
    CArray<SQorCollisionException> collisionExceptions{32};
    CArray<SQorAttachPair> attachPairs{32};
    u32 clockOffsetMicros = 0;
    u8 playerConfigMask = 0;
    STimer matchTimer = {};
    u64 platformEntityId = ~0ull;
    CArray<SQorNpcSphere> npcSpheres{32};
    // The entities of npcSpheres as the contact stage looked them up (its scratch).
    CArray<SQorEntity*> npcEntities{32};
    f32 platformTrackTime[2] = {};
    CArray<SQorPlatformKey> platformKeys{kPlatformKeyGrowStep};
    SQorDeferredEventQueue deferredEvents;
    // The match server or client that owns this environment (not owned; null: none, as in the tools).
    IQorMatchLink* matchLink = nullptr;
    f32 deferredBudget = kDeferredBudget;
    CDeferredEventFiber deferredFiber;

private:
    const SQorContactSphere* SphereOf(SQorEntity* entity);
    void ShapeCore(u64 slot, CSymbol64 prefix, const CVector3& facing, SQorInteractionShape* out, CVector3* d);
};
} // namespace NZyrEngine
