// The host harness of the server tests: the game's data tree in a scratch folder with the server's files, a
// lobby of the tests' own, a match broadcaster configured from a "broadcaster_init" section on a loopback port,
// test peers on broadcasters of their own that record what arrives, and the game's frame order.
#pragma once

#include "broadcast/tests/broadcast_test_support.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/server_hooks.h"
#include "game/qorvale/server/server_messages.h"
#include "memory/object_new.h"
#include "os/task_kernel.h"

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace NZyrQorTest
{
using namespace NZyrEngine;

// A value of type T at offset of received bytes.
template <class T> T ReadAt(const std::vector<u8>& bytes, u64 offset)
{
    T value{};
    if (offset + sizeof(T) <= bytes.size())
        std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// A lobby of fixed entrants: each slot's online id, peer, names and data.
class CTestLobby : public IQorServerLobby
{
public:
    struct SEntrant
    {
        bool joined = false;
        SNSOnlineId id;
        u64 peer = ~0ull;
        std::string name;
        std::map<std::string, i64> ints;
        std::map<std::string, std::string> strings;
    };

    u32 GetSlotCount() override { return 8; }
    bool IsSlotOccupied(u32 slot) override { return slot < 8 && entrants[slot].joined; }
    bool IsSlotFree(u32 slot) override { return !IsSlotOccupied(slot); }
    u32 CountOccupiedSlots() override
    {
        u32 n = 0;
        for (const SEntrant& e : entrants)
            n += e.joined ? 1 : 0;
        return n;
    }
    bool IsHost() override { return true; }
    u32 AreEntrantsLocked() override { return locked; }
    SNSOnlineId GetEntrantId(u32 slot) override { return slot < 8 ? entrants[slot].id : SNSOnlineId(); }
    i64 FindEntrant(const SNSOnlineId& id) override
    {
        for (u32 slot = 0; slot < 8; ++slot)
            if (entrants[slot].joined && entrants[slot].id == id)
                return slot;
        return -1;
    }
    u64 GetEntrantPeer(u32 slot) override { return slot < 8 ? entrants[slot].peer : ~0ull; }
    u64 GetEntrantProviderWord(u32 slot) override { return slot < 8 ? entrants[slot].id.provider : 0; }
    const char* GetEntrantName(u32 slot, bool) override { return slot < 8 ? entrants[slot].name.c_str() : ""; }
    const char* GetEntrantText(u32 slot) override { return slot < 8 ? entrants[slot].name.c_str() : ""; }
    bool GetEntrantBool(u32 slot, const char* path, bool def) override
    {
        return slot < 8 && entrants[slot].ints.count(path) != 0 ? entrants[slot].ints[path] != 0 : def;
    }
    i64 GetEntrantInt(u32 slot, const char* path, i64 def) override
    {
        return slot < 8 && entrants[slot].ints.count(path) != 0 ? entrants[slot].ints[path] : def;
    }
    const char* GetEntrantString(u32 slot, const char* path, const char* def) override
    {
        return slot < 8 && entrants[slot].strings.count(path) != 0 ? entrants[slot].strings[path].c_str() : def;
    }
    CSymbol64 ReadSettingSymbol(const char* path, CSymbol64 def) override
    {
        return settings.count(path) != 0 ? CSymbol64(CSymbol64::HashString(settings[path].c_str())) : def;
    }
    i64 GetSettingInteger(CSymbol64 path) override { return path == ZYR_SYM("options|closedlobby") ? closedLobby : 0; }
    void SetSessionData(const void* bytes, u64 length) override
    {
        sessionData.assign(static_cast<const u8*>(bytes), static_cast<const u8*>(bytes) + length);
    }
    // Admits an entrant: its slot joins and the lobby marks the peer's group word (bit 2) on broadcaster.
    void Admit(u32 slot, u64 peer, CBroadcaster* broadcaster)
    {
        entrants[slot].joined = true;
        entrants[slot].peer = peer;
        entrants[slot].id = SNSOnlineId{4, 1000 + slot};
        broadcaster->GetPeerGroups(peer) |= 4;
    }

    SEntrant entrants[8];
    u32 locked = 1;
    i64 closedLobby = 0;
    std::map<std::string, std::string> settings;
    std::vector<u8> sessionData;
};

// The messages a test peer records by default: everything the server sends to clients.
inline const std::vector<const char*>& ServerToClientNames()
{
    static const std::vector<const char*> names = {
        "SQorUpdateTimestamp",
        "SQorUpdateSim",
        "SQorUpdateEntity",
        "SQorGameStateUpdate",
        "SQorClientPlayerStateUpdate",
        "SQorUpdatePendingAttacks",
        "SQorUpdateAttachPairs",
        "SQorUpdateCarries",
        "SQorUpdateExceptions",
        "SQorCreateEntity",
        "SQorCreateClientOnlyEntity",
        "SQorDestroyEntity",
        "SQorRegisterString",
        "SQorGameStatsUpdate",
        "SQorGameStatsEvent",
        "SQorScoreEvent",
        "SQorServerEndGame",
        "SQorPlayerDeath",
        "SQorPrepareMatch",
        "SQorPrepareRound",
        "SQorCreatePlatformComponent",
        "SQorSetPlatformData",
        "SQorLobbyOnStartGame",
        "SQorPreRound",
        "SQorPreRoundServer",
        "SQorRoundState",
        "SQorPreTransition",
        "SQorPrePhaseServer",
        "SQorPreShow",
        "SQorPlayRound",
        "SQorPostRound",
        "SQorWinByForfeit",
        "SQorAwardsState",
        "SQorKickedToLobby",
        "SQorServerJoinAccepted",
        "SQorCreatePlayer",
        "SQorPlayersPrepared",
        "SQorRevivePlayer",
        "SQorPlayerDisconnect",
        "SQorDisasterBegin",
        "SQorPostMatchServer",
    };
    return names;
}

// A client: its own broadcaster, recording each server message (its name, key and bytes) in arrival order.
class CTestPeer
{
public:
    struct SMessage
    {
        std::string name;
        u64 key;
        std::vector<u8> bytes;
    };

    CTestPeer(const char* name, SManualClock* clock) : station(name, clock, true)
    {
        for (const char* message : ServerToClientNames())
        {
            m_names[CSymbol64::HashString(message)] = message;
            m_captures.push_back({this, CSymbol64::HashString(message)});
        }
        for (SCapture& capture : m_captures)
            station.broadcaster->AddListener(capture.message, 1, MakeBroadcastCallback<0>(&capture, &OnMessage), 0);
    }
    CTestPeer(const CTestPeer&) = delete;
    CTestPeer& operator=(const CTestPeer&) = delete;

    CBroadcaster* Broadcaster() { return station.broadcaster; }
    // Records messages of name too.
    void Listen(const char* message)
    {
        m_names[CSymbol64::HashString(message)] = message;
        m_captures.push_back({this, CSymbol64::HashString(message)});
        station.broadcaster->AddListener(m_captures.back().message, 1,
                                         MakeBroadcastCallback<0>(&m_captures.back(), &OnMessage), 0);
    }
    // Messages received with that name, in order.
    std::vector<SMessage> Of(const std::string& name) const
    {
        std::vector<SMessage> out;
        for (const SMessage& m : received)
            if (m.name == name)
                out.push_back(m);
        return out;
    }
    // The position of the first message with that name, -1 when none.
    i64 FirstIndexOf(const std::string& name) const
    {
        for (u64 i = 0; i < received.size(); ++i)
            if (received[i].name == name)
                return static_cast<i64>(i);
        return -1;
    }

    void SendClientReady(const void* payload = nullptr, u64 length = 0)
    {
        Broadcaster()->Send(ZYR_SYM("SQorClientReady").Value(), 0, payload, length, nullptr, 0, serverPeer, ~0ull, 1.0f,
                            ~0ull);
    }
    void SendPreRoundClient(u8 answer, const char* loadout = nullptr)
    {
        Broadcaster()->Send(ZYR_SYM("SQorPreRoundClient").Value(), 0, &answer, 1, loadout,
                            loadout != nullptr ? std::strlen(loadout) + 1 : 0, serverPeer, ZYR_SYM("preround").Value(),
                            1.0f, ~0ull);
    }
    // An input for slot of length bytes (153 is the whole message), sent on the mailbox stream keyed by slot.
    void SendInput(u8 slot, const SQorInputRecord& input, u64 length = 153)
    {
        u8 payload[153];
        payload[0] = slot;
        std::memcpy(payload + 1, input.bytes, 152);
        Broadcaster()->Send(ZYR_SYM("SQorPlayerInputUpdate").Value(), 0, payload, length, nullptr, 0, serverPeer,
                            ZYR_SYM("playerinput").Value() + slot, 1.0f, ~0ull);
    }

    CTestStation station;
    u64 serverPeer = ~0ull;
    std::vector<SMessage> received;

private:
    struct SCapture
    {
        CTestPeer* peer;
        u64 message;
    };
    static void OnMessage(void* owner, const SBroadcastEnvelope& envelope)
    {
        SCapture* capture = static_cast<SCapture*>(owner);
        capture->peer->received.push_back({capture->peer->m_names[capture->message], envelope.key,
                                           std::vector<u8>(envelope.tail, envelope.tail + envelope.tailLength)});
    }
    std::map<u64, std::string> m_names;
    // A deque: listeners keep pointers to their captures.
    std::deque<SCapture> m_captures;
};

// The scratch data the server reads: its three files and a common configuration with update pools and filters
// and score events.
constexpr const char* kTestCommonConfig = R"({
    "gravity": [0.0, -9.80665, 0.0],
    "collisiontypes": {"Ground": 0, "Character": 1, "Object": 2, "Inclusion": 3},
    "integration_delay": 0.5,
    "postmatch": {"constraint_radius": 3.0, "arc": {"spacing": 4.0, "angle": 90.0}},
    "entity_network_updates": {
        "quantum": {"pos": [0.001, 0.002, 0.004, 0.008], "ori": [0.0005, 0.001, 0.002, 0.004],
                    "vel": [0.01, 0.02, 0.04, 0.08], "avl": [0.01, 0.02, 0.04, 0.08],
                    "contact": {"fullmag": 0.05, "debrismag": 0.1, "pos": 0.01, "nrmy": 0.02, "nrmx": [0.02, 0.05]}},
        "fidelity": {"time": [0.0, 1.0, 1.0], "dist": [0.0, 0.0, 1.0], "size": [0.0, 0.0, 1.0],
                     "vmag": [0.0, 0.0, 1.0], "range": [0.0, 1.0], "speed": [0.0, 10.0]},
        "sort": {"time": [1.0, 1.0, 1.0], "dist": [1.0, 0.0, 1.0], "size": [1.0, 0.0, 1.0],
                 "vmag": [1.0, 0.0, 1.0]},
        "pools": {"everything": {"capacity": 64, "minfidelity": 1.0}},
        "filters": [{"target": "everything", "require": [["type", "begins", "actor"]]}]
    },
    "scoreevents": {
        "test": {"event": [10, 5, 20, 50, true], "negative": [0, 10]},
        "shot": {"prop_kill": [3, 0, 0, 0, false]},
        "mortality": {"player_kill": [1]},
        "cloak": {"player_kill": [7]}
    }
})";

