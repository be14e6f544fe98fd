// Entity creation and removal messages as the match's peers receive them, and the texts they refer to.
#include "game/qorvale/server/tests/server_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Fixture with a server and one peer that receives its messages. Tests create or destroy entities
// on the server, pump, and then check names, order and raw bytes of what arrived.
class CEntityMessagesTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        MakeServer();
        peer = AddPeer("client", 0);
    }
    // Position and rotation are fixed so that the bytes of the message are known in advance; the
    // caller varies only the texts, the owner and two flags.
    u64 Create(const char* name, const char* kind, i32 owner = -1, bool ground = false, bool flagA = false)
    {
        // Starts at 0 so that the all-ones id of a failed creation must have been written by the
        // server.
        u64 id = 0;
        server->CreateEntity(&id, name, CSymbol64(CSymbol64::HashString("crate")), kind, {1.0f, 2.0f, 3.0f},
                             {0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, ground, flagA, false,
                             owner, false);
        return id;
    }

    CTestPeer* peer = nullptr;
};
} // namespace

TEST_F(CEntityMessagesTest, KindTextGoesOutOnceBeforeTheFirstCreation)
{
    const u64 a = Create("", "actor|npc|trib", 2, true, true);
    const u64 b = Create("", "actor|npc|trib");
    ASSERT_NE(a, ~0ull);
    ASSERT_NE(b, ~0ull);
    PumpFor(5);
    const auto strings = peer->Of("SQorRegisterString");
    // Two creations share the kind and have no name, so a single text is announced.
    ASSERT_EQ(strings.size(), 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(strings[0].bytes.data()), "actor|npc|trib");
    // A creation carries only the symbol of its kind, so the text has to arrive first for the peer
    // to resolve it.
    EXPECT_LT(peer->FirstIndexOf("SQorRegisterString"), peer->FirstIndexOf("SQorCreateEntity"));
    const auto creations = peer->Of("SQorCreateEntity");
    ASSERT_EQ(creations.size(), 2u);
    const std::vector<u8>& first = creations[0].bytes;
    // The 65 bytes are four symbols or ids of 8, three floats of position from 32, four floats of
    // rotation from 44, the owner at 60 and one byte of flags at 64. Thus y sits at 36 and the
    // rotation's w at 56.
    ASSERT_EQ(first.size(), 65u);
    EXPECT_EQ(ReadAt<u64>(first, 0), a);
    EXPECT_EQ(ReadAt<u64>(first, 8), CSymbol64::HashString("crate"));
    EXPECT_EQ(ReadAt<u64>(first, 16), ~0ull) << "an empty name is the empty symbol";
    EXPECT_EQ(ReadAt<u64>(first, 24), CSymbol64::HashString("actor|npc|trib"));
    EXPECT_EQ(ReadAt<f32>(first, 36), 2.0f);
    EXPECT_EQ(ReadAt<f32>(first, 56), 1.0f);
    EXPECT_EQ(ReadAt<i32>(first, 60), 2);
    // ground and flagA take one bit each, so both set give 3, and neither set gives 0 in the
    // second message.
    EXPECT_EQ(first[64], 3u);
    EXPECT_EQ(creations[1].bytes[64], 0u);
    EXPECT_EQ(ReadAt<i32>(creations[1].bytes, 60), -1);
}

TEST_F(CEntityMessagesTest, LongNameGoesOutWholeWhileTheTableKeeps127Characters)
{
    const std::string name(200, 'n');
    Create(name.c_str(), "actor");
    PumpFor(5);
    const auto strings = peer->Of("SQorRegisterString");
    // One text for the name and one for the kind, the name first.
    ASSERT_EQ(strings.size(), 2u);
    // 200 characters and the terminating zero.
    EXPECT_EQ(strings[0].bytes.size(), 201u);
    EXPECT_EQ(strings[0].bytes.back(), 0u);
    // The name is looked up by the hash of all 200 characters, so the symbol belongs to the whole
    // text even though the stored copy is cut.
    EXPECT_EQ(std::strlen(server->GetSymbolName(CSymbol64(CSymbol64::HashString(name.c_str())))), 127u);
}

