// The player control frame and shot prediction on a client whose local player has a body: the initial-shot
// window, the jump window and the predicted jump, request numbering against the server's acknowledgements, the
// carried follow, the predicted shot's clusters, orientation and message, and the hand-over at the server's ack.
#include "broadcast/broadcast_callback.h"
#include "game/qorvale/client/player_state_bits.h"
#include "game/qorvale/client/tests/client_fixture.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "numerics/random.h"
#include "physics/ph_body.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace NZyrQorTest
{
namespace
{
using B = SQorPlayerInput;
constexpr f32 kDt = 1.0f / 60.0f;

class CPlayerControlTest : public CQorClientTest
{
protected:
    // The order matters: MakeClient comes before the configs and the body, which are written into
    // the client, and the follow target is refreshed only once the entity's id stands in the
    // player tables and in ownEntity. Each test then starts with a player that may fire, jump and
    // shield.
    void SetUp() override
    {
        CQorClientTest::SetUp();
        MakeClient();
        client->recordEvents = true;
        client->phase = CQorClient::kPhasePlaying;
        player = client->localPlayers[0];
        SetClassConfig(R"({"fire": {"primary": "pea", "anim": "kick"},
                           "jump": {"velocity": 7.0, "airvel": 5.0, "timeout": 0.5, "anim": "hop"}})");
        // Low and high are equal in each ramp, so a shot is three clusters of four at speed 10
        // wherever on the ramp it is evaluated.
        SetWeapons(R"({"pea": {"clusters_per_shot": {"low": 3.0, "high": 3.0},
                               "tribs_per_cluster": {"low": 4.0, "high": 4.0},
                               "velocity": {"low": 10.0, "high": 10.0},
                               "initial_shot": true, "initial_timeout": 0.25, "initial_rate": 0.1,
                               "onhold": "repeat"}})");
        // The position is the cube's corner, so the player's body centre lies at (0.5, 0.5, 0.5);
        // the aim and alignment tests rely on that.
        const SPhItemHandle body = m_cubes.Make(client->GetZone(), {0.0f, 0.0f, 0.0f}, true);
        entity = AddServerBodyEntity(client.get(), 1000, body);
        std::strncpy(entity->category, "actor|player", sizeof(entity->category) - 1);
        entity->playerSlot = 0;
        client->playerIds[0] = client->activePlayerIds[0] = entity->id;
        player->ownEntity = static_cast<i64>(entity->id);
        player->RefreshFollowTarget(); // the player's own slot is the followed one
        SetState(kStateCanFire, true);
        SetState(kStateJumpReady, true);
        SetState(kStateCanShield, true);
        // Twelve tribs are exactly one full shot of the weapon above, 3 clusters of 4.
        SetTribs(12);
    }
    void TearDown() override
    {
        // The client was given a raw pointer to m_classConfig, a member of this class that is
        // destroyed before the base fixture's members, so the pointer is dropped before the base
        // teardown runs.
        client->playerConfigs[0] = nullptr;
        CQorClientTest::TearDown();
    }
    // Installs the text as slot 0's class config and sets bit 0 of the mask to match. A failed
    // ASSERT leaves only this helper, so the calling test runs on with the failure recorded.
    // Calling it again parses into the same object, so the client's pointer stays valid.
    void SetClassConfig(const char* text)
    {
        ASSERT_EQ(m_classConfig.ParseText(text, std::strlen(text)), kOk);
        ASSERT_EQ(m_classConfig.BuildCache(), kOk);
        client->playerConfigs[0] = &m_classConfig;
        client->playerConfigMask |= 1;
    }
    void SetWeapons(const char* text)
    {
        ASSERT_EQ(client->weaponsConfig.ParseText(text, std::strlen(text)), kOk);
        ASSERT_EQ(client->weaponsConfig.BuildCache(), kOk);
    }
    // Changes only the current state of slot 0. A test that needs a transition between two states
    // copies currentState to previousState itself before calling this.
    void SetState(u32 bit, bool on) { SetPlayerStateBit(&client->currentState.players[0], bit, on); }
    // Word 17 of the player's state is the ammunition that shot prediction draws on.
    void SetTribs(u32 count) { client->currentState.players[0].words[17] = count; }
    // Resolves the handle on each call rather than keeping a body pointer across frames.
    CPhBody* Body() { return PhGetBody(entity->GetRootBodyHandle()); }
    // One ability frame with the given held buttons (the previous frame's become the previous record's).
    void Frame(u64 held)
    {
        // The old buttons must be saved before they are overwritten, since a press is a button
        // held now and not in the previous record. Only the held bits are replaced; the request
        // bits, the jump sequence and the pending shot count live in the same word and have to
        // survive from frame to frame.
        player->previousInput.buttons = player->currentInput.buttons;
        player->currentInput.buttons = (player->currentInput.buttons & ~B::kHeldButtonBits) | held;
        player->UpdateAbilities(kDt);
    }
    // The sequence is a four-bit field of the button word, so it reads 0 to 15 and cannot show a
    // higher number.
    u32 JumpSequence() const { return static_cast<u32>(player->currentInput.buttons >> B::kJumpSequenceShift) & 0xF; }
    // Drains the record, so a bare call discards what earlier steps played and the next call
    // returns only newer events.
    std::vector<std::string> Events() { return TakeRecordedEvents(); }
    // Recorded events carry the id of the entity they played on, as in "1000:events|player|jump".
    std::string E(const std::string& event) const { return std::to_string(entity->id) + ":" + event; }

    CCubeMaker m_cubes;
    CJson m_classConfig;
    SQorLocalPlayer* player = nullptr;
    SQorEntity* entity = nullptr;
};

