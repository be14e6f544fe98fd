// What the match recorder captures, seen from the recorder: the scene's recordable entities with their bodies, the
// GPU particle effects, the physics zone's transform, the eight players' records, and the clip and player facts
// written into the trailer. The match client provides it through CQorClientReplaySource; tests give fixtures.
// Entity and effect views are read from the task kernel's workers while the main thread waits, so a source must not
// change them between PrepareFrame and the end of the capture.
#pragma once

#include "base/types.h"
#include "game/qorvale/replay/replay_format.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// How a body is written: not at all (fixed), as a rigid pose, or as a pose with its quantised particles.
enum class EQorReplayBodyKind : u32
{
    kFixed,
    kPose,
    kParticles,
};

struct SQorReplayBodyView
{
    // Index of the body in its entity's body list (bodies from 64 on end the list).
    u64 index = 0;
    EQorReplayBodyKind kind = EQorReplayBodyKind::kParticles;
    CVector3 centre = {0.0f, 0.0f, 0.0f};
    CVector4 orientation = kQuatIdentity;
    f32 scale = 1.0f;
    u64 particleCount = 0;
    // The particles now and the shape's reference positions, particleCount each.
    const CVector3* positions = nullptr;
    const CVector3* reference = nullptr;
};

struct SQorReplayEntitySnapshot
{
    u64 id = 0;
    u64 archive = 0;
    // The root scene node's pose.
    CVector3 position = {0.0f, 0.0f, 0.0f};
    CVector4 rotation = kQuatIdentity;
    // Level, hidden, teleported and shade bits of the record's flags (the mesh-set and material bits are derived).
    u32 flags = 0;
    bool hasMeshMask = false;
    u8 meshMask[kQorReplayMeshMaskBytes] = {};
    u32 materialCount = 0;
    SQorReplayMaterialParm materials[kQorReplayMaxMaterialParms] = {};
    u64 bodyCount = 0;
    const SQorReplayBodyView* bodies = nullptr;
};

// The facts of a clip written at round start.
struct SQorReplayClipFacts
{
    u64 playerIds[8] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
    u64 presentPlayers = 0;
    u64 platformId = ~0ull;
    bool platformExists = false;
    u64 platformAsset = 0;
    CVector3 autocamFocus = {0.0f, 0.0f, 0.0f};
    f32 autocamRadius = 0.0f;
    f32 autocamHeight = 0.0f;
    f32 roundClock = 0.0f;
};

// The facts of one player slot written before a round's first capture.
struct SQorReplayPlayerFacts
{
    char name[32] = {};
    i64 providerId = 0;
    i64 alliance = -1;
    i64 portrait = 255;
    i64 playerClass = 0;
    i64 level = 0;
    i64 prestige = 0;
};

class IQorReplaySource
{
public:
    virtual ~IQorReplaySource() = default;
    // Name of the first local player ("version|recorded_by").
    virtual const char* GetRecordedBy() = 0;
    virtual void GetClipFacts(SQorReplayClipFacts* out) = 0;
    virtual void GetPlayerFacts(u64 slot, SQorReplayPlayerFacts* out) = 0;

    // Called on the main thread before a capture; the number of entity slots the capture walks.
    virtual u64 PrepareFrame() = 0;
    // The entity of slot index (0 <= index < PrepareFrame's count); null when it is not recorded (no model or level,
    // an "actor|effect" entity). Called from workers.
    virtual const SQorReplayEntitySnapshot* GetEntity(u64 index) = 0;
    // The record of index has been written: the entity's teleport mark is cleared. Called from workers.
    virtual void ClearTeleport(u64 index) = 0;
    // The effects to record this frame.
    virtual u64 GetEffectCount() = 0;
    virtual void GetEffect(u64 index, SQorReplayEffectRecord* out) = 0;
    // The physics zone's transform (zone to world).
    virtual void GetZoneTransform(CVector3* translation, CVector4* rotation) = 0;
    // The slot's player record with the zone transform applied; all zero when the slot has no active player.
    virtual void GetPlayerRecord(u64 slot, SQorReplayPlayerRecord* out) = 0;
};
} // namespace NZyrEngine
