// Body state records: quantisation, header layout, detail levels, applying on a client (snapping, teleport
// filter, sleep, contact changes, refusal of short or malformed tails) and the stutter-recovery step.
#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Fixed answers for the client's timing.
class CTestClock : public IQorClientClock
{
public:
    // The three timing calls return plain fields, so a test moves time by assigning them. Server
    // stamp and clock start equal, which means a gap of zero until a test pushes the clock ahead.
    u64 GetServerTimestamp() const override { return server; }
    u64 GetClock() const override { return clock; }
    f32 GetScaledFrameTime() const override { return frame; }
    void GetCurve(ECurve curve, f32 out[4]) const override
    {
        // The enum value picks the row, so the rows of curves must stay in the enum's order:
        // strength, delay, time. Each row is one curve of four floats in the layout RemapClamped
        // reads.
        std::memcpy(out, curves[static_cast<u32>(curve)], 4 * sizeof(f32));
    }
    // Microseconds: the stutter test adds 50000 to the clock to get a gap of 50 ms.
    u64 server = 2000000;
    u64 clock = 2000000;
    f32 frame = 0.1f;
    // strength: gaps of 0..100 ms weigh 1..0; delay: intervals of 0..1 s weigh 1..0; time: gaps give 0..1 s.
    f32 curves[3][4] = {{0.0f, 1.0f, 100.0f, 0.0f}, {0.0f, 1.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 100.0f, 1.0f}};
};

// A header written field by field, independent of the packer.
u64 Header(u64 id, u64 part, bool awake, u64 counter, u64 state, u64 lp, u64 lv, bool mix = false)
{
    // From the low end: id in bits 0 to 43, part in 44 to 49, awake in 50, mix in 52, counter from
    // 53, state in 58 and 59, lp in 60 and 61, lv in 62 and 63. Bit 51 stays zero. Nothing is
    // masked, so an argument too wide for its field would spill into the next one.
    return id | part << 44 | (awake ? 1ull : 0ull) << 50 | (mix ? 1ull : 0ull) << 52 | counter << 53 |
           state << 58 | lp << 60 | lv << 62;
}

// Builds a record from raw quantised values, so a test can send lengths and states the packer
// would not produce. At most 20 values fit, as SetTail refuses more than 80 bytes.
SQorEntityBodyUpdate Record(u64 header, const std::vector<i32>& values)
{
    SQorEntityBodyUpdate r;
    r.header = header;
    // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function
    // and this one returns the record.
    EXPECT_TRUE(r.SetTail(values.data(), values.size() * 4));
    return r;
}

// Holds a server and a client environment side by side, each with one cube. Records packed from
// the server's entity, or written by hand, are applied to the client's entity without any network
// in between.
class CBodyUpdateTest : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        m_server = std::make_unique<CTestCommon>(1, kQorEnvServer | kQorEnvCommon);
        m_client = std::make_unique<CTestCommon>(1, kQorEnvClient | kQorEnvCommon);
        // The environment keeps a pointer to the fixture's clock, so changes a test makes to
        // m_clock reach the client at once.
        m_client->clientClock = &m_clock;
        // The two cubes start at different places, so a state taken from the server is visible on
        // the client.
        m_serverEntity = AddBodyEntity(m_server.get(), m_cubes.Make(m_server->GetZone(), {1.0f, 5.0f, -2.0f}));
        m_clientEntity = AddBodyEntity(m_client.get(), m_cubes.Make(m_client->GetZone(), {0.0f, 0.0f, 0.0f}));
        ASSERT_NE(m_serverEntity, nullptr);
        ASSERT_NE(m_clientEntity, nullptr);
        // A record names its entity only by the id in the header. Without equal ids the client
        // would not find its counterpart for a record packed on the server.
        ASSERT_EQ(m_serverEntity->id, m_clientEntity->id);
    }
    void TearDown() override
    {
        // Both environments go before the base fixture is torn down. The raw entity pointers
        // dangle from here on and must not be used in a derived teardown.
        m_client.reset();
        m_server.reset();
        CQorEnvTest::TearDown();
    }
    CPhBody* ClientBody() { return PhGetBody(m_clientEntity->GetRootBodyHandle()); }
    const SQorNetworkQuanta& Quanta() { return m_client->networkQuanta; }

    CTestClock m_clock;
    CCubeMaker m_cubes;
    std::unique_ptr<CTestCommon> m_server;
    std::unique_ptr<CTestCommon> m_client;
    SQorEntity* m_serverEntity = nullptr;
    SQorEntity* m_clientEntity = nullptr;
};
} // namespace

