// The match rules in a running match with real physics: a revived player's landing blast knocks a standing foe off
// the platform and the fall is credited to the lander; a death region kills whoever drops into it.
#include "game/qorvale/server/server_hooks.h"
#include "game/qorvale/server/tests/rules_test_support.h"
#include "physics/region_event.h"

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// The empty "self" entry is what keeps the lander unhurt by its own blast, while a foe takes 10
// damage. The key t_land is the one that the "impact" of kMatchForm names, so the two must be
// changed together.
constexpr const char* kMatchWeapons = R"({
    "t_land": {"blast": {"physics_force": {"radius": [1, 5], "duration": 0.1},
                         "damage": {"self": {},
                                    "foe": {"damage": 10.0, "transferred_up": 6.0, "transferred_out": 9.0}}},
               "impulse_scale": 0.1}
})";
constexpr const char* kMatchForm = R"({
    "damage": {"modifiers": {"damage": 1.0, "transferred": 1.0, "tribloss": 1.0}, "max_damage": 100.0},
    "spawn": {"impact": "t_land", "respawn": 100.0},
    "grab": {"ground_angle": 45.0}
})";
// The game's contact summary of a root body, the zone's collision filter, grid membership and colliding features,
// and region detection (second flag word).
constexpr u32 kBodySummary = 0x10000;
constexpr u32 kMeets = CPhZone::kFilterCollides | CPhZone::kFilterAcceptsFixed | CPhZone::kFilterAcceptsOrdinary;
constexpr u32 kInGrids = 0x80000;
constexpr u32 kRegionDetect = 0x200000;

