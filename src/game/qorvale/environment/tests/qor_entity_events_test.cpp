// Entity events through the event cache, sound symbols, the sound helpers and the combined actions, with a
// recording sound player in place of the audio layer.
#include "game/qorvale/environment/qor_sound_symbol.h"
#include "game/qorvale/environment/tests/qorenv_sound_recorder.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "memory/object_new.h"

#include <cmath>
#include <limits>

namespace NZyrQorTest
{
namespace
{
// Tests how an entity turns configured events, named messages and direct helper calls into sounds,
// script parameters and queued replication records. The fixture writes a small client
// configuration and installs a recording sound player. Each entity test then builds its own scene
// or common environment, drives entities in it and reads the result from three places: the
// recorder's emitters, the entity's parameters and flags, and the event cache or deferred queue.
// The installation must come after the base fixture's reset, and the configuration must be on disk
// before a test builds its environment.
CSymbol64 EventSymbol(const char* text)
{
    return CSymbol64(CSymbol64::HashString(text));
}

// Unmodified FNV-1 gives a nonzero start value for empty input, so 0 for a null or empty name is a
// rule of its own. It leaves 0 free to mean "no sound", which the message tests below rely on.
TEST(QorSoundSymbol, LowerCaseFnv1OfTheNameAndZeroForNoName)
{
    // FNV-1 (multiply, then xor) over the lowered bytes, worked out apart from the code.
    struct SCase
    {
        const char* text;
        u32 expected;
    };
    // "boom" and "Boom" must share one value, since the configuration below spells the sound
    // "Boom" while the tests look for "boom".
    const SCase cases[] = {
        {nullptr, 0u}, {"", 0u}, {"a", 0x050c5d7eu}, {"boom", 0x68fe5f58u}, {"Boom", 0x68fe5f58u},
        {"events|entity|bounce", 0xc8f31ce5u},
    };
    // The null case needs its own label, because streaming a null char pointer is undefined.
    for (const SCase& c : cases)
        EXPECT_EQ(MakeSoundSymbol(c.text), c.expected) << (c.text != nullptr ? c.text : "<null>");
}

class QorEntityEvents : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        const std::string json = UseScratchData();
        // A target is either a plain name or an array of name, low end and high end. "speed"
        // covers three forms: no range for the sound, the full range [0, 10] for the script, and a
        // low end of 5 alone for squirrel. "quiet" exists but names no target.
        WriteJson(json, "client_config.json", R"({
            "events": {
                "entity": {"bounce": {"sound": "Boom", "script": "bounced", "squirrel": "sq_bounce"},
                           "quiet": {}},
                "valued": {"speed": {"sound": ["rtpc_speed"], "script": ["speed", 0.0, 10.0],
                                     "squirrel": ["sq_speed", 5.0]}}
            },
            "chooser": {"common": {"script_in_chooser": "in_chooser"}}
        })");
        // After the game state's reset, which drops every link.
        sound.Install();
    }

    // As a fixture member it outlives the environments, which are locals of the test bodies, so
    // entities destroyed with them can still hand their emitters back.
    CRecordingSound sound;
};

TEST_F(QorEntityEvents, ReadSoundSymbolHashesOnlyStrings)
{
    CTestScene scene;
    const CJson& config = scene.clientConfig;
    // The file holds "Boom", so the match also shows that the value read goes through the
    // lowercasing hash.
    EXPECT_EQ(ReadSoundSymbol(config, "events|entity|bounce|sound"), MakeSoundSymbol("boom"));
    EXPECT_EQ(ReadSoundSymbol(config, "events|entity|bounce|missing"), 0u);
    EXPECT_EQ(ReadSoundSymbol(config, "events|valued|speed|script[1]"), 0u) << "a real is no name";
    EXPECT_EQ(ReadSoundSymbol(config, ""), 0u);
    EXPECT_EQ(ReadSoundSymbol(config, nullptr), 0u);
}

