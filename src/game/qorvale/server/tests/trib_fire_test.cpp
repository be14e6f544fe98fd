// Firing tribs and the trib pool: clusters clamped to the stock, the fire messages, predicted shots and what a
// stranger's request may not do, projectiles timing out, bursting, shrapnel and the proximity test.
#include "broadcast/broadcast_wire.h"
#include "game/qorvale/server/server_messages.h"
#include "game/qorvale/server/tests/action_test_support.h"

#include <cmath>
#include <limits>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// A ramp without "ramp" keys stays at its low corner; a high corner of 0 lets the stock's share scale it.
constexpr const char* kWeapons = R"({
    "pea": {"clusters_per_shot": {"low": 3.0, "high": 3.0}, "tribs_per_cluster": {"low": 4.0, "high": 4.0},
            "timeout": {"low": 2.0, "high": 0.0}, "velocity": {"low": 10.0, "high": 0.0},
            "proximity": 3.0, "recoil": {"hard": {"base": 1.0}},
            "detonate": {"burst": {"up": [1, 2], "out": 1}}},
    "none": {"clusters_per_shot": {"low": 0.0, "high": 0.0}, "tribs_per_cluster": {"low": 4.0, "high": 4.0}},
    "flat": {"clusters_per_shot": {"low": 2.0, "high": 2.0}, "tribs_per_cluster": {"low": 0.0, "high": 0.0}},
    "frag": {"timeout": 5.0, "detonate": {"shrpath": {"enabled": true, "timeout": 1.0}}}
})";

class CTribFireTest : public CActionTest
{
protected:
    const char* Weapons() const override { return kWeapons; }
    std::string CommonExtra() const override
    {
        // The fragment ends in a comma so that more keys can follow it in the configuration it is
        // put into.
        return R"("tribspool": {"tribs": [[0, "trib1"], [2, "trib2"], [4, "trib4"]], "scatter": [0.5, 1.0]},)";
    }
    void SetUp() override
    {
        CActionTest::SetUp();
        watcher->Listen("SQorTribFire");
        watcher->Listen("SQorTribImpact");
    }
    // Seats slot 0 on team 1 at the origin, with the weapon as its primary fire. Without a peer id
    // the slot belongs to no peer; the prediction tests pass watcherId so that the watcher's
    // requests count as the shooter's own. Loops must call Unseat before seating the slot again.
    SQorPlayerRecord* Shooter(u32 tribs, const char* weapon = "pea", u64 peer = ~0ull)
    {
        const std::string form = std::string(R"({"fire": {"primary": ")") + weapon + "\"}}";
        SQorPlayerRecord* record = Seat(0, 1, form.c_str(), {0, 0, 0}, peer);
        record->tribs = static_cast<u16>(tribs);
        return record;
    }
};

TEST_F(CTribFireTest, ClustersAreClampedToTheStock)
{
    struct SCase
    {
        u32 stock;
        u32 clusters;
        u32 perCluster;
        u32 kept;
        f32 timeLeft;
    };
    // The weapon asks for 3 clusters of 4. A stock of 5 pays for one full cluster and keeps 1. A
    // stock of 3 cannot fill one, so it goes out as a single cluster of 3 whose share, 3/4, scales
    // the timeout from 2.0 to 1.5 and the speed from 10 to 7.5.
    const SCase cases[] = {{5, 1, 4, 1, 2.0f}, {3, 1, 3, 0, 1.5f}, {8, 2, 4, 0, 2.0f}, {12, 3, 4, 0, 2.0f}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.stock);
        SQorPlayerRecord* record = Shooter(c.stock);
        // Messages pile up in the watcher, and each case expects exactly one.
        watcher->received.clear();
        const f32 charge = 0.0f;
        ASSERT_EQ(server->FireTribs(record, 0, "pea", &charge), 1u);
        EXPECT_EQ(record->tribs, c.kept);
        const std::vector<CTestPeer::SMessage> fire = Received("SQorTribFire");
        ASSERT_EQ(fire.size(), 1u);
        ASSERT_EQ(fire[0].bytes.size(), 8u + 32u * c.clusters);
        // The low four bits hold the slot, bit 4 is set here, and the cluster size starts at bit
        // 5: slot 0 with 4 tribs gives 0x90.
        const u32 word = At<u32>(fire[0].bytes, 0);
        EXPECT_EQ(word & 0xF, 0u);
        EXPECT_EQ(word & 0x10, 0x10u);
        EXPECT_EQ(word >> 5, c.perCluster);
        EXPECT_FLOAT_EQ(At<f32>(fire[0].bytes, 4), c.timeLeft);
        // Each 32-byte record starts with the projectile's id, and the velocity follows it
        // directly at offset 16. A predicted request differs: it has the position there and the
        // velocity at 28.
        for (u32 i = 0; i < c.clusters; ++i)
        {
            const SQorEntity* projectile = server->FindEntity(At<u64>(fire[0].bytes, 8 + 32 * i));
            ASSERT_NE(projectile, nullptr);
            EXPECT_STREQ(projectile->category, "actor|npc|trib|projectile");
            EXPECT_EQ(server->match.tribsPool.GetProjectile(projectile)->tribCount, c.perCluster);
            // The launch speed is the ramp's 10 scaled by the stock's share of the cluster.
            EXPECT_NEAR(Length(At<CVector3>(fire[0].bytes, 16 + 32 * i)), 10.0f * c.timeLeft / 2.0f, 1e-3f);
        }
        Unseat();
    }
}

