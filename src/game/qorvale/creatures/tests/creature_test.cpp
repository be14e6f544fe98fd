// The creatures on real bodies: the factory, the velocity spring, the detour, line of sight, the glob's hunt,
// roar, charge, hull hits and state message, and the prey's wandering.
#include "game/qorvale/creatures/tests/creature_test_support.h"

#include "broadcast/broadcaster.h"
#include "broadcast/tests/broadcast_test_support.h"
#include "game/qorvale/creatures/creature_glob.h"
#include "game/qorvale/creatures/creature_prey.h"
#include "numerics/random.h"
#include "physics/dop18.h"
#include "physics/ph_body.h"

#include <algorithm>
#include <cmath>

namespace NZyrQorTest
{
namespace
{
// Runs single creatures against real physics bodies and a fake match server that records hits and
// ground picks. A test calls Make first, because it writes the tuning and builds the environment
// that Cube and CreateCreature need. It then places cubes, creates a creature for one of them and
// calls Update by hand. Physics is not stepped here, so bodies stay where they were placed and
// only velocities, timers, states, hits and messages change. The single m_creature is released in
// TearDown.
class QorCreature : public CQorSeededEnvTest
{
protected:
    void TearDown() override
    {
        // The creature goes before the environment it was created with. DestroyCreature accepts
        // null, so tests that made no creature end here as well.
        DestroyCreature(m_creature);
        m_common.reset();
        CQorSeededEnvTest::TearDown();
    }
    // The environment with the creature tuning of kind (members of "creatures[kind][3]").
    void Make(u32 kind, const std::string& tuning, const std::string& extra = "")
    {
        // Fills the entries below kind with empty tuning so that the wanted one lands on its
        // index. Make(2, T) writes [[0, 0, 0, {}], [0, 0, 0, {}], [0, 0, 0, T]].
        std::string creatures = "[";
        for (u32 k = 0; k <= kind; ++k)
            creatures += std::string(k ? ", " : "") + "[0, 0, 0, " + (k == kind ? tuning : "{}") + "]";
        creatures += "]";
        WriteJson(m_json, "common_config.json", R"({"creaturespool": {"creatures": )" + creatures + "}" + extra + "}");
        m_common = std::make_unique<CTestCommon>(1, kQorEnvServer);
        m_common->matchLink = &m_server;
    }
    SQorEntity* Cube(const CVector3& at, bool grounded = true)
    {
        SQorEntity* entity = AddBodyEntity(m_common.get(), m_cubes.Make(m_common->GetZone(), at, true));
        // Without the owner id, a hull hit on this body could not be traced back to its entity.
        entity->SetBodiesOwnerId(entity->id);
        if (grounded)
            entity->flags |= SQorEntity::kFlagInContact;
        return entity;
    }
    static CPhBody* Root(SQorEntity* entity) { return PhGetBody(entity->GetRootBodyHandle()); }
    // The cast holds for both kinds the factory makes, since glob and prey each derive from
    // SQorPredator_.
    SQorPredator_* Predator() { return static_cast<SQorPredator_*>(m_creature); }

