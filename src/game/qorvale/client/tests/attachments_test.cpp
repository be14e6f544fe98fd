// Attachments on the client: bound attachments and a player's form attachments hang on their host as client-id
// children; entities stuck to one another play their attach events (entity_events_test.cpp).
#include "game/qorvale/client/attachments.h"
#include "game/qorvale/client/tests/client_fixture.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace NZyrQorTest
{
namespace
{
// Each test starts with a fresh client and finds what was created by comparing entity ids with
// those it already knew, so it need not predict the ids the client hands out.
class CAttachmentTest : public CQorClientTest
{
protected:
    void SetUp() override
    {
        CQorClientTest::SetUp();
        MakeClient();
    }
    // A host with one cube body at at.
    SQorEntity* MakeHost(const CVector3& at)
    {
        return AddBodyEntity(client.get(), m_cubes.Make(client->GetZone(), at, true));
    }
    void Bind(u64 host, u64 archive)
    {
        // The message is two 64-bit ids back to back, the host at byte 0 and the archive at byte
        // 8. The tests pass ~0ull as the archive.
        u8 payload[16] = {};
        std::memcpy(payload, &host, 8);
        std::memcpy(payload + 8, &archive, 8);
        Post("SQorBindAttachment", payload, sizeof(payload));
    }
    // The entities of the client's table other than the given ones.
    std::vector<SQorEntity*> Others(std::vector<u64> known)
    {
        // The pointers refer to entities owned by the client's table, so they are for use right
        // after the call and not after further creation or removal.
        std::vector<SQorEntity*> out;
        client->GetRootEntityTable().ForEach([&](u64, SQorEntity& entity) {
            if (std::find(known.begin(), known.end(), entity.id) == known.end())
                out.push_back(&entity);
        });
        return out;
    }
    // Searches the host's child list by id, which checks the parent's side of the link;
    // attachParent on the child is checked separately.
    static bool HasChild(const SQorEntity* host, u64 id)
    {
        for (u64 i = 0; i < host->children.Count(); ++i)
            if (host->children.Data()[i] == id)
                return true;
        return false;
    }

    CCubeMaker m_cubes;
};

TEST_F(CAttachmentTest, ABoundAttachmentIsAClientIdChildOfItsHostAtItsRootBody)
{
    SQorEntity* host = MakeHost({3.0f, 1.0f, -2.0f});
    ASSERT_NE(host, nullptr);
    // The id is copied before the bind adds an entity, and the host is later looked up by it
    // again, so the test does not rely on the old pointer.
    const u64 hostId = host->id;
    Bind(hostId, ~0ull);
    const std::vector<SQorEntity*> made = Others({hostId});
    ASSERT_EQ(made.size(), 1u);
    const SQorEntity* attachment = made[0];
    EXPECT_NE(attachment->id & kQorClientIdBit, 0u);
    EXPECT_STREQ(attachment->category, "attachment");
    EXPECT_STREQ(attachment->name, "Bound Attachment");
    EXPECT_EQ(attachment->attachParent, hostId);
    // Comparing the whole mask with zero requires all four flags to be clear at once.
    EXPECT_EQ(attachment->flags & (SQorEntity::kFlagAttachedInWorld | SQorEntity::kFlagGroundFilter |
                                   SQorEntity::kFlagNetworked | SQorEntity::kFlagPlayerForm),
              0u);
    EXPECT_TRUE(HasChild(client->FindEntity(hostId), attachment->id));
}

TEST_F(CAttachmentTest, ABindWithoutHostOrHostBodyMakesNothing)
{
    // This entity exists in the table but has no body, which separates a missing body from a
    // missing host.
    SQorEntity* bodiless = client->CreateEntity(~0ull, nullptr);
    const u64 bodilessId = bodiless->id;
    Bind(bodilessId, ~0ull);
    // No entity has this id, so the message has to be dropped at the host lookup.
    Bind(123456, ~0ull);
    EXPECT_TRUE(Others({bodilessId}).empty());
    EXPECT_EQ(client->FindEntity(bodilessId)->children.Count(), 0u);
}

TEST_F(CAttachmentTest, FormAttachmentsAreNamedAcrossBothKindsAndOnlyTumblingOnesStayInTheWorld)
{
    SQorEntity* player = MakeHost({0.0f, 2.0f, 0.0f});
    const u64 playerId = player->id;
    CJson config;
    // An entry is either a bare archive id or a pair of name and archive id. The index used for
    // default names runs on from the floating list into the tumbling one and counts named entries
    // too: 0 is unnamed, 1 is Fin, and the tumbling entry gets 2, not 0.
    const char* text = R"({"resource": {"attachments": {"floating": [-1, ["Fin", -1]], "tumbling": [-1]}}})";
    ASSERT_EQ(config.ParseText(text, std::strlen(text)), kOk);
    EXPECT_EQ(CreatePlayerAttachments(client.get(), playerId, config), 3u);

    std::vector<SQorEntity*> made = Others({playerId});
    ASSERT_EQ(made.size(), 3u);
    // Sorting by id puts the entities in creation order, whatever order the table visits them in;
    // the names below depend on that.
    std::sort(made.begin(), made.end(), [](const SQorEntity* a, const SQorEntity* b) { return a->id < b->id; });
    const char* names[] = {"Attachment 0", "Fin", "Attachment 2"};
    for (u64 i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(names[i]);
        // Index 2 is the single entry of the tumbling list, so both world flags are expected on it
        // and on neither floating one.
        const bool tumbling = i == 2;
        EXPECT_STREQ(made[i]->name, names[i]);
        EXPECT_STREQ(made[i]->category, "attachment");
        EXPECT_NE(made[i]->id & kQorClientIdBit, 0u);
        EXPECT_EQ(made[i]->attachParent, playerId);
        EXPECT_EQ((made[i]->flags & SQorEntity::kFlagAttachedInWorld) != 0, tumbling);
        EXPECT_EQ((made[i]->flags & SQorEntity::kFlagGroundFilter) != 0, tumbling);
        EXPECT_TRUE(HasChild(client->FindEntity(playerId), made[i]->id));
    }
}

// Covers three separate reasons for a count of zero: a host with a body but no lists, a host with
// lists but no body, and an id that is not in the table. The last check proves that no entity was
// left behind on any of these paths.
TEST_F(CAttachmentTest, NoFormAttachmentsWithoutListsOrHostBody)
{
    SQorEntity* bodiless = client->CreateEntity(~0ull, nullptr);
    const u64 bodilessId = bodiless->id;
    SQorEntity* player = MakeHost({0.0f, 0.0f, 0.0f});
    const u64 playerId = player->id;
    CJson empty;
    ASSERT_EQ(empty.ParseText("{}", 2), kOk);
    CJson listed;
    const char* text = R"({"resource": {"attachments": {"floating": [-1]}}})";
    ASSERT_EQ(listed.ParseText(text, std::strlen(text)), kOk);
    EXPECT_EQ(CreatePlayerAttachments(client.get(), playerId, empty), 0u);
    EXPECT_EQ(CreatePlayerAttachments(client.get(), bodilessId, listed), 0u);
    EXPECT_EQ(CreatePlayerAttachments(client.get(), 99999, listed), 0u);
    EXPECT_TRUE(Others({bodilessId, playerId}).empty());
}
TEST_F(CAttachmentTest, FloatingBodiesAreDisabledAndMarkedCarried)
{
    SQorEntity* attachment = MakeHost({0.0f, 1.0f, 0.0f});
    CPhBody* body = PhGetBody(attachment->GetRootBodyHandle());
    ASSERT_NE(body, nullptr);
    // The flag is set by hand first, so that finding it clear afterwards shows that the freeze
    // removed it.
    body->params.stateFlags |= CPhBody::kStateActiveSearch;
    ASSERT_TRUE(body->IsEnabled());
    FreezeFloatingAttachment(*attachment);
    EXPECT_FALSE(body->IsEnabled());
    EXPECT_EQ(body->params.stateFlags & (CPhBody::kStateActiveSearch | CPhBody::kStateFluidForces), 0u);
    EXPECT_NE(body->params.featureFlags & 0x800000u, 0u);
    EXPECT_NE(body->params.behaviourFlags & 0x10000000u, 0u);
}

TEST_F(CAttachmentTest, AFreeBodyTakesTheHostsScaleWithItsMassPerVolumeAndFixedOnesStay)
{
    struct SCase
    {
        f32 hostScale;
        bool fixed;
        f32 scale;
        // A factor on the body's mass before the call, not a mass. It is the cube of the scale
        // ratio, since volume grows in three dimensions: 2 gives 8 and 0.5 gives 0.125.
        f32 mass;
    };
    const SCase cases[] = {
        {2.0f, false, 2.0f, 8.0f},   // twice the size: eight times the mass
        {1.0f, false, 1.0f, 1.0f},   // the host's scale already: the mass stays
        {0.5f, false, 0.5f, 0.125f}, // half the size
        {2.0f, true, 1.0f, 1.0f},    // a fixed body is left alone
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.hostScale);
        SQorEntity* attachment = MakeHost({0.0f, 1.0f, 0.0f});
        CPhBody* body = PhGetBody(attachment->GetRootBodyHandle());
        ASSERT_NE(body, nullptr);
        // The body has to be fixed before the call, because the call decides from this flag
        // whether to rescale. The expected scale of 1 is the one the cube was made with.
        if (c.fixed)
            body->params.stateFlags |= CPhBody::kStateFixed;
        const f32 massBefore = body->params.mass;
        MatchHostScale(*attachment, c.hostScale);
        EXPECT_EQ(body->scale, c.scale);
        EXPECT_FLOAT_EQ(body->params.mass, massBefore * c.mass);
        // The inverse mass has to follow the mass, or the solver would go on using the old weight.
        // Fixed bodies are left out of this check.
        if (!c.fixed)
        {
            EXPECT_FLOAT_EQ(body->params.inverseMass, 1.0f / (massBefore * c.mass));
        }
    }
}
} // namespace
} // namespace NZyrQorTest