TEST_F(CPlayerControlTest, AShootPressOpensTheWindowAndPredictsOnlyWhenTheWeaponShootsAtOnce)
{
    for (const bool initialShot : {true, false})
    {
        SCOPED_TRACE(initialShot);
        SetWeapons(initialShot ? R"({"pea": {"initial_shot": true, "initial_timeout": 0.25, "initial_rate": 0.1}})"
                               : R"({"pea": {"initial_shot": false, "initial_timeout": 0.25}})");
        // The flags outlive a pass of the loop, so the previous weapon's result is cleared first.
        player->flags &= ~(SQorLocalPlayer::kShotWindow | SQorLocalPlayer::kShotPending);
        // The previous pass ended with the button held; without this released frame the next one
        // would be no press.
        Frame(0);
        Frame(B::kShoot);
        // Exactly one of the two flags is up after the press: a weapon with an initial shot goes
        // straight to the pending shot, the other one only waits in the window.
        EXPECT_EQ((player->flags & SQorLocalPlayer::kShotPending) != 0, initialShot);
        EXPECT_EQ((player->flags & SQorLocalPlayer::kShotWindow) != 0, !initialShot);
        // Held on past the timeout: a window that never fired closes.
        for (int i = 0; i < 20; ++i)
            Frame(B::kShoot);
        EXPECT_EQ(player->flags & SQorLocalPlayer::kShotWindow, 0u);
    }
}

// Ammunition stays at 12 in both cases, so the reason played follows the state bits and not the
// count: with only kStateCanFire missing it is outofammo, with kStateCannotFire set as well it is
// shootingblocked.
TEST_F(CPlayerControlTest, AShootPressWithoutPermissionPlaysItsReasonOnceAndClosesTheWindow)
{
    struct SCase
    {
        bool blocked;
        const char* event;
    };
    for (const SCase& c : {SCase{false, "events|player|primaryfire|outofammo"},
                           SCase{true, "events|player|primaryfire|shootingblocked"}})
    {
        SCOPED_TRACE(c.event);
        SetState(kStateCanFire, false);
        SetState(kStateCannotFire, c.blocked);
        Frame(0);
        // Drops whatever the setup and the released frame played, so the comparison below sees the
        // press alone.
        Events();
        Frame(B::kShoot);
        // The button stays held for two more frames; a reason played per frame instead of per
        // press would show up three times.
        Frame(B::kShoot);
        Frame(B::kShoot);
        EXPECT_EQ(Events(), std::vector<std::string>{E(c.event)});
        EXPECT_EQ(player->flags & (SQorLocalPlayer::kShotWindow | SQorLocalPlayer::kShotPending), 0u);
    }
}