    CCubeMaker m_cubes;
    CTestMatchServer m_server;
    std::unique_ptr<CTestCommon> m_common;
    SQorCreature_* m_creature = nullptr;
    SManualClock m_clock;
};

TEST_F(QorCreature, TheFactoryMakesGlobsAndPreyOnly)
{
    Make(1, "{}");
    for (i32 kind : {0, 3, -1})
    {
        EXPECT_EQ(CreateCreature(kind, m_common.get(), 1), nullptr) << kind;
        EXPECT_STREQ(GetCreatureCategory(kind), "");
    }
    EXPECT_STREQ(GetCreatureCategory(1), "predator|glob");
    EXPECT_STREQ(GetCreatureCategory(2), "predator|prey");
    m_creature = CreateCreature(1, m_common.get(), 7);
    ASSERT_NE(m_creature, nullptr);
    EXPECT_EQ(m_creature->GetKind(), 1u);
    EXPECT_EQ(m_creature->state, 0u);
    EXPECT_EQ(m_creature->acquisitionTimer, 0.0f);
    EXPECT_EQ(m_creature->stateTimer, 0.0f);
    EXPECT_EQ(m_creature->ownerSlot, ~0ull);
    EXPECT_EQ(m_creature->targetSlot, ~0ull);
    EXPECT_EQ(Length(m_creature->targetPoint), 0.0f);
    EXPECT_EQ(m_creature->facing.w, 1.0f);
    SQorCreature_* prey = CreateCreature(2, m_common.get(), 8);
    ASSERT_NE(prey, nullptr);
    EXPECT_EQ(prey->GetKind(), 2u);
    // Destroying also clears the caller's pointer, which makes the second call below a harmless
    // one on null.
    DestroyCreature(prey);
    EXPECT_EQ(prey, nullptr);
    DestroyCreature(prey);
}

TEST_F(QorCreature, TheVelocitySpringFollowsItsExactStep)
{
    Make(1, "{}");
    m_creature = CreateCreature(1, m_common.get(), 7);
    // The figures are those of a critically damped spring of frequency 2 / smoothing = 2 over 0.1
    // s, hence exp(-0.2). Starting 10 below the wanted speed and at rest, the velocity is 10 - (10
    // + 2) x e, about 0.175, and its rate is 4 x e, about 3.275.
    const f32 e = std::exp(-0.2f);
    const CVector3 v = Predator()->SteerVelocity({10.0f, 0.0f, 0.0f}, 1.0f, 0.1f, {0.0f, 0.0f, 0.0f});
    EXPECT_NEAR(v.x, 10.0f - 12.0f * e, 1e-5f);
    EXPECT_NEAR(v.x, 0.175f, 1e-3f);
    EXPECT_NEAR(m_creature->springRate.x, 3.275f, 1e-3f);
    const CVector3 same = Predator()->SteerVelocity({10.0f, 0.0f, 0.0f}, 1.0f, 0.0f, {1.0f, 2.0f, 3.0f});
    EXPECT_EQ(same.y, 2.0f) << "no time: the current velocity";
    const CVector3 snap = Predator()->SteerVelocity({10.0f, 0.0f, 0.0f}, 0.0f, 0.1f, {0.0f, 0.0f, 0.0f});
    EXPECT_EQ(snap.x, 10.0f) << "no smoothing: the desired velocity";
    // Snapping also clears the rate that the first step left behind, so no old motion leaks into
    // later steering.
    EXPECT_EQ(Length(m_creature->springRate), 0.0f);
}

TEST_F(QorCreature, TheDetourWalksAroundThePivotTowardTheTargetsSide)
{
    Make(1, "{}");
    // A pivot away from the origin shows that the detour is measured from the pivot and not from
    // world zero.
    m_common->platformPivot = {3.0f, 0.0f, -2.0f};
    m_creature = CreateCreature(1, m_common.get(), 7);
    const CVector3 p = m_common->platformPivot;
    m_creature->targetPoint = p + CVector3{0.0f, 0.0f, 10.0f};
    bool stop = false;
    // Seen from the pivot, the body is on +x and the target on +z. The way round starts at right
    // angles to the body's radius, on the target's side, which is +z, although the wanted
    // direction led straight through the pivot.
    const CVector3 d = Predator()->DetourAroundPivot({-1.0f, 0.0f, 0.0f}, p + CVector3{10.0f, 0.0f, 0.0f}, &stop);
    EXPECT_FALSE(stop);
    EXPECT_NEAR(d.x, 0.0f, 1e-6f);
    EXPECT_NEAR(d.z, 1.0f, 1e-6f);
    Predator()->DetourAroundPivot({-1.0f, 0.0f, 0.0f}, p, &stop);
    EXPECT_TRUE(stop) << "a body on the pivot changes nothing";
}

TEST_F(QorCreature, AVisibleTargetInReachMakesTheGlobRoarAndSayItAtOnce)
{
    // The player is 5 away, inside the "attackdist" of 6, so the first update can choose, see and
    // roar. A roar of length 0 ends on the next one.
    Make(1, R"({"attackdist": 6.0, "acquiredelay": [1.0, 1.0], "roarlength": 0.0, "chargedlength": 1.0})");
    CTestStation station("glob", &m_clock, false);
    ASSERT_TRUE(station.opened);
    m_server.broadcaster = station.broadcaster;
    // The station joins group 8 itself, so it hears its own broadcasts and needs no second
    // station.
    station.broadcaster->GetPeerGroups(kPeerIdSelf) = 8;
    std::vector<u8> states;
    station.broadcaster->AddListener(
        CSymbol64(CSymbol64::HashString("SQorUpdateGlob")).Value(), 1,
        MakeBroadcastCallback<0>(&states, +[](void* owner, const SBroadcastEnvelope& envelope)
                                 {
                                     // Unregistered messages arrive whole as the tail.
                                     const u8* bytes = envelope.tailLength != 0 ? envelope.tail
                                                                                : static_cast<const u8*>(envelope.fixed);
                                     static_cast<std::vector<u8>*>(owner)->push_back(bytes[0]);
                                 }),
        0);
    SQorEntity* glob = Cube({0.0f, 0.0f, 0.0f});
    SQorEntity* player = Cube({5.0f, 0.0f, 0.0f});
    m_server.AddPlayer(0, 1, player->id);
    m_creature = CreateCreature(1, m_common.get(), glob->id);
    m_creature->Update(1.0f / 60.0f);
    EXPECT_EQ(m_creature->targetSlot, 0u);
    EXPECT_EQ(m_creature->state, SQorCreature_::kRoaring);
    // A message is delivered only when the broadcaster updates, so the clock is moved on and the
    // station updated after each creature step.
    m_clock.now += 20000;
    station.broadcaster->Update();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0], 2u);
    // "roarlength" 0: the next step charges.
    m_creature->Update(1.0f / 60.0f);
    EXPECT_EQ(m_creature->state, SQorCreature_::kCharging);
    m_clock.now += 20000;
    station.broadcaster->Update();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1], 3u);
    // The player leaving play sends a charge back to wandering.
    m_server.players[0].flags |= SQorServerPlayerView::kOutOfPlay;
    m_creature->Update(1.0f / 60.0f);
    EXPECT_EQ(m_creature->state, SQorCreature_::kTracking);
    EXPECT_EQ(m_creature->targetSlot, ~0ull);
    // Going back to wandering asked the server for a new point on "Ground".
    EXPECT_EQ(m_server.groundType, "Ground");
}