TEST_F(QorEntityEvents, AnEventPlaysItsSoundAndGetsOneEntryPerConfigurationAndSlot)
{
    CTestCommon common(1, kQorEnvServer);
    SQorEntity* first = common.CreateEntity(~0ull, nullptr);
    SQorEntity* second = common.CreateEntity(~0ull, nullptr);
    first->playerSlot = 0;
    second->playerSlot = 1;
    const CSymbol64 bounce = EventSymbol("events|entity|bounce");
    // PlayEvent is handed the configuration, so it works for slots 0 and 1 although neither
    // player's own configuration was built. The by-name call further down looks the configuration
    // up itself and fails.
    EXPECT_TRUE(first->PlayEvent(&common.clientConfig, bounce));
    EXPECT_TRUE(second->PlayEvent(&common.clientConfig, bounce));
    EXPECT_TRUE(first->PlayEvent(&common.clientConfig, bounce));
    // Three calls leave two entries: the third finds the one the first call made for slot 0.
    EXPECT_EQ(common.eventCache.UsedCount(), 2u) << "slots 0 and 1 share the configuration, not the entry";
    ASSERT_EQ(sound.emitters.size(), 2u);
    // Emitters are recorded in order of creation, so index 0 belongs to the first entity, with one
    // post from each of its two calls.
    EXPECT_EQ(sound.emitters[0]->events, (std::vector<u32>{MakeSoundSymbol("boom"), MakeSoundSymbol("boom")}));
    EXPECT_NE(first->flags & (1ull << 27), 0u) << "a posted sound marks the entity active";

    // An event the configuration lacks still gets its entry and plays nothing.
    EXPECT_FALSE(first->PlayEventByName("events|entity|quiet")) << "a form reads its own configuration, not built";
    // The failed lookup must not leave an entry behind.
    EXPECT_EQ(common.eventCache.UsedCount(), 2u);
    // The prop is given no player slot, so its by-name lookup does not depend on a player's built
    // configuration.
    SQorEntity* prop = common.CreateEntity(~0ull, nullptr);
    EXPECT_TRUE(prop->PlayEventByName("events|entity|quiet"));
    EXPECT_EQ(common.eventCache.UsedCount(), 3u);
    EXPECT_EQ(sound.emitters.size(), 2u) << "no sound, so no emitter for the prop";
}

TEST_F(QorEntityEvents, APlayerWithoutABuiltConfigurationPlaysNothing)
{
    CTestCommon common(1, kQorEnvServer);
    SQorEntity* form = common.CreateEntity(~0ull, nullptr);
    form->playerSlot = 4;
    EXPECT_FALSE(form->PlayEventByName("events|entity|bounce"));
    // This call's result is not checked; the empty cache and the empty emitter list show that it
    // did nothing.
    form->PlayEventValueByName("events|valued|speed", 5.0f);
    EXPECT_EQ(common.eventCache.UsedCount(), 0u);
    EXPECT_TRUE(sound.emitters.empty());

    // Built from a form that holds the event, the player's own configuration plays it.
    common.forms[4] = R"({"events": {"hit": {"sound": "ouch"}}})";
    // The form text must be in place before the build, which reads slot 4's form into that
    // player's configuration.
    ASSERT_TRUE(common.BuildPlayerConfig(4));
    EXPECT_TRUE(form->PlayEventByName("events|hit"));
    ASSERT_EQ(sound.emitters.size(), 1u);
    EXPECT_EQ(sound.emitters[0]->events, std::vector<u32>{MakeSoundSymbol("ouch")});
}

