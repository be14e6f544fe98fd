// The vacuum: what its query finds (age, kind, stock, reward tags, the magnet sphere), how a collectable is pulled,
// and the collectables step giving each collectable to the nearest player that found it.
#include "game/qorvale/server/tests/action_test_support.h"
#include "os/task_kernel.h"
#include "physics/tests/thread_ring.h"

#include <cmath>
#include <cstring>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// The volume reaches 6 units ahead with radius 1.5. The two attraction sets differ in maxaccel and
// smooth, so a test can tell from the resulting velocity which set was applied: 4 at once for
// pickup, a partial step toward 9 for reward.
constexpr const char* kVacuumForm = R"({
    "collectables": {"max_tribs": 5},
    "vacuum": {"shape": {"from": {"offset": 0.0, "radius": 1.5, "height": -1.0},
                         "to": {"offset": 6.0, "radius": 1.5, "height": 1.0}},
               "pickup": {"attraction": {"collect": 0.5, "slowdown": 2.0, "vertical": 0.0,
                                         "minaccel": 1.0, "maxaccel": 4.0, "smooth": 0.0}},
               "reward": {"attraction": {"collect": 0.5, "slowdown": 2.0, "vertical": 0.0,
                                         "minaccel": 1.0, "maxaccel": 9.0, "smooth": 0.5}}}
})";

// Fixture with a vacuuming player in slot 0 at the origin, facing +z. Tests place collectables by
// position, age and kind, then either run one player's query, pull one entity directly, or run the
// whole collectables step.
class CVacuumTest : public CActionTest
{
protected:
    // Radius 4 covers the collectables that the magnet test puts 3 and 3.5 units behind the
    // player.
    const char* Powers() const override { return R"({"magnet": {"radius": 4.0, "charges": 1}})"; }
    // Collectables younger than one second are left alone, so the default age of 5 passes and 0.5
    // does not.
    std::string CommonExtra() const override { return R"("spawn_vacuum_delay": 1.0,)"; }
    void SetUp() override
    {
        CActionTest::SetUp();
        // The clock starts at 10 seconds so that subtracting an age from it does not go below
        // zero.
        server->clockMicros = 10000000;
        first = Player(0, {0, 0, 0}, {0, 0, 1});
    }
    // Seats a vacuuming player and sets its sphere by hand: the centre is copied from the body
    // once, so it would not follow a body moved later, and the radius is 0.
    SQorPlayerRecord* Player(u32 slot, const CVector3& at, const CVector3& facing)
    {
        SQorPlayerRecord* record = Seat(slot, slot + 1, kVacuumForm, at);
        record->flags |= SQorPlayerRecord::kVacuuming;
        record->facing = facing;
        server->playerSpheres[slot].centre = Body(server->FindEntity(record->entityId))->centre;
        server->playerSpheres[slot].radius = 0.0f;
        return record;
    }
    // A collectable of kind at, made ageSeconds before the clock.
    SQorEntity* Collectable(const char* kind, const CVector3& at, f32 ageSeconds = 5.0f)
    {
        SQorEntity* entity = Make(kind, at);
        entity->flags |= SQorEntity::kFlagCollectable;
        // Seconds become microseconds: an age of 0.5 gives 10000000 - 500000 = 9500000.
        entity->createdTime = server->clockMicros - static_cast<u32>(ageSeconds * 1.0e6f);
        return entity;
    }
    bool Found(const SQorPlayerRecord* record, const SQorEntity* entity)
    {
        for (u64 i = 0; i < record->vacuumCandidates.Count(); ++i)
            if (record->vacuumCandidates[i].id == entity->id)
                return true;
        return false;
    }
    // Runs the query of one slot without the assignment and pull of the full step. The list is
    // emptied first, since hits left from an earlier call would still satisfy Found.
    void Query(SQorPlayerRecord* record)
    {
        record->vacuumCandidates.Clear();
        server->vacuumVisitors[record->Slot()].Run(server, record->Slot());
    }
    SQorPlayerRecord* first = nullptr;
};

