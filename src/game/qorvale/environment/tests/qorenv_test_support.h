// A physics world made current for the environment tests, small environments of the tests' own and helpers
// that write game JSON files and make bodies.
#pragma once

#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_entity_hooks.h"
#include "game/qorvale/environment/tests/floor_maker.h"
#include "game/qorvale/tests/qorvale_test_support.h"
#include "nodes/physics_node.h"
#include "numerics/random.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/tests/body_test_support.h"

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace NZyrQorTest
{
// A match environment with player slots the test fills in.
class CTestCommon : public CQorCommon
{
public:
    CTestCommon(int ownNode, u32 extraFlags, SQorEnvironment* parent = nullptr, u64 step = 33333,
                CQorvale* game = nullptr)
        : CQorCommon(game, ownNode, step, CSymbol64(CSymbol64::HashString("qor_test")), ~0u, parent)
    {
        flags |= extraFlags;
        for (SQorPlayerState& state : states)
            state.LevelB() = 63;
    }
    ~CTestCommon() override { DropPlayerConfigs(); }

    SQorEntity* GetEntityA() override { return FindEntity(ballId); }
    SQorEntity* GetEntityB() override { return nullptr; }
    SQorEntity* GetPlayerEntity(u64 slot) override { return slot < 8 ? FindEntity(playerIds[slot]) : nullptr; }
    SQorEntity* GetActivePlayerEntity(u64 slot) override { return GetPlayerEntity(slot); }
    CPhBody* GetPlayerBody(u64) override { return nullptr; }
    void* GetPlayerRecord(u64) override { return nullptr; }
    const char* GetPlayerFormText(u64 slot) override { return slot < 8 ? forms[slot].c_str() : ""; }
    u64 GetPlayerClass(u64 slot) override { return slot < 8 ? classes[slot] : 0; }
    u64 GetPlayerBits9to24(u64) override { return 0; }
    u64 GetPlayerBits25to40(u64) override { return 0; }
    void* GetPlayerController(u64) override { return nullptr; }
    SQorPlayerState* GetPlayerState(u64 slot) override { return slot < 8 ? &states[slot] : nullptr; }
    i64 GetPlayerSlotOfEntity(u64 id) override
    {
        for (const auto& [entity, slot] : owners)
            if (entity == id)
                return slot;
        return FindPlayerSlotOfEntity(id);
    }
    int GetPlayerTeam(u64 slot) override { return slot < 8 ? teams[slot] : 8; }
    CSymbol64* GetGameType(CSymbol64* out) override
    {
        *out = CSymbol64();
        return out;
    }
    int IsTeamGameType() override { return 0; }

    u64 ballId = ~0ull;
    u64 playerIds[8] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
    std::string forms[8];
    u64 classes[8] = {};
    SQorPlayerState states[8];
    // Teams of the slots (all 8, as in a game without teams, unless a test sets them) and the player slots of
    // entities that are not player forms (a projectile's owner).
    int teams[8] = {8, 8, 8, 8, 8, 8, 8, 8};
    std::vector<std::pair<u64, i64>> owners;
};

// A plain environment (a front-end scene).
class CTestScene : public SQorEnvironment
{
public:
    explicit CTestScene(int ownNode = 1, SQorEnvironment* parent = nullptr)
        : SQorEnvironment(nullptr, ownNode, CSymbol64(CSymbol64::HashString("qor_scene")), ~0u, parent)
    {
    }
};

// An environment that records where and when its two solver-stage slots run: how often, whether the zone's
// step bit was set each time and whether each call came on the thread that made it. The custom-shape slot
// still runs the base job; the simple-collision slot only records.
template <class TBase> class TStageRecorder : public TBase
{
public:
    template <class... TArgs> explicit TStageRecorder(TArgs&&... args) : TBase(std::forward<TArgs>(args)...) {}
    void RunCustomShapeJob(const void* record) override
    {
        Record(&preext);
        TBase::RunCustomShapeJob(record);
    }
    void RunSimpleCollisionJob(const void*) override { Record(&precol); }
    void Record(u32* count)
    {
        ++*count;
        const CPhZone* zone = this->GetZone();
        stepBitSet = stepBitSet && zone != nullptr && (zone->zoneFlags & 1u) != 0;
        onCaller = onCaller && std::this_thread::get_id() == caller;
    }
    u32 preext = 0;
    u32 precol = 0;
    bool stepBitSet = true;
    bool onCaller = true;
    std::thread::id caller = std::this_thread::get_id();
};

// The game fixture with a current physics world published to the scene, the environment registry and the
// stand-in hooks reset; game JSON files come from the committed data tree unless UseScratchData is called.
class CQorEnvTest : public CQorvaleTest
{
protected:
    void SetUp() override
    {
        CQorvaleTest::SetUp();
        SetSourceDbRoot(ZYR_SOURCE_DB_DIR);
        ResetEntityHooks();
        m_world = std::make_unique<CPhWorld>(GetCurrentAllocator());
        SetCurrentPhWorld(m_world.get());
        SetScenePhysicsWorld(m_world->GetSceneLink());
        CQorvale::CreateEnvironmentRegistry();
    }
    void TearDown() override
    {
        CQorvale::DestroyEnvironmentRegistry();
        SQorEnvironment::SetLocalClient(nullptr);
        SetScenePhysicsWorld(nullptr);
        SetCurrentPhWorld(nullptr);
        m_world.reset();
        ResetEntityHooks();
        CQorvaleTest::TearDown();
    }
    // Game JSON files from now on come from a scratch tree holding the committed files; returns its folder.
    std::string UseScratchData()
    {
        const std::string folder = m_scratch / "sourcedb";
        const std::string json = folder + "/game/json/qorvale";
        std::filesystem::create_directories(json);
        std::filesystem::copy(std::string(ZYR_SOURCE_JSON_DIR), json,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        SetSourceDbRoot(folder);
        return json;
    }
    void WriteJson(const std::string& folder, const std::string& file, const std::string& text)
    {
        WriteFile(folder + "/" + file, text);
    }

    std::unique_ptr<CPhWorld> m_world;
};

// The environment fixture over a scratch copy of the game's JSON files (m_json, its folder) with the thread's
// random generator replaced by a fresh, seeded one for the test.
class CQorSeededEnvTest : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        m_json = UseScratchData();
        m_previous = GetThreadRandom();
        ASSERT_TRUE(SetThreadRandom(&m_random));
    }
    void TearDown() override
    {
        SetThreadRandom(m_previous);
        CQorEnvTest::TearDown();
    }

    std::string m_json;
    CRandom m_random;
    CRandom* m_previous = nullptr;
};