TEST_F(CPlayerControlTest, AnAirJumpWaitsForTheGroundWithinItsTimeoutAndLeavesWithTheConfiguredSpeed)
{
    // Falling in the air without a landing: the press only opens the window.
    Body()->AddLinearVelocity(CVector3{2.0f, -3.0f, 0.0f} - Body()->linearVelocity, false);
    // The body now moves at exactly (2, -3, 0). The sideways 2 is there to show that the jump
    // replaces only the vertical part.
    Frame(B::kJump);
    EXPECT_NE(player->flags & SQorLocalPlayer::kJumpWindow, 0u);
    EXPECT_EQ(player->currentInput.buttons & B::kJumpRequest, 0u);
    Frame(B::kJump);
    EXPECT_EQ(JumpSequence(), 0u);
    // Touching ground within the window fires the jump: the fall along the jump normal goes, the speed along it
    // is exactly the ground jump's.
    entity->flags |= SQorEntity::kFlagStanding;
    // The button has been held since the first press, so this jump comes from the open window and
    // not from a new press. The vertical speed goes from -3 to 7, not to 4, because the fall is
    // removed before the jump speed is applied.
    Frame(B::kJump);
    EXPECT_NE(player->currentInput.buttons & B::kJumpRequest, 0u);
    EXPECT_EQ(JumpSequence(), 1u);
    EXPECT_EQ(player->flags & SQorLocalPlayer::kJumpWindow, 0u);
    EXPECT_FLOAT_EQ(Body()->linearVelocity.y, 7.0f);
    EXPECT_NEAR(Body()->linearVelocity.x, 2.0f, 1e-5f);
    // The input record must carry the velocity after the jump, not the fall from before it.
    EXPECT_FLOAT_EQ(player->currentInput.bodyVelocity[1], 7.0f);
    EXPECT_EQ(Events(), std::vector<std::string>{E("events|player|jump")});

    // A press whose window runs out in the air never jumps.
    entity->flags &= ~SQorEntity::kFlagStanding;
    // A released frame is needed so that the next one counts as a new press and opens a new
    // window.
    Frame(0);
    Frame(B::kJump);
    // Forty frames are about 0.67 s, past the 0.5 s timeout, so the window has closed before the
    // ground flag returns. The sequence staying at 1 shows that holding the button does not reopen
    // it.
    for (int i = 0; i < 40; ++i)
        Frame(B::kJump);
    entity->flags |= SQorEntity::kFlagStanding;
    Frame(B::kJump);
    EXPECT_EQ(JumpSequence(), 1u);
}

TEST_F(CPlayerControlTest, TheSpeedPowerAtFullLevelGivesJ1PlusJ0TimesTheJumpSpeed)
{
    const char* powers = R"({"speed": {"jump": [2.0, 3.0]}})";
    ASSERT_EQ(client->powersConfig.ParseText(powers, std::strlen(powers)), kOk);
    // At this level the pair [2, 3] applies in full, giving 3 + 2 * 7 = 17. With the two numbers
    // swapped the result would be 2 + 3 * 7 = 23, so the test also fixes which one is the factor.
    client->currentState.players[0].words[24] = 63;
    entity->flags |= SQorEntity::kFlagStanding;
    Frame(B::kJump);
    EXPECT_FLOAT_EQ(Body()->linearVelocity.y, 3.0f + 2.0f * 7.0f);
}

TEST_F(CPlayerControlTest, ALandedPlayerJumpsInTheAirAndAJumpBeforeTheAckAdvancesTheSequenceAgain)
{
    // The standing flag is not set here; the landed bit alone permits the jump, and it leaves with
    // airvel 5 instead of the ground speed 7.
    SetState(kStateJumpLanded, true);
    Frame(B::kJump);
    EXPECT_FLOAT_EQ(Body()->linearVelocity.y, 5.0f);
    Frame(0);
    Frame(B::kJump);
    // Both presses were made before any acknowledgement, so each got its own number.
    EXPECT_EQ(JumpSequence(), 2u);
    // The server answers the first request: the second still waits.
    player->AcknowledgeJump(1);
    EXPECT_NE(player->currentInput.buttons & B::kJumpRequest, 0u);
    // The request bit falls only when the acknowledged number matches the latest one, here 2.
    // Clearing it at 1 would lose the second jump.
    player->AcknowledgeJump(2);
    EXPECT_EQ(player->currentInput.buttons & B::kJumpRequest, 0u);
    // Without the ready bit the window closes at once.
    SetState(kStateJumpReady, false);
    Frame(0);
    Frame(B::kJump);
    EXPECT_EQ(player->flags & SQorLocalPlayer::kJumpWindow, 0u);
}

// The follow target changes on the carried bit's transition. Being carried moves it to the
// carrier's entity and slot 1, and being released brings it back to the player's own entity.
TEST_F(CPlayerControlTest, ACarriedPlayersCamerasFollowTheCarrierThenItself)
{
    const SPhItemHandle body = m_cubes.Make(client->GetZone(), {3.0f, 0.0f, 0.0f}, true);
    SQorEntity* carrier = AddServerBodyEntity(client.get(), 1001, body);
    carrier->playerSlot = 1;
    client->playerIds[1] = client->activePlayerIds[1] = carrier->id;
    SQorCarry* carry = client->AddCarry();
    carry->carrierId = carrier->id;
    carry->carriedId = entity->id;
    // Makes the previous state one without the carried bit, so that setting the bit next is a
    // change between the two states.
    client->previousState = client->currentState;
    SetState(kStateCarried, true);
    Frame(0);
    EXPECT_EQ(player->followedEntity, static_cast<i64>(carrier->id));
    EXPECT_EQ(player->GetFollowedSlot(), 1u);
    // The same step for the release: the previous state now holds the carried bit and the current
    // one loses it.
    client->previousState = client->currentState;
    SetState(kStateCarried, false);
    client->carries.Clear();
    Frame(0);
    EXPECT_EQ(player->followedEntity, static_cast<i64>(entity->id));
}

