/*
 * Checks how the client takes in lists and entity updates sent as packed records. A list message
 * replaces the stored list with the whole records its payload holds; trailing bytes that make no
 * record are ignored, and an empty payload clears the list. Entity updates are queued instead,
 * with their key and size, in pendingEntityUpdates. Payloads are packed by hand and delivered by
 * message name, after which the client's containers are read back.
 */
#include "game/qorvale/client/client_messages.h"
#include "game/qorvale/client/client_streams.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace NZyrQorTest
{
namespace
{
// A byte writer for stream records, independent of the handlers.
struct SWriter
{
    // Adds no padding, so a u64 written after an i32 starts at offset 4, where a plain struct
    // would usually align it to 8.
    template <class T> void Put(T value)
    {
        const u8* p = reinterpret_cast<const u8*>(&value);
        bytes.insert(bytes.end(), p, p + sizeof(T));
    }
    std::vector<u8> bytes;
};

class CQorClientStreamsTest : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        client = std::make_unique<CQorClient>(SQorClientSetup{});
    }
    void TearDown() override
    {
        client.reset();
        CQorEnvTest::TearDown();
    }
    void Deliver(const char* message, const std::vector<u8>& payload, u64 key = ~0ull)
    {
        // The lookup goes by the hash of the name; a failed one returns from this helper alone.
        const i32 index = FindClientMessage(CSymbol64(CSymbol64::HashString(message)));
        ASSERT_GE(index, 0);
        DeliverClientMessage(client.get(), static_cast<u32>(index), ~0ull, key, payload.data(), payload.size());
    }
    std::unique_ptr<CQorClient> client;
};

TEST_F(CQorClientStreamsTest, APendingAttacksMessageReplacesTheListWithItsWholeRecords)
{
    // An entry from before the message: a count of 2 afterwards, not 3, shows that the list was
    // replaced.
    client->AddChargeCollision();
    SWriter w;
    // A record takes 4 + 2 x 8 + 6 x 4 = 44 bytes, so two fill 88 of the 100. Record 1's floats
    // run from 10 to 15, three for each centre, hence centreA.y = 11 and centreB.z = 15.
    for (i32 r = 0; r < 2; ++r)
    {
        w.Put<i32>(r == 0 ? 3 : -2);
        w.Put<u64>(100 + r);
        w.Put<u64>(200 + r);
        for (i32 i = 0; i < 6; ++i)
            w.Put<f32>(static_cast<f32>(r * 10 + i));
    }
    w.bytes.resize(100, 0xEE); // 12 bytes that make no record
    Deliver("SQorUpdatePendingAttacks", w.bytes);
    ASSERT_EQ(client->chargeCollisions.Count(), 2u);
    EXPECT_EQ(client->chargeCollisions[0].startTime, 3);
    EXPECT_EQ(client->chargeCollisions[1].startTime, -2);
    EXPECT_EQ(client->chargeCollisions[1].idA, 101u);
    EXPECT_EQ(client->chargeCollisions[1].idB, 201u);
    EXPECT_EQ(client->chargeCollisions[1].centreA.y, 11.0f);
    EXPECT_EQ(client->chargeCollisions[1].centreB.z, 15.0f);
    Deliver("SQorUpdatePendingAttacks", {});
    EXPECT_EQ(client->chargeCollisions.Count(), 0u);
}

TEST_F(CQorClientStreamsTest, CarriesAndExceptionsTakeWholeRecordsAndAnEmptyMessageEmptiesThem)
{
    SWriter carries;
    // Fourteen 8-byte values make two records of seven, so the second begins with the value 8.
    for (u64 i = 0; i < 14; ++i)
        carries.Put<u64>(i + 1);
    carries.bytes.resize(carries.bytes.size() + 10, 0);
    Deliver("SQorUpdateCarries", carries.bytes);
    ASSERT_EQ(client->carries.Count(), 2u) << "two 56-byte records, 10 bytes left over";
    EXPECT_EQ(client->carries[1].carrierId, 8u) << "the second carry's carrier";
    EXPECT_EQ(client->carries[1].carriedId, 9u);
    Deliver("SQorUpdateCarries", {});
    EXPECT_EQ(client->carries.Count(), 0u);

    SWriter exceptions;
    for (u64 i = 0; i < 3; ++i)
        exceptions.Put<u64>(i + 40);
    exceptions.bytes.resize(47, 0);
    Deliver("SQorUpdateExceptions", exceptions.bytes);
    ASSERT_EQ(client->collisionExceptions.Count(), 1u) << "one 24-byte record, 23 bytes left over";
    EXPECT_EQ(client->collisionExceptions[0].firstId, 40u);
    EXPECT_EQ(client->collisionExceptions[0].secondId, 41u);
}

TEST_F(CQorClientStreamsTest, AttachPairsReplaceTheStoredOnes)
{
    for (u64 i = 0; i < 3; ++i)
        client->AddAttachPair()->idA = 900 + i;
    SWriter w;
    w.Put<u64>(7);
    w.Put<u64>(8);
    // Zeros fill the two ids up to one 56-byte record; any shorter and there would be no whole
    // record to take.
    w.bytes.resize(56, 0);
    Deliver("SQorUpdateAttachPairs", w.bytes);
    ASSERT_EQ(client->attachPairs.Count(), 1u);
    EXPECT_EQ(client->attachPairs[0].idA, 7u);
    EXPECT_EQ(client->attachPairs[0].idB, 8u);
}

TEST_F(CQorClientStreamsTest, EntityUpdatesWaitForTheFrameUnlessTooLongOrInTheAwards)
{
    // 80 bytes is the longest tail that gets queued; the 81-byte one below marks the other side of
    // the limit.
    std::vector<u8> tail(80, 1);
    Deliver("SQorUpdateEntity", tail, 0x1234);
    Deliver("SQorUpdateEntity", std::vector<u8>(12, 2), 0x5678);
    ASSERT_EQ(client->pendingEntityUpdates.size(), 2u);
    EXPECT_NE(client->clientFlags & CQorClient::kFlagEntityUpdateArrived, 0u);
    EXPECT_EQ(client->pendingEntityUpdates[0].key, 0x1234u);
    EXPECT_EQ(client->pendingEntityUpdates[0].size, 80u);
    EXPECT_EQ(client->pendingEntityUpdates[1].size, 12u);
    EXPECT_EQ(client->pendingEntityUpdates[1].state[11], 2u);
    Deliver("SQorUpdateEntity", std::vector<u8>(81, 3), 0x9);
    EXPECT_EQ(client->pendingEntityUpdates.size(), 2u) << "an 81-byte tail is dropped";
    client->phase = CQorClient::kPhaseAwards;
    // The earlier updates set the arrived flag, so it is cleared here to show that an update
    // during the awards does not set it again. The queue keeps its two entries, so an unchanged
    // size means nothing was added.
    client->clientFlags = 0;
    Deliver("SQorUpdateEntity", tail, 0xA);
    EXPECT_EQ(client->pendingEntityUpdates.size(), 2u);
    EXPECT_EQ(client->clientFlags & CQorClient::kFlagEntityUpdateArrived, 0u);
}
} // namespace
} // namespace NZyrQorTest
