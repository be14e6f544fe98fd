// A glob hunting on a server environment whose state reaches a client environment over two broadcasters on
// loopback, and a charge collision thrown apart by the server's physics steps.
#include "game/qorvale/creatures/tests/creature_test_support.h"

#include "broadcast/broadcaster.h"
#include "broadcast/tests/broadcast_test_support.h"
#include "game/qorvale/creatures/creature_glob.h"
#include "numerics/random.h"
#include "physics/ph_body.h"

#include <vector>

namespace NZyrQorTest
{
namespace
{
// A common environment whose "preext" stage runs the match's work in play.
class CPlayingCommon : public CTestCommon
{
public:
    using CTestCommon::CTestCommon;
    void RunCustomShapeJob(const void*) override { RunCustomShapeStage(true, true); }
};

// Every station shares the one manual clock, so broadcast time in these tests moves only through
// StepStations.
class QorCreatureMatch : public CQorSeededEnvTest
{
protected:
    static constexpr u64 kStationStep = 12000;
    void StepStations(std::initializer_list<CTestStation*> stations)
    {
        // The clock moves once per call, before the stations update, so all of them see the same
        // time.
        m_clock.now += kStationStep;
        for (CTestStation* station : stations)
            station->broadcaster->Update();
    }
    static std::vector<u8> Collapsed(const std::vector<u8>& values)
    {
        // Drops consecutive repeats only: {1, 1, 2, 3, 3, 1} becomes {1, 2, 3, 1}. The sequence of
        // states can then be compared without depending on how many updates each one lasted.
        std::vector<u8> out;
        for (u8 v : values)
            if (out.empty() || out.back() != v)
                out.push_back(v);
        return out;
    }

    CCubeMaker m_cubes;
    SManualClock m_clock;
};

TEST_F(QorCreatureMatch, TheClientHearsTheGlobHuntRoarAndCharge)
{
    // The tuning sits at creatures[1][3], where a glob of kind 1 looks for it, so entry 0 and the
    // first three elements are only filler.
    WriteJson(m_json, "common_config.json", R"({"creaturespool": {"creatures": [[], [0, 0, 0, {"attackdist": 3.0,
        "acquiredelay": [0.5, 1.0], "trackspeed": 4.0, "tracksmooth": 0.1, "roarlength": 0.4, "roarspeed": 0.5,
        "roarsmooth": 0.2, "chargedlength": 0.5, "chargespeed": 8.0, "chargesmooth": 0.1, "hullstretch": 0.1}]]}})");
    CTestStation server("server", &m_clock, true);
    CTestStation client("client", &m_clock, false);
    ASSERT_TRUE(server.opened && client.opened);
    server.Listen(kMsgConnect);
    client.Listen(kMsgConnect);
    client.broadcaster->Connect(server.Address(), nullptr, nullptr);
    bool connected = false;
    // Connecting takes several exchanges. The loop ends once both sides have seen the connect
    // message and gives up after 100 rounds.
    for (int i = 0; i < 100 && !connected; ++i)
    {
        StepStations({&server, &client});
        connected = !server.Seen(kMsgConnect).empty() && !client.Seen(kMsgConnect).empty();
    }
    ASSERT_TRUE(connected);
    // Puts the client in group 8, part of the peer group to which the glob addresses its state.
    server.broadcaster->GetPeerGroups(server.Seen(kMsgConnect)[0].sender) = 8;
    std::vector<u8> heard;
    client.broadcaster->AddListener(
        CSymbol64(CSymbol64::HashString("SQorUpdateGlob")).Value(), 1,
        MakeBroadcastCallback<0>(&heard, +[](void* owner, const SBroadcastEnvelope& envelope)
                                 {
                                     // The payload may arrive as the tail or as the fixed part,
                                     // and the state is its single byte.
                                     const u8* bytes = envelope.tailLength != 0 ? envelope.tail
                                                                                : static_cast<const u8*>(envelope.fixed);
                                     static_cast<std::vector<u8>*>(owner)->push_back(bytes[0]);
                                 }),
        0);

    CTestMatchServer link;
    link.broadcaster = server.broadcaster;
    CPlayingCommon match(1, kQorEnvServer);
    match.matchLink = &link;
    CTestCommon clientEnvironment(1, kQorEnvClient);
    SQorEntity* glob = AddBodyEntity(&match, m_cubes.Make(match.GetZone(), {0.0f, 0.0f, 0.0f}, true));
    // Starting 8 apart with an "attackdist" of 3 forces the glob to walk first, so state 1 is
    // heard before the roar.
    SQorEntity* player = AddBodyEntity(&match, m_cubes.Make(match.GetZone(), {8.0f, 0.0f, 0.0f}, true));
    for (SQorEntity* entity : {glob, player})
    {
        // HitBody finds its victim through the body's owner word, and Track does nothing for an
        // entity that is not in contact.
        entity->SetBodiesOwnerId(entity->id);
        entity->flags |= SQorEntity::kFlagInContact;
    }
    // The player must be known on both sides: the environment maps slot 0 to the entity, and the
    // link supplies the server's view of it.
    player->playerSlot = 0;
    match.playerIds[0] = player->id;
    link.AddPlayer(0, 1, player->id);
    SQorCreature_* creature = CreateCreature(1, &match, glob->id);
    ASSERT_NE(creature, nullptr);
    creature->SetTargetPoint({}, PhGetBody(player->GetRootBodyHandle())->centre);
    std::vector<u8> sent;
    for (u32 step = 0; step < 300; ++step)
    {
        // The state is recorded right after Update, which sends its message last, so both hold the
        // same value. Physics then moves the bodies before the next decision. The 300 steps cover
        // 5 seconds.
        creature->Update(1.0f / 60.0f);
        sent.push_back(static_cast<u8>(creature->state + 1));
        match.AdvancePhysics(1.0f / 60.0f);
        StepStations({&server, &client});
    }
    // Extra rounds without new updates let the last messages reach the client before the two
    // sequences are compared.
    for (int i = 0; i < 5; ++i)
        StepStations({&server, &client});
    DestroyCreature(creature);
    const std::vector<u8> serverStates = Collapsed(sent);
    ASSERT_GE(serverStates.size(), 3u);
    // Only the first three states are fixed. What follows the charge is checked just for agreement
    // between server and client.
    EXPECT_EQ(std::vector<u8>(serverStates.begin(), serverStates.begin() + 3), (std::vector<u8>{1, 2, 3}));
    EXPECT_EQ(Collapsed(heard), serverStates) << "the client follows the server's states";
    EXPECT_FALSE(link.hits.empty()) << "the charge ran into the player";
}