TEST_F(CPlayerControlTest, AShieldPressRequestsTheShieldUntilAnotherRequestOrTheShieldItselfEndsIt)
{
    Frame(B::kShield);
    // Bit 20 of the button word is the shield request, tested here directly by its position.
    EXPECT_NE(player->currentInput.buttons & (1ull << 20), 0u);
    // A pending shield holds off the power request.
    Frame(B::kShield | B::kPower);
    EXPECT_EQ(player->flags & SQorLocalPlayer::kPowerWindow, 0u);
    // The displayed shield that this client predicted keeps the request; the server's own ends it.
    SetState(kStateShielding, true);
    SetState(kStateShieldPredicted, true);
    Frame(B::kShield);
    EXPECT_NE(player->currentInput.buttons & (1ull << 20), 0u);
    // The shielding bit stays set while the predicted bit goes, which is how the server's own
    // shield looks to the client; only then has the request been answered.
    SetState(kStateShieldPredicted, false);
    Frame(B::kShield);
    EXPECT_EQ(player->currentInput.buttons & (1ull << 20), 0u);
}
// Of the four cases only the first two change the speed: the spring gives about 5.987 after one
// frame and a zero deceleration time stops the body at once. Without the shield, or with the
// hosting flag set, prediction leaves the 6 untouched.
TEST_F(CPlayerControlTest, AShieldingPlayerSlowsItsOwnBodyAlongTheDecelerationSpring)
{
    struct SCase
    {
        const char* config;
        bool shielding;
        bool hosted;
        f32 speed;
    };
    // With T = 0.5 and a still spring: k = 4, t = 6 k dt = 0.4, speed = (6 + 0.4) / e^(k dt).
    const f32 sprung = 6.4f / std::exp(4.0f / 60.0f);
    const SCase cases[] = {{R"({"nav": {"deceleration_time": 0.5}})", true, false, sprung},
                           {R"({"nav": {"deceleration_time": 0.0}})", true, false, 0.0f},
                           {R"({"nav": {"deceleration_time": 0.5}})", false, false, 6.0f},
                           {R"({"nav": {"deceleration_time": 0.5}})", true, true, 6.0f}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.config);
        SetClassConfig(c.config);
        SetState(kStateShielding, c.shielding);
        client->flags = c.hosted ? (client->flags | kQorEnvHosting) : (client->flags & ~kQorEnvHosting);
        // The expected value assumes a spring at rest, so the state kept from the previous case is
        // wiped before each run.
        std::memset(player->clientState, 0, sizeof(player->clientState));
        Body()->AddLinearVelocity(CVector3{6.0f, 0.0f, 0.0f} - Body()->linearVelocity, false);
        player->PredictShieldDeceleration(kDt);
        EXPECT_NEAR(Body()->linearVelocity.x, c.speed, 1e-4f);
    }
    // The last case set the hosting flag; it is removed so that teardown sees the client as it was
    // set up.
    client->flags &= ~kQorEnvHosting;
}

TEST_F(CPlayerControlTest, TheAimFrameIsTheLookAtCamerasAndShiftsTheLastOne)
{
    SQorUserEntry user;
    user.slot = 0;
    // Differs from slot 0 on purpose: the view arrays checked below are indexed by the input
    // index, and a mix-up with the slot would fail.
    user.inputIndex = 2;
    player->userEntry = &user;
    // A quarter turn about y: forward along +x.
    const f32 h = 0.70710677f;
    // Stored as x, y, z, w with the sine and cosine of 45 degrees. The turn takes +z to +x and +x
    // to -z, hence forward (1, 0, 0) and a side vector with z = -1.
    const f32 rotation[4] = {0.0f, h, 0.0f, h};
    std::memcpy(player->lookAtCamera->orientation, rotation, sizeof(rotation));
    const f32 eye[3] = {-4.0f, 1.5f, 0.5f};
    std::memcpy(player->lookAtCamera->eye, eye, sizeof(eye));
    // A copy taken before the update, because the update moves this aim frame into previousInput
    // and then overwrites it.
    const SQorPlayerInput before = player->currentInput;
    player->UpdateAimFrame();
    // Compares the aim frame as one block of bytes starting at eye, so it depends on eye being the
    // first field of that range.
    EXPECT_EQ(std::memcmp(player->previousInput.eye, before.eye, SQorPlayerInput::kAimFrameEnd - SQorPlayerInput::kAimFrameBegin), 0);
    EXPECT_NEAR(player->currentInput.forward[0], 1.0f, 1e-5f);
    EXPECT_NEAR(player->currentInput.forward[2], 0.0f, 1e-5f);
    EXPECT_NEAR(player->currentInput.side[2], -1.0f, 1e-5f);
    EXPECT_NEAR(player->currentInput.up[1], 1.0f, 1e-5f);
    EXPECT_EQ(player->currentInput.frameTarget, entity->id);
    // The eye relative to the followed body's centre (0.5, 0.5, 0.5).
    EXPECT_NEAR(player->currentInput.eyeRelative[0], -4.5f, 1e-5f);
    EXPECT_NEAR(player->currentInput.eyeRelative[1], 1.0f, 1e-5f);
    EXPECT_NEAR(client->viewDirection[2].x, 1.0f, 1e-5f);
    // The view position has the height of the followed body's centre, 0.5, not the 1.5 of the
    // camera's eye.
    EXPECT_NEAR(client->viewPosition[2].y, 0.5f, 1e-5f);
    // The entry is a local of this test, so the player must not keep the pointer into teardown.
    player->userEntry = nullptr;
}