// The game fixture with the server's data files; MakeServer builds the server on a configured broadcaster.
class CServerTest : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        ResetServerHooks();
        ResetServerHandlerCalls();
        m_json = UseScratchData();
        WriteJson(m_json, "gibs.json", "{}");
        WriteJson(m_json, "screen_stats.json",
                  R"({"scoreboard": ["Kills", "PlayScore", "Kills", "NotACounter"], "postround": ["SurvivalStreak"]})");
        WriteJson(m_json, "common_config.json", kTestCommonConfig);
    }
    void TearDown() override
    {
        for (CTestPeer* peer : m_peers)
            delete peer;
        m_peers.clear();
        if (server != nullptr)
            DeleteFromCurrent(server);
        server = nullptr;
        if (broadcaster != nullptr)
            CBroadcaster::Destroy(&broadcaster);
        ResetServerHooks();
        CQorEnvTest::TearDown();
    }

    // Opens the match broadcaster from a "broadcaster_init" section and builds the server on it.
    void MakeServer(bool offline = false)
    {
        CJson init;
        const char* text = R"({"broadcaster_init": {"allow_incoming": true, "name": "server"}})";
        ASSERT_EQ(init.ParseText(text, std::strlen(text)), kOk);
        ASSERT_EQ(init.BuildCache(), kOk);
        broadcaster = CBroadcaster::Create();
        broadcaster->SetClock(m_clock.Get());
        ASSERT_TRUE(broadcaster->Configure(init, ZYR_SYM("broadcaster_init")));
        server = NewFromCurrent<CQorServer>(nullptr, broadcaster, &lobby, offline);
        broadcaster->GetPeerGroups(kPeerIdSelf) |= 4 | kQorPeerGroupMatch;
    }
    // A connected peer admitted by the lobby (slot) and to the match; its id on the server's broadcaster.
    CTestPeer* AddPeer(const char* name, u32 slot, u64* serverSideId = nullptr)
    {
        CTestPeer* peer = new CTestPeer(name, &m_clock);
        m_peers.push_back(peer);
        peer->serverPeer =
            peer->Broadcaster()->Connect(Loopback(broadcaster->GetEndpoint().GetPort()), nullptr, nullptr);
        const SNetAddress own = Loopback(peer->station.Port());
        u64 id = ~0ull;
        for (int i = 0; i < 200 && (id == ~0ull || !broadcaster->IsPeerConnected(id) ||
                                    !peer->Broadcaster()->IsPeerConnected(peer->serverPeer));
             ++i)
        {
            Pump();
            id = broadcaster->FindPeerByAddress(own);
        }
        EXPECT_TRUE(broadcaster->IsPeerConnected(id));
        lobby.Admit(slot, id, broadcaster);
        broadcaster->GetPeerGroups(id) |= kQorPeerGroupMatch;
        if (serverSideId != nullptr)
            *serverSideId = id;
        return peer;
    }
    // One step of every broadcaster (12 ms of the manual clock).
    void Pump()
    {
        m_clock.now += 12000;
        broadcaster->Update();
        for (CTestPeer* peer : m_peers)
            peer->Broadcaster()->Update();
    }
    void PumpFor(int steps)
    {
        for (int i = 0; i < steps; ++i)
            Pump();
    }
    // One game frame of the hosted server at dt, in the game's order, with the broadcasters pumped first.
    void Frame(f32 dt = 1.0f / 60.0f)
    {
        Pump();
        server->NetworkStep(dt);
        server->RunFibers(0.003f);
        server->Update(dt);
        server->StepPhysics(dt);
        server->PostBotPlayers(dt, &m_frameCounter);
        if (CTaskKernel* kernel = GetThreadTaskKernel(); kernel != nullptr)
            kernel->WaitForCounter(&m_frameCounter, "Master Game Sync");
        server->SyncBotPlayers();
    }

    SManualClock m_clock;
    std::string m_json;
    CTestLobby lobby;
    CBroadcaster* broadcaster = nullptr;
    CQorServer* server = nullptr;
    std::vector<CTestPeer*> m_peers;
    std::atomic<u64> m_frameCounter{0};
};
} // namespace NZyrQorTest
