// A match environment for benchmarks and fuzz targets: player slots holding entity ids (no player records), a
// ball, and a helper that puts unit-cube bodies into its zone.
#pragma once

#include "game/qorvale/environment/qor_common.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/tests/test_mesh.h"

namespace NZyrEngine
{
// Answers the match interface from a few plain public fields, so a benchmark or fuzz target sets
// up a match by writing ids instead of building players. A caller adds entities with
// AddCubeEntity, then stores their ids in ballId or playerIds; the getters look the id up again on
// each call. Bodies, records and controllers answer null, and the class and bit-field getters
// answer zero. The constructor fills one cube descriptor that every added body shares.
class CQorBenchCommon : public CQorCommon
{
public:
    CQorBenchCommon() : CQorCommon(nullptr, 1, 33333, CSymbol64(CSymbol64::HashString("qor_bench_common")), ~0u, nullptr)
    {
        MakeUnitCube(&m_cube);
        // The descriptor points into m_cube, so the cube has to outlive each Create call that uses
        // m_desc.
        m_desc.params.meshDescriptor = &m_cube.desc;
        m_desc.params.featureFlags = 0x20;
        m_desc.params.mass = m_desc.params.inverseMass = 1.0f;
        m_desc.params.timeScale = 1.0f;
        for (SQorPlayerState& state : states)
            state.LevelB() = 63;
    }
    SQorEntity* GetEntityA() override { return FindEntity(ballId); }
    SQorEntity* GetEntityB() override { return nullptr; }
    // The bound is tested before the array is read: slot 7 reads the last id, slot 8 gives null.
    SQorEntity* GetPlayerEntity(u64 slot) override { return slot < 8 ? FindEntity(playerIds[slot]) : nullptr; }
    SQorEntity* GetActivePlayerEntity(u64 slot) override { return GetPlayerEntity(slot); }
    CPhBody* GetPlayerBody(u64) override { return nullptr; }
    void* GetPlayerRecord(u64) override { return nullptr; }
    const char* GetPlayerFormText(u64) override { return "{}"; }
    u64 GetPlayerClass(u64) override { return 0; }
    u64 GetPlayerBits9to24(u64) override { return 0; }
    u64 GetPlayerBits25to40(u64) override { return 0; }
    void* GetPlayerController(u64) override { return nullptr; }
    SQorPlayerState* GetPlayerState(u64 slot) override { return slot < 8 ? &states[slot] : nullptr; }
    i64 GetPlayerSlotOfEntity(u64 id) override { return FindPlayerSlotOfEntity(id); }
    CSymbol64* GetGameType(CSymbol64* out) override
    {
        *out = CSymbol64();
        return out;
    }
    int IsTeamGameType() override { return 0; }
    // Each slot is a team of its own: slot 3 gives team 3, while slot 9 gives 8, which no valid
    // slot returns.
    int GetPlayerTeam(u64 slot) override { return slot < 8 ? static_cast<int>(slot) : 8; }

    // An entity with one unit cube at at (its bodies owned by it); null when the zone or the table is full.
    SQorEntity* AddCubeEntity(const CVector3& at, bool fixed = false)
    {
        CPhZone* zone = GetZone();
        // The zone is tested first, so without one no entity is created.
        SQorEntity* entity = zone != nullptr ? CreateEntity(~0ull, nullptr) : nullptr;
        if (entity == nullptr)
            return nullptr;
        const u32 index = zone->CreateBody();
        CPhBody* body = zone->bodies.At(index);
        if (body->Create(&m_desc) != kOk)
            return nullptr;
        SPhPlacement place;
        place.transform.translation = at;
        body->Place(&m_desc, place, fixed);
        body->Activate(true);
        entity->bodySet = NewFromCurrent<SQorBodySet>();
        entity->bodySet->bodies.Add(body->self);
        entity->bodySet->rootBody = body->self;
        // Runs after the body set is filled, so that the new body is in it when the owner id is
        // set.
        entity->SetBodiesOwnerId(entity->id);
        return entity;
    }

    u64 ballId = ~0ull;
    u64 playerIds[8] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
    SQorPlayerState states[8];

private:
    STestMesh m_cube;
    SPhBodyDescriptor m_desc;
};
} // namespace NZyrEngine