TEST_F(CEntityMessagesTest, TextsAreAnnouncedAgainInTheNextMatch)
{
    server->RegisterString("actor|npc");
    server->RegisterString("actor|npc");
    // The second call above sends nothing, as the text is already announced; Reset() forgets that,
    // and the third call sends it again, which makes 2.
    server->Reset();
    server->RegisterString("actor|npc");
    PumpFor(5);
    EXPECT_EQ(peer->Of("SQorRegisterString").size(), 2u) << "once per match, even where the name table survives";
    EXPECT_EQ(server->RegisterString("").Value(), ~0ull);
}

TEST_F(CEntityMessagesTest, DestroyingAnnouncesEvenAnUnknownId)
{
    const u64 id = Create("box", "actor");
    server->DestroyEntity(id);
    // No entity has this id, yet the peer is told all the same.
    server->DestroyEntity(123456);
    PumpFor(5);
    const auto destroyed = peer->Of("SQorDestroyEntity");
    ASSERT_EQ(destroyed.size(), 2u);
    EXPECT_EQ(ReadAt<u64>(destroyed[0].bytes, 0), id);
    EXPECT_EQ(ReadAt<u64>(destroyed[1].bytes, 0), 123456u);
    EXPECT_EQ(server->FindEntity(id), nullptr);
}

TEST_F(CEntityMessagesTest, FailedCreationSendsNothing)
{
    // Replaces the local creation with one that fails, signalled by the all-ones id.
    GetServerHooks().createEntityLocal = [](CQorServer*, const char*, CSymbol64, const char*, const CVector3&,
                                            const CVector4&) -> u64 { return ~0ull; };
    EXPECT_EQ(Create("x", "actor"), ~0ull);
    PumpFor(5);
    // Not even the texts for "x" and "actor" may arrive, so they must go out only after the local
    // creation has succeeded.
    EXPECT_TRUE(peer->received.empty());
}

TEST_F(CEntityMessagesTest, EnvironmentCreationGoesThroughTheServer)
{
    CJson list;
    const char* text = R"({"things": [["barrel", "barrel"]]})";
    ASSERT_EQ(list.ParseText(text, std::strlen(text)), kOk);
    u64 id = ~0ull;
    // Index 0 picks the only entry of "things". The id started as all ones, so a different value
    // shows that an entity was made.
    server->CreateEntityFromList(&id, list, "things", 0, nullptr, {0, 0, 0}, {0, 0, 0, 1}, 0, 0, 0, 0);
    ASSERT_NE(id, ~0ull);
    PumpFor(5);
    ASSERT_EQ(peer->Of("SQorCreateEntity").size(), 1u);
    EXPECT_EQ(ReadAt<u64>(peer->Of("SQorCreateEntity")[0].bytes, 0), id);
}

// Built on CServerTest itself because the derived fixture already makes a server in SetUp, while
// this test needs an offline one and no peer.
TEST_F(CServerTest, OfflineDestroyKeepsTheEntityForTheClientHiddenFromTheServer)
{
    MakeServer(true);
    u64 id = 0;
    server->CreateEntity(&id, "box", CSymbol64(CSymbol64::HashString("crate")), "actor", {0, 0, 0}, {0, 0, 0, 1},
                         {0, 0, 0}, {0, 0, 0}, false, false, false, -1, false);
    // Static so that the callback can count without capturing anything; set to 0 again in the next
    // statement because the value would survive a repeated run in the same process.
    static u32 s_calls = 0;
    s_calls = 0;
    SQorEntity* entity = server->FindEntity(id);
    ASSERT_NE(entity, nullptr);
    entity->onDestroy = [](SQorEntity*, u64, u64) { ++s_calls; };
    server->DestroyEntity(id);
    EXPECT_EQ(server->FindEntity(id), nullptr);
    // The entity still occupies its place in the pool although FindEntity no longer returns it.
    EXPECT_EQ(server->entities.UsedCount(), 1u);
    EXPECT_EQ(s_calls, 1u);
    server->DestroyEntity(id);
    EXPECT_EQ(s_calls, 1u) << "the callback runs once";
}