// Builds scenes from real bodies, a fixed floor and falling cubes, and runs whole frames until the
// rules have reacted. Nothing is dispatched by hand here: contacts and region entries come out of
// the physics step and reach the server's own rule sets.
class CRulesMatchTest : public CRulesTest
{
protected:
    const char* Weapons() const override { return kMatchWeapons; }
    // The text is inserted right after the opening brace of the common configuration, so it has to
    // end in a comma to leave valid JSON.
    std::string CommonExtra() const override { return R"("killer_reset_time": 30.0,)"; }
    // The players are seated without a peer and count as bots, so the match must be able to go on
    // with no human in it.
    bool Offline() const override { return true; }
    void SetUp() override
    {
        CRulesTest::SetUp();
        MakeUnitCube(&m_mesh);
        m_desc.params.meshDescriptor = &m_mesh.desc;
        m_desc.params.mass = m_desc.params.inverseMass = 1.0f;
        m_desc.params.timeScale = 1.0f;
        m_desc.params.featureFlags = 0x20;
        // A square floor [-2, 2] x [-2, 2] of two upward triangles.
        m_floorMesh.rest = {{-2, 0, -2}, {-2, 0, 2}, {2, 0, -2}, {2, 0, 2}};
        // The order of the corners sets the side a triangle faces. For 0, 1, 2 the edges (0, 0, 4)
        // and (4, 0, 0) have the cross product (0, 16, 0), which points up; 1, 3, 2 gives the
        // same.
        m_floorMesh.AddTriangle(0, 1, 2);
        m_floorMesh.AddTriangle(1, 3, 2);
        // The four outer sides and the diagonal that both triangles share.
        const u32 sides[5][2] = {{0, 1}, {1, 3}, {3, 2}, {2, 0}, {1, 2}};
        for (const auto& side : sides)
            m_floorMesh.edges.push_back({{side[0], side[1]}, {SPhMeshEdge::kNoTriangle, SPhMeshEdge::kNoTriangle}});
        m_floorMesh.Finish(0);
        // Copied after the common parameters are filled in, so that the mesh is the one thing left
        // to replace. Both descriptors point into mesh members of this fixture, which therefore
        // have to outlive the bodies' creation.
        m_floorDesc = m_desc;
        m_floorDesc.params.meshDescriptor = &m_floorMesh.desc;
        // The rule sets of a started match.
        server->collisionRules.Init(server);
        server->regionRules.Init(server);
        server->killVolume[1] = -4.0f;
        server->killVolume[2] = 0.1f;
        server->killVolume[3] = 1000.0f;
    }
    // The fixed platform floor at height y.
    SPhItemHandle Floor(f32 y)
    {
        CPhZone* zone = server->GetZone();
        m_floorDesc.params.stateFlags = kMeets | kInGrids | CPhBody::kStateFixed | CPhBody::kStateTrianglesCollide;
        const u32 index = zone->CreateBody();
        CPhBody* body = zone->bodies.At(index);
        // ASSERT cannot be used here, since it returns without a value and this method has one to
        // return. A failure is recorded and the method runs on.
        EXPECT_EQ(body->Create(&m_floorDesc), kOk);
        SPhPlacement place;
        place.transform.translation = {0.0f, y, 0.0f};
        body->Place(&m_floorDesc, place, false);
        body->Activate(false);
        body->RebuildCellGrids(-1);
        body->InsertIntoGrid();
        return body->self;
    }
public:
    // A rigid falling cube with its lowest corner at at, reporting its strikes on fixed bodies and entering regions.
    SPhItemHandle Cube(const CVector3& at)
    {
        CPhZone* zone = server->GetZone();
        // With no density in either medium, the fluid and buoyancy flags below have no drag or
        // lift to apply, and the cubes fall freely. The setting belongs to the zone, so it holds
        // for every body in it.
        zone->medium.airDensity = zone->medium.waterDensity = 0.0f;
        m_desc.params.stateFlags = CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy | kBodySummary | kMeets |
                                   kInGrids | CPhBody::kStateParticlesCollide | CPhBody::kStateTrianglesCollide;
        const u32 index = zone->CreateBody();
        CPhBody* body = zone->bodies.At(index);
        EXPECT_EQ(body->Create(&m_desc), kOk);
        SPhPlacement place;
        place.transform.translation = at;
        body->Place(&m_desc, place, false);
        body->Activate(true);
        body->rigidityBlend = 1.0f;
        body->SetShapeStiffness(1.0f);
        body->EnableShapeSet1(true);
        // Without this flag and the next, the cube would still collide, but its strikes on the
        // floor and its entry into a region would not be reported to the rules.
        body->thirdFlags |= CPhBody::kThirdReportFixed;
        body->secondFlags |= kRegionDetect;
        body->collisionThreshold = 0.0f;
        return body->self;
    }
public:
    SQorEntity* Entity(const char* category, const SPhItemHandle& body)
    {
        SQorEntity* entity = AddBodyEntity(server, body);
        std::strncpy(entity->category, category, sizeof(entity->category) - 1);
        entity->SetBodiesOwnerId(entity->id);
        return entity;
    }
protected:
    SQorPlayerRecord* Player(u32 slot, u32 alliance, const CVector3& at)
    {
        // Seat makes a simple cube form that these tests do not want. It is put far from the
        // scene, at x = 520 for slot 2, because removing the entity leaves its body in the zone.
        // The record is then pointed at a falling cube.
        SQorPlayerRecord* record = Seat(slot, alliance, kMatchForm, {500.0f + slot * 10.0f, 0, 0});
        server->RemoveEntity(record->entityId);
        SQorEntity* form = Entity("actor|player", Cube(at));
        // A form summarises its contacts (standing or not) after each physics step.
        form->flags |= SQorEntity::kFlagGroundFilter;
        record->entityId = form->id;
        return record;
    }
    // Frames until done() or the limit; true when done.
    template <class TDone> bool RunUntil(TDone done, int frames)
    {
        for (int i = 0; i < frames && !done(); ++i)
            Frame();
        return done();
    }

    STestMesh m_mesh;
    STestMesh m_floorMesh;
    SPhBodyDescriptor m_desc;
    SPhBodyDescriptor m_floorDesc;
};
} // namespace