TEST_F(QorEntityEvents, ValuedEventsMapTheirValueByEachTargetsRange)
{
    CTestCommon common(1, kQorEnvServer);
    SQorEntity* entity = common.CreateEntity(~0ull, nullptr);
    entity->flags |= SQorEntity::kFlagReplicateMessages;
    struct SCase
    {
        f32 value;
        f32 script;   // range [0, 10]
        f32 squirrel; // low end 5, no high end: (v - 5) / +inf = 0
    };
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // Script values are (v - 0) / 10 clamped to 0..1: 5 gives 0.5, -3 gives 0, 20 would give 2 and
    // is cut to 1. NaN comes out as 0 instead of spreading into the parameters.
    const SCase cases[] = {{5.0f, 0.5f, 0.0f}, {-3.0f, 0.0f, 0.0f}, {20.0f, 1.0f, 0.0f}, {nan, 0.0f, 0.0f}};
    for (const SCase& c : cases)
    {
        entity->PlayEventValueByName("events|valued|speed", c.value);
        // The fallback of -1 lies outside 0..1, so a parameter that was never set cannot pass for
        // a mapped 0.
        EXPECT_EQ(entity->GetParm(EventSymbol("speed"), -1.0f), c.script) << c.value;
        EXPECT_EQ(entity->GetParm(EventSymbol("sq_speed"), -1.0f), c.squirrel) << c.value;
        ASSERT_EQ(sound.emitters.size(), 1u);
        // All rounds share one emitter and its list keeps growing, so only the last element
        // belongs to this round.
        const auto& last = sound.emitters[0]->parameters.back();
        EXPECT_EQ(last.first, MakeSoundSymbol("rtpc_speed"));
        // Without element 1 the raw value passes.
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(last.second));
        else
            EXPECT_EQ(last.second, c.value);
    }
    // The value is not part of the cache key: four values reuse one entry.
    EXPECT_EQ(common.eventCache.UsedCount(), 1u);
}

TEST_F(QorEntityEvents, MessagesOfAnEntityBeingMadeOrReleasedDoNothingAndOnlyFlag45Replicates)
{
    CTestCommon common(1, kQorEnvServer);
    SQorDeferredEventQueue* queue = common.GetDeferredEventQueue();
    SQorEntity* entity = common.CreateEntity(~0ull, nullptr);
    const CSymbol64 event = EventSymbol("bounced");
    for (const u64 busy : {SQorEntity::kFlagBeingCreated, SQorEntity::kFlagBeingReleased})
    {
        // Replication is switched on together with the busy flag, so the empty queue checked later
        // is due to the busy flag and not to a clear flag 45.
        entity->flags |= busy | SQorEntity::kFlagReplicateMessages;
        EXPECT_FALSE(entity->SendMessage(event, MakeSoundSymbol("boom"), EventSymbol("sq")));
        entity->SetParmAndSound(EventSymbol("p"), 1.0f, MakeSoundSymbol("p"), 1.0f, EventSymbol("q"), 2.0f);
        // Clearing both lets the next round test its busy flag alone and leaves the entity
        // ordinary for the sends after the loop.
        entity->flags &= ~(busy | SQorEntity::kFlagReplicateMessages);
    }
    EXPECT_TRUE(sound.emitters.empty()) << "not even the sound";
    EXPECT_EQ(entity->GetParm(EventSymbol("p"), -1.0f), -1.0f);
    EXPECT_EQ(queue->bytes.Count(), 0u);

    // Flag 45 clear: the sound plays and nothing is queued; set: the message is queued too.
    EXPECT_TRUE(entity->SendMessage(event, MakeSoundSymbol("boom"), EventSymbol("sq")));
    ASSERT_EQ(sound.emitters.size(), 1u);
    EXPECT_EQ(sound.emitters[0]->events.size(), 1u);
    EXPECT_EQ(queue->bytes.Count(), 0u);
    entity->flags |= SQorEntity::kFlagReplicateMessages;
    EXPECT_TRUE(entity->SendMessage(event, 0, EventSymbol("sq")));
    // Exactly one header: the message carries no text, and the earlier send without flag 45 left
    // nothing behind.
    EXPECT_EQ(queue->bytes.Count(), SQorDeferredEventQueue::kHeaderBytes);
    EXPECT_EQ(sound.emitters[0]->events.size(), 1u) << "sound id 0 posts nothing";
}