// Apart from the one behind the player, the refused collectables lie within the volume's reach, so
// each is turned down for a single property: its age, its reward tag, its kind or its missing
// flag.
TEST_F(CVacuumTest, TheQueryTakesOnlyWhatItMay)
{
    SQorEntity* old = Collectable("actor|npc|trib", {0, 0, 3});
    SQorEntity* young = Collectable("actor|npc|trib", {0, 0, 3.5f}, 0.5f);
    SQorEntity* gib = Collectable("actor|npc|gib|leg", {0, 0, 4});
    SQorEntity* behind = Collectable("actor|npc|trib", {0, 0, -3});
    SQorEntity* reward = Collectable("actor|npc|trib", {0, 0, 2.5f});
    // A tag is the slot plus one, which leaves 0 for no tag; 1 therefore means slot 0.
    reward->tribTag = 1; // kept for slot 0 itself
    SQorEntity* debris = Collectable("actor|npc|debris", {0, 0, 2});
    SQorEntity* loose = Collectable("actor|npc", {0, 0, 4.5f});
    loose->flags &= ~SQorEntity::kFlagCollectable;
    Query(first);
    EXPECT_TRUE(Found(first, old));
    EXPECT_TRUE(Found(first, gib));
    EXPECT_FALSE(Found(first, young));
    EXPECT_FALSE(Found(first, behind));
    EXPECT_FALSE(Found(first, reward));
    EXPECT_FALSE(Found(first, debris));
    EXPECT_FALSE(Found(first, loose));
    // At its stock limit the player still takes gibs but no tribs.
    first->tribs = 5;
    Query(first);
    EXPECT_FALSE(Found(first, old));
    EXPECT_TRUE(Found(first, gib));
}

// Both entities lie behind the player but within 4 units, so position does not separate them: the
// trib is taken for its kind and the gib is not.
TEST_F(CVacuumTest, AMagnetTakesTribsInItsSphereWhereverTheyLie)
{
    SQorEntity* behind = Collectable("actor|npc|trib", {0, 0, -3});
    SQorEntity* gibBehind = Collectable("actor|npc|gib", {0, 0, -3.5f});
    first->flags |= SQorPlayerRecord::kMagnet;
    Query(first);
    EXPECT_TRUE(Found(first, behind));
    EXPECT_FALSE(Found(first, gibBehind));
}

TEST_F(CVacuumTest, ZeroSmoothingGivesTheTargetVelocityAtOnce)
{
    SQorEntity* trib = Collectable("actor|npc|trib", {0, 0, 5});
    CPhBody* body = Body(trib);
    const CPhBody* player = Body(server->FindEntity(first->entityId));
    server->VacuumAttract(0, trib->id, 1.0f / 60.0f);
    const CVector3 toward = player->centre - body->centre;
    // At 5 units the trib is beyond the slowdown distance of 2, so the full maxaccel of 4 applies
    // along the line to the player. The player's own velocity is added, which keeps the pull
    // relative to a moving player.
    const CVector3 expected = toward * (4.0f / Length(toward)) + player->linearVelocity;
    EXPECT_LT(Length(body->linearVelocity - expected), 1e-4f);
    EXPECT_NE(trib->flags & SQorEntity::kFlagVacuumed, 0u);
    // The attractor is a three-bit slot number packed into the flags, hence the shift and the mask
    // 7.
    EXPECT_EQ((trib->flags >> SQorEntity::kAttractorShift) & 7, 0u);
}

// At about 0.3 units the trib is closer than the collect distance of 0.5, and its velocity must
// stay exactly as it was.
TEST_F(CVacuumTest, InsideTheCollectDistanceNothingIsApplied)
{
    const CVector3 centre = Body(server->FindEntity(first->entityId))->centre;
    SQorEntity* trib = Collectable("actor|npc|trib", {0, 0, 0.3f});
    CPhBody* body = Body(trib);
    // Checks the setup itself, because the test would say nothing if the body's centre ended up
    // outside the collect distance.
    ASSERT_LT(Length(body->centre - centre), 0.5f);
    const CVector3 before = body->linearVelocity;
    server->VacuumAttract(0, trib->id, 1.0f / 60.0f);
    EXPECT_EQ(Length(body->linearVelocity - before), 0.0f);
}

// Slot 0 pulling slot 1's reward resets the tag to 0, so it becomes an ordinary trib. Slot 1
// pulling its own reward keeps tag 2 and is governed by the reward set.
TEST_F(CVacuumTest, AnotherPlayersAttractionTakesOverARewardAndSmoothingEases)
{
    SQorEntity* reward = Collectable("actor|npc|trib", {0, 0, 5});
    reward->tribTag = 2; // slot 1's reward
    server->VacuumAttract(0, reward->id, 1.0f / 60.0f);
    EXPECT_EQ(reward->tribTag, 0);
    SQorPlayerRecord* second = Player(1, {10, 0, 0}, {0, 0, 1});
    SQorEntity* own = Collectable("actor|npc|trib", {10, 0, 5});
    own->tribTag = 2;
    server->VacuumAttract(1, own->id, 1.0f / 60.0f);
    EXPECT_EQ(own->tribTag, 2);
    // The reward set's smoothing moves only part of the way toward its 9 units per second.
    const f32 speed = Length(Body(own)->linearVelocity);
    EXPECT_GT(speed, 0.0f);
    EXPECT_LT(speed, 9.0f);
    (void)second;
}