TEST_F(CTribFireTest, EmptyShotsDoNothing)
{
    const f32 charge = 0.0f;
    // "none" has no clusters per shot and "flat" has no tribs per cluster; either zero must end
    // the shot before stock is taken.
    for (const char* weapon : {"none", "flat"})
    {
        SQorPlayerRecord* record = Shooter(10, weapon);
        EXPECT_EQ(server->FireTribs(record, 0, weapon, &charge), 0u) << weapon;
        EXPECT_EQ(record->tribs, 10);
        Unseat();
    }
    SQorPlayerRecord* empty = Shooter(0);
    EXPECT_EQ(server->FireTribs(empty, 0, "pea", &charge), 0u);
    // The stock is filled again so that the grabbing flag alone is what stops this shot.
    empty->tribs = 5;
    empty->flags |= SQorPlayerRecord::kGrabbing;
    EXPECT_EQ(server->FireTribs(empty, 0, "pea", &charge), 0u);
    EXPECT_TRUE(Received("SQorTribFire").empty());
    EXPECT_EQ(server->match.tribsPool.CountInUse(), 0u);
}

// A predicted request: clock, packed word, then (id, position, velocity) records.
std::vector<u8> Predict(u32 clock, u32 slot, u32 perCluster, u32 requested, const std::vector<CVector3>& positions)
{
    std::vector<u8> bytes(8 + 32 * positions.size());
    // The slot takes bits 0 to 3, the cluster size bits 4 to 17 and the requested count the bits
    // from 18 up. Slot 0 with 4 and 4 gives 0x100040.
    const u32 word = slot | perCluster << 4 | requested << 18;
    std::memcpy(bytes.data(), &clock, 4);
    std::memcpy(bytes.data() + 4, &word, 4);
    for (u64 i = 0; i < positions.size(); ++i)
    {
        // These are the sender's own ids; the acknowledgement repeats them beside the server's
        // ids, so the tests can tell 100 from 101.
        const u64 id = 100 + i;
        const CVector3 velocity = {0.0f, 0.0f, 10.0f};
        std::memcpy(bytes.data() + 8 + 32 * i, &id, 8);
        std::memcpy(bytes.data() + 16 + 32 * i, &positions[i], 12);
        std::memcpy(bytes.data() + 28 + 32 * i, &velocity, 12);
    }
    return bytes;
}

// Adds a second peer because the two sides of a predicted shot get different messages: the
// shooter's peer an acknowledgement, the other peer the fire message.
class CPredictTest : public CTribFireTest
{
protected:
    void SetUp() override
    {
        CTribFireTest::SetUp();
        u64 id = 0;
        other = AddPeer("other", 1, &id);
        other->Listen("SQorTribFire");
        watcher->Listen("SQorTribFireAck");
    }
    // Hands the bytes straight to the server under whatever sender id the test chooses, so one
    // request can be tried as coming from the shooter, a stranger or the server itself.
    void Send(u64 sender, const std::vector<u8>& bytes)
    {
        DeliverServerMessage(server, 8, sender, bytes.data(), bytes.size());
    }
    CTestPeer* other = nullptr;
};

