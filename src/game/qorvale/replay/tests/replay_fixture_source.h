// A scene for the recorder tests: a fixed-body level, a player with a 14-particle body and a kinematic body with a
// particle radius, an entity with a mesh-set mask and two material parameters, an "actor|effect" entity (never
// recorded) and an entity whose second body lies past index 63. Step(k) moves everything to capture k; a teleport
// mark can be set on any entity.
#pragma once

#include "game/qorvale/replay/replay_particles.h"
#include "game/qorvale/replay/replay_source.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace NZyrQorReplayTest
{
using namespace NZyrEngine;

// The ids double as places: Step puts an entity at x = id and z = -id, which keeps the entities at
// least 10 units apart at the start.
constexpr u64 kLevelId = 10;
constexpr u64 kPlayerId = 20;
constexpr u64 kPropId = 30;
constexpr u64 kEffectActorId = 40;
constexpr u64 kFarBodyId = 50;
// Bit 63 is set, so the value would turn negative or be cut if it passed through a signed or
// narrower integer on its way.
constexpr u64 kPlayerArchive = 0x8000000000000123ull;

class CFixtureSource : public IQorReplaySource
{
public:
    // bodies, positions and reference run in parallel: entry b of each belongs to the same body.
    // The snapshot points into bodies and the body views point into the other two, so a copied or
    // moved entity needs a new Step before its pointers can be used.
    struct SEntity
    {
        SQorReplayEntitySnapshot snapshot;
        std::vector<SQorReplayBodyView> bodies;
        std::vector<std::vector<CVector3>> positions;
        std::vector<std::vector<CVector3>> reference;
        bool recorded = true;
    };

    // The list gets its full size first, so the references taken below stay valid while bodies are
    // added. The closing Step(0) fills in poses and pointers, which makes the source usable as
    // soon as it is built.
    CFixtureSource()
    {
        entities.resize(5);
        SEntity& level = entities[0];
        level.snapshot.id = kLevelId;
        level.snapshot.archive = 1001;
        level.snapshot.flags = kReplayEntityLevel;
        AddBody(&level, 0, EQorReplayBodyKind::kFixed, 0);

        SEntity& player = entities[1];
        player.snapshot.id = kPlayerId;
        player.snapshot.archive = kPlayerArchive;
        player.snapshot.flags = GetReplayPlayerShade(31) << kReplayEntityShadeShift;
        AddBody(&player, 0, EQorReplayBodyKind::kParticles, 14);
        AddBody(&player, 1, EQorReplayBodyKind::kPose, 0);

        SEntity& prop = entities[2];
        prop.snapshot.id = kPropId;
        prop.snapshot.archive = 1003;
        prop.snapshot.hasMeshMask = true;
        // Gives 32 different bytes from 1 to 218 (31 * 7 + 1), so a byte lost, moved or swapped in
        // the recording shows up in a comparison.
        for (u32 i = 0; i < 32; ++i)
            prop.snapshot.meshMask[i] = static_cast<u8>(i * 7 + 1);
        prop.snapshot.materialCount = 2;
        prop.snapshot.materials[0] = {900, 901, 0.25f, 0};
        prop.snapshot.materials[1] = {902, 903, 0.75f, 0};
        AddBody(&prop, 0, EQorReplayBodyKind::kPose, 0);

        SEntity& actor = entities[3];
        actor.snapshot.id = kEffectActorId;
        // The entity still counts in PrepareFrame, but GetEntity returns null for it, so a
        // recorder has to skip the gap without ending its loop.
        actor.recorded = false;

        SEntity& far = entities[4];
        far.snapshot.id = kFarBodyId;
        far.snapshot.archive = 1005;
        AddBody(&far, 3, EQorReplayBodyKind::kPose, 0);
        // The list holds two bodies, but their own indices are 3 and 64: position in the list and
        // body index must not be mixed up.
        AddBody(&far, 64, EQorReplayBodyKind::kParticles, 3);
        Step(0);
    }

    // Adds the body without a pose or particle pointers; these are set by Step, because a later
    // push_back may move the vectors. With particles 0 the two arrays stay empty but are still
    // added, to keep them in step with bodies.
    static void AddBody(SEntity* entity, u64 index, EQorReplayBodyKind kind, u64 particles)
    {
        SQorReplayBodyView body;
        body.index = index;
        body.kind = kind;
        body.particleCount = particles;
        entity->bodies.push_back(body);
        std::vector<CVector3> reference(particles);
        // Puts the particles on a circle of radius 0.5 with heights cycling from -0.2 to 0.2.
        // Particle 0 is at (0.5, -0.2, 0); the last of 14 is at 5.85 radians, short of a full
        // turn, so no two share a place.
        for (u64 i = 0; i < particles; ++i)
            reference[i] = {std::cos(0.45f * static_cast<f32>(i)) * 0.5f, 0.1f * static_cast<f32>(i % 5) - 0.2f,
                            std::sin(0.45f * static_cast<f32>(i)) * 0.5f};
        entity->reference.push_back(reference);
        entity->positions.push_back(reference);
    }

    // Poses of capture k: the player runs along x (jumping back 40 units at the teleport frame), its particles
    // wobble around their prediction; the prop turns.
    void Step(u64 k)
    {
        // Captures are 1/60 s apart: k = 60 gives t = 1, where the player has moved from x = 20 to
        // 22.
        const f32 t = static_cast<f32>(k) / 60.0f;
        for (SEntity& entity : entities)
        {
            const f32 base = static_cast<f32>(entity.snapshot.id);
            f32 x = base + 2.0f * t;
            // The shift stays for all later captures, not just the marked one: with a teleport at
            // or before k = 60 the player is at 22 - 40 = -18 there.
            if (entity.snapshot.id == kPlayerId && k >= teleportFrame)
                x -= 40.0f;
            entity.snapshot.position = {x, 1.0f + 0.5f * std::sin(t), -base};
            QuatFromRotationVector(&entity.snapshot.rotation, {0.0f, 0.7f * t, 0.1f});
            for (u64 b = 0; b < entity.bodies.size(); ++b)
            {
                SQorReplayBodyView& body = entity.bodies[b];
                // The offset and the scale follow the position in the list, not body.index: the
                // body with index 64 is second, so it sits one unit along x with scale 1.1.
                body.centre = entity.snapshot.position + CVector3{static_cast<f32>(b), 0.0f, 0.0f};
                QuatFromRotationVector(&body.orientation, {0.2f * t, 0.0f, -0.3f * t + static_cast<f32>(b)});
                body.scale = 1.0f + 0.1f * static_cast<f32>(b);
                const SQorParticleFrame frame = {body.scale, body.centre, body.orientation};
                for (u64 i = 0; i < body.particleCount; ++i)
                {
                    const f32 wobble = 0.03f * std::sin(3.0f * t + static_cast<f32>(i));
                    // Positions start from the prediction for this pose and differ by at most 0.03
                    // in x and 0.015 in y. The fixed 0.01 in z leaves a difference even where the
                    // sine is zero.
                    entity.positions[b][i] =
                        PredictParticle(frame, entity.reference[b][i]) + CVector3{wobble, -wobble * 0.5f, 0.01f};
                }
                // Set again on every step, since adding bodies may have moved the arrays since the
                // last one.
                body.positions = entity.positions[b].data();
                body.reference = entity.reference[b].data();
            }
            entity.snapshot.bodies = entity.bodies.data();
            entity.snapshot.bodyCount = entity.bodies.size();
        }
        // The mark is set only when k is exactly this frame, and stays until ClearTeleport.
        // Stepping past the frame would move the player without marking it.
        if (k == teleportFrame)
            entities[1].snapshot.flags |= kReplayEntityTeleported;
        zoneTranslation = {0.5f * t, 0.0f, 0.0f};
        zoneRotation = {0.0f, 0.0f, 0.0f, 1.0f};
        QuatFromRotationVector(&zoneRotation, {0.0f, 0.05f * t, 0.0f});
        step = k;
    }

    const char* GetRecordedBy() override { return "Tester"; }
    void GetClipFacts(SQorReplayClipFacts* out) override
    {
        out->playerIds[0] = kPlayerId;
        out->presentPlayers = 1;
        out->platformId = kLevelId;
        out->platformExists = true;
        out->platformAsset = kPlayerArchive;
        out->autocamFocus = {1.0f, 2.0f, 3.0f};
        out->autocamRadius = 12.0f;
        out->autocamHeight = 4.0f;
        out->roundClock = 0.0f;
    }
    // Slots other than 0 leave out untouched, so the caller's initial values stand for an empty
    // slot.
    void GetPlayerFacts(u64 slot, SQorReplayPlayerFacts* out) override
    {
        if (slot == 0)
        {
            std::strcpy(out->name, "Runner");
            out->alliance = 1;
            out->portrait = 3 + 16 * 2;
            out->playerClass = 4;
            out->level = 17;
            out->prestige = 2;
        }
    }
    u64 PrepareFrame() override { return entities.size(); }
    const SQorReplayEntitySnapshot* GetEntity(u64 index) override
    {
        return entities[index].recorded ? &entities[index].snapshot : nullptr;
    }
    void ClearTeleport(u64 index) override { entities[index].snapshot.flags &= ~kReplayEntityTeleported; }
    u64 GetEffectCount() override { return effects; }
    void GetEffect(u64 index, SQorReplayEffectRecord* out) override
    {
        *out = {};
        out->id = 700 + index;
        out->asset = 800;
        out->scale = 1.5f;
        // Carries the number of the current step, so a test can tell from an effect record which
        // capture it came from.
        out->words[0] = static_cast<u32>(step);
    }
    void GetZoneTransform(CVector3* translation, CVector4* rotation) override
    {
        *translation = zoneTranslation;
        *rotation = zoneRotation;
    }
    void GetPlayerRecord(u64 slot, SQorReplayPlayerRecord* out) override
    {
        *out = {};
        if (slot != 0)
            return;
        // The camera hangs 3 units above and 6 behind the player along the world axes; it does not
        // turn with the player, but jumps with it at a teleport.
        const CVector3 camera = entities[1].snapshot.position + CVector3{0.0f, 3.0f, -6.0f};
        out->cameraPosition[0] = camera.x;
        out->cameraPosition[1] = camera.y;
        out->cameraPosition[2] = camera.z;
        out->cameraRotation[1] = 0.25f;
        out->stick[0] = 12;
        out->bits = kReplayPlayerActive | 0x5;
    }

    std::vector<SEntity> entities;
    u64 effects = 1;
    u64 step = 0;
    // The largest value is never reached by a normal k, so nothing teleports unless a test sets
    // this before stepping to the frame.
    u64 teleportFrame = ~0ull;
    CVector3 zoneTranslation = {0.0f, 0.0f, 0.0f};
    CVector4 zoneRotation = kQuatIdentity;
};
} // namespace NZyrQorReplayTest
