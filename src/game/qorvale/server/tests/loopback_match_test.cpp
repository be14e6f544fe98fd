// A match over loopback: the hosted server in the playing state with cubes falling onto a fixed floor, one peer
// connected directly and one through the UDP relay tool (a child process dropping, duplicating and reordering 5%
// of the datagrams each way). Each peer must get every stream; keyed streams only ever move forward; the last
// game state each peer holds equals the server's records.
#include "game/qorvale/server/tests/relay_process.h"
#include "game/qorvale/server/tests/server_test_support.h"
#include "physics/ph_zone.h"
#include "physics/tests/test_mesh.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Unit cubes in the server's zone: fixed ones for the floor, falling ones above it.
class CBodies
{
public:
    CBodies()
    {
        MakeUnitCube(&m_cube);
        for (SPhBodyDescriptor* desc : {&m_dynamic, &m_fixed})
        {
            desc->params.meshDescriptor = &m_cube.desc;
            desc->params.mass = desc->params.inverseMass = 1.0f;
            desc->params.timeScale = 1.0f;
        }
        m_fixed.params.stateFlags = CPhBody::kStateFixed;
    }
    SPhItemHandle Make(CPhZone* zone, const CVector3& at, bool fixed)
    {
        const u32 index = zone->CreateBody();
        CPhBody* body = zone->bodies.At(index);
        EXPECT_EQ(body->Create(fixed ? &m_fixed : &m_dynamic), kOk);
        SPhPlacement place;
        place.transform.translation = at;
        body->Place(fixed ? &m_fixed : &m_dynamic, place, false);
        body->Activate(true);
        return zone->bodies.At(index)->self;
    }

private:
    STestMesh m_cube;
    SPhBodyDescriptor m_dynamic;
    SPhBodyDescriptor m_fixed;
};

class CLoopbackMatchTest : public CServerTest
{
};
} // namespace

TEST_F(CLoopbackMatchTest, PeersDirectAndThroughALossyRelayGetEveryStream)
{
    MakeServer();
    CRelayProcess relay(broadcaster->GetEndpoint().GetPort());
    ASSERT_NE(relay.frontPort, 0) << "the relay tool did not start";

    u64 directId = 0;
    CTestPeer* direct = AddPeer("direct", 0, &directId);
    CTestPeer* relayed = new CTestPeer("relayed", &m_clock);
    m_peers.push_back(relayed);
    const u64 relayedId = ConnectThroughRelay(relayed, relay.frontPort, broadcaster, [this] { Pump(); });
    ASSERT_NE(relayedId, ~0ull) << "the relayed peer did not connect";
    lobby.Admit(1, relayedId, broadcaster);
    broadcaster->GetPeerGroups(relayedId) |= kQorPeerGroupMatch;
    server->AddPlayer(0, 0, directId, false);
    server->AddPlayer(1, 1, relayedId, false);
    server->AddAttachPair()->idA = 5;
    server->match.allianceScores[1] = 9;

    CBodies bodies;
    CPhZone* zone = server->GetZone();
    ASSERT_NE(zone, nullptr);
    AddBodyEntity(server, bodies.Make(zone, {0.0f, -1.0f, 0.0f}, true));
    for (int i = 0; i < 4; ++i)
    {
        SQorEntity* cube = AddBodyEntity(
            server, bodies.Make(zone, {static_cast<f32>(i) * 1.5f, 2.0f + static_cast<f32>(i), 0.0f}, false));
        ASSERT_NE(cube, nullptr);
        CopyString64(cube->category, "actor|npc|debris");
    }

    server->matchState = kMatchStatePlaying;
    server->match.roundTime = 0.0f;
    for (int frame = 0; frame < 120; ++frame)
    {
        Frame();
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    // The last game state each peer holds must be the server's.
    server->matchState = kMatchStatePostMatch;
    for (int frame = 0; frame < 40; ++frame)
    {
        Frame();
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    // The server's game state as the peers should last have it: the tick, then each slot's player state and
    // alliance score.
    const auto expectedState = [&] {
        std::vector<u8> bytes(4 + 2 * (172 + 4));
        const i32 tick = server->GameStateTick();
        std::memcpy(bytes.data(), &tick, 4);
        std::memcpy(bytes.data() + 4, &server->match.playerStates[0], 172);
        std::memcpy(bytes.data() + 176, &server->match.allianceScores[0], 4);
        std::memcpy(bytes.data() + 180, &server->match.playerStates[1], 172);
        std::memcpy(bytes.data() + 352, &server->match.allianceScores[1], 4);
        return bytes;
    };
    const auto holdsState = [](CTestPeer* peer, const std::vector<u8>& bytes) {
        const auto states = peer->Of("SQorGameStateUpdate");
        return !states.empty() && states.back().bytes == bytes;
    };
    // The post-match step moves the round time on after each frame's network step, so each step sends a new state.
    // The relay may drop any one datagram, the last included: like a running server, go on stepping until both
    // peers hold the latest state (each attempt is a fresh send; a few suffice at the relay's loss rate).
    std::vector<u8> expected;
    for (int attempt = 0; attempt < 200; ++attempt)
    {
        server->NetworkStep(1.0f / 60.0f);
        expected = expectedState();
        for (int i = 0; i < 50 && !(holdsState(direct, expected) && holdsState(relayed, expected)); ++i)
        {
            Pump();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        if (holdsState(direct, expected) && holdsState(relayed, expected))
            break;
    }
    for (CTestPeer* peer : {direct, relayed})
    {
        SCOPED_TRACE(peer->station.broadcaster->GetName());
        for (const char* stream : {"SQorUpdateTimestamp", "SQorUpdateSim", "SQorUpdateEntity", "SQorGameStateUpdate",
                                   "SQorClientPlayerStateUpdate", "SQorUpdatePendingAttacks", "SQorUpdateAttachPairs",
                                   "SQorUpdateCarries", "SQorUpdateExceptions"})
            EXPECT_FALSE(peer->Of(stream).empty()) << stream;
        u32 last = 0;
        for (const CTestPeer::SMessage& m : peer->Of("SQorUpdateTimestamp"))
        {
            const u32 clock = ReadAt<u32>(m.bytes, 0);
            EXPECT_GE(clock, last) << "a keyed stream never goes back";
            last = clock;
        }
        const auto states = peer->Of("SQorGameStateUpdate");
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back().bytes, expected);
        EXPECT_EQ(states.back().key, ZYR_SYM("gamestate").Value() ^ (0x3ull << 32) ^ 0x3ull);
    }
    EXPECT_EQ(direct->Of("SQorClientPlayerStateUpdate").back().key, ZYR_SYM("playerstate").Value());
    EXPECT_EQ(relayed->Of("SQorClientPlayerStateUpdate").back().key, ZYR_SYM("playerstate").Value() + 1);
}
