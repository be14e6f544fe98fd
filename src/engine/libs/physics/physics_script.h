#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "numerics/random_motion.h"
#include "numerics/transform.h"
#include "numerics/vector.h"
#include "physics/item_descriptors.h"
#include "physics/medium_params.h"
#include "physics/ph_item.h"
#include "resource/resource_context.h"

namespace NZyrEngine
{
// A rotation, position and uniform scale.
struct SPhTransform
{
    CVector4 rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    CVector3 position = {0.0f, 0.0f, 0.0f};
    f32 scale = 1.0f;
};

// One entry of a script's spawner: the template it was made from, the owner's body list and its lifetime.
struct SPhScriptEntry
{
    static constexpr u32 kLaunched = 1u << 0;

    SPhSpawnTemplate spawnTemplate;
    u64 word = 0;
    // Set by the owner when it builds the entry (code 0); null ends the pool at this entry.
    CArray<SPhItemHandle>* bodies = nullptr;
    f32 timer = 0.0f;
    u32 entryFlags = 0;
};

// What a script tells its owner about an entry: 0 create, 1 destroy, 2 placed, 3 recycled.
struct SPhScriptMessage
{
    static constexpr u32 kCreate = 0;
    static constexpr u32 kDestroy = 1;
    static constexpr u32 kPlaced = 2;
    static constexpr u32 kRecycled = 3;

    SPhScriptEntry* entry;
    u32 code;
    u32 zero;
};
using PhScriptCallback = void (*)(void* context, SPhScriptMessage* message);

// A physics script: a volume with its own medium that can stir bodies and
// spawn them. The spawner keeps a pool of entries (built once by the owner
// through the callback), a free list and a live list: at rate entries per
// second (fractions carried from step to step) free entries are placed at
// random points of the spawn volumes and recycled when their random lifetime
// runs out. A region gate (an empty handle, or one that no longer resolves,
// is always on) switches each part; a gate region is on while a body is
// inside it.
//
// Stirring: three random motions (one per axis, within +-extent) and a
// magnitude motion (between magnitudeMin and magnitudeMax) advance once a step;
// turbulenceDelta is the step's change of axis x magnitude times strength, the
// velocity change of the bodies inside the effect volumes. With the moving
// frame flag the step also takes the motion of the script's frame from its
// previous to its current pose. The effect volumes are registered in the
// zone's script grid. Every owner callback runs under the asset context
// (archive and resource table) captured at set-up.
struct CPhScript : CPhItem
{
    // Script flags: medium, spawner, spawn out of view only, release only bodies without second flag word bit 31,
    // release only resting bodies, free entries in order (else at random), random rotation, moving frame.
    static constexpr u32 kFlagMedium = 1u << 0;
    static constexpr u32 kFlagSpawner = 1u << 1;
    static constexpr u32 kFlagOutOfView = 1u << 2;
    static constexpr u32 kFlagReleaseUnmarked = 1u << 3;
    static constexpr u32 kFlagReleaseResting = 1u << 4;
    static constexpr u32 kFlagFreeInOrder = 1u << 5;
    static constexpr u32 kFlagRandomRotation = 1u << 6;
    static constexpr u32 kFlagMovingFrame = 1u << 7;

    CPhScript() { InitHeader(kPhKindScript); }
    // Destruction by the pool: Teardown, then the lists' storage given back.
    void Release();