TEST_F(QorCreature, TheHullHitsWhatItTouchesButNotAPlayerBeingKilled)
{
    // A stretch of 0.5 reaches the cubes placed 1.2 away but not the one at 5.
    Make(1, R"({"hullstretch": 0.5})");
    SQorEntity* glob = Cube({0.0f, 0.0f, 0.0f});
    SQorEntity* near = Cube({1.2f, 0.0f, 0.0f});
    SQorEntity* doomed = Cube({0.0f, 0.0f, 1.2f});
    SQorEntity* far = Cube({5.0f, 0.0f, 0.0f});
    // The flags are looked up by player slot, so the doomed cube needs both the slot on its entity
    // and a matching server player. The near cube has no server player and is hit as an ordinary
    // entity.
    doomed->playerSlot = 3;
    m_server.AddPlayer(3, 2, doomed->id, SQorServerPlayerView::kCondemned);
    m_creature = CreateCreature(1, m_common.get(), glob->id);
    m_creature->Update(1.0f / 60.0f);
    std::vector<u64> victims;
    for (const CTestMatchServer::SHit& hit : m_server.hits)
    {
        victims.push_back(hit.victimId);
        EXPECT_EQ(hit.attackerId, glob->id);
        EXPECT_EQ(hit.damagePath, CJson::PathSymbol("creaturespool|creatures[1][3]"));
        if (hit.victimId == near->id)
        {
            // The near cube lies along x from the glob, at right angles to up, so flattening the
            // radial direction changes nothing and both vectors are (1, 0, 0).
            EXPECT_NEAR(hit.radial.x, 1.0f, 1e-4f);
            EXPECT_NEAR(hit.tangent.x, 1.0f, 1e-4f);
        }
    }
    // Sorting keeps the check independent of the order in which bodies are visited.
    std::sort(victims.begin(), victims.end());
    EXPECT_EQ(victims, (std::vector<u64>{glob->id, near->id})) << "itself and its neighbour; not far, not doomed";
    (void)far;
}