// Every SQorTribFirePredict the player sends (to itself here).
struct SPredictions
{
    // Holds copies of the message bytes, so a shot can be examined after the handler has returned.
    struct SShot
    {
        std::vector<u8> fixed;
        std::vector<u8> tail;
    };
    // The owner is the SPredictions registered with the listener. The eight bytes copied match the
    // fixed size given to MakeBroadcastCallback<8>; the two have to change together.
    static void On(void* owner, const SBroadcastEnvelope& envelope)
    {
        const u8* fixed = static_cast<const u8*>(envelope.fixed);
        static_cast<SPredictions*>(owner)->shots.push_back(
            {std::vector<u8>(fixed, fixed + 8), std::vector<u8>(envelope.tail, envelope.tail + envelope.tailLength)});
    }
    std::vector<SShot> shots;
};

class CShotPredictionTest : public CPlayerControlTest
{
protected:
    void SetUp() override
    {
        CPlayerControlTest::SetUp();
        // The thread's generator is replaced by the fixture's own for the length of a test. The
        // old one is remembered because m_random dies with the fixture and must not stay
        // installed.
        m_previousRandom = GetThreadRandom();
        ASSERT_TRUE(SetThreadRandom(&m_random));
        // Here the velocity ramp runs from 10 to 0, unlike the base fixture's flat one, so the
        // speed reveals how much of the designed shot was fired. The two extra weapons give counts
        // that cannot be used.
        SetWeapons(R"({"pea": {"clusters_per_shot": {"low": 3.0, "high": 3.0},
                               "tribs_per_cluster": {"low": 4.0, "high": 4.0},
                               "velocity": {"low": 10.0, "high": 0.0}, "onhold": "repeat"},
                       "broken": {"clusters_per_shot": {"low": -2.0, "high": -2.0},
                                  "tribs_per_cluster": {"low": 4.0, "high": 4.0}},
                       "wild": {"clusters_per_shot": {"low": 1e30, "high": 1e30},
                                "tribs_per_cluster": {"low": 4.0, "high": 4.0}}})");
        // The player's link points back at this same client, so the listener below receives the
        // prediction it sends.
        player->link = {broadcaster, kPeerIdSelf};
        broadcaster->AddListener(ZYR_SYM("SQorTribFirePredict").Value(), 1,
                                 MakeBroadcastCallback<8>(&seen, &SPredictions::On), 1);
    }
    // Calls PredictShot directly, without the button and window logic, then pumps so that the
    // message has reached the listener before a test looks at it.
    void Shoot(const char* weapon = "pea")
    {
        player->PredictShot(entity, Body(), client->currentState.players[0], weapon);
        PumpFor(3);
    }
    // An entity under a server id with a body at at moving with velocity.
    SQorEntity* ServerTrib(u64 id, const CVector3& at, const CVector3& velocity)
    {
        SQorEntity* trib = AddServerBodyEntity(client.get(), id, m_cubes.Make(client->GetZone(), at, true));
        CPhBody* body = PhGetBody(trib->GetRootBodyHandle());
        // Adding the difference to the present velocity sets the body to exactly the wanted one,
        // whatever it had before.
        body->AddLinearVelocity(velocity - body->linearVelocity, false);
        return trib;
    }
    // Builds the acknowledgement by hand: slot in 8 bytes, count and timeout in 4 each, then 16
    // bytes per pair, the predicted id first and the server's id second. The count is a fixed 4,
    // independent of the number of pairs, and comes back as the trib's count parameter.
    void Ack(u64 slot, const std::vector<std::pair<u64, u64>>& pairs)
    {
        std::vector<u8> payload(16 + 16 * pairs.size());
        const u32 count = 4;
        const f32 timeout = 2.5f;
        std::memcpy(payload.data(), &slot, 8);
        std::memcpy(payload.data() + 8, &count, 4);
        std::memcpy(payload.data() + 12, &timeout, 4);
        for (u64 i = 0; i < pairs.size(); ++i)
        {
            std::memcpy(payload.data() + 16 + 16 * i, &pairs[i].first, 8);
            std::memcpy(payload.data() + 24 + 16 * i, &pairs[i].second, 8);
        }
        // The handler takes the 16 fixed bytes and the tail of pairs separately, and the length
        // covers the tail only.
        player->OnTribFireAck(payload.data(), payload.data() + 16, payload.size() - 16);
    }
    void TearDown() override
    {
        // Restored before the base teardown, so nothing after this point draws from the fixture's
        // generator.
        SetThreadRandom(m_previousRandom);
        CPlayerControlTest::TearDown();
    }
    u32 PendingShots() const { return static_cast<u32>(player->currentInput.buttons >> B::kPendingShotsShift) & 0xF; }

    SPredictions seen;
    CRandom m_random;
    CRandom* m_previousRandom = nullptr;
};