    CSymbol64 tag;
    CSymbol64 descriptor;
    SPhTransform transform;
    CVector3 boundsMin = {kPhInfinity, kPhInfinity, kPhInfinity};
    CVector3 boundsMax = {-kPhInfinity, -kPhInfinity, -kPhInfinity};
    static constexpr u16 kNoGridSlot = 0xFFFF;
    // The script's item in the zone's script grid.
    u16 gridSlot = kNoGridSlot;
    // Effect volumes, in the script's frame: spheres (centre, radius) and oriented boxes (half extents in scale).
    CArray<CVector4> spheres{1};
    CArray<CTransformTRS> boxes{1};
    SPhItemHandle owner = kPhNullHandle;
    SPhMediumParams medium;
    f32 factors[3] = {0.6f, 0.6f, 0.6f};
    // Turbulence: strength (0 or less: off), axis amplitudes, magnitude range, speed scale of the motions.
    f32 strength = 0.0f;
    CVector3 extent = {0.0f, 0.0f, 0.0f};
    f32 magnitudeMin = 0.0f;
    f32 magnitudeMax = 0.0f;
    f32 speedScale = 1.0f;
    CRandomMotion axisMotion[3];
    CRandomMotion magnitudeMotion;
    // This step's velocity change (units per second) of the bodies inside the effect volumes.
    CVector3 turbulenceDelta = {0.0f, 0.0f, 0.0f};
    // The frame's pose at the previous and at the current step (the owner sets currentPose).
    SPhTransform previousPose;
    SPhTransform currentPose;
    // The step's motion of the script's frame (row vectors) and its offset (units), and whether it moved.
    CMatrix34 frameDelta = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    CVector3 frameOffset = {0.0f, 0.0f, 0.0f};
    bool frameMoved = false;

    u32 scriptFlags = 0;
    u32 value24 = 0;
    SPhItemHandle mediumGate = kPhNullHandle;
    SPhItemHandle turbulenceGate = kPhNullHandle;
    SPhItemHandle spawnGate = kPhNullHandle;
    CArray<CVector4> spawnSpheres{1};
    CArray<CTransformTRS> spawnBoxes{1};
    CArray<SPhSpawnTemplate> templates{1};
    u32 maxLive = 0;
    f32 rate = 0.0f;
    // Lifetime, angular velocity x, y, z, linear velocity x, y, z.
    SFloatRange ranges[7] = {};
    f32 carry = 0.0f;
    CArray<SPhScriptEntry> pool{1};
    CArray<u64> live{1};
    CArray<u64> freeEntries{1};
    PhScriptCallback callback = nullptr;
    void* callbackContext = nullptr;
    // The archive and resource table the owner callbacks run under.
    CAssetContext assetContext;

    // Starts the axis and magnitude motions from the turbulence values; turbulenceDelta 0.
    void InitMotions();
    // Adds an effect sphere (script frame) or box; neither is registered in the grid until RegisterInGrid.
    void AddEffectSphere(const CVector3& centre, f32 radius);
    void AddEffectBox(const CTransformTRS& box);
    // Registers the effect volumes in the zone's script grid (again, when registered): spheres moved by the
    // script's position, boxes placed by its rotation and position. A grid error is returned.
    ErrCode RegisterInGrid();
    // Takes the script's item out of the script grid.
    void UnregisterFromGrid();
    // True when strength > 0, there is an effect volume and the turbulence gate is on.
    bool IsStirring() const;
    // True when the body touches an effect sphere (centre placed by the script's frame) or box.
    bool Overlaps(const CPhBody& body) const;
    // One zone step: the medium's gusts (medium flag, gate on), the turbulence and moving frame, then the spawner
    // (spawningAllowed false: the zone forbids spawning).
    void Step(f32 stepSeconds, f32 elapsedSeconds, bool spawningAllowed);

    // Captures the thread's asset context, then builds the pool: ceil(maxLive / templates) rounds of every
    // template, each entry made by the owner (code 0); an entry left without a body list ends the pool there.
    void Setup();
    // Code 1 for every entry, then the pool and both lists emptied.
    void Teardown();
    // True when gate is empty, does not resolve, or is a region with a body inside.
    static bool IsGateOn(const SPhItemHandle& gate);
    // The spawner's part of a step: timers run down by stepSeconds and new entries are launched, spent entries
    // recycled (code 3), and, while spawning is allowed and the gate is on, elapsedSeconds x rate entries spawned.
    void StepSpawner(f32 stepSeconds, f32 elapsedSeconds, bool spawningAllowed);
    // Places one free entry (code 2) at a random point of the spawn volumes; false when no entry is free.
    bool SpawnOne();
    // Turns every body of entry about pivot by one random rotation (uniform axis, angle in [0, 2 pi)).
    void RotateEntry(const SPhScriptEntry& entry, const CVector3& pivot);
    // Updates the view coverage of entry's bodies; true when any of them is seen.
    bool IsEntrySeen(const SPhScriptEntry& entry) const;
    // A random point of a random spawn volume, in the zone.
    CVector3 PickSpawnPoint() const;
};
} // namespace NZyrEngine