TEST_F(CPredictTest, TheCatchUpIsClampedBothWays)
{
    struct SCase
    {
        i64 age;
        f32 advance;
    };
    // The first case starts where the cluster was asked to start; the others are carried on from there.
    const SCase cases[] = {{-5000, 0.0f}, {100000, 0.1f}, {10000000, 0.25f}};
    // Set by the first case and used by the later ones, so the case with no advance must stay
    // first.
    f32 start = 0.0f;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.age);
        SQorPlayerRecord* record = Shooter(4, "pea", watcherId);
        // The clock must exceed the largest age, or the unsigned clock in the request would wrap:
        // 20000000 - 10000000 is still positive.
        server->clockMicros = 20000000;
        Send(watcherId, Predict(static_cast<u32>(static_cast<i64>(server->clockMicros) - c.age), 0, 4, 4, {{0, 0, 1}}));
        EXPECT_EQ(record->tribs, 0);
        const std::vector<SQorEntity*> projectiles = OfKind("actor|npc|trib|projectile");
        ASSERT_EQ(projectiles.size(), 1u);
        if (c.advance == 0.0f)
            start = Body(projectiles[0])->centre.z;
        EXPECT_NEAR(Body(projectiles[0])->centre.z, start + 10.0f * c.advance, 1e-3f);
        // Left in place, this projectile would be counted in the next case, which expects exactly
        // one.
        server->RemoveEntity(projectiles[0]->id);
        Unseat();
    }
}

TEST_F(CPredictTest, RefusedClustersKeepTheirPlaceInBothMessages)
{
    SQorPlayerRecord* record = Shooter(4, "pea", watcherId);
    record->fireCharge = 0.7f;
    // Two clusters of 4 are requested with a stock of 4, so the first is paid for and the second
    // refused.
    Send(watcherId, Predict(server->clockMicros, 0, 4, 4, {{0, 0, 1}, {0, 0, 2}}));
    EXPECT_EQ(record->tribs, 0);
    EXPECT_EQ(record->fireCharge, 0.0f);
    const std::vector<CTestPeer::SMessage> ack = Received("SQorTribFireAck");
    ASSERT_EQ(ack.size(), 1u);
    // After a 16-byte header come pairs of the sender's id and the server's id. The refused 101
    // keeps its pair, with all bits set in place of an entity.
    ASSERT_EQ(ack[0].bytes.size(), 16u + 32u);
    EXPECT_EQ(At<u64>(ack[0].bytes, 16), 100u);
    EXPECT_NE(server->FindEntity(At<u64>(ack[0].bytes, 24)), nullptr);
    EXPECT_EQ(At<u64>(ack[0].bytes, 32), 101u);
    EXPECT_EQ(At<u64>(ack[0].bytes, 40), ~0ull);
    // The shooter's peer has already predicted the shot, so it gets the acknowledgement and not
    // the fire message.
    EXPECT_TRUE(watcher->Of("SQorTribFire").empty());
    const std::vector<CTestPeer::SMessage> fire = other->Of("SQorTribFire");
    ASSERT_EQ(fire.size(), 1u);
    ASSERT_EQ(fire[0].bytes.size(), 8u + 64u);
    EXPECT_EQ(At<u64>(fire[0].bytes, 8), At<u64>(ack[0].bytes, 24));
    // The refused cluster keeps its record here too, so the clusters have the same index in both
    // messages.
    EXPECT_EQ(At<u64>(fire[0].bytes, 40), ~0ull);
}

TEST_F(CPredictTest, ARequestWithoutClustersStillAnswers)
{
    SQorPlayerRecord* record = Shooter(4, "pea", watcherId);
    record->fireCharge = 0.5f;
    // Taken before the request so that the comparison at the end shows whether an empty shot gave
    // any recoil.
    const CVector3 before = Body(server->FindEntity(record->entityId))->linearVelocity;
    Send(watcherId, Predict(server->clockMicros, 0, 4, 4, {}));
    EXPECT_EQ(record->fireCharge, 0.0f);
    const std::vector<CTestPeer::SMessage> ack = Received("SQorTribFireAck");
    ASSERT_EQ(ack.size(), 1u);
    // Only the headers are left, 16 bytes here and 8 in the fire message; the charge is spent all
    // the same.
    EXPECT_EQ(ack[0].bytes.size(), 16u);
    ASSERT_EQ(other->Of("SQorTribFire").size(), 1u);
    EXPECT_EQ(other->Of("SQorTribFire")[0].bytes.size(), 8u);
    const CVector3 after = Body(server->FindEntity(record->entityId))->linearVelocity;
    EXPECT_EQ(Length(after - before), 0.0f);
}

