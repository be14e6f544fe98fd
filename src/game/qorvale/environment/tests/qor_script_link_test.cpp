// Script links: the owning entity a script instance's context names, and the game's smart-tag node acting on it.
#include "game/qorvale/environment/qor_script_link.h"
#include "audio/stub_backend.h"
#include "containers/presence.h"
#include "containers/sound_symbol.h"
#include "game/qorvale/environment/tests/qorenv_sound_recorder.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "game/qorvale/sound_link.h"
#include "game/qorvale/script_nodes.h"
#include "script/script_context.h"

#include <cstring>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace NZyrQorTest
{
namespace
{
using QorScriptLink = CQorEnvTest;

// Runs the game node called name for a script whose context holds link (null: none) as resolver user data: the
// block is constructed, pins writes its pins, and the start call follows; returns what that call returns.
i64 RunGameNode(const char* name, SQorScriptLink* link, const std::function<void(u8*)>& pins)
{
    ScriptNodeExecuteFn execute = nullptr;
    for (const SQorScriptNodeEntry& entry : kQorScriptNodes)
        if (std::string_view(entry.name) == name)
            execute = entry.executor;
    EXPECT_NE(execute, nullptr) << name;
    if (execute == nullptr)
        return -2;
    SScriptContext context;
    InitScriptContext(&context);
    context.resolveUser = link;
    SScriptNodeState state = {};
    state.context = &context;
    alignas(8) u8 block[64] = {};
    state.data = block;
    EXPECT_EQ(execute(&state, nullptr, nullptr, 0), -1);
    pins(block);
    return execute(&state, nullptr, nullptr, 0);
}

i64 RunSmartTagNode(SQorScriptLink* link, i32 hidden)
{
    return RunGameNode("QorScriptNodeSetSmartTagHidden", link,
                       [hidden](u8* block) { std::memcpy(block, &hidden, sizeof(hidden)); });
}

template <class T> void Put(u8* block, i32 offset, T value)
{
    std::memcpy(block + offset, &value, sizeof(value));
}

} // namespace

// A silent player that notes the events posted without a position.
class CGlobalPostPlayer : public CStubSoundPlayer
{
    ZYR_PRESENCE_TYPE(CGlobalPostPlayer, CStubSoundPlayer, false, "CGlobalPostPlayer")

    explicit CGlobalPostPlayer(const CPresenceInit& init = GetInit()) : CStubSoundPlayer(init) {}
    i32 PostGlobalEvent(u32 eventId, u32 startOffsetMs) override
    {
        posts.emplace_back(eventId, startOffsetMs);
        return 0;
    }

    std::vector<std::pair<u32, u32>> posts;
};
ZYR_PRESENCE_TYPE_DEFINE(CGlobalPostPlayer)

namespace
{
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

// The sound nodes act on the entity named by "actor" in the client environment, else on the script's owner, through
// its emitter (made on first use); a 2-D play goes to the engine's player without a position, and texts that give
// sound id 0 do nothing.
TEST_F(QorScriptLink, TheSoundNodesReachTheActorsEmitterOrTheEnginesPlayer)
{
    CRecordingSound sound;
    sound.Install();
    CTestCommon client(1, kQorEnvClient);
    SQorEntity* owner = client.CreateEntity(~0ull, nullptr);
    SQorEntity* door = client.CreateEntity(~0ull, nullptr);
    ASSERT_NE(owner, nullptr);
    ASSERT_NE(door, nullptr);
    door->nameSymbol = CSymbol64(CSymbol64::HashString("door"));
    SQorScriptLink link;
    link.ownerId = owner->id;
    link.environment = &client;
    const u64 doorActor = door->nameSymbol.Value();
    const u64 nobody = CSymbol64::HashString("nobody");

    auto play = [&](u64 actor, const char* event, i32 play2d)
    {
        return RunGameNode("QorScriptNodePlaySound", &link,
                           [&](u8* b)
                           {
                               Put(b, 0, actor);
                               Put(b, 8, event);
                               Put(b, 16, play2d);
                           });
    };
    EXPECT_EQ(play(CSymbol64::kEmpty, nullptr, 0), 0);
    EXPECT_EQ(play(CSymbol64::kEmpty, "", 0), 0);
    EXPECT_TRUE(sound.emitters.empty()) << "no sound id, no emitter";

    EXPECT_EQ(play(CSymbol64::kEmpty, "Play_Hum", 0), 0);
    EXPECT_EQ(play(doorActor, "Play_Creak", 0), 0);
    EXPECT_EQ(play(nobody, "Play_Thud", 0), 0);
    ASSERT_NE(owner->soundEmitter, nullptr);
    ASSERT_NE(door->soundEmitter, nullptr);
    auto* ownerEmitter = static_cast<CRecordingEmitter*>(owner->soundEmitter);
    auto* doorEmitter = static_cast<CRecordingEmitter*>(door->soundEmitter);
    EXPECT_EQ(ownerEmitter->events, (std::vector<u32>{MakeSoundSymbol("play_hum"), MakeSoundSymbol("Play_Thud")}))
        << "an actor that names no entity falls back to the owner";
    EXPECT_EQ(doorEmitter->events, std::vector<u32>{MakeSoundSymbol("Play_Creak")});
    EXPECT_NE(owner->flags & (1ull << 27), 0u) << "the entity is marked as having played a sound";

    EXPECT_EQ(RunGameNode("QorScriptNodeSetSoundParm", &link,
                          [&](u8* b)
                          {
                              Put(b, 0, doorActor);
                              Put(b, 8, "Speed");
                              Put(b, 16, 0.5f);
                          }),
              0);
    EXPECT_EQ(doorEmitter->parameters, (std::vector<std::pair<u32, f32>>{{MakeSoundSymbol("speed"), 0.5f}}));
    for (const char* group : {"Surface", static_cast<const char*>(nullptr)})
        EXPECT_EQ(RunGameNode("QorScriptNodeSetSoundSwitch", &link,
                              [&](u8* b)
                              {
                                  Put(b, 0, CSymbol64::kEmpty);
                                  Put(b, 8, group);
                                  Put(b, 16, "Metal");
                              }),
                  0);
    EXPECT_EQ(ownerEmitter->switches,
              (std::vector<std::pair<u32, u32>>{{MakeSoundSymbol("surface"), MakeSoundSymbol("metal")}}))
        << "a group without a name sets nothing";

    // Without a player a 2-D play is dropped; with one it is posted there, not on an emitter.
    const u64 before = ownerEmitter->events.size();
    EXPECT_EQ(play(CSymbol64::kEmpty, "Menu_Click", 1), 0);
    CGlobalPostPlayer* player = NewPresence<CGlobalPostPlayer>();
    ASSERT_NE(player, nullptr);
    SetCurrentSoundPlayer(player);
    EXPECT_EQ(play(CSymbol64::kEmpty, "Menu_Click", 1), 0);
    EXPECT_EQ(play(CSymbol64::kEmpty, "", 1), 0);
    SetCurrentSoundPlayer(nullptr);
    EXPECT_EQ(player->posts, (std::vector<std::pair<u32, u32>>{{MakeSoundSymbol("menu_click"), 0u}}));
    EXPECT_EQ(ownerEmitter->events.size(), before);
    DestroyPresence(player);
}
} // namespace
} // namespace NZyrQorTest
