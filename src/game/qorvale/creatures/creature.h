#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CQorCommon;
struct CPhBody;
struct SQorEntity;

// The five drawing calls of a creature's debug panel; the debug GUI fills them (each does nothing while the GUI
// does not draw).
class IQorDebugPanel
{
public:
    virtual ~IQorDebugPanel() = default;
    virtual void Spacing(int lines) = 0;
    virtual void Text(const char* text) = 0;
    // colour: red, green, blue, alpha in [0, 1].
    virtual void TextColored(const f32 colour[4], const char* text) = 0;
    virtual void Indent() = 0;
    virtual void Unindent() = 0;
};

// The behaviour record of a computer-controlled creature: an ordinary game
// entity (found again by id on every use) steered by this record on the match
// server. The server's creature pool creates one per creature entity, updates
// it once per step and destroys it with the entity. Every operation does
// nothing (or only changes state) while the entity or its root body is gone.
struct SQorCreature_
{
    // States.
    static constexpr u32 kTracking = 0;
    static constexpr u32 kRoaring = 1;
    static constexpr u32 kCharging = 2;

    SQorCreature_(CQorCommon* owner, u64 id, u32 creatureKind) : environment(owner), entityId(id), kind(creatureKind) {}
    virtual ~SQorCreature_() = default;
    SQorCreature_(const SQorCreature_&) = delete;
    SQorCreature_& operator=(const SQorCreature_&) = delete;

    // 1 glob, 2 prey; 0 for the base.
    virtual u32 GetKind() const { return 0; }
    // Sets the point to steer to (from is not used).
    virtual void SetTargetPoint(const CVector3& from, const CVector3& to);
    // One step of dt seconds.
    virtual void Update(f32 dt);
    // Draws the creature's panel into the open debug window.
    virtual void DrawDebug(IQorDebugPanel& panel) = 0;

    CQorCommon* environment;
    u64 entityId;
    u32 kind;
    u32 state = kTracking;
    f32 acquisitionTimer = 0.0f;
    u64 ownerSlot = ~0ull;
    u64 targetSlot = ~0ull;
    CVector3 targetPoint = {0.0f, 0.0f, 0.0f};
    f32 stateTimer = 0.0f;
    CVector3 springRate = {0.0f, 0.0f, 0.0f};
    CVector4 facing = kQuatIdentity;
};

// The steering both kinds share: a critically damped spring pulls the body's
// velocity toward a desired one, a detour walks around the platform's pivot
// when the target cannot be seen, and the glob's roaring and charging states.
struct SQorPredator_ : SQorCreature_
{
    using SQorCreature_::SQorCreature_;

    void SetTargetPoint(const CVector3& from, const CVector3& to) override;
    // The tracking step of the kind.
    virtual void Track(f32 dt) = 0;
    // Roaring: walks at the frozen target point, pressing the body down, until its time runs out.
    virtual void Roar(f32 dt);
    // Charging: runs at the frozen target point until its time runs out.
    virtual void Charge(f32 dt);

    // The creature's entity and its root body (null when gone).
    SQorEntity* Entity() const;
    CPhBody* RootBody() const;
    // A tuning real of the creature's configuration entry ("creaturespool|creatures[<kind>][3]|<key>", 0 missing).
    f32 Tuning(const char* key) const;
    // The new velocity of the spring toward desired with smoothing time s (s) over dt (s); updates the spring rate.
    CVector3 SteerVelocity(const CVector3& desired, f32 smoothing, f32 dt, const CVector3& velocity);
    // The direction around the platform's pivot toward the target's side; *stop when the body is on the pivot.
    CVector3 DetourAroundPivot(const CVector3& direction, const CVector3& bodyCentre, bool* stop) const;
    // True when no fixed or level body blocks the segment from the body's centre to the target point.
    bool HasLineOfSight(const CPhBody* body) const;
    // Clears the hunt and picks a new ground point to wander to.
    void ResetToWander();
    // Moves the target point onto the hunted player (wanders when the target left play).
    void RefreshTargetPoint();
    void StartRoar();
    void StartCharge();
    // Turns the entity toward the target point across gravity.
    void FaceTarget(f32 dt);
    // Counts the acquisition timer down and picks a new target when it runs out.
    void Acquire(f32 dt);
    // The zone's gravity vector (world gravity plus the zone's own), zero without a zone.
    CVector3 ZoneGravity() const;
    // The panel lines after the header.
    void DrawPanel(IQorDebugPanel& panel);
};

// The creature of kind (1 glob, 2 prey) for entity id, allocated from the thread's current allocator; null for
// any other kind or when memory runs out.
SQorCreature_* CreateCreature(i32 kind, CQorCommon* environment, u64 entityId);
// Frees the creature and nulls the pointer; nothing for null.
void DestroyCreature(SQorCreature_*& creature);
// "predator|glob", "predator|prey" or "".
const char* GetCreatureCategory(i32 kind);
// A random eligible player slot (in play, not of the owner's team), -1 when none.
i64 PickRandomOpponent(CQorCommon* environment, u64 ownerSlot);
} // namespace NZyrEngine