TEST(BodyUpdateValues, QuantisesToNearestWithHalvesUpAndOutOfRangeAsMinimum)
{
    // Halves go up, not away from zero: a quotient of 0.5 gives 1, but -0.5 gives 0 and only -0.51
    // reaches -1. A step of 0 gives 0 instead of dividing. A quotient outside the i32 range gives
    // INT32_MIN whatever its sign, as do NaN and infinity: 1e12 / 0.001 is 1e15.
    const struct
    {
        f32 value;
        f32 step;
        i32 expected;
    } cases[] = {
        {0.5f * 0.25f, 0.25f, 1},
        {-0.5f * 0.25f, 0.25f, 0},
        {-0.51f * 0.25f, 0.25f, -1},
        {3.0f, 0.0f, 0},
        {1.0e12f, 0.001f, INT32_MIN},
        {-1.0e12f, 0.001f, INT32_MIN},
        {std::nanf(""), 0.01f, INT32_MIN},
        {INFINITY, 0.01f, INT32_MIN},
        {-2.0f, 0.5f, -4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QuantiseValue(c.value, c.step), c.expected) << c.value << " / " << c.step;
}

TEST(BodyUpdateValues, PathComponentPrefixStopsAtSeparatorOrEnd)
{
    // The character after the prefix decides: a separator or the end matches, while the e of tribe
    // does not. Letter case is ignored, and a path shorter than the prefix fails.
    const struct
    {
        const char* path;
        bool expected;
    } cases[] = {
        {"actor|npc|trib", true},   {"actor|npc|trib|projectile", true}, {"ACTOR|Npc|TRIB", true},
        {"actor|npc|tribe", false}, {"actor|npc", false},                 {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PathStartsWithComponent(c.path, "actor|npc|trib"), c.expected) << c.path;
}

TEST(BodyUpdateValues, PathComponentsAreWholeNamesBetweenSeparators)
{
    const struct
    {
        const char* path;
        bool expected;
    } cases[] = {
        {"compound", true},       {"item|compound", true}, {"item|compound|crate", true}, {"Item|COMPOUND", true},
        {"item|compounds", false}, {"item|acompound", false}, {"itemcompound", false},       {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PathHasComponent(c.path, "compound"), c.expected) << c.path;
    // A null or empty name matches nothing, so a missing setting cannot select every path.
    EXPECT_FALSE(PathHasComponent("compound", nullptr));
    EXPECT_FALSE(PathHasComponent("compound", ""));
}

TEST(BodyUpdateValues, RemapClampedClampsAndInterpolates)
{
    // The curve reads as input start, output start, input end, output end. For 15 the way from 10
    // to 20 is half done, so the result is 2 + 0.5 x (4 - 2) = 3.
    const f32 curve[4] = {10.0f, 2.0f, 20.0f, 4.0f};
    EXPECT_FLOAT_EQ(RemapClamped(0.0f, curve), 2.0f);
    EXPECT_FLOAT_EQ(RemapClamped(15.0f, curve), 3.0f);
    EXPECT_FLOAT_EQ(RemapClamped(99.0f, curve), 4.0f);
}

TEST(BodyUpdateValues, TailsOverEightyBytesOrOfPartialValuesAreRefused)
{
    // Two little-endian values, 1 and -1; the second shows that the sign survives the copy.
    u8 bytes[84] = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    SQorEntityBodyUpdate r;
    // 84 bytes are 21 whole values, so only the size limit can refuse them; 7 bytes are within the
    // limit and fail for the partial value. Neither refusal leaves a count behind.
    EXPECT_FALSE(r.SetTail(bytes, 84));
    EXPECT_FALSE(r.SetTail(bytes, 7));
    EXPECT_EQ(r.count, 0u);
    ASSERT_TRUE(r.SetTail(bytes, 8));
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(r.values[0], 1);
    EXPECT_EQ(r.values[1], -1);
    EXPECT_TRUE(r.SetTail(bytes, 80));
}

TEST_F(CBodyUpdateTest, HeaderNamesTheRootForHighPartsAndCutsTheIdTo44Bits)
{
    // 63 is the part number that stands for the root body. Larger numbers do not fit the six bits
    // and are packed as 63 too; a plain mask would turn 64 into 0, which names another part.
    const u64 parts[] = {63, 64, ~0ull};
    for (u64 part : parts)
    {
        SQorEntityBodyUpdate r;
        ASSERT_TRUE(PackEntityBodyUpdate(&r, m_serverEntity, false, 1.0f, 0.5f, part));
        EXPECT_EQ((r.header >> 44) & 63, 63u) << part;
    }
    // The packer reads the id field only; a wide id keeps its low 44 bits.
    const u64 id = m_serverEntity->id;
    m_serverEntity->id = (0xABCull << 44) | 0x123456789ull;
    SQorEntityBodyUpdate r;
    ASSERT_TRUE(PackEntityBodyUpdate(&r, m_serverEntity, false, 1.0f, 0.5f, ~0ull));
    // The real id goes back before the checks, so a failed check cannot leave the entity under a
    // false one.
    m_serverEntity->id = id;
    EXPECT_EQ(r.header & ((1ull << 44) - 1), 0x123456789ull);
    EXPECT_EQ((r.header >> 44) & 63, 63u);
}

TEST_F(CBodyUpdateTest, DetailAndSplitChooseTheLevels)
{
    const struct
    {
        f32 detail;
        f32 split;
        u64 lp;
        u64 lv;
    } cases[] = {{1.0f, 0.5f, 3, 3}, {0.0f, 0.5f, 0, 0}, {0.5f, 0.5f, 2, 2}, {1.0f, 0.0f, 3, 3}, {0.2f, 1.0f, 0, 1}};
    // Both levels grow with detail, from 0 at detail 0 to 3 at detail 1, and 0.5 lands on 2. Split
    // can set them apart: at detail 0.2 and split 1, lp stays 0 while lv gets 1.
    for (const auto& c : cases)
    {
        SQorEntityBodyUpdate r;
        ASSERT_TRUE(PackEntityBodyUpdate(&r, m_serverEntity, false, c.detail, c.split, ~0ull));
        EXPECT_EQ((r.header >> 60) & 3, c.lp) << c.detail << " " << c.split;
        EXPECT_EQ((r.header >> 62) & 3, c.lv) << c.detail << " " << c.split;
    }
}

TEST_F(CBodyUpdateTest, TribCategoriesSendNoOrientation)
{
    const struct
    {
        const char* category;
        u64 count;
    } cases[] = {{"", 12}, {"actor|npc|trib", 6}, {"actor|npc|trib|projectile", 6}, {"actor|npc|tribe", 12}};
    // A full record has 12 values; the trib category and paths below it keep only the first six,
    // position and velocity. The name tribe is a different component and keeps all 12.
    for (const auto& c : cases)
    {
        std::strcpy(m_serverEntity->category, c.category);
        SQorEntityBodyUpdate r;
        ASSERT_TRUE(PackEntityBodyUpdate(&r, m_serverEntity, false, 1.0f, 0.5f, ~0ull));
        EXPECT_EQ(r.count, c.count) << c.category;
    }
}

TEST_F(CBodyUpdateTest, PackingRefusesMissingEntityRoleAndBody)
{
    SQorEntityBodyUpdate r;
    EXPECT_FALSE(PackEntityBodyUpdate(&r, nullptr, false, 1.0f, 0.5f, ~0ull));
    // The client's entity is valid and has a body; it is refused because its environment lacks the
    // server role.
    EXPECT_FALSE(PackEntityBodyUpdate(&r, m_clientEntity, false, 1.0f, 0.5f, ~0ull));
    EXPECT_FALSE(PackEntityBodyUpdate(&r, m_serverEntity, false, 1.0f, 0.5f, 5));
    // Part 0 resolves to a body and is written as 0, whereas part 5 has none. Asking for a part by
    // number is thus not rewritten to the root's 63.
    EXPECT_TRUE(PackEntityBodyUpdate(&r, m_serverEntity, false, 1.0f, 0.5f, 0));
    EXPECT_EQ((r.header >> 44) & 63, 0u);
}

TEST_F(CBodyUpdateTest, FirstRecordSnapsToTheServersQuantisedState)
{
    CPhBody* serverBody = PhGetBody(m_serverEntity->GetRootBodyHandle());
    serverBody->linearVelocity = {0.5f, -2.0f, 0.25f};
    SQorEntityBodyUpdate r;
    ASSERT_TRUE(PackEntityBodyUpdate(&r, m_serverEntity, false, 1.0f, 0.5f, ~0ull));
    ASSERT_EQ(r.count, 12u);
    // Values a snap must overwrite: the weight returns to 1 and the stamp to infinity.
    m_clientEntity->blendWeight = 0.25f;
    m_clientEntity->stutterStamp = 5.0f;
    ASSERT_EQ(ApplyEntityBodyUpdate(&r, m_client.get()), ClientBody());
    ASSERT_EQ(m_clientEntity->motion.targets.Count(), 1u);
    const SQorMotionTarget& t = m_clientEntity->motion.targets[0];
    // Detail 1 packs at level 3, so the steps at index 3 turn the integers back into floats.
    const f32 ps = Quanta().pos[3];
    const f32 vs = Quanta().vel[3];
    EXPECT_FLOAT_EQ(t.newest.position.x, static_cast<f32>(QuantiseValue(serverBody->centre.x, ps)) * ps);
    EXPECT_FLOAT_EQ(t.newest.position.y, static_cast<f32>(QuantiseValue(serverBody->centre.y, ps)) * ps);
    const f32 startY = serverBody->centre.y;
    EXPECT_NEAR(t.newest.position.y, startY, ps);
    EXPECT_GT(startY, 5.0f);
    EXPECT_FLOAT_EQ(t.newest.velocity.y, static_cast<f32>(QuantiseValue(-2.0f, vs)) * vs);
    EXPECT_EQ(t.newest.positionStep, ps);
    // Byte equality of whole states shows that the snap copies newest into current and previous,
    // leaving nothing to blend from.
    EXPECT_EQ(std::memcmp(&t.current, &t.newest, sizeof(t.newest)), 0);
    EXPECT_EQ(std::memcmp(&t.previous, &t.newest, sizeof(t.newest)), 0);
    EXPECT_EQ(m_clientEntity->blendWeight, 1.0f);
    EXPECT_EQ(m_clientEntity->stutterStamp, SQorEntity::kInfinity);

    // A second record blends: previous keeps the first state.
    serverBody->centre.y = 4.0f;
    ASSERT_TRUE(PackEntityBodyUpdate(&r, m_serverEntity, false, 1.0f, 0.5f, ~0ull));
    ASSERT_NE(ApplyEntityBodyUpdate(&r, m_client.get()), nullptr);
    EXPECT_EQ(m_clientEntity->motion.targets.Count(), 1u);
    const SQorMotionTarget& u = m_clientEntity->motion.targets[0];
    EXPECT_NEAR(u.previous.position.y, startY, ps);
    EXPECT_NEAR(u.newest.position.y, 4.0f, ps);
}

TEST_F(CBodyUpdateTest, FirstRecordAfterSleepSnaps)
{
    const u64 id = m_clientEntity->id;
    SQorEntityBodyUpdate asleep = Record(Header(id, 63, false, 0, 1, 0, 0), std::vector<i32>(12, 100));
    ASSERT_NE(ApplyEntityBodyUpdate(&asleep, m_client.get()), nullptr);
    // Still asleep, so this one blends: previous stays behind newest. The snap below therefore
    // comes from the change to awake, not from the client having been asleep alone.
    SQorEntityBodyUpdate blend = Record(Header(id, 63, false, 0, 1, 0, 0), std::vector<i32>(12, 200));
    ASSERT_NE(ApplyEntityBodyUpdate(&blend, m_client.get()), nullptr);
    EXPECT_NE(m_clientEntity->motion.targets[0].previous.position.x, m_clientEntity->motion.targets[0].newest.position.x);
    m_clientEntity->blendWeight = 0.5f;
    SQorEntityBodyUpdate wake = Record(Header(id, 63, true, 0, 0, 0, 0), std::vector<i32>(12, 300));
    ASSERT_NE(ApplyEntityBodyUpdate(&wake, m_client.get()), nullptr);
    const SQorMotionTarget& t = m_clientEntity->motion.targets[0];
    EXPECT_FLOAT_EQ(t.newest.position.x, 300 * Quanta().pos[0]);
    EXPECT_EQ(t.previous.position.x, t.newest.position.x);
    EXPECT_EQ(t.current.position.x, t.newest.position.x);
    EXPECT_EQ(m_clientEntity->blendWeight, 1.0f);
}

TEST_F(CBodyUpdateTest, SleepingRecordStopsTheBodyAndKeepsContactFlags)
{
    CPhBody* body = ClientBody();
    // The body starts moving and touched so that the stop is visible. The record's velocity values
    // are 7, not 0, yet the body must end at rest.
    body->linearVelocity = {3.0f, 0.0f, 0.0f};
    body->params.stateFlags |= CPhBody::kStateTouched;
    // State 1 leaves the contact flags as they were, unlike the refused teleport record further
    // down, which clears them.
    const u64 contactFlags = SQorEntity::kFlagStanding | SQorEntity::kFlagFullContact;
    m_clientEntity->flags |= contactFlags;
    SQorEntityBodyUpdate r = Record(Header(m_clientEntity->id, 63, false, 0, 1, 0, 0), std::vector<i32>(12, 7));
    ASSERT_EQ(ApplyEntityBodyUpdate(&r, m_client.get()), body);
    EXPECT_EQ(body->linearVelocity.x, 0.0f);
    EXPECT_EQ(body->params.stateFlags & CPhBody::kStateTouched, 0u);
    EXPECT_EQ(body->params.stateFlags & 0x800u, 0u);
    EXPECT_EQ(m_clientEntity->flags & contactFlags, contactFlags);
}

TEST_F(CBodyUpdateTest, TeleportCounterMismatchReadsNoValuesAndClearsContact)
{
    SQorEntityBodyUpdate first = Record(Header(m_clientEntity->id, 63, true, 0, 0, 0, 0), std::vector<i32>(12, 10));
    ASSERT_NE(ApplyEntityBodyUpdate(&first, m_client.get()), nullptr);
    m_clientEntity->flags |= SQorEntity::kFlagStanding | SQorEntity::kFlagContactPosition |
                             SQorEntity::kFlagFullContact;
    // Cleared first, so finding it set afterwards proves that the record moved standing into
    // stood-before.
    m_clientEntity->flags &= ~SQorEntity::kFlagStoodBefore;
    m_clientEntity->contactMix = 77;
    // Counter 2 while the client holds 0; the record carries a full contact and a mix word.
    SQorEntityBodyUpdate r = Record(Header(m_clientEntity->id, 63, true, 2, 3, 0, 0, true), std::vector<i32>(19, 50));
    ASSERT_NE(ApplyEntityBodyUpdate(&r, m_client.get()), nullptr);
    const SQorMotionTarget& t = m_clientEntity->motion.targets[0];
    // Still 10 steps from the first record, not 50.
    EXPECT_FLOAT_EQ(t.newest.position.x, 10 * Quanta().pos[0]);
    const u64 f = m_clientEntity->flags;
    EXPECT_EQ(f & (SQorEntity::kFlagStanding | SQorEntity::kFlagContactPosition | SQorEntity::kFlagFullContact), 0u);
    EXPECT_NE(f & SQorEntity::kFlagStoodBefore, 0u);
    EXPECT_EQ(m_clientEntity->contactMix, 77u);
}

TEST_F(CBodyUpdateTest, CollectableRecordsAreNeverFilteredByCounter)
{
    m_clientEntity->flags |= SQorEntity::kFlagCollectable;
    SQorEntityBodyUpdate r = Record(Header(m_clientEntity->id, 63, true, 5, 0, 0, 0), std::vector<i32>(12, 10));
    ASSERT_NE(ApplyEntityBodyUpdate(&r, m_client.get()), nullptr);
    EXPECT_FLOAT_EQ(m_clientEntity->motion.targets[0].newest.position.x, 10 * Quanta().pos[0]);
    // The counter is taken over into bits 24 to 26 of the entity's flags, where the client holds
    // it for comparison with later records.
    EXPECT_EQ((m_clientEntity->flags >> 24) & 7, 5u);
}

TEST_F(CBodyUpdateTest, BeginningContactCopiesItsValueIntoCurrentAndPrevious)
{
    SQorEntityBodyUpdate first = Record(Header(m_clientEntity->id, 63, true, 0, 0, 0, 0), std::vector<i32>(12, 1));
    ASSERT_NE(ApplyEntityBodyUpdate(&first, m_client.get()), nullptr);
    std::vector<i32> values(12, 1);
    // After the 12 motion values, 40 is the contact value, 50 gives the normal's y, 3 the
    // position's z, and -9 is the mix word.
    values.insert(values.end(), {40, 50, 0, 1, 2, 3, -9});
    SQorEntityBodyUpdate r = Record(Header(m_clientEntity->id, 63, true, 0, 3, 0, 0, true), values);
    ASSERT_NE(ApplyEntityBodyUpdate(&r, m_client.get()), nullptr);
    const SQorMotionTarget& t = m_clientEntity->motion.targets[0];
    const f32 value = 40 * Quanta().contactFullMag;
    EXPECT_FLOAT_EQ(t.newest.contactValue, value);
    // The second record would normally blend from the first, but that one had no contact. Copying
    // the value into all three states avoids a blend up from a contact that did not exist.
    EXPECT_EQ(t.current.contactValue, t.newest.contactValue);
    EXPECT_EQ(t.previous.contactValue, t.newest.contactValue);
    EXPECT_NEAR(t.newest.contactNormal.y, 1.0f, 1e-6f); // 50 x 0.02
    EXPECT_FLOAT_EQ(t.newest.contactPosition.z, 3 * Quanta().contactPos);
    EXPECT_EQ(m_clientEntity->contactMix, static_cast<u32>(-9));
    const u64 f = m_clientEntity->flags;
    EXPECT_NE(f & SQorEntity::kFlagStanding, 0u);
    EXPECT_EQ(f & SQorEntity::kFlagStoodBefore, 0u);
    EXPECT_NE(f & SQorEntity::kFlagFullContact, 0u);
}

TEST_F(CBodyUpdateTest, ShortTailsChangeNothing)
{
    const u64 id = m_clientEntity->id;
    std::strcpy(m_clientEntity->category, "actor|npc|trib");
    // The trib category needs 6 motion values. State 2 adds 3 and state 3 adds 6, and the mix word
    // one more: 6 + 6 + 1 = 13 passes and 12 fails. A counter mismatch reads nothing, so an empty
    // tail passes, and the sleeping record with state 1 needs no mix word although its bit is set.
    const struct
    {
        u64 header;
        u64 count;
        bool applies;
    } cases[] = {
        {Header(id, 63, true, 0, 0, 0, 0), 5, false},        {Header(id, 63, true, 0, 0, 0, 0), 6, true},
        {Header(id, 63, true, 0, 3, 0, 0), 11, false},       {Header(id, 63, true, 0, 3, 0, 0, true), 12, false},
        {Header(id, 63, true, 0, 3, 0, 0, true), 13, true}, {Header(id, 63, true, 0, 2, 0, 0), 9, true},
        {Header(id, 63, true, 1, 3, 0, 0), 0, true},         {Header(id, 63, false, 0, 1, 0, 0, true), 6, true},
    };
    for (const auto& c : cases)
    {
        // Emptied for each case, so a target found afterwards can only come from that case's
        // record.
        m_clientEntity->motion.targets.Clear();
        const u64 flags = m_clientEntity->flags;
        SQorEntityBodyUpdate r = Record(c.header, std::vector<i32>(c.count, 1));
        EXPECT_EQ(ApplyEntityBodyUpdate(&r, m_client.get()) != nullptr, c.applies) << c.count;
        if (!c.applies)
        {
            // The length has to be checked before anything is written: a refused record leaves
            // neither a target nor a changed flag.
            EXPECT_EQ(m_clientEntity->motion.targets.Count(), 0u);
            EXPECT_EQ(m_clientEntity->flags, flags);
        }
    }
    // A server has no client: nothing is applied there.
    SQorEntityBodyUpdate r = Record(Header(id, 63, true, 0, 0, 0, 0), std::vector<i32>(12, 1));
    EXPECT_EQ(ApplyEntityBodyUpdate(&r, m_server.get()), nullptr);
}

TEST_F(CBodyUpdateTest, StutterRecoveryOnlyLowersWithoutItsFlag)
{
    SQorEntity* e = m_clientEntity;
    e->flags = (e->flags | SQorEntity::kFlagNetworked) & ~SQorEntity::kFlagStutterRecovery;
    e->stutterStamp = 0.0f; // 0 ms, the clock now stands 50 ms past the server stamp
    m_clock.clock = m_clock.server + 50000;
    // An interval of 0 reads 1 from the delay curve, leaving the strength curve to decide. The 50
    // ms gap gives a weight of 0.5 there and 0.5 s on the time curve.
    e->updateInterval = 0.0f;
    e->blendWeight = 1.0f;
    e->recoveryTime = 0.0f;
    e->UpdateStutterRecovery();
    EXPECT_FLOAT_EQ(e->blendWeight, 0.5f);
    EXPECT_FLOAT_EQ(e->recoveryTime, 0.5f);

    // With the flag the weight recovers by the frame time over the recovery time: (1 - 0.2) 0.5 + 0.2.
    e->flags |= SQorEntity::kFlagStutterRecovery;
    // The inputs are put back so that both runs start alike. The drop to 0.5 comes first again,
    // then the frame of 0.1 s over 0.5 s gives the 0.2 step, and the remaining time falls to 0.4
    // s.
    e->stutterStamp = 0.0f;
    e->blendWeight = 1.0f;
    e->recoveryTime = 0.0f;
    e->UpdateStutterRecovery();
    EXPECT_FLOAT_EQ(e->blendWeight, 0.6f);
    EXPECT_FLOAT_EQ(e->recoveryTime, 0.4f);

    // Already updated this frame: nothing.
    e->motion.motionFlags |= 1u;
    e->blendWeight = 0.3f;
    e->UpdateStutterRecovery();
    EXPECT_EQ(e->blendWeight, 0.3f);
}