TEST_F(CShotPredictionTest, TheAmmunitionLimitsClustersThenShrinksTheLastOne)
{
    struct SCase
    {
        u32 ammo;
        u32 clusters;
        u32 perCluster;
        u32 designTotal;
        f32 speed;
        bool repeats;
    };
    // With 9 tribs two whole clusters fit, 8 are fired and 1 is left, so fire repeats. With 3 the
    // single cluster shrinks from 4 to 3, which is 3/4 of its design and gives speed 7.5. With 12
    // the shot is full but leaves nothing, so no repeat; with 20 it is full and 8 remain.
    const SCase cases[] = {{9, 2, 4, 8, 10.0f, true}, {3, 1, 3, 4, 7.5f, false}, {12, 3, 4, 12, 10.0f, false},
                           {20, 3, 4, 12, 10.0f, true}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.ammo);
        SetTribs(c.ammo);
        seen.shots.clear();
        // A repeat started by the previous case would otherwise hide whether this one starts its
        // own.
        player->flags &= ~SQorLocalPlayer::kRepeatFire;
        Events();
        Shoot();
        ASSERT_EQ(seen.shots.size(), 1u);
        const SPredictions::SShot& shot = seen.shots[0];
        u32 packed;
        std::memcpy(&packed, shot.fixed.data() + 4, 4);
        // The packed word holds the shooter's slot in its low 4 bits, the tribs per cluster in the
        // next 14 and the designed total in the upper 14.
        EXPECT_EQ(packed & 0xF, 0u);
        EXPECT_EQ((packed >> 4) & 0x3FFF, c.perCluster);
        EXPECT_EQ(packed >> 18, c.designTotal);
        // Each cluster takes 32 bytes of the tail, with its id at offset 0 and its velocity at
        // offset 20.
        ASSERT_EQ(shot.tail.size(), 32u * c.clusters);
        for (u32 i = 0; i < c.clusters; ++i)
        {
            u64 id;
            CVector3 velocity;
            std::memcpy(&id, shot.tail.data() + 32 * i, 8);
            std::memcpy(&velocity, shot.tail.data() + 32 * i + 20, 12);
            // No pool table: no trib entity is made.
            EXPECT_EQ(id, ~0ull);
            EXPECT_NEAR(Length(velocity), c.speed, 1e-4f);
        }
        // The last tribs start no repeat.
        std::vector<std::string> expected = {E("events|player|primaryfire|shoot")};
        if (c.repeats)
            expected.push_back(E("events|player|primaryfire|repeatstart"));
        EXPECT_EQ(Events(), expected);
        EXPECT_EQ((player->flags & SQorLocalPlayer::kRepeatFire) != 0, c.repeats);
    }
    // No acknowledgement arrived in between, so all four shots are still counted as pending.
    EXPECT_EQ(PendingShots(), 4u);
}

TEST_F(CShotPredictionTest, RampsThatGiveNoCountOrNoAmmunitionShootNothing)
{
    // The three names cover a negative count, a count of 1e30 that no integer type here could
    // hold, and a weapon with no entry at all.
    for (const char* weapon : {"broken", "wild", "missing"})
    {
        SCOPED_TRACE(weapon);
        Shoot(weapon);
    }
    // Now with the valid weapon, so the missing ammunition is the only thing that stops the shot.
    SetTribs(0);
    Shoot();
    EXPECT_TRUE(seen.shots.empty());
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(PendingShots(), 0u);
}