TEST_F(QorCreature, AGlobOutOfSightWithNoOneToHuntWanders)
{
    // With "tracksmooth" 0 the velocity jumps to the wanted one, so a single update shows the full
    // track speed of 2.
    Make(1, R"({"trackspeed": 2.0, "tracksmooth": 0.0})", R"(, "npc_nav_maxangle": 30.0)");
    m_server.groundPoint = {0.5f, 0.5f, 8.0f};
    SQorEntity* glob = Cube({0.0f, 0.0f, 0.0f});
    m_creature = CreateCreature(1, m_common.get(), glob->id);
    m_creature->Update(1.0f / 60.0f);
    EXPECT_EQ(m_creature->targetSlot, ~0ull);
    EXPECT_EQ(m_server.groundPicks, 1u);
    EXPECT_NEAR(Root(glob)->linearVelocity.z, 2.0f, 1e-4f) << "straight at the ground point";
    // In flight the glob does not steer.
    glob->flags &= ~SQorEntity::kFlagInContact;
    const f32 timer = m_creature->acquisitionTimer;
    m_creature->Update(1.0f / 60.0f);
    EXPECT_EQ(m_creature->acquisitionTimer, timer);
}

TEST_F(QorCreature, PickingOpponentsSkipsPlayersOutOfPlayAndTheOwnersTeam)
{
    Make(1, "{}");
    m_server.AddPlayer(1, 1, 100);
    m_server.AddPlayer(4, 2, 101);
    m_server.AddPlayer(6, 3, 102, SQorServerPlayerView::kOutOfPlay);
    u32 counts[8] = {};
    // ~0 means no owner, so no team is excluded. Slots 1 and 4 should be drawn about 100 times
    // each, and requiring more than 50 leaves wide room for chance.
    for (u32 i = 0; i < 200; ++i)
        ++counts[PickRandomOpponent(m_common.get(), ~0ull)];
    EXPECT_EQ(counts[1] + counts[4], 200u);
    EXPECT_GT(counts[1], 50u);
    EXPECT_GT(counts[4], 50u);
    // Slot 1 now owns the creature, which rules out team 1 and leaves slot 4 as the only
    // candidate. Once that player is out of play too, the answer is -1.
    EXPECT_EQ(PickRandomOpponent(m_common.get(), 1), 4) << "the owner's team is never chosen";
    m_server.players[4].flags |= SQorServerPlayerView::kOutOfPlay;
    EXPECT_EQ(PickRandomOpponent(m_common.get(), 1), -1);
}

