// Script links: the owning entity a script instance's context names, and the game's smart-tag node acting on it.
#include "game/qorvale/environment/qor_script_link.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "game/qorvale/script_nodes.h"
#include "script/script_context.h"

#include <cstring>
#include <string_view>

namespace NZyrQorTest
{
namespace
{
using QorScriptLink = CQorEnvTest;

// Runs the smart-tag node of a script whose context holds link (null: none) as resolver user data: the block is
// constructed, "hidden" is written, and the start call follows; returns what that call returns.
i64 RunSmartTagNode(SQorScriptLink* link, i32 hidden)
{
    ScriptNodeExecuteFn execute = nullptr;
    for (const SQorScriptNodeEntry& entry : kQorScriptNodes)
        if (std::string_view(entry.name) == "QorScriptNodeSetSmartTagHidden")
            execute = entry.executor;
    EXPECT_NE(execute, nullptr);
    SScriptContext context;
    InitScriptContext(&context);
    context.resolveUser = link;
    SScriptNodeState state = {};
    state.context = &context;
    alignas(8) u8 block[16] = {};
    state.data = block;
    EXPECT_EQ(execute(&state, nullptr, nullptr, 0), -1);
    std::memcpy(block, &hidden, sizeof(hidden));
    return execute(&state, nullptr, nullptr, 0);
}

TEST_F(QorScriptLink, TheSmartTagNodeCopiesBitZeroOfItsPinIntoTheOwningEntitysFlag)
{
    CTestScene scene;
    SQorEntity* entity = scene.CreateEntity(~0ull, nullptr);
    ASSERT_NE(entity, nullptr);
    SQorScriptLink link;
    link.ownerId = entity->id;
    link.environment = &scene;
    ASSERT_EQ(FindScriptOwner(nullptr), nullptr);
    struct SCase
    {
        i32 hidden;
        bool flag;
    };
    // Only bit 0 counts: 2 clears the flag and -1 sets it.
    for (const SCase& c : {SCase{1, true}, SCase{2, false}, SCase{3, true}, SCase{0, false}, SCase{-1, true}})
    {
        const u64 others = entity->flags & ~SQorEntity::kFlagSmartTagHidden;
        // The node has no update step: it finishes in the call that starts it.
        EXPECT_EQ(RunSmartTagNode(&link, c.hidden), 0) << c.hidden;
        EXPECT_EQ((entity->flags & SQorEntity::kFlagSmartTagHidden) != 0, c.flag) << c.hidden;
        EXPECT_EQ(entity->flags & ~SQorEntity::kFlagSmartTagHidden, others) << c.hidden;
    }
    // Without a link, or with one whose entity is gone, the node changes nothing and still finishes.
    EXPECT_EQ(RunSmartTagNode(nullptr, 0), 0);
    SQorScriptLink gone = link;
    gone.ownerId = entity->id + 1000;
    EXPECT_EQ(RunSmartTagNode(&gone, 0), 0);
    EXPECT_NE(entity->flags & SQorEntity::kFlagSmartTagHidden, 0u);
}

TEST_F(QorScriptLink, AHostingServersLinkFindsItsEntityInTheLocalClient)
{
    // The local client keeps entities of its own (here a client-only one, which the server's own lookup refuses);
    // a script running for one of them under the server names the entity the client shows.
    CTestCommon server(1, kQorEnvServer | kQorEnvHosting);
    CTestCommon client(1, kQorEnvClient | kQorEnvHosting);
    SQorEnvironment::SetLocalClient(&client);
    SQorEntity* entity = client.CreateEntity(~0ull, nullptr);
    ASSERT_NE(entity, nullptr);
    entity->flags |= SQorEntity::kFlagClientOnly;
    ASSERT_EQ(server.FindEntity(entity->id), nullptr);
    SQorScriptLink link;
    link.ownerId = entity->id;
    link.environment = &server;
    EXPECT_EQ(ResolveEntityRef(link), entity);
    EXPECT_EQ(RunSmartTagNode(&link, 1), 0);
    EXPECT_NE(entity->flags & SQorEntity::kFlagSmartTagHidden, 0u);
    SQorEnvironment::SetLocalClient(nullptr);
    EXPECT_EQ(ResolveEntityRef(link), nullptr);
}
} // namespace
} // namespace NZyrQorTest