TEST_F(CShotPredictionTest, TribsFaceTheHorizontalAim)
{
    // With this table in place prediction makes real trib entities, whose rotation can then be
    // read; without it the message carries only ~0 as id.
    const char* common = R"({"tribspool": {"tribs": [[0, "tribsmall"], [3, "tribbig"]]}})";
    ASSERT_EQ(client->commonConfig.ParseText(common, std::strlen(common)), kOk);
    struct SCase
    {
        CVector3 forward;
        CVector4 rotation;
    };
    const f32 h = 0.70710677f;
    // Straight down has no horizontal part and falls back to the identity rotation; -z gives a
    // half turn about y and +x a quarter turn.
    const SCase cases[] = {{{0.0f, -1.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}},
                           {{0.0f, 0.0f, -1.0f}, {0.0f, 1.0f, 0.0f, 0.0f}},
                           {{1.0f, 0.0f, 0.0f}, {0.0f, h, 0.0f, h}}};
    for (const SCase& c : cases)
    {
        std::memcpy(player->currentInput.forward, &c.forward, 12);
        seen.shots.clear();
        Shoot();
        ASSERT_EQ(seen.shots.size(), 1u);
        u64 id;
        std::memcpy(&id, seen.shots[0].tail.data(), 8);
        ASSERT_NE(id & kQorClientIdBit, 0u);
        // An id of ~0 also has the client bit set, so it is this lookup that proves an entity was
        // made.
        const SQorEntity* trib = client->FindEntity(id);
        ASSERT_NE(trib, nullptr);
        EXPECT_NEAR(trib->spawnRotation.x, c.rotation.x, 1e-5f);
        EXPECT_NEAR(trib->spawnRotation.y, c.rotation.y, 1e-5f);
        EXPECT_NEAR(trib->spawnRotation.z, c.rotation.z, 1e-5f);
        EXPECT_NEAR(trib->spawnRotation.w, c.rotation.w, 1e-5f);
        EXPECT_EQ(trib->ownerSlot, 0);
    }
}

TEST_F(CShotPredictionTest, TheAckHandsThePredictedMotionToTheServersTribAndRemovesOnlyOwnPredictions)
{
    const char* config = R"({"game": {"prediction_recovery": {"time": 0.3}}})";
    ASSERT_EQ(client->clientConfig.ParseText(config, std::strlen(config)), kOk);
    // Two predictions of this player, flying; a client entity it did not predict; the server's tribs.
    SQorEntity* mine = AddBodyEntity(client.get(), m_cubes.Make(client->GetZone(), {4.0f, 1.0f, 0.0f}, true));
    PhGetBody(mine->GetRootBodyHandle())->AddLinearVelocity({0.0f, 0.0f, 12.0f}, false);
    SQorEntity* refused = AddBodyEntity(client.get(), m_cubes.Make(client->GetZone(), {6.0f, 1.0f, 0.0f}, true));
    SQorEntity* foreign = AddBodyEntity(client.get(), m_cubes.Make(client->GetZone(), {8.0f, 1.0f, 0.0f}, true));
    // The ids are kept apart because the acknowledgement removes two of these entities, after
    // which their pointers may not be used.
    const u64 mineId = mine->id;
    const u64 refusedId = refused->id;
    const u64 foreignId = foreign->id;
    player->predictedTribs = {mineId, refusedId};
    // Copied by value for the same reason: the predicted body is gone by the time the server's
    // trib is compared with it.
    const CVector3 predictedCentre = PhGetBody(mine->GetRootBodyHandle())->centre;
    SQorEntity* server = ServerTrib(500, {0.0f, 5.0f, 0.0f}, {0.0f, 0.0f, 0.0f});
    player->currentInput.buttons |= 2ull << B::kPendingShotsShift;

    // Another slot's ack changes nothing, not even the shot count.
    Ack(3, {{mineId, 500}});
    EXPECT_EQ(PendingShots(), 2u);
    EXPECT_NE(client->FindEntity(mineId), nullptr);
    EXPECT_TRUE(Events().empty());

    // One pair for each outcome: a prediction matched to the server's trib, one refused with ~0,
    // an entity this player never predicted, and a pair whose ids belong to no entity here.
    Ack(0, {{mineId, 500}, {refusedId, ~0ull}, {foreignId, 500}, {501, 502}});
    // An acknowledgement answers one shot, so the count falls by one however many pairs it
    // carries.
    EXPECT_EQ(PendingShots(), 1u);
    EXPECT_EQ(client->FindEntity(mineId), nullptr);
    EXPECT_EQ(client->FindEntity(refusedId), nullptr) << "a refused prediction does not fly on";
    EXPECT_NE(client->FindEntity(foreignId), nullptr) << "only the player's own predictions go";
    const CPhBody* handed = PhGetBody(server->GetRootBodyHandle());
    EXPECT_NEAR(handed->centre.x, predictedCentre.x, 1e-4f);
    // The server's trib began with its centre at height 5.5 and now sits at the prediction's 1.5,
    // so the motion seen on screen continues.
    EXPECT_NEAR(handed->centre.y, predictedCentre.y, 1e-4f);
    EXPECT_NEAR(handed->centre.z, predictedCentre.z, 1e-4f);
    EXPECT_NEAR(handed->linearVelocity.z, 12.0f, 1e-4f);
    EXPECT_FLOAT_EQ(server->recoveryTime, 0.3f);
    EXPECT_EQ(server->blendWeight, 0.0f);
    EXPECT_FLOAT_EQ(server->GetParm(CSymbol64(CSymbol64::HashString("events|trib|parms|count")), 0.0f), 4.0f);
    EXPECT_TRUE(player->predictedTribs.empty());
    // The foreign id was paired with the server's trib too: it counts as a second acknowledgement of it.
    EXPECT_EQ(Events(), (std::vector<std::string>{"500:events|trib|fired", "500:events|trib|fired"}));
}