TEST_F(QorEntityEvents, SoundHelpersMakeOneNamedEmitterAndWaitForItsSoundObject)
{
    CTestScene scene;
    SQorEntity* entity = scene.CreateEntity(~0ull, nullptr);
    // The name has to be set before the first sound call, because the emitter made on demand takes
    // it over.
    std::snprintf(entity->name, sizeof(entity->name), "crate");
    entity->SetSoundSwitch(MakeSoundSymbol("surface"), MakeSoundSymbol("wood"));
    ASSERT_EQ(sound.emitters.size(), 1u);
    // The reference stays usable after the emitter is replaced, since the recorder keeps released
    // emitters in its list and only marks them.
    CRecordingEmitter& emitter = *sound.emitters[0];
    EXPECT_EQ(emitter.name, "crate");
    EXPECT_EQ(emitter.listeners, 1u);
    EXPECT_EQ(emitter.flag, 0u);
    EXPECT_EQ(emitter.parent, static_cast<CNode3D*>(scene.GetPhysicsNode()));
    EXPECT_EQ(emitter.switches.size(), 1u);

    // While the emitter has no sound object nothing reaches it.
    emitter.objectId = -1;
    entity->PostSoundEvent(MakeSoundSymbol("boom"));
    entity->SetSoundParm(MakeSoundSymbol("speed"), 2.0f);
    EXPECT_TRUE(emitter.events.empty());
    EXPECT_TRUE(emitter.parameters.empty());
    // Bit 27 follows a post that reached the emitter; neither the earlier switch nor the dropped
    // event sets it.
    EXPECT_EQ(entity->flags & (1ull << 27), 0u);

    // A second emitter replaces the first, which goes back to the player.
    entity->CreateSoundEmitter(nullptr);
    ASSERT_EQ(sound.emitters.size(), 2u);
    EXPECT_TRUE(emitter.released);
    // Two emitters were recorded but one is still held, so replacing does not leak the first.
    EXPECT_EQ(sound.Live(), 1u);
    EXPECT_EQ(sound.emitters[1]->name, "<null>");
    scene.RemoveEntity(entity->id);
    EXPECT_EQ(sound.Live(), 0u) << "the entity's end hands its emitter back";
}

TEST_F(QorEntityEvents, EveryListenerHearsEmittersWhileTheClientShowsSeveralLocalPlayers)
{
    CTestCommon client(1, kQorEnvClient);
    CTestClientClock clock;
    client.clientClock = &clock;
    SQorEntity* entity = client.CreateEntity(~0ull, nullptr);
    entity->CreateSoundEmitter("one");
    // The count is changed between the two creations because the listener mask is chosen when an
    // emitter is made: the first keeps 1, the second gets all eight bits.
    clock.localPlayers = 2;
    entity->CreateSoundEmitter("two");
    ASSERT_EQ(sound.emitters.size(), 2u);
    EXPECT_EQ(sound.emitters[0]->listeners, 1u);
    EXPECT_EQ(sound.emitters[1]->listeners, 255u);
}