TEST_F(QorCreature, APreyArrivingCutsItsWaitToTheArrivalDelay)
{
    // Equal lower and upper bounds take the chance out of the drawn wait and speed.
    Make(2, R"({"acquiredelay": [5.0, 5.0], "trackspeed": [1.0, 1.0], "arrived_dist": 1.0, "arrived_delay": 1.0})");
    SQorEntity* prey = Cube({0.0f, 0.0f, 0.0f});
    m_creature = CreateCreature(2, m_common.get(), prey->id);
    // A point 30 away is far outside the arrival distance of 1, so the first two updates count as
    // walking.
    m_server.groundPoint = Root(prey)->centre + CVector3{0.0f, 0.0f, 30.0f};
    m_creature->Update(0.1f);
    // The timer is set after the step's time has been subtracted, so the full 5 s remain.
    EXPECT_NEAR(m_creature->acquisitionTimer, 5.0f, 1e-5f) << "the first grounded step chooses";
    m_creature->Update(1.4f);
    EXPECT_NEAR(m_creature->acquisitionTimer, 3.6f, 1e-5f) << "still walking";
    // Arrives 1.5 s into the 5 s choice: 1 s left.
    m_creature->targetPoint = Root(prey)->centre + CVector3{0.0f, 0.0f, 0.5f};
    m_creature->Update(0.1f);
    EXPECT_NEAR(m_creature->acquisitionTimer, 1.0f, 1e-5f);
    m_creature->Update(0.6f);
    EXPECT_NEAR(m_creature->acquisitionTimer, 0.4f, 1e-5f) << "with less left than the delay, it stays";
    EXPECT_EQ(m_creature->state, 0u);
}

// Records each panel call as one line, with layout calls in angle brackets and coloured text
// marked by a star, so a test can compare content and order as plain strings.
class CRecordingPanel : public IQorDebugPanel
{
public:
    void Spacing(int) override { lines.push_back("<spacing>"); }
    void Text(const char* text) override { lines.push_back(text); }
    void TextColored(const f32*, const char* text) override { lines.push_back(std::string("*") + text); }
    void Indent() override { lines.push_back("<indent>"); }
    void Unindent() override { lines.push_back("<unindent>"); }
    std::vector<std::string> lines;
};

TEST_F(QorCreature, TheDebugPanelShowsOnlyTheHeaderWithoutABody)
{
    Make(1, "{}");
    // No entity has the id 4242, so the panel has no body to describe.
    m_creature = CreateCreature(1, m_common.get(), 4242);
    CRecordingPanel panel;
    m_creature->DrawDebug(panel);
    EXPECT_EQ(panel.lines, (std::vector<std::string>{"<spacing>", "<Glob> [4242]"}));
    SQorEntity* glob = Cube({0.0f, 0.0f, 0.0f});
    // The first creature is destroyed before its pointer is reused, otherwise it would leak.
    DestroyCreature(m_creature);
    m_creature = CreateCreature(1, m_common.get(), glob->id);
    panel.lines.clear();
    m_creature->DrawDebug(panel);
    ASSERT_EQ(panel.lines.size(), 9u);
    EXPECT_EQ(panel.lines[3], "*Status: tracking... ");
    EXPECT_EQ(panel.lines[5], "Targeted Player: <...>");
}
TEST_F(QorCreature, TheHullBoxGrowsItsDiagonalSlabsByRootTwo)
{
    // Covers no change, growth and shrinking. With h = -0.25 the slabs end at -0.75 and 0.75 on x,
    // and at about -0.646 and 0.646 on the diagonals.
    for (f32 h : {0.0f, 0.5f, -0.25f})
    {
        SPhDop18 box;
        for (u32 axis = 0; axis < SPhDop18::kAxes; ++axis)
        {
            box.min[axis] = -1.0f;
            box.max[axis] = 1.0f;
        }
        StretchHullBox(&box, h);
        for (u32 axis = 0; axis < SPhDop18::kAxes; ++axis)
        {
            // The factor is written out instead of taken from kDiagonalScale, so a wrong constant
            // there would fail the test.
            const f32 grow = axis < 3 ? h : h * 1.4142135f;
            EXPECT_FLOAT_EQ(box.min[axis], -1.0f - grow) << axis << " by " << h;
            EXPECT_FLOAT_EQ(box.max[axis], 1.0f + grow) << axis << " by " << h;
        }
    }
}
} // namespace
} // namespace NZyrQorTest