TEST_F(CPredictTest, UnsoundRequestsChangeNothing)
{
    const f32 nan = std::nanf("");
    struct SCase
    {
        const char* what;
        u64 sender;
        i32 state;
        u32 perCluster;
        u32 requested;
        CVector3 position;
    };
    // Each row breaks one condition and keeps the others sound, so a failure points to a single
    // check. The value ~0ull - 100 is a marker that is swapped for watcherId when sending. The NaN
    // needs its own row because it compares false with everything, so a distance limit alone need
    // not stop it.
    const SCase cases[] = {
        {"a stranger", kPeerIdSelf, kMatchStatePlaying, 4, 4, {0, 0, 1}},
        {"outside play", ~0ull - 100, kMatchStatePreRound, 4, 4, {0, 0, 1}},
        {"zero per cluster", ~0ull - 100, kMatchStatePlaying, 0, 4, {0, 0, 1}},
        {"more than requested", ~0ull - 100, kMatchStatePlaying, 5, 4, {0, 0, 1}},
        {"a NaN position", ~0ull - 100, kMatchStatePlaying, 4, 4, {nan, 0, 1}},
        {"far from the shooter", ~0ull - 100, kMatchStatePlaying, 4, 4, {0, 0, 500}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A stock of 8 pays for a cluster of 4 or 5, so a lack of tribs cannot be the reason for a
        // refusal.
        SQorPlayerRecord* record = Shooter(8, "pea", watcherId);
        server->matchState = c.state;
        Send(c.sender == ~0ull - 100 ? watcherId : c.sender,
             Predict(server->clockMicros, 0, c.perCluster, c.requested, {c.position}));
        EXPECT_EQ(record->tribs, 8);
        EXPECT_TRUE(OfKind("actor|npc|trib|projectile").empty());
        Unseat();
    }
}

TEST_F(CPredictTest, ABotSlotFiresFromTheServerItselfAlsoAfterTheMatch)
{
    // The slot has no peer, so the server's own id is the rightful sender here, although it is the
    // stranger when the watcher owns the slot.
    SQorPlayerRecord* record = Shooter(4);
    server->matchState = kMatchStatePostMatch;
    Send(kPeerIdSelf, Predict(server->clockMicros, 0, 4, 4, {{0, 0, 1}}));
    EXPECT_EQ(record->tribs, 0);
    EXPECT_EQ(OfKind("actor|npc|trib|projectile").size(), 1u);
}

TEST_F(CTribFireTest, AOneTribProjectileTimesOutIntoALooseTrib)
{
    // CreateProjectile is told only the owner's slot, so the weapon settings come from the player
    // seated there. The stock plays no part and can be 0.
    Shooter(0);
    STribProjectile* record = server->match.tribsPool.CreateProjectile({0, 0, 5}, {0, 0, 1}, {0, 0, 0}, 0.0f, 1, 0);
    ASSERT_NE(record, nullptr);
    SQorEntity* trib = server->FindEntity(record->entityId);
    // The step of 2.5 passes the weapon's timeout of 2.0. The same entity lives on: only its
    // category, flags and owner change, while its pool record is given back.
    server->UpdateTribProjectile(trib, 2.5f);
    EXPECT_STREQ(trib->category, "actor|npc|trib");
    EXPECT_NE(trib->flags & SQorEntity::kFlagCollectable, 0u);
    EXPECT_EQ(trib->ownerSlot, -1);
    EXPECT_EQ(server->match.tribsPool.CountInUse(), 0u);
    const std::vector<CTestPeer::SMessage> impact = Received("SQorTribImpact");
    ASSERT_EQ(impact.size(), 1u);
    ASSERT_EQ(impact[0].bytes.size(), 21u);
    EXPECT_EQ(impact[0].bytes[0], 0u); // kind 0, owner slot 0
    // The trib's id fills the last eight of the 21 bytes.
    EXPECT_EQ(At<u64>(impact[0].bytes, 13), trib->id);
    EXPECT_TRUE(Received("SQorExplosion").empty());
}

TEST_F(CTribFireTest, ABurstMakesItsTribsAndOneExplosionAndKeepsTheLiveCount)
{
    Shooter(0);
    STribsPool& pool = server->match.tribsPool;
    // Starting at 10 lets an error in either direction show. The three tribs that come out of the
    // projectile must leave the count as it was.
    pool.liveTribs = 10;
    STribProjectile* record = pool.CreateProjectile({0, 0, 5}, {0, 0, 1}, {0, 0, 0}, 0.0f, 3, 0);
    ASSERT_NE(record, nullptr);
    // The id is copied because the burst removes the entity and returns the record to the pool.
    const u64 id = record->entityId;
    server->UpdateTribProjectile(server->FindEntity(id), 5.0f);
    EXPECT_EQ(server->FindEntity(id), nullptr);
    EXPECT_EQ(OfKind("actor|npc|trib").size(), 3u);
    EXPECT_EQ(pool.liveTribs, 10u);
    EXPECT_EQ(pool.CountInUse(), 0u);
    EXPECT_EQ(Received("SQorExplosion").size(), 1u);
}

TEST_F(CTribFireTest, ABurstRecordLivesUntilItsLastShrapnelIsReleased)
{
    Shooter(0, "frag");
    STribsPool& pool = server->match.tribsPool;
    STribProjectile* record = pool.CreateProjectile({0, 0, 5}, {0, 0, 1}, {0, 0, 0}, 0.0f, 3, 0);
    ASSERT_NE(record, nullptr);
    pool.Burst(server->FindEntity(record->entityId));
    const std::vector<SQorEntity*> shrapnel = OfKind("actor|npc|trib|projectile");
    ASSERT_EQ(shrapnel.size(), 3u);
    // Three shrapnel records and the burst one, which stays in use although its own projectile is
    // gone.
    EXPECT_EQ(pool.CountInUse(), 4u);
    for (u64 i = 0; i < shrapnel.size(); ++i)
    {
        // The second comes from the shrapnel's own timeout, not from the weapon's five seconds.
        EXPECT_FLOAT_EQ(pool.GetProjectile(shrapnel[i])->timeLeft, 1.0f);
        EXPECT_EQ(pool.Release(shrapnel[i]), 1u);
        // The expected counts run 3, 2, 0: the first two releases free one record each, and the
        // last one also frees the burst record.
        EXPECT_EQ(pool.CountInUse(), i + 1 < shrapnel.size() ? 3u - i - 1 + 1 : 0u);
    }
    // The records go back to the free list and are used again.
    EXPECT_NE(pool.CreateProjectile({0, 0, 5}, {0, 0, 1}, {0, 0, 0}, 0.0f, 2, 0), nullptr);
    // Four records existed at the peak, so a count still at four shows that the new projectile
    // reused one.
    EXPECT_EQ(pool.records.Count(), 4u);
}

TEST_F(CTribFireTest, ProximityIgnoresTeamMatesAndPlayersOutOfPlay)
{
    Shooter(0);
    // Both players stand 2 units from the projectile, within the weapon's proximity of 3. Only the
    // team and the out-of-play flag can keep it from bursting.
    SQorPlayerRecord* mate = Seat(1, 1, "{}", {0, 0, 7});
    SQorPlayerRecord* enemy = Seat(2, 2, "{}", {0, 0, 7});
    enemy->flags |= SQorPlayerRecord::kOutOfPlay;
    (void)mate;
    STribProjectile* record = server->match.tribsPool.CreateProjectile({0, 0, 5}, {0, 0, 1}, {0, 0, 0}, 0.0f, 3, 0);
    const u64 id = record->entityId;
    // The tiny step stays far from the timeout of 2.0, so if the projectile goes, proximity did
    // it.
    server->UpdateTribProjectile(server->FindEntity(id), 0.01f);
    ASSERT_NE(server->FindEntity(id), nullptr);
    enemy->flags &= ~SQorPlayerRecord::kOutOfPlay;
    server->UpdateTribProjectile(server->FindEntity(id), 0.01f);
    EXPECT_EQ(server->FindEntity(id), nullptr);
}
TEST_F(CTribFireTest, ASpillKeepsItsRewardTribsForTheDealer)
{
    // The delay is set in the dealer's own form, and the reward tribs must take it from there.
    Seat(2, 2, R"({"vacuum": {"reward": {"delay": 0.75}}})", {5, 0, 0});
    SQorEntity* victim = Make("actor|player", {0, 0, 0});
    server->match.tribsPool.SpillFromEntity(victim->id, 5, 2, 2, -1, nullptr);
    const std::vector<SQorEntity*> tribs = OfKind("actor|npc|trib");
    ASSERT_EQ(tribs.size(), 5u);
    u32 rewards = 0;
    for (const SQorEntity* trib : tribs)
    {
        EXPECT_NE(trib->flags & SQorEntity::kFlagCollectable, 0u);
        // The tag is the dealer's slot plus one, 3 for slot 2, which leaves 0 to mean a trib kept
        // for nobody.
        if (trib->tribTag == 3)
        {
            ++rewards;
            EXPECT_FLOAT_EQ(trib->rewardDelay, 0.75f);
        }
        else
            EXPECT_EQ(trib->tribTag, 0);
    }
    // Five tribs are spilled with two as reward, so the other three carry no tag.
    EXPECT_EQ(rewards, 2u);
    // Without a dealer's body nothing is kept for anyone.
    server->match.tribsPool.SpillFromEntity(victim->id, 3, 6, 3, -1, nullptr);
    u32 tagged = 0;
    for (const SQorEntity* trib : OfKind("actor|npc|trib"))
        tagged += trib->tribTag != 0 ? 1 : 0;
    // The two tagged tribs of the first spill are still there, so a total of 2 means that the
    // second spill, for the empty slot 6, tagged none.
    EXPECT_EQ(tagged, 2u);
}
TEST_F(CTribFireTest, TheFrameWalkChecksEveryProjectileOnce)
{
    Shooter(0, "frag");
    STribsPool& pool = server->match.tribsPool;
    const u64 lasting = pool.CreateProjectile({0, 0, 5}, {0, 0, 1}, {0, 0, 0}, 0.0f, 1, 0)->entityId;
    // Shortened from five seconds so that this one bursts in the first step while the other flies
    // on.
    pool.CreateProjectile({0, 0, 9}, {0, 0, 1}, {0, 0, 0}, 0.0f, 4, 0)->timeLeft = 0.5f;
    server->UpdateTribProjectiles(1.0f);
    // The four-trib one burst into shrapnel, which flies on; the single trib's five seconds are down to four.
    EXPECT_EQ(OfKind("actor|npc|trib|projectile").size(), 5u);
    // The shrapnel made during the walk must not be stepped by the same walk: its timeout of 1.0
    // would be used up by the step of 1.0, and the count above would not be five.
    EXPECT_FLOAT_EQ(pool.GetProjectile(server->FindEntity(lasting))->timeLeft, 4.0f);
    // A step of 1.5 outlasts the shrapnel's second, so its four pieces become loose tribs. The
    // single projectile still has 2.5 seconds, and its record is the only one left in use.
    server->UpdateTribProjectiles(1.5f);
    EXPECT_EQ(OfKind("actor|npc|trib|projectile").size(), 1u);
    EXPECT_EQ(OfKind("actor|npc|trib").size(), 4u);
    EXPECT_EQ(pool.CountInUse(), 1u);
}
} // namespace