// A falling unit cube made in a zone: rigid, one cluster of its 8 corners, gravity through its force phase.
class CCubeMaker
{
public:
    // Cubes of [0, 1]^3 about their placement, or of [-0.5, 0.5]^3 when centred.
    explicit CCubeMaker(bool centred = false)
    {
        if (centred)
            MakeCentredCube(&m_cube);
        else
            MakeUnitCube(&m_cube);
        m_desc.params.meshDescriptor = &m_cube.desc;
        m_desc.params.featureFlags = 0x20;
        m_desc.params.mass = m_desc.params.inverseMass = 1.0f;
        m_desc.params.timeScale = 1.0f;
        m_desc.params.stateFlags = CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy;
    }
    // A cube at at; with inGrid it enters its zone's grid at once.
    SPhItemHandle Make(CPhZone* zone, const CVector3& at, bool inGrid = false)
    {
        zone->medium.airDensity = zone->medium.waterDensity = 0.0f;
        const u32 index = zone->CreateBody();
        CPhBody* body = zone->bodies.At(index);
        EXPECT_EQ(body->Create(&m_desc), kOk);
        SPhPlacement place;
        place.transform.translation = at;
        body->Place(&m_desc, place, false);
        body->Activate(inGrid);
        return zone->bodies.At(index)->self;
    }

private:
    STestMesh m_cube;
    SPhBodyDescriptor m_desc;
};

// An entity with its own body set holding one body.
inline SQorEntity* AddBodyEntity(SQorEnvironment* environment, const SPhItemHandle& body)
{
    SQorEntity* entity = environment->CreateEntity(~0ull, nullptr);
    if (entity == nullptr)
        return nullptr;
    entity->bodySet = NewFromCurrent<SQorBodySet>();
    entity->bodySet->bodies.Add(body);
    entity->bodySet->rootBody = body;
    return entity;
}
} // namespace NZyrQorTest