TEST_F(CRulesMatchTest, ALandingBlastKnocksAStandingFoeOffAndItsFallIsTheLandersKill)
{
    Entity("level|platform", Floor(0.0f));
    // The cube spans x from 1 to 2 and so stands right at the edge of the floor. The lander comes
    // down on the other side of the centre, and the blast pushes the foe outwards over the edge.
    SQorPlayerRecord* foe = Player(2, 2, {1.0f, 0.0f, 0.0f});
    SQorPlayerRecord* lander = Player(1, 1, {-1.0f, 2.5f, 0.0f});
    // Marks the player as still spawning, so that its first contact with the platform counts as
    // the landing and sets off the blast.
    lander->flags |= SQorPlayerRecord::kSpawning;

    ASSERT_TRUE(RunUntil([&] { return (lander->flags & SQorPlayerRecord::kSpawning) == 0; }, 240))
        << "the lander never landed on the platform";
    EXPECT_NE(lander->flags & SQorPlayerRecord::kLandingPlayed, 0u);
    EXPECT_FLOAT_EQ(foe->damageTotal, 10.0f);
    EXPECT_EQ(lander->damageTotal, 0.0f);
    ASSERT_TRUE(RunUntil([&] { return (foe->flags & SQorPlayerRecord::kOutOfPlay) != 0; }, 600))
        << "the foe stayed on the platform";
    const auto deaths = Received("SQorPlayerDeath");
    ASSERT_EQ(deaths.size(), 1u);
    // The killer is in the low four bits, the victim in the next four and the cause above them:
    // slot 1 killed slot 2 by a fall.
    EXPECT_EQ(ReadAt<u16>(deaths[0].bytes, 0), 1 | 2 << 4 | CQorServer::kDeathFell << 8);
    EXPECT_EQ(Stat(1, "Kills"), 1);
    EXPECT_EQ(lander->flags & SQorPlayerRecord::kOutOfPlay, 0u);
}

TEST_F(CRulesMatchTest, ADeathRegionKillsAPlayerThatDropsIntoIt)
{
    CPhRegionEvent* region = server->GetZone()->regionEvents.At(server->GetZone()->CreateRegionEvent());
    region->name = ZYR_SYM("death");
    // The box lies below the start point at x = 30, well outside the floor's range of -2 to 2, and
    // no platform is made in this test, so nothing stops the fall. The shape is updated after the
    // box is added.
    region->AddBox({30.0f, -2.0f, 0.0f}, {0, 0, 0, 1}, {3.0f, 1.0f, 3.0f});
    ASSERT_EQ(region->UpdateShape(), kOk);
    SQorPlayerRecord* faller = Player(3, 1, {30.0f, 2.0f, 0.0f});
    ASSERT_TRUE(RunUntil([&] { return (faller->flags & SQorPlayerRecord::kOutOfPlay) != 0; }, 300));
    const auto deaths = Received("SQorPlayerDeath");
    ASSERT_EQ(deaths.size(), 1u);
    // The cause is what tells a death by the region from a death by falling out of the level.
    EXPECT_EQ(ReadAt<u16>(deaths[0].bytes, 0) >> 8, CQorServer::kDeathCondemned);
    EXPECT_EQ(ReadAt<u16>(deaths[0].bytes, 0) & 0xF, 8) << "nobody is credited";
}