TEST_F(QorEntityEvents, ASoundOnlyEntityPlacesItsEmitterInTheFrame)
{
    CTestScene scene;
    SQorEntity* entity = scene.CreateEntity(~0ull, nullptr);
    // A frame turned a quarter about y and moved by (10, 0, 0).
    const f32 h = std::sqrt(0.5f);
    // The rows are the images of x, y and z, then the translation. The point (1, 2, 3) becomes 1 x
    // (0, 0, -1) + 2 x (0, 1, 0) + 3 x (1, 0, 0) + (10, 0, 0) = (13, 2, -1).
    const CMatrix34 frame = {{0, 0, -1, 0, 1, 0, 1, 0, 0, 10, 0, 0}};
    const CVector4 frameRotation = {0.0f, h, 0.0f, h};
    entity->CreateSoundOnly(77, "ambience", {1.0f, 2.0f, 3.0f}, kQuatIdentity, frame, frameRotation);
    EXPECT_EQ(entity->id, 77u);
    ASSERT_EQ(sound.emitters.size(), 1u);
    const CRecordingEmitter& emitter = *sound.emitters[0];
    EXPECT_EQ(emitter.name, "ambience");
    EXPECT_NEAR(emitter.position.x, 10.0f + 3.0f, 1e-5f);
    EXPECT_NEAR(emitter.position.y, 2.0f, 1e-5f);
    EXPECT_NEAR(emitter.position.z, -1.0f, 1e-5f);
    // The local rotation is the identity, so the emitter must end up with the frame's rotation
    // unchanged.
    EXPECT_NEAR(emitter.rotation.y, h, 1e-6f);
    EXPECT_NEAR(emitter.rotation.w, h, 1e-6f);
    entity->id = ~0ull;
}

TEST_F(QorEntityEvents, ADetachedEntitysScriptLinksRunForTheEntityItself)
{
    CTestScene scene;
    SQorEntity* entity = scene.CreateEntity(~0ull, nullptr);
    SQorEntity* parent = scene.CreateEntity(~0ull, nullptr);
    entity->scripts.Add(NewFromCurrent<SQorScriptLink>());
    // The owner is set by hand to the state of an unattached entity, so the change after attaching
    // is visible.
    entity->scripts[0]->ownerId = entity->id;
    entity->SetAttachParent(parent->id);
    EXPECT_EQ(entity->attachParent, parent->id);
    EXPECT_EQ(entity->scripts[0]->ownerId, parent->id);
    // Detaching writes the entity's own id, not -1, so the script still finds its owner.
    entity->SetAttachParent(~0ull);
    EXPECT_EQ(entity->attachParent, ~0ull);
    EXPECT_EQ(entity->scripts[0]->ownerId, entity->id);
    entity->ReleaseScripts();
    EXPECT_TRUE(entity->scripts.IsEmpty());
}

TEST_F(QorEntityEvents, ByNameHelpersUseTheNamesSymbolAndSoundSymbol)
{
    CTestCommon common(1, kQorEnvServer);
    SQorDeferredEventQueue* queue = common.GetDeferredEventQueue();
    SQorEntity* entity = common.CreateEntity(~0ull, nullptr);
    entity->flags |= SQorEntity::kFlagReplicateMessages;
    entity->SendMessageByName("boom");
    entity->SetParmByName("speed", 2.0f);
    entity->SetSymbolParmByName("surface", "wood");
    // The message, the parameter and the switch all go through the one emitter that the first of
    // them creates.
    ASSERT_EQ(sound.emitters.size(), 1u);
    const CRecordingEmitter& emitter = *sound.emitters[0];
    EXPECT_EQ(emitter.events, std::vector<u32>{MakeSoundSymbol("boom")});
    ASSERT_EQ(emitter.parameters.size(), 1u);
    EXPECT_EQ(emitter.parameters[0].first, MakeSoundSymbol("speed"));
    EXPECT_EQ(emitter.parameters[0].second, 2.0f);
    ASSERT_EQ(emitter.switches.size(), 1u);
    EXPECT_EQ(emitter.switches[0], std::make_pair(MakeSoundSymbol("surface"), MakeSoundSymbol("wood")));
    EXPECT_EQ(entity->GetParm(EventSymbol("speed"), -1.0f), 2.0f);
    // The message of "boom" (no value), the symbol message and the text message of "surface" are queued.
    const u64 textRecord = SQorDeferredEventQueue::kHeaderBytes + sizeof("wood");
    // The total is three headers plus 5 bytes, "wood" with its terminator. The speed parameter
    // adds no record even though flag 45 is set.
    EXPECT_EQ(queue->bytes.Count(), 2 * SQorDeferredEventQueue::kHeaderBytes + textRecord);
}
} // namespace
} // namespace NZyrQorTest
