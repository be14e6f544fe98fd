// The client's per-frame world events: static cloth kept on its planes only in play, the platform's tilt states
// and its pieces, collision thresholds, bomb time left, and the ball's forward turning toward its motion.
#include "game/qorvale/client/client_workers.h"
#include "game/qorvale/client/entity_create.h"
#include "game/qorvale/client/round_handlers.h"
#include "game/qorvale/client/tests/client_fixture.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "physics/ph_body.h"
#include "physics/tests/test_mesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace NZyrQorTest
{
namespace
{
TEST(QorClothCollide, ParticlesBehindTheirPlaneAreProjectedOntoItOthersStay)
{
    // Planes y >= 1 (three particles of the first run after skipping one) then x >= 0 for the second run.
    CVector3 positions[6] = {{0, -5, 0}, {0, 1, 0}, {0, 0.5f, 2}, {3, 4, 0}, {9, -9, 9}, {-2, 7, 1}};
    // Four numbers make a plane: its normal, then its offset along that normal. Only particles
    // that are tested have one, so six particles need just four planes.
    const f32 planes[] = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 0, 0};
    // The runs are pairs of a count to skip and a count to test: skip particle 0, test 1 to 3,
    // skip 4, test 5. The last argument of the call counts pairs, not numbers.
    const u16 runs[] = {1, 3, 1, 1};
    QorClothCollide(positions, 6, planes, runs, 2);
    EXPECT_EQ(positions[0].y, -5.0f) << "skipped";
    EXPECT_EQ(positions[1].y, 1.0f) << "on its plane";
    // At y = 0.5 the particle is half a unit behind the plane y = 1 and moves along the normal
    // only, so its z stays 2.
    EXPECT_FLOAT_EQ(positions[2].y, 1.0f) << "behind: projected";
    EXPECT_FLOAT_EQ(positions[2].z, 2.0f);
    EXPECT_EQ(positions[3].y, 4.0f) << "in front";
    EXPECT_EQ(positions[4].y, -9.0f) << "skipped by the second run";
    EXPECT_FLOAT_EQ(positions[5].x, 0.0f);
    EXPECT_FLOAT_EQ(positions[5].y, 7.0f);
}

TEST(QorClothCollide, RunsLongerThanTheParticlesStopAtTheLast)
{
    CVector3 positions[2] = {{0, -1, 0}, {0, -1, 0}};
    const f32 planes[] = {0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    // The run asks for three particles and has planes for three, but only two exist; going on to
    // the third would write past the array.
    const u16 runs[] = {0, 3};
    QorClothCollide(positions, 2, planes, runs, 1);
    EXPECT_EQ(positions[1].y, 0.0f);
}

// Gives each test a client with a level entity of id 50 and event recording on. Recorded events
// read as the entity id, a colon and the event's name, and taking them empties the record, so each
// check sees only what happened since the last one.
class CWorldEventsTest : public CQorClientTest
{
protected:
    // The two thresholds differ on purpose: between 1.0 and 2.0 the platform keeps the state it
    // had, so a speed wavering there does not raise events over and over.
    const char* ClientConfig() const override
    {
        return R"({"events": {"platform": {"moving": {"threshold": 2.0}, "movingend": {"threshold": 1.0}}}})";
    }
    void SetUp() override
    {
        // The order matters: the base fixture is set up before the client is made, and the level's
        // body needs the client's zone.
        CQorClientTest::SetUp();
        MakeClient();
        client->recordEvents = true;
        level = AddServerBodyEntity(client.get(), 50, m_cubes.Make(client->GetZone(), {0.0f, -5.0f, 0.0f}, true));
        client->levelEntity = 50;
    }
    SQorEntity* Add(u64 id, const char* category, const CVector3& at)
    {
        // Registers a cube body in the client's zone under the given id, because the handlers
        // tested here read body positions and velocities through the entity. The copy of the
        // category leaves the last byte of the field unwritten.
        SQorEntity* entity = AddServerBodyEntity(client.get(), id, m_cubes.Make(client->GetZone(), at, true));
        std::strncpy(entity->category, category, sizeof(entity->category) - 1);
        return entity;
    }
    // The default of -1 lets a check tell a parameter that was never set from one set to 0.
    f32 Parm(const SQorEntity* entity, const char* name, f32 def = -1.0f)
    {
        return entity->GetParm(CSymbol64(CSymbol64::HashString(name)), def);
    }

    CCubeMaker m_cubes;
    SQorEntity* level = nullptr;
};

TEST_F(CWorldEventsTest, TheTiltStartsAtTheMovingThresholdAndEndsOnlyBelowTheEndThreshold)
{
    struct SStep
    {
        f32 speed;
        f32 tilting;
        const char* event;
    };
    // The steps share one client and must run in this order, as each starts from the tilt state
    // left by the one before. 1.0 keeps the tilt, being not below the end threshold, while 1.5 in
    // the last step does not start it again, being below 2.0.
    const SStep steps[] = {{1.99f, 0.0f, nullptr},
                           {2.0f, 1.0f, "events|platform|moving"},
                           {1.0f, 1.0f, nullptr},
                           {0.99f, 0.0f, "events|platform|movingend"},
                           {1.5f, 0.0f, nullptr}};
    for (const SStep& step : steps)
    {
        SCOPED_TRACE(step.speed);
        client->platformAngularVelocity = {0.0f, step.speed, 0.0f};
        client->UpdatePlatform();
        EXPECT_EQ(Parm(level, "events|platform|parms|tilting", 0.0f), step.tilting);
        EXPECT_FLOAT_EQ(Parm(level, "events|platform|parms|tiltspeed"), step.speed);
        // The whole list is compared, so a step that changes nothing must record nothing, and a
        // change must be recorded exactly once.
        const std::vector<std::string> events = TakeRecordedEvents();
        EXPECT_EQ(events, step.event != nullptr ? std::vector<std::string>{"50:" + std::string(step.event)}
                                                : std::vector<std::string>{});
    }
    // The level was never turned, so its normal still points straight up.
    EXPECT_FLOAT_EQ(Parm(level, "events|platform|parms|normal|y"), 1.0f);
}

TEST_F(CWorldEventsTest, VanishedPlatformPiecesLeaveTheListInOneFrame)
{
    Add(61, "platform|piece", {0.0f, 0.0f, 0.0f});
    Add(64, "platform|piece", {0.0f, 0.0f, 0.0f});
    // 62 and 63 have no entity. They stand next to each other, so a loop that removes one and
    // steps on would miss the second; the expected list also shows that the order of the rest is
    // kept.
    client->platformComponents = {61, 62, 63, 64};
    client->UpdatePlatform();
    EXPECT_EQ(client->platformComponents, (std::vector<u64>{61, 64}));
}

TEST_F(CWorldEventsTest, ABombReportsItsTimeLeftFromItsWeaponTimeout)
{
    // The weapon's name is the last part of the bomb's category, here mine.
    const char* weapons = R"({"mine": {"timeout": 4}})";
    ASSERT_EQ(client->weaponsConfig.ParseText(weapons, std::strlen(weapons)), kOk);
    SQorEntity* bomb = Add(70, "actor|bomb|mine", {0.0f, 0.0f, 0.0f});
    client->clockMicros = 10000000;
    // The clock stands at 10 seconds and the bomb was made at 7.5, so 2.5 of its 4 seconds are
    // gone and 1.5 are left.
    bomb->createdTime = 7500000;
    bomb->ownerSlot = 2;
    client->slotTeams[2] = 1;
    client->UpdateEntityParms(bomb);
    EXPECT_FLOAT_EQ(Parm(bomb, "events|bomb|parms|timeleft"), 1.5f);
    // Owner and alliance are reported counting from one: slot 2 gives 3 and team 1 gives 2.
    EXPECT_EQ(Parm(bomb, "events|bomb|parms|owner"), 3.0f);
    EXPECT_EQ(Parm(bomb, "events|bomb|parms|alliance"), 2.0f);
    // A creation stamp ahead of the clock counts no time.
    bomb->createdTime = 20000000;
    client->UpdateEntityParms(bomb);
    EXPECT_FLOAT_EQ(Parm(bomb, "events|bomb|parms|timeleft"), 4.0f);
}

TEST_F(CWorldEventsTest, ABallAtRestKeepsTurningItsForwardTowardUp)
{
    SQorEntity* ball = Add(80, "actor|npc|ball", {0.0f, 3.0f, 0.0f});
    client->ballId = 80;
    // Starts at a right angle to up, with y = 0, so that the whole turn can be followed in y.
    ball->forward = {1.0f, 0.0f, 0.0f};
    client->scaledFrameTime = 1.0f / 60.0f;
    f32 last = ball->forward.y;
    // 120 frames of a sixtieth are two seconds of turning.
    for (int i = 0; i < 120; ++i)
    {
        client->UpdateBallForward();
        // The small allowance is for rounding once the direction has all but settled.
        EXPECT_GT(ball->forward.y, last - 1e-6f);
        last = ball->forward.y;
    }
    EXPECT_GT(ball->forward.y, 0.99f);
    // Turning must keep the vector at unit length and not just raise its y.
    EXPECT_NEAR(Length(ball->forward), 1.0f, 1e-4f);
}

TEST_F(CWorldEventsTest, CollisionsPlayForEachPlayerAtOrAboveItsOwnThreshold)
{
    // The players get configurations of their own, so one contact can be loud enough for the first
    // (2.0) and too weak for the second (5.0).
    const char* lowText = R"({"events": {"player": {"collision": {"friend": {"threshold": 2.0}, "ball": {"threshold": 3.0}}}}})";
    const char* highText = R"({"events": {"player": {"collision": {"friend": {"threshold": 5.0}}}}})";
    CJson low;
    CJson high;
    ASSERT_EQ(low.ParseText(lowText, std::strlen(lowText)), kOk);
    ASSERT_EQ(high.ParseText(highText, std::strlen(highText)), kOk);
    SQorEntity* a = Add(90, "actor|player", {0.0f, 0.0f, 0.0f});
    SQorEntity* b = Add(91, "actor|player", {3.0f, 0.0f, 0.0f});
    SQorEntity* ball = Add(92, "actor|npc|ball", {6.0f, 0.0f, 0.0f});
    for (u64 slot : {0, 1})
    {
        SQorEntity* player = slot == 0 ? a : b;
        player->playerSlot = slot;
        player->flags |= SQorEntity::kFlagPlayerForm;
        client->playerIds[slot] = player->id;
        // Both slots are on one team, which makes the contact one between friends and selects that
        // threshold.
        client->slotTeams[slot] = 0;
        client->playerConfigs[slot] = slot == 0 ? &low : &high;
        // The mask is set together with the pointer for each slot, so that the two agree on which
        // slots have a configuration.
        client->playerConfigMask |= static_cast<u8>(1u << slot);
    }
    // Only b moves, so the relative speed is 3: above a's threshold of 2 but below b's of 5, and a
    // alone gets an event.
    PhGetBody(b->GetRootBodyHandle())->AddLinearVelocity({3.0f, 0.0f, 0.0f}, false);
    client->PlayCollisionEvents(a, b);
    EXPECT_EQ(TakeRecordedEvents(), std::vector<std::string>{"90:events|player|collision|friend"});
    // A relative speed equal to the threshold plays.
    client->PlayCollisionEvents(ball, a);
    // Ball and player are both at rest, so the speed is 0 and neither side plays anything.
    EXPECT_TRUE(TakeRecordedEvents().empty());
    // The push is across the line between the two bodies, so the 3.0 measured is the size of the
    // relative velocity and not the speed of approach. It equals the player's threshold for the
    // ball.
    PhGetBody(ball->GetRootBodyHandle())->AddLinearVelocity({0.0f, 3.0f, 0.0f}, false);
    client->PlayCollisionEvents(ball, a);
    EXPECT_EQ(TakeRecordedEvents(),
              (std::vector<std::string>{"92:events|ball|hitplayer", "90:events|player|collision|ball"}));
    // The configurations are locals of this test while the client lives on until the fixture is
    // torn down, so its pointers to them are cleared first.
    client->playerConfigs[0] = client->playerConfigs[1] = nullptr;
}

TEST_F(CWorldEventsTest, TheClothJobsRunOnlyInPlayAndTheBaseStepAlways)
{
    // Placed at y = -2 so that its particles start behind the plane y = 0 used below.
    SQorEntity* cloth = Add(95, "cloth", {0.0f, -2.0f, 0.0f});
    client->clothRecords.push_back({cloth->GetRootBodyHandle(), 0, 0});
    const u32 particles = PhGetBody(cloth->GetRootBodyHandle())->GetParticleCount();
    ASSERT_GT(particles, 0u);
    // One plane per particle, matching the run of 0 skipped and all of them tested.
    for (u32 i = 0; i < particles; ++i)
        client->clothPlanes.insert(client->clothPlanes.end(), {0.0f, 1.0f, 0.0f, 0.0f});
    client->clothRuns = {0, static_cast<u16>(particles)};
    // Outside play the job must leave the cloth alone: no pass is counted and the particle stays
    // below the plane.
    client->phase = CQorClient::kPhaseShow;
    client->RunSimpleCollisionJob(nullptr);
    EXPECT_EQ(client->clothPasses, 0u);
    EXPECT_LT(PhGetBody(cloth->GetRootBodyHandle())->positions[0].y, 0.0f);
    client->phase = CQorClient::kPhasePlaying;
    client->RunSimpleCollisionJob(nullptr);
    EXPECT_EQ(client->clothPasses, 1u);
    // After the pass in play every particle must have been lifted to the plane or above it.
    const CPhBody* body = PhGetBody(cloth->GetRootBodyHandle());
    for (u32 i = 0; i < particles; ++i)
        EXPECT_GE(body->positions[i].y, 0.0f) << i;
}
TEST_F(CWorldEventsTest, BodyUpdatesRaiseCollisionEventsAboveTheirThresholdAndCollectablesTheirMagnetEdges)
{
    // Two sources of thresholds: the client's configuration serves actors in general, here the
    // crate, and the player's own class configuration serves the player.
    const char* config = R"({"events": {"platform": {"collision": {"actor": {"threshold": 2.0}}}}})";
    ASSERT_EQ(client->clientConfig.ParseText(config, std::strlen(config)), kOk);
    const char* classText = R"({"events": {"player": {"collision": {"platform": {"threshold": 3.0}}}}})";
    CJson classConfig;
    ASSERT_EQ(classConfig.ParseText(classText, std::strlen(classText)), kOk);
    SQorEntity* player = Add(110, "actor|player", {0.0f, 0.0f, 0.0f});
    player->playerSlot = 0;
    player->flags |= SQorEntity::kFlagPlayerForm;
    client->playerIds[0] = 110;
    client->playerConfigs[0] = &classConfig;
    client->playerConfigMask |= 1;
    SQorEntity* crate = Add(111, "actor|npc|crate", {3.0f, 0.0f, 0.0f});
    struct SCase
    {
        SQorEntity* entity;
        f32 power;
        const char* event;
    };
    // Unlike contacts between two entities, a power equal to the threshold is silent here: 3.0
    // against 3.0 gives nothing, 3.5 plays.
    const SCase cases[] = {{player, 3.0f, nullptr},
                           {player, 3.5f, "110:events|player|collision|platform"},
                           {crate, 2.0f, nullptr},
                           {crate, 2.5f, "111:events|platform|collision|actor"}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.power);
        c.entity->contactOffset = c.power;
        client->PlayBodyUpdateEvents(c.entity, PhGetBody(c.entity->GetRootBodyHandle()));
        EXPECT_EQ(TakeRecordedEvents(), c.event != nullptr ? std::vector<std::string>{c.event} : std::vector<std::string>{});
    }
    // The power is also kept as a parameter of the player; 3.5 is from its last case.
    EXPECT_EQ(Parm(player, "events|player|parms|collpower"), 3.5f);

    // With the power back at 0 no collision event can mix with the magnet events that follow.
    crate->contactOffset = 0.0f;
    crate->flags |= SQorEntity::kFlagCollectable;
    std::vector<std::string> played;
    // Each state is held for two updates, so an event raised on every update would show up twice;
    // only the changes from off to on and from on to off may play.
    for (const bool magnet : {true, true, false, false})
    {
        crate->flags = magnet ? (crate->flags | SQorEntity::kFlagMagnetised) : (crate->flags & ~SQorEntity::kFlagMagnetised);
        client->PlayBodyUpdateEvents(crate, PhGetBody(crate->GetRootBodyHandle()));
        for (const std::string& event : TakeRecordedEvents())
            played.push_back(event);
    }
    EXPECT_EQ(played, (std::vector<std::string>{"111:events|collectable|magnet_begin", "111:events|collectable|magnet_end"}));
    // The attracting player of slot 0 is 3 units away.
    crate->flags |= SQorEntity::kFlagVacuumed;
    client->PlayBodyUpdateEvents(crate, PhGetBody(crate->GetRootBodyHandle()));
    EXPECT_FLOAT_EQ(Parm(crate, "events|collectable|parms|attractor_dist"), 3.0f);
    EXPECT_EQ(Parm(crate, "events|collectable|parms|vacuumed"), 1.0f);
    EXPECT_EQ(crate->motion.motionLock, 0u);
    client->playerConfigs[0] = nullptr;
}

// A strip of five particles half a unit above the test floor, whose particles 0 and 3 lie beyond its edge.
class CClothStrip
{
public:
    explicit CClothStrip(u32 surfaceFlags = 0)
    {
        // Particle 2 is the one the two triangles share. The x of -20 puts particles 0 and 3 past
        // the floor's edge, while their height is the same as that of the others.
        m_mesh.rest = {{-20, 0.5f, 1}, {0, 0.5f, 0}, {1, 0.5f, 1}, {-20, 0.5f, 3}, {2, 0.5f, 2}};
        // Both triangles face up.
        m_mesh.AddTriangle(0, 2, 1);
        m_mesh.AddTriangle(2, 3, 4);
        // The triangles meet in a single particle and not along a side, so their six sides are six
        // separate edges.
        const u32 sides[6][2] = {{0, 1}, {1, 2}, {2, 0}, {2, 3}, {3, 4}, {4, 2}};
        for (const auto& side : sides)
            m_mesh.edges.push_back({{side[0], side[1]}, {SPhMeshEdge::kNoTriangle, SPhMeshEdge::kNoTriangle}});
        m_mesh.Finish(surfaceFlags);
        // Each particle's triangle fan, for its surface normal.
        for (u32 p = 0; p < m_mesh.rest.size(); ++p)
        {
            // A range starts where the shared list ends at that moment, and its count grows as
            // triangles are added. Particle 2 gets two triangles and the others one, six entries
            // in total.
            SPhIndexRange range = {static_cast<u32>(m_fans.size()), 0};
            for (u32 t = 0; t < m_mesh.triangles.size(); ++t)
                for (const u32 vertex : m_mesh.triangles[t].vertex)
                    if (vertex == p)
                        m_fans.push_back(t), ++range.count;
            m_ranges.push_back(range);
        }
        // The descriptors point into this object's own vectors, so they are set only once these
        // have stopped growing, as growth could move the data.
        m_mesh.desc.particleTriangleRanges = {m_ranges.data(), static_cast<u32>(m_ranges.size()), 0};
        m_mesh.desc.adjacencyList = {m_fans.data(), static_cast<u32>(m_fans.size()), 0};
        m_desc.params.meshDescriptor = &m_mesh.desc;
        m_desc.params.mass = m_desc.params.inverseMass = 1.0f;
        m_desc.params.timeScale = 1.0f;
        // The flag is set at creation so that a test can see the contact setup clear it.
        m_desc.params.stateFlags = CPhBody::kStateActiveSearch;
    }
    // Takes a body from the zone's pool, fills it from the strip's descriptor, then places and
    // activates it. What is returned is the body's own handle, to be looked up again for each use.
    SPhItemHandle Make(CPhZone* zone)
    {
        const u32 index = zone->CreateBody();
        CPhBody* body = zone->bodies.At(index);
        EXPECT_EQ(body->Create(&m_desc), kOk);
        body->Place(&m_desc, SPhPlacement(), false);
        body->Activate(true);
        return zone->bodies.At(index)->self;
    }

private:
    STestMesh m_mesh;
    std::vector<SPhIndexRange> m_ranges;
    std::vector<u32> m_fans;
    SPhBodyDescriptor m_desc;
};

TEST_F(CWorldEventsTest, ClothParticlesOverTheGroundGetItsPlaneAndRunsCountThoseWithoutThenThoseWith)
{
    // The strip hangs 0.5 above the floor, so a reach of 1.0 finds the floor and the 0.25 used
    // further down does not.
    const char* config = R"({"contact": {"cloth_dist": 1.0}})";
    ASSERT_EQ(client->commonConfig.ParseText(config, std::strlen(config)), kOk);
    CFloorMaker floor;
    ASSERT_TRUE(floor.Make(client->GetZone()));
    CClothStrip strip;
    const SPhItemHandle cloth = strip.Make(client->GetZone());
    ASSERT_EQ(PhGetBody(cloth)->GetParticleCount(), 5u);
    // The same body is entered twice with a vanished one between, to show that every live record
    // gets its own planes and runs and that the gap shifts nothing.
    client->clothRecords.push_back({cloth, 0, 0});
    client->clothRecords.push_back({kPhNullHandle, 7, 7}); // a body gone before: left as it is
    client->clothRecords.push_back({cloth, 0, 0});
    GetClientWorker(EQorClientWorker::PlatformCloth)(client.get(), nullptr, nullptr, 0);

    // Particles 1, 2 and 4 stand over the floor: (1 without, 2 with), (1 without, 1 with), for each record.
    EXPECT_EQ(client->clothRuns, (std::vector<u16>{1, 2, 1, 1, 1, 2, 1, 1}));
    // Three particles over the floor, two live records and four numbers to a plane: 3 * 2 * 4 =
    // 24.
    ASSERT_EQ(client->clothPlanes.size(), 24u);
    for (u64 i = 0; i < 6; ++i)
    {
        EXPECT_NEAR(client->clothPlanes[4 * i + 1], 1.0f, 1e-6f) << "the floor's normal";
        EXPECT_NEAR(client->clothPlanes[4 * i + 3], 0.0f, 1e-5f) << "its offset";
    }
    EXPECT_EQ(client->clothRecords[0].firstPlane, 0u);
    EXPECT_EQ(client->clothRecords[0].firstRun, 0u);
    EXPECT_EQ(client->clothRecords[1].firstPlane, 7u);
    // The first plane is counted in planes and not in numbers: the first record used three. The
    // first run is likewise counted in pairs, and the first record used two.
    EXPECT_EQ(client->clothRecords[2].firstPlane, 3u);
    EXPECT_EQ(client->clothRecords[2].firstRun, 2u);
    EXPECT_EQ(PhGetBody(cloth)->params.stateFlags & CPhBody::kStateActiveSearch, 0u);

    // Out of reach of the floor (distance 0.25), none of them finds it: one run of five without.
    const char* near = R"({"contact": {"cloth_dist": 0.25}})";
    ASSERT_EQ(client->commonConfig.ParseText(near, std::strlen(near)), kOk);
    // Back to one record, and the lists are emptied by hand so that they hold the result of the
    // second setup alone.
    client->clothRecords.resize(1);
    client->clothPlanes.clear();
    client->clothRuns.clear();
    SetupClothContacts(client.get(), nullptr, nullptr, 0);
    EXPECT_TRUE(client->clothPlanes.empty());
    // A body with no particle near the floor still gets a run, with nothing to test.
    EXPECT_EQ(client->clothRuns, (std::vector<u16>{5, 0}));
}

TEST_F(CWorldEventsTest, AClientOnlyEntitysOpenClothBodiesJoinTheClothThatThePlatformsDataGivesPlanes)
{
    // Surface flags: bit 2 marks cloth, bit 0 a closed surface.
    const struct
    {
        u32 surfaceFlags;
        bool serverId;
        bool cloth;
    } cases[] = {{4, false, true}, {0, false, false}, {5, false, false}, {4, true, false}};
    // Only the first case meets the three conditions: marked as cloth, not closed, and owned by an
    // entity of the client's own. Each of the others breaks exactly one.
    for (const auto& c : cases)
    {
        // Emptied for every case, so that the size checked below is 1 or 0 for this body alone.
        client->clothRecords.clear();
        CClothStrip strip(c.surfaceFlags);
        const SPhItemHandle handle = strip.Make(client->GetZone());
        // The bit is set by hand so that the outcome shows on the body: it is cleared when the
        // body joins the cloth and stays when it does not.
        PhGetBody(handle)->params.stateFlags |= 0x10000;
        SQorEntity* entity = AddServerBodyEntity(client.get(), c.serverId ? 700 : kQorClientIdBit | 700, handle);
        // The networked flag is made to agree with the kind of id, so that the entity is plainly
        // the server's or plainly the client's.
        entity->flags = c.serverId ? (entity->flags | SQorEntity::kFlagNetworked)
                                   : (entity->flags & ~SQorEntity::kFlagNetworked);
        TakeClientOnlyBodies(client.get(), *entity);
        ASSERT_EQ(client->clothRecords.size(), c.cloth ? 1u : 0u) << c.surfaceFlags << " " << c.serverId;
        EXPECT_EQ((PhGetBody(handle)->params.stateFlags & 0x10000) == 0, c.cloth);
        if (c.cloth)
        {
            // This start value means that no plane has been assigned; the setup call below
            // replaces it by a real index.
            EXPECT_EQ(client->clothRecords[0].firstPlane, ~0u) << "no planes before the platform's data";
            const char* config = R"({"contact": {"cloth_dist": 1.0}})";
            ASSERT_EQ(client->commonConfig.ParseText(config, std::strlen(config)), kOk);
            CFloorMaker floor;
            ASSERT_TRUE(floor.Make(client->GetZone()));
            SetupClothContacts(client.get(), nullptr, nullptr, 0);
            EXPECT_EQ(client->clothRuns, (std::vector<u16>{1, 2, 1, 1}));
        }
        // Frees the id for the next case, which uses it again, while this case's strip is still in
        // scope.
        client->GetRootEntityTable().Remove(entity->id);
    }
}

TEST_F(CWorldEventsTest, AClientOnlyEntityTakesAClientIdItsCategoryAndNeitherGroundFilterNorFormFlag)
{
    client->phase = CQorClient::kPhasePlaying;
    // The message carries only the hash of the category, so its text must be known to the client
    // beforehand for the entity to get a readable category.
    client->SetSymbolName(CSymbol64(CSymbol64::HashString("actor|npc|cosmetic|leaf")), "actor|npc|cosmetic|leaf");
    // The fields are copied to fixed offsets: the archive at 0, the category at 16 and seven
    // floats from 24 on, which end at 24 + 28 = 52. Bytes 8 to 15 stay 0.
    u8 payload[52] = {};
    const u64 archive = ~0ull;
    const u64 category = CSymbol64::HashString("actor|npc|cosmetic|leaf");
    const f32 place[7] = {1.0f, 2.0f, 3.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    std::memcpy(payload, &archive, 8);
    std::memcpy(payload + 16, &category, 8);
    std::memcpy(payload + 24, place, sizeof(place));
    // Read before the message is posted, because creating the entity uses up this id.
    const u64 next = client->nextEntityId;
    ASSERT_NE(next & kQorClientIdBit, 0u);
    Post("SQorCreateClientOnlyEntity", payload, sizeof(payload));
    const SQorEntity* made = client->FindEntity(next);
    ASSERT_NE(made, nullptr) << "the client's next id";
    EXPECT_STREQ(made->category, "actor|npc|cosmetic|leaf");
    EXPECT_EQ(made->flags & (SQorEntity::kFlagNetworked | SQorEntity::kFlagGroundFilter | SQorEntity::kFlagPlayerForm),
              0u);
}
// Cosmetic debris keeps what lies within the cosmetic radius of the origin: far bodies are disabled and out of the
// grid, an entity with none left near goes from the table; other categories (whole components) are never culled.
TEST_F(CWorldEventsTest, CosmeticDebrisAwayFromTheOriginIsDisabledAndGoesWhenNothingIsLeftNear)
{
    const char* config = R"({"kill_volume_defaults": {"cosmetic_radius": 10.0}})";
    ASSERT_EQ(client->commonConfig.ParseText(config, std::strlen(config)), kOk);
    struct SCase
    {
        u64 id;
        const char* category;
        std::vector<CVector3> bodies;
        bool stays;
        std::vector<bool> enabled;
    };
    // Category 3 shows that one near body keeps the entity while its far body is switched off, 4
    // that an entity without bodies goes, and 5 that cosmeticx is a different component although
    // it starts with the same letters. Where the entity goes, no body states are listed.
    const std::vector<SCase> cases = {
        {1, "actor|npc|cosmetic", {{3.0f, 0.0f, 0.0f}}, true, {true}},
        {2, "actor|npc|cosmetic", {{30.0f, 0.0f, 0.0f}}, false, {}},
        {3, "actor|npc|cosmetic|shard", {{3.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 30.0f}}, true, {true, false}},
        {4, "actor|npc|cosmetic", {}, false, {}},
        {5, "actor|npc|cosmeticx", {{30.0f, 0.0f, 0.0f}}, true, {true}},
        {6, "actor|npc|ball", {{30.0f, 0.0f, 0.0f}}, true, {true}},
    };
    std::vector<std::vector<SPhItemHandle>> handles;
    for (const SCase& c : cases)
    {
        handles.emplace_back();
        // Built by hand instead of with Add, since the cases need entities with no body, one or
        // two.
        SQorEntity* entity = client->GetRootEntityTable().FindOrAdd(c.id, nullptr);
        entity->SetEnvironment(client.get());
        entity->id = c.id;
        std::strncpy(entity->category, c.category, sizeof(entity->category) - 1);
        for (const CVector3& at : c.bodies)
        {
            const SPhItemHandle body = m_cubes.Make(client->GetZone(), at, true);
            // The set is made with the first body, which becomes the root; case 4 has none and
            // keeps a null set.
            if (entity->bodySet == nullptr)
            {
                entity->bodySet = NewFromCurrent<SQorBodySet>();
                entity->bodySet->rootBody = body;
            }
            entity->bodySet->bodies.Add(body);
            // The handles are kept outside the entity so that the states of its bodies can be
            // checked separately after the cull.
            handles.back().push_back(body);
        }
    }
    client->CullCosmetics();
    for (u64 i = 0; i < cases.size(); ++i)
    {
        const SCase& c = cases[i];
        SCOPED_TRACE(c.id);
        EXPECT_EQ(client->FindEntity(c.id) != nullptr, c.stays);
        for (u64 b = 0; b < c.enabled.size(); ++b)
            EXPECT_EQ(PhGetBody(handles[i][b])->IsEnabled(), c.enabled[b]) << "body " << b;
    }
    EXPECT_NE(client->FindEntity(50), nullptr) << "the level";

    // Without a radius every cosmetic body away from the origin is far; after the round every cosmetic goes.
    const char* none = "{}";
    ASSERT_EQ(client->commonConfig.ParseText(none, std::strlen(none)), kOk);
    client->CullCosmetics();
    EXPECT_EQ(client->FindEntity(1), nullptr);
    EXPECT_EQ(client->FindEntity(3), nullptr);
    ASSERT_EQ(client->commonConfig.ParseText(config, std::strlen(config)), kOk);
    // At 3 units this one lies inside the radius of 10 and survives a cull, so its later removal
    // can only come from the end of the round.
    Add(7, "actor|npc|cosmetic", {3.0f, 0.0f, 0.0f});
    client->CullCosmetics();
    ASSERT_NE(client->FindEntity(7), nullptr);
    client->phase = CQorClient::kPhasePlaying;
    const u32 clock = 1000;
    Post("SQorPostRound", &clock, sizeof(clock));
    EXPECT_EQ(client->phase, CQorClient::kPhasePostRound);
    EXPECT_EQ(client->FindEntity(7), nullptr) << "removed after the round";
    // Both have stood 30 units out since the start; not being cosmetic, they outlast the end of
    // the round as well.
    EXPECT_NE(client->FindEntity(5), nullptr);
    EXPECT_NE(client->FindEntity(6), nullptr);
}

// A client the server hosts leaves the server's cosmetic entities to the server and culls only its own.
TEST_F(CWorldEventsTest, AHostedClientCullsOnlyItsClientOnlyCosmetics)
{
    // The fixture's setup has already made a separate client, which must go before the hosted one
    // takes its place.
    client.reset();
    MakeHostedClient();
    SQorEntity* shared = AddBodyEntity(server, m_cubes.Make(server->GetZone(), {30.0f, 0.0f, 0.0f}, true));
    std::strcpy(shared->category, "actor|npc|cosmetic");
    SQorEntity* own = AddBodyEntity(server, m_cubes.Make(server->GetZone(), {30.0f, 0.0f, 0.0f}, true));
    std::strcpy(own->category, "actor|npc|cosmetic");
    // The two entities have the same category and distance and differ in this flag alone, so it
    // decides which one is culled.
    own->flags |= SQorEntity::kFlagClientOnly;
    // The ids are saved first, because the cull removes an entity and its pointer must not be used
    // afterwards.
    const u64 sharedId = shared->id;
    const u64 ownId = own->id;
    client->CullCosmetics();
    EXPECT_NE(server->FindEntity(sharedId), nullptr);
    EXPECT_EQ(server->FindEntity(ownId), nullptr);
}
} // namespace
} // namespace NZyrQorTest