namespace
{
// The entity hook below captures nothing and reaches the running fixture through this pointer.
CRulesMatchTest* g_scene = nullptr;

// A level that comes alive: bombs from the powers file, an autospawn.json dropping crates onto the platform.
class CLivingLevelMatchTest : public CRulesMatchTest
{
protected:
    // The key t_pop is the last component of the category "actor|bomb|t_pop", which is how the
    // bomb in the test finds its entry.
    const char* Powers() const override
    {
        return R"({"t_pop": {"impact": {"platform": "detonate"},
                             "bounce": {"nrm_pct": 1.0, "nrm": [0.0, 100.0]}}})";
    }
    // This replaces the text of the base class and does not add to it, so the killer time has to
    // be repeated.
    std::string CommonExtra() const override
    {
        return R"("killer_reset_time": 30.0, "spawn_height": 2.0, "spawn_radius": 0.5,)";
    }
    void SetUp() override
    {
        CRulesMatchTest::SetUp();
        g_scene = this;
        // The spawner's objects are falling cubes of the scene.
        GetServerHooks().createEntityLocal = [](CQorServer*, const char*, CSymbol64 asset, const char* kind,
                                                const CVector3& position, const CVector4&) -> u64
        {
            // The cast holds because g_scene is set in this class's SetUp and nowhere else.
            CLivingLevelMatchTest* self = static_cast<CLivingLevelMatchTest*>(g_scene);
            SQorEntity* entity = self->Entity(kind, self->Cube(position));
            entity->assetSymbol = asset;
            return entity->id;
        };
    }
    void TearDown() override
    {
        // The hook goes before the pointer it relies on, so it cannot be called with no scene
        // behind it.
        ResetServerHooks();
        g_scene = nullptr;
        CRulesMatchTest::TearDown();
    }
};
} // namespace

TEST_F(CLivingLevelMatchTest, ABombOffThePlatformGoesAtItsNextUpdateAndADroppedCrateLands)
{
    Entity("level|platform", Floor(0.0f));
    // In a corner, away from where the crate drops (the test's bodies outlive their entities).
    SQorEntity* bomb = Entity("actor|bomb|t_pop", Cube({-2.0f, 1.5f, -2.0f}));
    // The id is kept because the entity is expected to vanish, after which the pointer must not be
    // used.
    const u64 bombId = bomb->id;
    // The fixture's list of rule messages does not contain this one, and the watcher has to listen
    // before the bomb strikes.
    watcher->Listen("SQorEntityBounce");
    ASSERT_TRUE(RunUntil([&] { return server->FindLiveEntity(bombId) == nullptr; }, 240))
        << "the bomb never struck the platform";
    EXPECT_EQ(Received("SQorEntityBounce").size(), 1u) << "it bounced once, off the platform";

    // The first drop comes after 0.1 seconds and the next after 1000, so a single crate falls
    // during the test and flights[0] is that crate. The file is written before Restart so that the
    // spawner starts with it.
    WriteJson(m_json, "autospawn.json", R"({"categories": [
        {"name": "crate", "max_tribs": 100, "delay": {"initial": [0.1, 0.1], "next": [1000.0, 1000.0]},
         "assets": [{"spawn": {"asset": "t_drop", "odds": 1.0, "clearance": 0.1, "speed": [2.0, 2.0]},
                     "impact": {"platform_impulse": 1.0}}]}]})");
    server->autoSpawner.Restart();
    ASSERT_TRUE(RunUntil([&] { return !server->autoSpawner.flights.IsEmpty(); }, 60)) << "nothing was dropped";
    const u64 crateId = server->autoSpawner.flights[0].entityId;
    EXPECT_STREQ(server->FindEntity(crateId)->category, "spawning|actor|npc");
    ASSERT_TRUE(RunUntil(
        [&]
        {
            // Looked up again for each check, since the entity may be gone by then. The landing
            // shows in the category, which loses its leading "spawning" component.
            const SQorEntity* crate = server->FindEntity(crateId);
            return crate != nullptr && std::strcmp(crate->category, "actor|npc") == 0;
        },
        240))
        << "the crate never landed";
    EXPECT_EQ(GetRuleHookCalls(EQorRuleHook::SpawnerPlatformImpact), 1u);
    EXPECT_EQ(server->FindEntity(crateId)->flags & SQorEntity::kFlagSpawned, 0u);
    // The spawner gives up the flight in a later update than the landing itself, so one more frame
    // is run before the list is checked.
    Frame();
    EXPECT_TRUE(server->autoSpawner.flights.IsEmpty());
}