TEST_F(CVacuumTest, TheStepGivesEachCollectableToTheNearestFinder)
{
    SQorPlayerRecord* second = Player(1, {0, 0, 8}, {0, 0, -1});
    SQorEntity* nearFirst = Collectable("actor|npc|trib", {0, 0, 3});
    SQorEntity* nearSecond = Collectable("actor|npc|trib", {0, 0, 5.5f});
    SQorEntity* onlyFirst = Collectable("actor|npc|gib", {1, 0, 1.5f});
    server->StepCollectables(1.0f / 60.0f);
    EXPECT_EQ(first->assignedCollectables, 2u);
    EXPECT_EQ(second->assignedCollectables, 1u);
    EXPECT_EQ((nearFirst->flags >> SQorEntity::kAttractorShift) & 7, 0u);
    EXPECT_EQ((nearSecond->flags >> SQorEntity::kAttractorShift) & 7, 1u);
    EXPECT_EQ((onlyFirst->flags >> SQorEntity::kAttractorShift) & 7, 0u);
    // The signs show who pulls: the second player stands at higher z, the first at lower z.
    EXPECT_GT(Body(nearSecond)->linearVelocity.z, 0.0f);
    EXPECT_LT(Body(nearFirst)->linearVelocity.z, 0.0f);
}
// The trib at z 3 is 3 units from both players, at z 0 and z 6, so distance cannot decide and slot
// 0 must win.
TEST_F(CVacuumTest, AtEqualDistancesTheLowerSlotClaimsAndTheStateCountsTheClaims)
{
    SQorPlayerRecord* second = Player(1, {0, 0, 6}, {0, 0, -1});
    SQorEntity* between = Collectable("actor|npc|trib", {0, 0, 3});
    server->StepCollectables(1.0f / 60.0f);
    EXPECT_EQ((between->flags >> SQorEntity::kAttractorShift) & 7, 0u);
    EXPECT_EQ(first->assignedCollectables, 1u);
    EXPECT_EQ(second->assignedCollectables, 0u);
    // Packing has to follow the step, as it copies the claim count the step has just set.
    server->PackPlayerStates();
    u32 counted;
    // The count is read as four bytes at byte offset 128 of the packed state; memcpy avoids
    // reading the words through another type.
    std::memcpy(&counted, reinterpret_cast<const u8*>(server->match.playerStates[0].words) + 128, 4);
    EXPECT_EQ(counted, 1u);
}

// The two jobs on four workers give every collectable the same player and the same pull as on one thread.
TEST_F(CVacuumTest, TheStepOnWorkersMatchesOneThread)
{
    Player(1, {0, 0, 8}, {0, 0, -1});
    Player(2, {4, 0, 4}, {-1, 0, 0});
    std::vector<SQorEntity*> tribs;
    // Every third one is a gib, giving 40 gibs and 80 tribs, spread from z 1.5 to 7.45 between the
    // players.
    for (u32 i = 0; i < 120; ++i)
        tribs.push_back(Collectable(i % 3 == 0 ? "actor|npc|gib" : "actor|npc|trib",
                                    {0.05f * static_cast<f32>(i % 20) - 0.5f, 0, 1.5f + 0.05f * static_cast<f32>(i)}));
    // Each run first cancels the velocities by adding their negative, so the pulls of the second
    // run do not build on those of the first.
    const auto run = [&]
    {
        std::vector<std::pair<u64, CVector3>> out;
        for (SQorEntity* trib : tribs)
            Body(trib)->AddLinearVelocity(Body(trib)->linearVelocity * -1.0f, false);
        server->StepCollectables(1.0f / 60.0f);
        for (SQorEntity* trib : tribs)
            out.push_back({(trib->flags >> SQorEntity::kAttractorShift) & 7, Body(trib)->linearVelocity});
        return out;
    };
    // The reference run comes before a task scheduler is installed, so it is done by the calling
    // thread.
    const std::vector<std::pair<u64, CVector3>> alone = run();
    CThreadRing ring;
    ASSERT_TRUE(ring.ok);
    CTaskScheduler kernel;
    ASSERT_EQ(kernel.Init(1024, 256, 256, 64, 4, true), kOk);
    SetTaskScheduler(&kernel);
    const std::vector<std::pair<u64, CVector3>> shared = run();
    // The global pointer is cleared before the shutdown, so nothing can hand work to a kernel that
    // has stopped or gone out of scope.
    SetTaskScheduler(nullptr);
    kernel.Shutdown();
    ASSERT_EQ(alone.size(), shared.size());
    for (u64 i = 0; i < alone.size(); ++i)
    {
        // The claiming slot has to match exactly, the velocity only within a small rounding
        // tolerance.
        EXPECT_EQ(alone[i].first, shared[i].first) << i;
        EXPECT_LT(Length(alone[i].second - shared[i].second), 1e-5f) << i;
    }
}
} // namespace