TEST_F(CShotPredictionTest, AnAckWhosePredictionVanishedStillRecoversTheServersTrib)
{
    SQorEntity* server = ServerTrib(600, {0.0f, 5.0f, 0.0f}, {1.0f, 0.0f, 0.0f});
    // The id has the client bit but no entity behind it, as when the predicted trib has already
    // gone before the answer comes.
    player->predictedTribs = {kQorClientIdBit | 77};
    Ack(0, {{kQorClientIdBit | 77, 600}});
    EXPECT_EQ(server->blendWeight, 0.0f);
    EXPECT_NE(server->flags & SQorEntity::kFlagStutterRecovery, 0u);
    EXPECT_EQ(Events(), std::vector<std::string>{"600:events|trib|fired"});
    // Nothing moved it (the unit cube's centre is half a unit from its corner).
    EXPECT_NEAR(PhGetBody(server->GetRootBodyHandle())->centre.y, 5.5f, 1e-4f);
}

TEST_F(CShotPredictionTest, ServerAnnouncedShotsArePulledOntoTheAimRay)
{
    SQorEntity* trib = ServerTrib(700, {3.0f, 4.0f, 9.0f}, {0.0f, 0.0f, 0.0f});
    player->lookAtCamera->eye[0] = 0.0f;
    player->lookAtCamera->eye[1] = 2.0f;
    player->lookAtCamera->eye[2] = -5.0f;
    // The length of 2 is deliberate: the ray's direction has to be normalised, or the distance
    // along it would come out wrong.
    const CVector3 forward = {0.0f, 0.0f, 2.0f};
    std::memcpy(player->currentInput.forward, &forward, 12);
    player->QueueShotAlignment(700);
    // No entity has this id; it must be dropped from the queue rather than wait there, which the
    // check for an empty list confirms.
    player->QueueShotAlignment(12345);
    player->AlignServerShots(Body());
    // The point of the ray nearest the player's body centre (0.5, 0.5, 0.5).
    const CPhBody* body = PhGetBody(trib->GetRootBodyHandle());
    // From the eye (0, 2, -5) along +z, the nearest point to the body's centre lies 5.5 ahead, at
    // (0, 2, 0.5). The trib's own position plays no part in it.
    EXPECT_NEAR(body->centre.x, 0.0f, 1e-4f);
    EXPECT_NEAR(body->centre.y, 2.0f, 1e-4f);
    EXPECT_NEAR(body->centre.z, 0.5f, 1e-4f);
    EXPECT_TRUE(player->recoveryIds.empty());
    EXPECT_NE(trib->flags & SQorEntity::kFlagStutterRecovery, 0u);
}
TEST_F(CShotPredictionTest, TheServersFireForThisPlayerIsQueuedForTheAimRayAndOthersAreNot)
{
    ServerTrib(710, {0.0f, 5.0f, 0.0f}, {0.0f, 0.0f, 0.0f});
    ServerTrib(711, {0.0f, 5.0f, 0.0f}, {0.0f, 0.0f, 0.0f});
    for (const u32 shooter : {0u, 3u})
    {
        u8 payload[8 + 32] = {};
        const u32 word = shooter | 0x10 | (4u << 5);
        const f32 timeout = 2.0f;
        // Each shooter fires a different trib, so the queue shows whose message was taken.
        const u64 id = shooter == 0 ? 710 : 711;
        std::memcpy(payload, &word, 4);
        std::memcpy(payload + 4, &timeout, 4);
        std::memcpy(payload + 8, &id, 8);
        Post("SQorTribFire", payload, sizeof(payload));
    }
    // Slot 0 is the local player, so only its trib 710 is queued; slot 3's trib 711 stays where
    // the server put it.
    EXPECT_EQ(player->recoveryIds, std::vector<u64>{710});
}
} // namespace
} // namespace NZyrQorTest