TEST_F(QorCreatureMatch, AChargeCollisionThrowsThePairToItsEndDistancesOverThePhysicsSteps)
{
    WriteJson(m_json, "common_config.json", "{}");
    CPlayingCommon match(1, kQorEnvServer);
    const char* form = R"({"charge": {"weak": {"collision": {"duration": 0.5, "dist_begin": 0.6, "dist_end": 1.0}},
        "strong": {"collision": {"duration": 1.0, "dist_begin": 1.0, "dist_end": 2.0}}}})";
    SQorEntity* a = AddBodyEntity(&match, m_cubes.Make(match.GetZone(), {1.0f, 0.0f, 0.0f}, true));
    SQorEntity* b = AddBodyEntity(&match, m_cubes.Make(match.GetZone(), {0.0f, 0.0f, 0.0f}, true));
    for (u64 slot : {0u, 1u})
    {
        SQorEntity* entity = slot == 0 ? a : b;
        entity->playerSlot = slot;
        match.playerIds[slot] = entity->id;
        match.forms[slot] = form;
        match.classes[slot] = 99;
        ASSERT_TRUE(match.BuildPlayerConfig(slot));
    }
    // The direction points from B to A along x, in line with their starting places. Strength 1
    // selects A's "strong" values and strength 0 B's "weak" ones.
    SQorChargeCollision* record = match.AddChargeCollision();
    record->idA = a->id;
    record->idB = b->id;
    record->direction = {1.0f, 0.0f, 0.0f};
    record->startTime = 0;
    record->strengthA = 1.0f;
    record->strengthB = 0.0f;
    // 90 steps of 1/60 s make 1.5 s, longer than both durations (1.0 and 0.5), so the throw has
    // ended before the distance is measured.
    for (u32 step = 0; step < 90; ++step)
    {
        // The record starts at time 0, so the environment's clock is set by hand for each step, at
        // about 1/60 s in microseconds.
        match.clockMicros = step * 16667u;
        match.AdvancePhysics(1.0f / 60.0f);
    }
    const f32 apart = PhGetBody(a->GetRootBodyHandle())->centre.x - PhGetBody(b->GetRootBodyHandle())->centre.x;
    EXPECT_NEAR(apart, 2.0f + 1.0f, 0.05f) << "strong A keeps 2, weak B keeps 1";
}
} // namespace
} // namespace NZyrQorTest