TEST_F(CTribFireTest, TheRecoilOfHugeOrUnboundedClustersKeepsTheShooterFinite)
{
    SQorPlayerRecord* record = Shooter(0);
    CPhBody* body = Body(server->FindEntity(record->entityId));
    struct SCase
    {
        CVector3 mean;
        CVector3 velocitySum;
    };
    // The value 3e38 still fits a float, but its square overflows, so taking the length of such a
    // sum gives infinity. Dividing an infinite component by an infinite length would give NaN,
    // which the body would then keep. The cases cover a huge sum, an infinite sum and an infinite
    // mean position.
    const f32 inf = std::numeric_limits<f32>::infinity();
    for (const SCase& c : {SCase{{0, 0, 1}, {3e38f, 3e38f, 0}}, SCase{{0, 0, 1}, {inf, 0, 0}},
                           SCase{{inf, 0, 0}, {0, 0, 1}}})
    {
        server->ApplyFireRecoil(0, "pea", 4, c.mean, c.velocitySum);
        body->UpdateLinearVelocity();
        EXPECT_TRUE(std::isfinite(body->linearVelocity.x) && std::isfinite(body->linearVelocity.y) &&
                    std::isfinite(body->linearVelocity.z));
    }
    // Motion left by the three cases above would blur the sign check, so the body starts from
    // rest.
    body->StopMotion();
    server->ApplyFireRecoil(0, "pea", 4, {0, 0, 1}, {3e38f, 0, 0});
    body->UpdateLinearVelocity();
    // Dropping the recoil altogether would pass the finite checks; this one demands a push towards
    // -x, against the sum along +x.
    EXPECT_LT(body->linearVelocity.x, 0.0f) << "a huge sum still pushes back along its direction";
}
