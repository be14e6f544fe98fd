// A match between two programs: this test hosts the server online on a loopback port with a bot slot, and the
// match_guest program joins as a remote client in a process of its own. The guest's JSON lines must show the
// phases in order, the server's entity ids, and for every game-state tick both saw the server's player state.
#include "game/qorvale/client/client_hud.h"
#include "game/qorvale/client/match_driver.h"
#include "game/qorvale/client/player_state_bits.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/tests/client_test_support.h"
#include "game/qorvale/client/tests/hud_recording_canvas.h"
#include "game/qorvale/client/tools/ability_script.h"
#include "game/qorvale/server/tests/level_test_support.h"
#include "game/qorvale/server/tests/relay_process.h"
#include "game/qorvale/server/tests/server_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace NZyrQorTest
{
namespace
{
// Every slot its own alliance and the first row of "match_length" and "round_length".
i64 MatchGameData(CQorServer*, const char* path, i64 def)
{
    if (const char* index = std::strstr(path, "slotalliances["); index != nullptr)
        return std::atoi(index + std::strlen("slotalliances["));
    if (std::strstr(path, "roundcountidx") != nullptr || std::strstr(path, "roundlengthidx") != nullptr)
        return 0;
    return def;
}

u64 Fnv1a64(const void* bytes, u64 length)
{
    u64 hash = 0xcbf29ce484222325ull;
    for (u64 i = 0; i < length; ++i)
    {
        hash ^= static_cast<const u8*>(bytes)[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// The guest's output, read back from its JSON lines.
struct SGuestLog
{
    std::vector<u32> phases;
    u64 level = ~0ull;
    std::map<u32, u64> players;
    // By (game-state clock epoch, tick): the clock starts again each round, and a new epoch begins wherever a tick
    // is lower than the one before.
    std::map<std::pair<u32, i64>, std::array<u64, 8>> hashes;
    u64 readies = 0;
    // The guest's slot-0 active player ids in order of change, and the guest's phase at each.
    std::vector<u64> activeIds;
    std::vector<u32> activePhases;
    // The entity events the guest played, as "id:name".
    std::vector<std::string> events;
    // The centre of the guest's player body on each frame of play (with bodies).
    std::vector<CVector3> bodyAt;
    i32 rounds = -1;
    i32 lagged = -1;
    bool connected = false;
    // With graphics: HUD frames, frames of play with the timer and with tags, post-match frames with name tags,
    // drawing calls with a value that is not a number (all -1 without the line).
    i64 hud[5] = {-1, -1, -1, -1, -1};
    // With graphics: the guest has drawn the post-match name tags (its line comes at the first such frame).
    bool postMatchTagsShown = false;
    // With the ability script: jump requests made, answered and still open; shots predicted and acknowledged;
    // shots and client-only tribs still waiting; throw acknowledgements and the accepted ones (all -1 without the
    // line).
    i64 abilities[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
};

SGuestLog ReadGuestLog(const std::string& path)
{
    SGuestLog log;
    u32 epoch = 0;
    i64 lastTick = -1;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
    {
        unsigned phase = 0;
        unsigned long long frame = 0;
        unsigned long long id = 0;
        unsigned slot = 0;
        long long tick = 0;
        unsigned long long h[8] = {};
        int rounds = 0;
        int lagged = 0;
        if (std::sscanf(line.c_str(), "{\"phase\": %u, \"frame\": %llu}", &phase, &frame) == 2)
            log.phases.push_back(phase);
        else if (std::sscanf(line.c_str(), "{\"entity\": \"level\", \"id\": %llu}", &id) == 1)
            log.level = id;
        else if (std::sscanf(line.c_str(), "{\"entity\": \"player\", \"slot\": %u, \"id\": %llu}", &slot, &id) == 2)
        {
            if (id != ~0ull)
                log.players[slot] = id;
        }
        else if (std::sscanf(line.c_str(), "{\"tick\": %lld, \"hashes\": [%llu, %llu, %llu, %llu, %llu, %llu, %llu, %llu]}",
                             &tick, &h[0], &h[1], &h[2], &h[3], &h[4], &h[5], &h[6], &h[7]) == 9)
        {
            epoch += tick < lastTick ? 1 : 0;
            lastTick = tick;
            for (u32 slot = 0; slot < 8; ++slot)
                log.hashes[{epoch, tick}][slot] = h[slot];
        }
        else if (std::sscanf(line.c_str(), "{\"event\": \"active\", \"slot\": %u, \"id\": %llu}", &slot, &id) == 2)
        {
            if (slot == 0)
            {
                log.activeIds.push_back(id);
                log.activePhases.push_back(log.phases.empty() ? ~0u : log.phases.back());
            }
        }
        else if (char name[160] = {};
                 std::sscanf(line.c_str(), "{\"event\": \"entity\", \"id\": %llu, \"name\": \"%159[^\"]\"}", &id, name) == 2)
            log.events.push_back(std::to_string(id) + ":" + name);
        else if (std::sscanf(line.c_str(), "{\"event\": \"prepare_round\", \"count\": %llu}", &id) == 1)
            log.readies = id;
        else if (line == "{\"event\": \"postmatch_tags\"}")
            log.postMatchTagsShown = true;
        else if (std::sscanf(line.c_str(), "{\"event\": \"end\", \"rounds\": %d, \"lagged\": %d}", &rounds,
                             &lagged) == 2)
        {
            log.rounds = rounds;
            log.lagged = lagged;
        }
        else if (CVector3 at; std::sscanf(line.c_str(), "{\"body\": %u, \"at\": [%f, %f, %f]}", &slot, &at.x, &at.y,
                                          &at.z) == 4)
            log.bodyAt.push_back(at);
        else if (long long v[5] = {};
                 std::sscanf(line.c_str(),
                             "{\"hud\": {\"frames\": %lld, \"timer\": %lld, \"tags\": %lld, \"postmatch_tags\": %lld, "
                             "\"nan\": %lld}}",
                             &v[0], &v[1], &v[2], &v[3], &v[4]) == 5)
            std::copy(std::begin(v), std::end(v), std::begin(log.hud));
        else if (long long a[9] = {};
                 std::sscanf(line.c_str(),
                             "{\"abilities\": {\"jumps\": %lld, \"jumps_answered\": %lld, \"jump_open\": %lld, "
                             "\"shots\": %lld, \"shot_acks\": %lld, \"pending_shots\": %lld, \"pending_tribs\": %lld, "
                             "\"throw_acks\": %lld, \"throws_accepted\": %lld}}",
                             &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8]) == 9)
            std::copy(std::begin(a), std::end(a), std::begin(log.abilities));
        else if (line == "{\"connected\": 1}")
            log.connected = true;
    }
    return log;
}

class CGuestMatchTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        ASSERT_TRUE(SetThreadRandom(&m_random));
    }
    void TearDown() override
    {
        StopGuest();
        StopProcess(&m_guestB);
        m_relay.reset();
        m_driver.reset();
        m_scripts.reset();
        SetHostedServer(nullptr);
        // A failed run shows what the guests wrote, but for their game states and bodies.
        for (const auto& [out, name] : {std::pair{m_guestOut, "guest"}, std::pair{m_guestBOut, "guest B"}})
            if (HasFailure() && !out.empty())
            {
                std::ifstream in(out);
                for (std::string line; std::getline(in, line);)
                    if (line.rfind("{", 0) == 0 && line.rfind("{\"tick\"", 0) != 0 && line.rfind("{\"body\"", 0) != 0)
                        std::fprintf(stderr, "%s: %s\n", name, line.c_str());
            }
        SetQorGameData(nullptr);
        CServerTest::TearDown();
        (void)SetThreadRandom(nullptr);
    }

    // The server online with a bot at slot 2, its data written for rounds of roundSeconds; then the guest program
    // started for slot 0 and admitted once it connects. A pre-round ends as soon as every player is ready and has
    // chosen; its time limit is long, as a guest on a loaded machine can take half a second to answer.
    void Host(u32 rounds, u32 roundSeconds)
    {
        std::string config = kTestCommonConfig;
        config.insert(1, extraConfig);
        config.insert(1, "\"match_length\": [[0, " + std::to_string(rounds) + "]], \"round_length\": [[0, " +
                             std::to_string(roundSeconds) +
                             "]], \"first_preround_time\": 20.0, \"preround_time\": 20.0, \"postround_time\": 0.1,"
                             " \"awards\": {\"calculation_time\": 0.1, \"idle_time\": 0.1},");
        WriteJson(m_json, "common_config.json", config);
        WriteJson(m_json, "client_config.json", R"({"hud": {"update_lag": 500}})");
        MakeServer(false);
        GetServerHooks().gameDataInt = &MatchGameData;
        GetServerHooks().hasGameData = [](CQorServer*) { return true; };
        SetQorGameData(&data);
        for (const u32 bot : botSlots)
        {
            lobby.entrants[bot].joined = true;
            lobby.entrants[bot].ints["bot"] = 1;
            lobby.entrants[bot].strings["bot_lform"] = "{}";
            server->AddPlayer(bot, bot, ~0ull, true);
            server->match.lobbySlots[bot].words[0] = 3 | (static_cast<u64>(bot) << 2);
            std::strcpy(server->match.loadouts[bot].text, "{}");
        }

        StartGuest(rounds);
        ASSERT_GT(m_guest, 0) << "match_guest did not start";
        u64 id = ~0ull;
        for (int i = 0; i < 10000 && id == ~0ull; ++i)
        {
            Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (u64 other = broadcaster->NextPeer(kPeerIdSelf); other != kPeerIdInvalid;
                 other = broadcaster->NextPeer(other))
                if (broadcaster->IsPeerConnected(other) &&
                    (broadcaster->GetPeerGroups(other) & kQorPeerGroupMatch) == 0)
                    id = other;
        }
        ASSERT_NE(id, ~0ull) << "the guest never connected";
        lobby.Admit(0, id, broadcaster);
        broadcaster->GetPeerGroups(id) |= kQorPeerGroupMatch;
        lobby.entrants[0].ints["guest"] = 1;
        server->AddPlayer(0, 0, id, false);
        server->match.lobbySlots[0].words[0] = 2;
    }
    void StartGuest(u32 rounds)
    {
        m_guestOut = m_scratch / "guest.jsonl";
        m_guest = SpawnGuest(rounds, 0, broadcaster->GetEndpoint().GetPort(), m_guestOut);
    }
    // The guest program for slot, joining the host at port and writing its lines to out; its pid (-1: none).
    pid_t SpawnGuest(u32 rounds, u32 slot, u16 port, const std::string& out)
    {
        ::setenv("ZYR_GUEST_SOURCE_DB", (m_scratch / "sourcedb").c_str(), 1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string portText = std::to_string(port);
        const std::string slotText = std::to_string(slot);
        const std::string roundText = std::to_string(rounds);
        const char* args[] = {ZYR_MATCH_GUEST, "127.0.0.1", portText.c_str(), slotText.c_str(), roundText.c_str(),
                              nullptr};
        pid_t pid = -1;
        if (::posix_spawn(&pid, ZYR_MATCH_GUEST, &actions, nullptr, const_cast<char**>(args), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    void StopGuest() { StopProcess(&m_guest); }
    static void StopProcess(pid_t* pid)
    {
        if (*pid <= 0)
            return;
        ::kill(*pid, SIGTERM);
        int status = 0;
        ::waitpid(*pid, &status, 0);
        *pid = -1;
    }
    // A second guest at slot that reaches the host through the UDP relay tool, which drops 5% of the datagrams
    // each way (its own seeded choices), admitted once it connects.
    void AdmitRelayedGuest(u32 rounds, u32 slot = kHostSlot)
    {
        m_relay = std::make_unique<CRelayProcess>(broadcaster->GetEndpoint().GetPort(), "0.05", "0", "0");
        ASSERT_NE(m_relay->frontPort, 0) << "the relay tool did not start";
        m_guestBOut = m_scratch / "guest_b.jsonl";
        m_guestB = SpawnGuest(rounds, slot, m_relay->frontPort, m_guestBOut);
        ASSERT_GT(m_guestB, 0) << "the second match_guest did not start";
        u64 id = ~0ull;
        for (int i = 0; i < 20000 && id == ~0ull; ++i)
        {
            Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (u64 other = broadcaster->NextPeer(kPeerIdSelf); other != kPeerIdInvalid;
                 other = broadcaster->NextPeer(other))
                if (broadcaster->IsPeerConnected(other) &&
                    (broadcaster->GetPeerGroups(other) & kQorPeerGroupMatch) == 0)
                    id = other;
        }
        ASSERT_NE(id, ~0ull) << "the relayed guest never connected";
        lobby.Admit(slot, id, broadcaster);
        broadcaster->GetPeerGroups(id) |= kQorPeerGroupMatch;
        lobby.entrants[slot].ints["guest"] = 1;
        server->AddPlayer(slot, slot, id, false);
        server->match.lobbySlots[slot].words[0] = 2;
    }
    // The host plays too: its own client, the server's child, with one local player at kHostSlot on the scripted
    // device. Frames then run through the match driver (the server's states are not noted then).
    void HostOwnClient()
    {
        SetHostedServer(server);
        lobby.entrants[kHostSlot].joined = true;
        lobby.entrants[kHostSlot].peer = kPeerIdSelf;
        // Without an online id, as the guest: the match keeps the player all the same.
        lobby.entrants[kHostSlot].ints["guest"] = 1;
        server->AddPlayer(kHostSlot, kHostSlot, kPeerIdSelf, false);
        server->match.lobbySlots[kHostSlot].words[0] = 2;
        m_hostUser.slot = kHostSlot;
        m_hostUser.inputIndex = 0;
        SQorClientSetup setup;
        setup.broadcaster = broadcaster;
        setup.serverPeer = kPeerIdSelf;
        setup.hostedLocally = true;
        setup.userDevices = {&m_hostDevice};
        setup.userEntries = {&m_hostUser};
        m_driver = std::make_unique<CQorMatchDriver>(setup, server);
        m_hostDevice.BindPlayer(m_driver->GetClient()->localPlayers[0]);
        const char* profile = R"({"loadout": [{"form": "brawler"}]})";
        ASSERT_EQ(m_hostProfile.ParseText(profile, std::strlen(profile)), kOk);
    }
    // One server frame paced to real time, the player states hashed by the tick just sent.
    void Step()
    {
        m_next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(m_next);
        if (m_driver != nullptr)
        {
            // The host's chooser answers each frame of the pre-round, as the front end's does.
            CQorClient* own = m_driver->GetClient();
            if (server->matchState == kMatchStatePreRound && own->phase == CQorClient::kPhaseChooser)
                own->localPlayers[0]->SendPreRoundClient(m_hostProfile, true);
            m_clock.now += 16667;
            m_driver->Frame(kStep);
            if (const SQorPlayerRecord* player = server->GetPlayer(0); player != nullptr && player->entityId != ~0ull)
                serverPlayerId = player->entityId;
            return;
        }
        if (bodies)
        {
            // No floor: the players float, and the guest's counts as landed once it plays.
            server->GetZone()->gravity = {0.0f, 0.0f, 0.0f};
            if (SQorPlayerRecord* guest = server->GetPlayer(kGuestSlot); guest != nullptr &&
                                                                          server->matchState == kMatchStatePlaying)
                guest->flags &= ~SQorPlayerRecord::kSpawning;
        }
        Pump();
        server->NetworkStep(kStep);
        NoteServerState();
        if (const SQorPlayerRecord* player = server->GetPlayer(0); player != nullptr && player->entityId != ~0ull)
            serverPlayerId = player->entityId;
        if (const SQorPlayerRecord* player = server->GetPlayer(kHostSlot);
            player != nullptr && player->entityId != ~0ull)
            serverSlot1Id = player->entityId;
        server->RunFibers(0.003f);
        server->Update(kStep);
        NoteServerState();
        server->StepPhysics(kStep);
        server->PostBotPlayers(kStep, &m_frameCounter);
        if (CTaskKernel* kernel = GetThreadTaskKernel(); kernel != nullptr)
            kernel->WaitForCounter(&m_frameCounter, "Master Game Sync");
        server->SyncBotPlayers();
    }
    // Keeps the eight player states (the guest's, the bot's, the empty slots') under the server's current game-state tick. A tick can be sent more than once
    // (the clock stands between rounds, and the round messages send states of their own), so each state is kept.
    void NoteServerState()
    {
        m_epoch += server->GameStateTick() < m_lastTick ? 1 : 0;
        m_lastTick = server->GameStateTick();
        serverHashes[{m_epoch, static_cast<i64>(m_lastTick)}].insert(
            {Fnv1a64(&server->match.playerStates[kGuestSlot], sizeof(SQorPlayerState)),
             Fnv1a64(&server->match.playerStates[kBotSlot], sizeof(SQorPlayerState))});
        serverSlot1Hashes[{m_epoch, static_cast<i64>(m_lastTick)}].insert(
            Fnv1a64(&server->match.playerStates[kHostSlot], sizeof(SQorPlayerState)));
    }
    // Runs server frames until the guest exits (its exit code). The wait ends on the exit: the guest's own frames
    // can fall far behind the server's on a loaded machine, so no count of server frames bounds it; only a guest
    // that has not exited after kExitWaitSeconds of wall time is taken as stopped (stopped, and -1).
    static constexpr int kExitWaitSeconds = 120;
    int WaitForGuest() { return WaitForProcess(&m_guest); }
    int WaitForProcess(pid_t* pid)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kExitWaitSeconds);
        while (*pid > 0 && std::chrono::steady_clock::now() < deadline)
        {
            Step();
            int status = 0;
            if (::waitpid(*pid, &status, WNOHANG) == *pid)
            {
                *pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        StopProcess(pid);
        return -1;
    }
    // Runs the match to its end and waits for the guest's exit (its code, -1 when it had to be stopped).
    // duringPlay, when given, runs after each frame of the match.
    int PlayToTheEnd(const std::function<void()>& duringPlay = nullptr)
    {
        const u8 start = 0;
        DeliverServerMessage(server, 3, kPeerIdSelf, &start, 1);
        m_next = std::chrono::steady_clock::now();
        for (int frame = 0; frame < 6000 && server->matchState != kMatchStateIdle; ++frame)
        {
            Step();
            // No client of the host says ready for the bots: the test does, so that a pre-round ends as soon as
            // the guest has answered.
            if (server->matchState == kMatchStatePreRound)
                for (const u32 slot : botSlots)
                    if (SQorPlayerRecord* bot = server->GetPlayer(slot))
                        bot->ready = true;
            // The test's level has no ground for the post-match drop: every player counts as landed at once, so
            // the server does not wait out its landing time-out; a test that must see the post-match on its
            // clients holds the landing until postMatchShown says they have (the time-out still ends the wait).
            if (server->matchState == kMatchStatePostMatch && (!postMatchShown || postMatchShown()))
                for (u32 slot = 0; slot < 8; ++slot)
                    if (SQorPlayerRecord* player = server->GetPlayer(slot))
                        player->flags |= SQorPlayerRecord::kPostMatchLanded;
            if (duringPlay)
                duringPlay();
        }
        return WaitForGuest();
    }
    // When set, PlayToTheEnd lets the post-match players land only once it is true.
    std::function<bool()> postMatchShown;
    // The guest's level and player carry the server's ids.
    void CheckIds(const SGuestLog& log)
    {
        EXPECT_TRUE(log.connected);
        EXPECT_NE(log.level, ~0ull);
        EXPECT_EQ(log.level, server->platformEntityId) << "the level carries the server's id";
        ASSERT_EQ(log.players.count(0), 1u);
        ASSERT_NE(serverPlayerId, ~0ull) << "the server made the guest's player";
        EXPECT_EQ(log.players.at(0), serverPlayerId) << "the guest's player carries the server's id";
    }
    // The checks every run makes: the guest's ids are the server's and its game states equal the server's.
    void CheckIdsAndStates(const SGuestLog& log)
    {
        CheckIds(log);
        u32 compared = 0;
        std::set<std::array<u64, 2>> distinct;
        for (const auto& [tick, slots] : log.hashes)
            if (auto found = serverHashes.find(tick); found != serverHashes.end())
            {
                const std::array<u64, 2> hash = {slots[kGuestSlot], slots[kBotSlot]};
                EXPECT_EQ(found->second.count(hash), 1u) << "epoch " << tick.first << " tick " << tick.second;
                ++compared;
                distinct.insert(hash);
            }
        EXPECT_GT(compared, 30u) << "the guest saw the server's game states";
        EXPECT_GT(distinct.size(), 1u) << "the player states changed while compared";
    }

    // Gives the server's players unit cubes as bodies (the guest gives its own players theirs).
    void GiveServerPlayersBodies()
    {
        bodies = true;
        s_cubes = &m_cubes;
        GetServerHooks().createEntityLocal = [](CQorServer* server, const char*, CSymbol64 asset, const char* kind,
                                                const CVector3& position, const CVector4&) -> u64
        {
            SQorEntity* entity = AddBodyEntity(server, s_cubes->Make(server->GetZone(), position, true));
            std::snprintf(entity->category, sizeof(entity->category), "%s", kind);
            entity->assetSymbol = asset;
            entity->flags |= SQorEntity::kFlagNetworked;
            entity->SetBodiesOwnerId(entity->id);
            return entity->id;
        };
    }

    // The data of a match whose players use their abilities: the class every player chooses (class 2) with a
    // scene (a client makes no player without one), a charge, a shield, a jump, a slam, tribs at the start and a
    // weapon that fires at the first press, the weapon,
    // the tribs the clients predict shots with, and a kill volume that holds the floor.
    void WriteAbilityData()
    {
        extraConfig += R"("tribspool": {"tribs": [[0, "tribsmall"]]},
            "kill_volume_defaults": {"height": -100.0, "time": 0.1, "radius": 100.0},)";
        WriteJson(m_json, "classes.json", R"({"classes": ["class_light", "class_heavy", "class_abilities"],
            "class_light": {}, "class_heavy": {},
            "class_abilities": {
                "resource": {"scene": "brawler_scene"},
                "fire": {"primary": "pea"},
                "spawn": {"starting_tribs": 12}, "collectables": {"max_tribs": 50},
                "charge": {"buildup": {"time": 0.2, "curve": {"s": 0.0}},
                           "strong": {"boosttime": 0.2, "attacktime": 0.3, "speed": 3.0, "charge_cooldown": 0.2},
                           "weak": {"boosttime": 0.2, "attacktime": 0.3, "speed": 3.0, "charge_cooldown": 0.2}},
                "shield": {"cost": 1.0, "limit": 1.0, "min_cost": 0.05, "recharge": 1.0},
                "jump": {"timeout": 1.0, "cooldown": 0.2, "velocity": 4.0, "airvel": 4.0, "slopelimit": 60.0,
                         "recover_slope": 60.0},
                "grab": {"regrab_delay": 0.0, "ground_angle": 60.0,
                         "slam": {"enabled": true, "intro": 0.1, "rise": 1.0, "fall": 2.0, "height": 0.0}},
                "throw": {"short": {"buildup": {"time": 0.1}}, "long": {"buildup": {"time": 0.1}}}}})");
        // No speed power: the players jump at their form's velocity.
        WriteJson(m_json, "powers.json", R"({
            "dash": {"cooldown": 2.0, "strength": 12.0},
            "shield": {"cooldown": 6.0, "duration": 3.0},
            "quake": {"cooldown": 10.0, "radius": 4.0}})");
        WriteJson(m_json, "weapons_definition.json", R"({
            "blaster": {"speed": 30.0, "ramp": 0.5, "damage": 10.0},
            "lobber": {"speed": 14.0, "ramp": 1.5, "damage": 25.0},
            "pea": {"clusters_per_shot": {"low": 1.0, "high": 1.0}, "tribs_per_cluster": {"low": 2.0, "high": 2.0},
                    "velocity": {"low": 10.0, "high": 10.0}, "timeout": 2.0, "initial_shot": true,
                    "initial_timeout": 0.3, "initial_rate": 0.1}})");
    }
    // What the server's record of a scripted player showed in play.
    struct SServerAbilities
    {
        bool charged = false;
        bool shielded = false;
        bool grabbed = false;
        bool slammed = false;
        bool jumped = false;
        bool fired = false;
        bool handed = false;
        bool thrown = false;
        u16 mostTribs = 0;
        // The record's grab start when first noted (a grab press moves it).
        u32 firstGrabStart = 0;
        bool noted = false;
    };
    // Notes the slot's record after a server frame of play; once the player has fired (after its grabs) and holds
    // no grab, the host hands it a crate to carry (the level holds nothing to grab).
    void NoteServerAbilities(u32 slot, SServerAbilities* seen)
    {
        SQorPlayerRecord* record = server->GetPlayer(slot);
        if (record == nullptr || server->matchState != kMatchStatePlaying || record->entityId == ~0ull)
            return;
        // The floor is no entity of the level, whose contact ends a spawn: a player standing on it has landed.
        if (const SQorEntity* form = server->FindEntity(record->entityId);
            form != nullptr && (form->flags & SQorEntity::kFlagStanding) != 0)
            record->flags &= ~SQorPlayerRecord::kSpawning;
        const u64 f = record->flags;
        constexpr u64 kGrab = SQorPlayerRecord::kGrabbing | SQorPlayerRecord::kGrabPending;
        // Charges and shields the match counted (a short one can begin and end within one frame's steps), and a
        // grab's start.
        auto counted = [&](const char* name) {
            const CQorStatCounter* counter = server->slotStats[slot].Find(CSymbol64(CSymbol64::HashString(name)));
            return counter != nullptr && counter->GetInt() > 0;
        };
        seen->charged = seen->charged || record->charge.charging || counted("ChargeTotal");
        seen->shielded = seen->shielded || (f & SQorPlayerRecord::kShieldRaised) != 0 || counted("ShieldTotal");
        if (!seen->noted)
            seen->firstGrabStart = record->grabStart;
        seen->noted = true;
        seen->grabbed = seen->grabbed || (f & kGrab) != 0 || record->grabStart != seen->firstGrabStart;
        seen->slammed = seen->slammed || (f & SQorPlayerRecord::kSlamming) != 0;
        // The jump's cooldown starts only with a jump taken.
        seen->jumped = seen->jumped || record->jumpTime > 0.0f;
        seen->fired = seen->fired || record->tribs < seen->mostTribs;
        seen->mostTribs = std::max(seen->mostTribs, record->tribs);
        seen->thrown = seen->thrown || (seen->handed && record->throwAnswered.any && record->carriedId == ~0ull);
        if (seen->handed || !seen->fired || (f & kGrab) != 0 ||
            record->carriedId != ~0ull)
            return;
        SQorEntity* entity = server->FindEntity(record->entityId);
        CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
        if (body == nullptr)
            return;
        body->UpdateCentre();
        SQorEntity* crate =
            AddBodyEntity(server, m_cubes.Make(server->GetZone(), body->centre + CVector3{0.0f, 2.0f, 0.0f}, true));
        ASSERT_NE(crate, nullptr);
        std::snprintf(crate->category, sizeof(crate->category), "%s", "object|crate");
        server->BeginGrab(slot, crate, false);
        seen->handed = record->carriedId == crate->id;
    }

    static constexpr f32 kStep = 1.0f / 60.0f;
    static constexpr u32 kGuestSlot = 0;
    static constexpr u32 kBotSlot = 2;
    static constexpr u32 kHostSlot = 1;
    CMapGameData data;
    // The bots' slots (set before Host).
    std::vector<u32> botSlots = {kBotSlot};
    // Members put at the front of the common configuration; whether the players have bodies.
    std::string extraConfig;
    bool bodies = false;
    static inline CCubeMaker* s_cubes = nullptr;
    pid_t m_guest = -1;
    std::string m_guestOut;
    std::chrono::steady_clock::time_point m_next;
    i32 m_lastTick = -1;
    u32 m_epoch = 0;
    // The guest's and the bot's states (the slots the server sends) by (epoch, tick).
    std::map<std::pair<u32, i64>, std::set<std::array<u64, 2>>> serverHashes;
    // The last id the server gave the guest's player (the record goes when the match ends).
    u64 serverPlayerId = ~0ull;
    // The relayed second guest (slot kHostSlot): its process, lines, relay, its state by (epoch, tick) and its
    // player's last id.
    pid_t m_guestB = -1;
    std::string m_guestBOut;
    std::unique_ptr<CRelayProcess> m_relay;
    std::map<std::pair<u32, i64>, std::set<u64>> serverSlot1Hashes;
    u64 serverSlot1Id = ~0ull;
    // The bodies a test gives the server's players (they outlive the server, which TearDown deletes).
    CCubeMaker m_cubes;
    // The players' cubes on the floor, centred on their origins.
    CCubeMaker m_centredCubes{true};
    // The generator of the server's random placements.
    CRandom m_random{1234};
    // The host's own client (null: the host only serves), its user and device, and the profile its chooser sends.
    std::unique_ptr<CQorMatchDriver> m_driver;
    SQorUserEntry m_hostUser;
    CTimelineDevice m_hostDevice;
    CJson m_hostProfile;
    // The screens the host's client writes (null: no script host), made before and gone after its client.
    std::unique_ptr<CScriptHostScope> m_scripts;
};

TEST_F(CGuestMatchTest, AGuestProgramPlaysOneRoundInStepWithTheHost)
{
    // Two seconds of play: enough game states to compare on a loaded machine, where the guest misses frames.
    Host(1, 2);
    ASSERT_GT(m_guest, 0);
    EXPECT_EQ(PlayToTheEnd(), 0) << "the guest saw the match end after its round";
    const SGuestLog log = ReadGuestLog(m_guestOut);
    EXPECT_EQ(log.phases, (std::vector<u32>{0, 1, 2, 3, 4, 5, 7, 8, 9}));
    EXPECT_EQ(log.readies, 1u) << "one ready answer for the one round preparation";
    EXPECT_EQ(log.rounds, 1);
    ASSERT_EQ(log.players.count(kGuestSlot), 1u);
    const std::string spawn = std::to_string(log.players.at(kGuestSlot)) + ":events|player|first_spawn";
    EXPECT_EQ(std::count(log.events.begin(), log.events.end(), spawn), 1) << "the round's start spawned the player";
    // Whether the guest ever went 500 ms without an update depends on the machine's load, not on the code: the
    // default run leaves it unchecked (the long run checks it).
    CheckIdsAndStates(log);
}

// The host plays with its own client (hosted locally, sharing the server's entities) beside the guest and the bot:
// both clients go through the round's phases in order, and the host's answers reach the server from itself.
TEST_F(CGuestMatchTest, TheHostsOwnClientAndAGuestPlayARoundTogether)
{
    Host(1, 2);
    ASSERT_GT(m_guest, 0);
    HostOwnClient();
    CQorClient* own = m_driver->GetClient();
    EXPECT_NE(own->flags & kQorEnvHosting, 0u) << "hosted locally";
    EXPECT_EQ(own->parent, static_cast<SQorEnvironment*>(server));
    // The host's player walks forward: its input goes to the server from itself.
    m_hostDevice.Set("PlayerF", 1.0f);
    std::set<i32> hostForwards;
    EXPECT_EQ(PlayToTheEnd([&] {
                  i32 forward = 0;
                  std::memcpy(&forward, reinterpret_cast<const u8*>(&server->match.playerStates[kHostSlot]) + 132,
                              sizeof(forward));
                  if (server->matchState == kMatchStatePlaying)
                      hostForwards.insert(forward);
              }),
              0)
        << "the guest saw the match end after its round";
    EXPECT_EQ(hostForwards.count(127), 1u) << "the host's full forward reached its state";
    std::vector<u32> trail;
    for (u64 i = 0; i < own->phaseChanges; ++i)
        trail.push_back(own->GetPhaseChange(i));
    EXPECT_EQ(trail, (std::vector<u32>{1, 2, 3, 4, 5, 7, 8, 9})) << "the host's own client";
    EXPECT_EQ(own->readySent, 1u);
    const SGuestLog log = ReadGuestLog(m_guestOut);
    EXPECT_EQ(log.phases, (std::vector<u32>{0, 1, 2, 3, 4, 5, 7, 8, 9})) << "the guest";
    EXPECT_EQ(log.rounds, 1);
    // The driver runs the frame's steps in one call, so the states the server sent are not seen tick by tick
    // here; the other runs compare them.
    CheckIds(log);
}

TEST_F(CGuestMatchTest, AGuestWhoseHostDropsItStopsWithAFailure)
{
    Host(1, 1);
    ASSERT_GT(m_guest, 0);
    u64 guestPeer = ~0ull;
    for (u64 peer = broadcaster->NextPeer(kPeerIdSelf); peer != kPeerIdInvalid; peer = broadcaster->NextPeer(peer))
        if ((broadcaster->GetPeerGroups(peer) & kQorPeerGroupMatch) != 0)
            guestPeer = peer;
    ASSERT_NE(guestPeer, ~0ull);
    // The host drops a guest that has seen the connection (its side of the handshake can end later than the
    // host's on a loaded machine).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ReadGuestLog(m_guestOut).connected && std::chrono::steady_clock::now() < deadline)
    {
        Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(ReadGuestLog(m_guestOut).connected);
    broadcaster->Disconnect(guestPeer);
    m_next = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForGuest(), 1) << "the guest saw its host go and stopped without a match end";
    const SGuestLog log = ReadGuestLog(m_guestOut);
    EXPECT_TRUE(log.connected);
    EXPECT_EQ(log.rounds, 0);
}

TEST_F(CGuestMatchTest, AGuestProgramPlaysTwoRoundsToThePostMatch)
{
    Host(2, 1);
    ASSERT_GT(m_guest, 0);
    EXPECT_EQ(PlayToTheEnd(), 0) << "the guest saw the match end after both rounds";
    const SGuestLog log = ReadGuestLog(m_guestOut);
    ASSERT_GE(log.phases.size(), 9u);
    // Each round: prepared, chooser, transition, show, played, then the post-round between rounds; then the
    // post-match and the end.
    EXPECT_EQ(std::vector<u32>(log.phases.begin(), log.phases.begin() + 6), (std::vector<u32>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(std::vector<u32>(log.phases.end() - 3, log.phases.end()), (std::vector<u32>{7, 8, 9}));
    EXPECT_EQ(std::count(log.phases.begin(), log.phases.end(), 5u), 2) << "two rounds played";
    EXPECT_NE(std::find(log.phases.begin(), log.phases.end(), 6u), log.phases.end()) << "a post-round between";
    EXPECT_EQ(log.readies, 2u) << "one ready answer per round preparation";
    EXPECT_EQ(log.rounds, 2);
    EXPECT_EQ(log.lagged, 0);
    CheckIdsAndStates(log);
}

// Two guests and a bot: guest A joins directly, guest B through the UDP relay tool, which drops 5% of the
// datagrams each way. Both follow the server's phases through two rounds, the post-match and the awards, carry
// its ids, and every game state B logged (its own player's) is the server's of that tick.
TEST_F(CGuestMatchTest, TwoGuestsOneThroughALossyRelayPlayTwoRounds)
{
    Host(2, 1);
    ASSERT_GT(m_guest, 0);
    AdmitRelayedGuest(2);
    EXPECT_EQ(PlayToTheEnd(), 0) << "guest A saw the match end after both rounds";
    EXPECT_EQ(WaitForProcess(&m_guestB), 0) << "guest B saw the match end after both rounds";
    const SGuestLog a = ReadGuestLog(m_guestOut);
    const SGuestLog b = ReadGuestLog(m_guestBOut);
    for (const SGuestLog* log : {&a, &b})
    {
        SCOPED_TRACE(log == &a ? "guest A" : "guest B");
        ASSERT_GE(log->phases.size(), 9u);
        EXPECT_EQ(std::vector<u32>(log->phases.begin(), log->phases.begin() + 6),
                  (std::vector<u32>{0, 1, 2, 3, 4, 5}));
        EXPECT_EQ(std::vector<u32>(log->phases.end() - 3, log->phases.end()), (std::vector<u32>{7, 8, 9}));
        EXPECT_EQ(std::count(log->phases.begin(), log->phases.end(), 5u), 2) << "two rounds played";
        EXPECT_EQ(log->rounds, 2);
        EXPECT_EQ(log->readies, 2u) << "one ready answer per round preparation";
        EXPECT_EQ(log->level, server->platformEntityId) << "the level carries the server's id";
    }
    EXPECT_EQ(b.phases, a.phases) << "the relayed guest went through the same phases";
    CheckIdsAndStates(a);
    ASSERT_EQ(b.players.count(kHostSlot), 1u);
    ASSERT_NE(serverSlot1Id, ~0ull);
    EXPECT_EQ(b.players.at(kHostSlot), serverSlot1Id) << "B's player carries the server's id";
    ASSERT_EQ(b.players.count(kGuestSlot), 1u);
    EXPECT_EQ(b.players.at(kGuestSlot), serverPlayerId) << "B sees A's player by the server's id";
    u32 compared = 0;
    for (const auto& [tick, slots] : b.hashes)
        if (auto found = serverSlot1Hashes.find(tick); found != serverSlot1Hashes.end())
        {
            EXPECT_EQ(found->second.count(slots[kHostSlot]), 1u) << "epoch " << tick.first << " tick " << tick.second;
            ++compared;
        }
    EXPECT_GT(compared, 20u) << "B saw the server's game states through the relay";
}

// The host plays with its own client, graphics forced on and its HUD drawing on a recording canvas, beside two bots,
// a direct guest and a guest through the lossy relay, for two rounds: every client follows the server's phases,
// the host's HUD shows the round timer and tags the others in play, its kill feed names each other player that
// fell, the post-match view tags the landed players, the scoreboard, the waves and the award pages reach their
// screens, and nothing drawn is not a number. The players stand on a floor; in the second round the host's player
// and guest B play the ability script: the server charges, shields, jumps, grabs, slams and fires for each and takes
// its toss, every jump and shot each client predicted is answered with none left waiting, and each toss is
// acknowledged as accepted.
TEST_F(CGuestMatchTest, TheHostsHudPlaysTwoRoundsWithADirectAndARelayedGuest)
{
    m_scripts = std::make_unique<CScriptHostScope>();
    const std::string texts = "game_text <- { [" + std::to_string(static_cast<i64>(CSymbol64::HashString("has_died"))) +
                              "] = \"has died\" };\ngame_color <- {};\n";
    ASSERT_NE(m_scripts->Load("text_data", texts.c_str()), nullptr);
    CSquirrelScript* notificator = m_scripts->Load("ui_notificator", R"(
class central_notification { message = null; bold = null; color = null; timeleft = 0.0; scalefx = false;
    constructor() { message = ["", "", ""]; bold = [false, false, false]; color = [0, 0, 0]; } }
c_viewp0 <- []; lt_viewp0 <- [];
)");
    CSquirrelScript* scoreboard = m_scripts->Load("scoreboard", "setup <- false; current_wave <- -1;\n");
    CSquirrelScript* levelPage =
        m_scripts->Load("level_experience", "stats <- [{}]; io <- {state = 0}; viewports <- 0;\n");
    CSquirrelScript* prestigePage = m_scripts->Load("prestige", "stats <- [{}]; io <- {state = 0}; viewports <- 0;\n");
    ASSERT_NE(notificator, nullptr);
    ASSERT_NE(scoreboard, nullptr);
    ASSERT_NE(levelPage, nullptr);
    ASSERT_NE(prestigePage, nullptr);
    WriteJson(m_json, "hud_config.json", R"({"smarttags": {"fadetime": 0.2, "small_transit": 0.1},
        "round_info": {"sequence": {"layers": [{"name": "roundn", "text": ""}, {"name": "roundt", "text": ""}]}}})");
    WriteJson(m_json, "postmatchtags_config.json", R"({"smarttags": {"fadetime": 0.2, "small_transit": 0.1}})");
    WriteAbilityData();
    // Two bots.
    constexpr u32 kSecondBotSlot = 4;
    botSlots.push_back(kSecondBotSlot);
    // Rounds long enough for the ability script once the players have spawned, with time for the script's wait for
    // the shield.
    static_assert(kQorAbilityScriptFrames + 120 < 10 * 60);
    Host(2, 10);
    ASSERT_GT(m_guest, 0);
    constexpr u32 kRelayedSlot = 3;
    // Guest B runs with graphics forced on: its HUD draws on a recording canvas of its own.
    ::setenv("ZYR_GUEST_GRAPHICS", "1", 1);
    ::setenv("ZYR_GUEST_ABILITIES", "1", 1);
    AdmitRelayedGuest(2, kRelayedSlot);
    ::unsetenv("ZYR_GUEST_GRAPHICS");
    ::unsetenv("ZYR_GUEST_ABILITIES");
    HostOwnClient();
    CQorClient* own = m_driver->GetClient();
    CFloorMaker floor;
    const CPhZone* floorZone = nullptr;
    SServerAbilities hostSeen;
    SServerAbilities relayedSeen;
    SQorAbilityWatch hostWatch;
    i64 hostScriptFrames = 0;
    // The accepted throw acknowledgements the host's broadcaster delivered for the host's slot.
    struct SThrowAcks
    {
        u64 accepted = 0;
        static void On(void* owner, const SBroadcastEnvelope& envelope)
        {
            const u8 bits = static_cast<const u8*>(envelope.fixed)[4];
            static_cast<SThrowAcks*>(owner)->accepted += bits == (kHostSlot | 0x10) ? 1 : 0;
        }
    } hostThrowAcks;
    broadcaster->AddListener(ZYR_SYM("SQorThrowAck").Value(), 1,
                             MakeBroadcastCallback<5>(&hostThrowAcks, &SThrowAcks::On), 0);
    // Names for the feed to show.
    const char* names[5] = {"Ann", "Bea", "Cid", "Dot", "Eve"};
    for (u32 slot = 0; slot < 5; ++slot)
        lobby.entrants[slot].name = names[slot];
    CRecordingHudCanvas canvas;
    own->showsGraphics = true;
    own->hudCanvas = &canvas;
    u64 hudFrames = 0;
    bool timerShown = false;
    bool tagged = false;
    bool postMatchView = false;
    bool postMatchTagsDrawn = false;
    u64 nanCalls = 0;
    // The post-match ends once both clients with graphics have drawn its name tags: a guest far behind the server
    // would otherwise take the post-match, the awards and the end in one frame.
    postMatchShown = [&] { return postMatchTagsDrawn && ReadGuestLog(m_guestBOut).postMatchTagsShown; };
    // From a third of a second into the first round every player falls once (cause 2): the slots and the guests'
    // player ids the server killed.
    int playingFrames = 0;
    u32 killedSlots = 0;
    std::set<u64> killedGuests;
    EXPECT_EQ(PlayToTheEnd([&] {
                  for (const std::string& call : canvas.calls)
                  {
                      nanCalls += call.find("nan") != std::string::npos ? 1 : 0;
                      timerShown = timerShown || (call.rfind("text 0:0", 0) == 0 && own->phase == 5);
                      postMatchTagsDrawn = postMatchTagsDrawn || (own->phase == CQorClient::kPhasePostMatch &&
                                                                  call.rfind("subwindow smart_tags", 0) == 0);
                  }
                  canvas.calls.clear();
                  // The host's player plays the ability script in the second round while it is active; the events
                  // of its accepted tosses are counted.
                  u32 roundsPlayed = 0;
                  for (u64 i = 0; i < own->phaseChanges; ++i)
                      roundsPlayed += own->GetPhaseChange(i) == CQorClient::kPhasePlaying ? 1 : 0;
                  const SQorLocalPlayer* hostPlayer = own->localPlayers.empty() ? nullptr : own->localPlayers[0];
                  const bool scripted = roundsPlayed >= 2 && own->phase == CQorClient::kPhasePlaying &&
                                        hostPlayer != nullptr && hostPlayer->HasActiveEntity();
                  const i64 scriptFrame = scripted ? hostScriptFrames : -1;
                  if (scripted)
                      hostScriptFrames = QorAbilityNextFrame(
                          static_cast<u32>(hostScriptFrames),
                          SQorPlayerStateView(own->currentState.players[kHostSlot]).Has(kStateCanShield));
                  for (const char* control : kQorAbilityControls)
                      m_hostDevice.Set(control, scriptFrame >= 0
                                                    ? QorAbilityControl(control, static_cast<u32>(scriptFrame))
                                                    : 0.0f);
                  if (hostPlayer != nullptr)
                      hostWatch.Note(*hostPlayer);
                  NoteServerAbilities(kHostSlot, &hostSeen);
                  NoteServerAbilities(kRelayedSlot, &relayedSeen);
                  // The level has a floor; the players have no bodies of their own here: each gets a cube that
                  // stands on the floor once it plays, in a row in front of the host's player, so that the host's
                  // camera has them to see and tag.
                  if (CPhZone* zone = server->GetZone(); zone != nullptr && zone != floorZone)
                  {
                      ASSERT_TRUE(floor.Make(zone));
                      floorZone = zone;
                  }
                  for (u32 slot : {kGuestSlot, kHostSlot, kBotSlot, kRelayedSlot, kSecondBotSlot})
                      if (SQorPlayerRecord* player = server->GetPlayer(slot);
                          server->matchState == kMatchStatePlaying && player != nullptr)
                          if (SQorEntity* entity = server->FindEntity(player->entityId);
                              entity != nullptr && (entity->bodySet == nullptr || PhGetBody(entity->bodySet->rootBody) == nullptr))
                          {
                              if (entity->bodySet == nullptr)
                                  entity->bodySet = NewFromCurrent<SQorBodySet>();
                              const SPhItemHandle body =
                                  m_centredCubes.Make(server->GetZone(), FloorSpotOfSlot(slot));
                              MakeStandingBox(PhGetBody(body), true);
                              entity->flags |= SQorEntity::kFlagGroundFilter;
                              entity->bodySet->bodies.Add(body);
                              entity->bodySet->rootBody = body;
                          }
                  if (server->matchState == kMatchStatePlaying && ++playingFrames >= 20 && playingFrames < 50)
                      for (u32 slot : {kGuestSlot, kHostSlot, kBotSlot, kRelayedSlot, kSecondBotSlot})
                          if (SQorPlayerRecord* player = server->GetPlayer(slot);
                              player != nullptr && player->entityId != ~0ull && (killedSlots & (1u << slot)) == 0)
                          {
                              killedSlots |= 1u << slot;
                              if (slot == kGuestSlot || slot == kRelayedSlot)
                                  killedGuests.insert(player->entityId);
                              server->KillPlayer(player, 2);
                          }
                  if (own->localPlayers.empty() || own->localPlayers[0]->hud == nullptr)
                      return;
                  hudFrames = own->localPlayers[0]->hud->frames;
                  SQorSmartTagSet& tags = own->localPlayers[0]->hud->hud.smartTags;
                  for (u32 slot : {kGuestSlot, kBotSlot, kRelayedSlot, kSecondBotSlot})
                      if (const u64 id = own->playerIds[slot]; id != ~0ull)
                          tagged = tagged || tags.tags.Find(id) != nullptr || tags.markers.Find(id) != nullptr;
                  postMatchView = postMatchView || own->GetPostMatchCamera() != nullptr;
              }),
              0)
        << "guest A saw the match end after both rounds";
    EXPECT_EQ(WaitForProcess(&m_guestB), 0) << "guest B saw the match end after both rounds";
    broadcaster->RemoveListenersOf(&hostThrowAcks);

    std::vector<u32> trail;
    for (u64 i = 0; i < own->phaseChanges; ++i)
        trail.push_back(own->GetPhaseChange(i));
    const SGuestLog a = ReadGuestLog(m_guestOut);
    const SGuestLog b = ReadGuestLog(m_guestBOut);
    EXPECT_EQ(std::count(trail.begin(), trail.end(), 5u), 2) << "the host's client played two rounds";
    ASSERT_GE(trail.size(), 3u);
    EXPECT_EQ(std::vector<u32>(trail.end() - 3, trail.end()), (std::vector<u32>{7, 8, 9}));
    EXPECT_EQ(std::vector<u32>(a.phases.begin() + 1, a.phases.end()), trail) << "guest A followed the same phases";
    EXPECT_EQ(b.phases, a.phases) << "guest B followed the same phases";
    CheckIds(a);
    ASSERT_EQ(b.players.count(kRelayedSlot), 1u);
    EXPECT_EQ(b.level, server->platformEntityId);
    EXPECT_EQ(b.rounds, 2);
    EXPECT_GT(hudFrames, 0u);
    EXPECT_TRUE(timerShown) << "the round timer was drawn in play";
    EXPECT_TRUE(tagged) << "the host's HUD tagged or marked another player";
    EXPECT_TRUE(postMatchView) << "the post-match camera stood";
    EXPECT_TRUE(postMatchTagsDrawn) << "the post-match tags were drawn";
    EXPECT_EQ(own->GetPostMatchCamera(), nullptr) << "the awards state removed it";
    EXPECT_EQ(nanCalls, 0u) << "a HUD value was not a number";
    // Guest B's HUD: drawn every frame it presented, the round timer in play, the post-match name tags, no value
    // that is not a number; guest A has no graphics and draws nothing.
    EXPECT_GT(b.hud[0], 0) << "B's HUD frames";
    EXPECT_GT(b.hud[1], 0) << "B drew the round timer in play";
    EXPECT_GT(b.hud[3], 0) << "B drew the post-match name tags";
    EXPECT_EQ(b.hud[4], 0) << "a value B's HUD drew was not a number";
    EXPECT_EQ(a.hud[0], -1) << "A runs without graphics";
    // The host's kill feed: each other player's fall (no killer) as the victim's name and "has died", the host's
    // own falls in no feed entry. The test's players fall again by themselves (the level has no floor), so each
    // name can come more than once.
    std::map<std::string, u32> feed;
    const u64 entries = notificator->GetSize("lt_viewp0");
    for (u64 entry = 0; entry < entries; ++entry)
    {
        std::string line;
        for (int part = 0; part < 3; ++part)
            line += std::string(notificator->GetString(
                        ("lt_viewp0[" + std::to_string(entry) + "]|message[" + std::to_string(part) + "]").c_str(), "",
                        false)) +
                    "|";
        ++feed[line];
    }
    EXPECT_EQ(feed.size(), 4u) << ::testing::PrintToString(feed);
    for (u32 slot : {kGuestSlot, kBotSlot, kRelayedSlot, kSecondBotSlot})
        EXPECT_EQ(feed.count(std::string(names[slot]) + "|has died||"), 1u) << ::testing::PrintToString(feed);
    // The scoreboard's groups (each slot its own alliance), the waves and the level page of the one local player.
    EXPECT_EQ(scoreboard->GetInteger("alliance_count", -1, false), 5);
    EXPECT_GE(scoreboard->GetInteger("current_wave", -1, false), 0) << "the post-match waves reached the screen";
    EXPECT_EQ(levelPage->GetInteger("viewports", -1, false), 1);
    EXPECT_EQ(prestigePage->GetInteger("viewports", -1, false), 1);
    EXPECT_EQ(levelPage->GetInteger("io|state", -1, false), 2) << "the level page was shown";
    // The server killed every player, the host's own included (it has an entity to lose); each guest played the
    // deaths of both guests' players (the guests make no entity of the host's or the bot's player).
    const u32 all = (1u << kGuestSlot) | (1u << kHostSlot) | (1u << kBotSlot) | (1u << kRelayedSlot) |
                    (1u << kSecondBotSlot);
    ASSERT_EQ(killedSlots, all) << "slots killed: " << killedSlots;
    ASSERT_EQ(killedGuests.size(), 2u);
    for (const SGuestLog* log : {&a, &b})
        for (const u64 id : killedGuests)
        {
            const std::string prefix = std::to_string(id) + ":events|player|notification|";
            EXPECT_TRUE(std::any_of(log->events.begin(), log->events.end(), [&](const std::string& e) {
                return e == prefix + "suicide" || e == prefix + "falling_death" || e == prefix + "smashed_death";
            })) << (log == &a ? "guest A" : "guest B") << " saw player " << id << " die";
        }
    // The abilities: the server's side of the host's scripted player.
    EXPECT_TRUE(hostSeen.charged) << "the host's player charged";
    EXPECT_TRUE(hostSeen.grabbed) << "the host's player grabbed";
    EXPECT_TRUE(hostSeen.fired) << "the host's player fired";
    EXPECT_TRUE(hostSeen.handed) << "the host's player was handed a crate";
    EXPECT_TRUE(hostSeen.thrown) << "the host's player tossed it";
    EXPECT_TRUE(hostSeen.shielded) << "the host's player raised its shield";
    EXPECT_TRUE(hostSeen.jumped) << "the host's player jumped";
    EXPECT_TRUE(hostSeen.slammed) << "the host's player slammed";
    // The host's client: every jump and shot it predicted was answered and none waits; its toss was accepted.
    const SQorLocalPlayer& host = *own->localPlayers[0];
    EXPECT_GT(hostWatch.jumpsRequested, 0u);
    EXPECT_EQ(hostWatch.jumpsAnswered, hostWatch.jumpsRequested);
    EXPECT_FALSE(hostWatch.jumpOpen);
    EXPECT_GT(host.predictedShots, 0u);
    EXPECT_EQ(SQorAbilityWatch::PendingShots(host), 0u);
    EXPECT_TRUE(host.predictedTribs.empty());
    EXPECT_GT(hostThrowAcks.accepted, 0u) << "the host's toss was acknowledged as accepted";
    // Guest B through the lossy relay: the server's side of its scripted player, then what its client saw.
    for (const auto& [seen, what] : std::initializer_list<std::pair<bool, const char*>>{
             {relayedSeen.charged, "charged"}, {relayedSeen.grabbed, "grabbed"}, {relayedSeen.fired, "fired"},
             {relayedSeen.handed, "was handed a crate"}, {relayedSeen.thrown, "tossed it"},
             {relayedSeen.shielded, "raised its shield"}, {relayedSeen.jumped, "jumped"},
             {relayedSeen.slammed, "slammed"}})
        EXPECT_TRUE(seen) << "B's player " << what;
    EXPECT_GT(b.abilities[0], 0) << "B's jump requests";
    EXPECT_EQ(b.abilities[1], b.abilities[0]) << "B's jumps answered";
    EXPECT_EQ(b.abilities[2], 0) << "a jump of B's still waits";
    EXPECT_GT(b.abilities[3], 0) << "B's predicted shots";
    EXPECT_EQ(b.abilities[5], 0) << "B's shots still waiting";
    EXPECT_EQ(b.abilities[6], 0) << "B's client-only tribs still waiting";
    EXPECT_GT(b.abilities[8], 0) << "B's toss was acknowledged as accepted";
}

// The guest's "PlayerF" control reads 1 all the time: its input carries a full forward stick to the server, whose
// state of the guest's player (which the guest mirrors tick by tick) holds it as 127, and the guest's player body
// moves along the aim the guest sent. Both sides' players are unit cubes without gravity, in a kill volume wide
// enough for the walk.
TEST_F(CGuestMatchTest, AGuestHoldingForwardShowsItInItsPlayerStateAndMovesItsBodyAlongItsAim)
{
    extraConfig = R"("kill_volume_defaults": {"height": -100.0, "time": 0.1, "radius": 100.0},)";
    ::setenv("ZYR_GUEST_FORWARD", "1", 1);
    ::setenv("ZYR_GUEST_BODIES", "1", 1);
    Host(1, 2);
    ::unsetenv("ZYR_GUEST_FORWARD");
    ::unsetenv("ZYR_GUEST_BODIES");
    ASSERT_GT(m_guest, 0);
    GiveServerPlayersBodies();
    std::set<i32> forwards;
    CVector3 along = {0.0f, 0.0f, 0.0f};
    EXPECT_EQ(PlayToTheEnd([&] {
                  if (server->matchState != kMatchStatePlaying)
                      return;
                  i32 forward = 0;
                  std::memcpy(&forward, reinterpret_cast<const u8*>(&server->match.playerStates[kGuestSlot]) + 132,
                              sizeof(forward));
                  forwards.insert(forward);
                  if (const SQorPlayerRecord* guest = server->GetPlayer(kGuestSlot))
                      along = {guest->latestInput.Read<f32>(28), guest->latestInput.Read<f32>(32),
                               guest->latestInput.Read<f32>(36)};
              }),
              0);
    EXPECT_EQ(forwards.count(127), 1u) << "the guest's full forward reached its state";
    EXPECT_EQ(*forwards.rbegin(), 127) << "nothing beyond the full stick";
    const SGuestLog log = ReadGuestLog(m_guestOut);
    CheckIdsAndStates(log);
    ASSERT_NEAR(Dot(along, along), 1.0f, 1e-4f) << "the guest's aim";
    // From half a second into play, when the server's stream has placed the guest's body.
    ASSERT_GE(log.bodyAt.size(), 60u) << "the guest wrote its body in play";
    const CVector3 moved = log.bodyAt.back() - log.bodyAt[30];
    const f32 ahead = Dot(moved, along);
    EXPECT_GT(ahead, 1.0f) << "the guest's body moved forward";
    EXPECT_LT(Length(moved - along * ahead), 0.05f * ahead) << "and only forward";
}

TEST_F(CGuestMatchTest, AGuestSeesItsPlayerFallAndTheServersReviveBringItBack)
{
    Host(1, 4);
    ASSERT_GT(m_guest, 0);
    int playingFrames = 0;
    u64 killedId = ~0ull;
    EXPECT_EQ(PlayToTheEnd([&] {
                  SQorPlayerRecord* player = server->GetPlayer(kGuestSlot);
                  if (server->matchState != kMatchStatePlaying || player == nullptr)
                      return;
                  ++playingFrames;
                  // Half a second into play, the guest's player falls (cause 2); the server's next bounds check
                  // revives it, which needs a body to place (the test's player has none of its own). The level
                  // has no ground, so gravity is turned off: the revived player stays up, and active, to the end
                  // of play rather than for the short spell a loaded guest could miss between two of its frames.
                  if (playingFrames == 30)
                  {
                      SQorEntity* entity = server->FindEntity(player->entityId);
                      ASSERT_NE(entity, nullptr);
                      if (entity->bodySet == nullptr)
                          entity->bodySet = NewFromCurrent<SQorBodySet>();
                      const SPhItemHandle body = m_cubes.Make(server->GetZone(), {0.0f, 1.0f, 0.0f});
                      entity->bodySet->bodies.Add(body);
                      entity->bodySet->rootBody = body;
                      killedId = player->entityId;
                      server->KillPlayer(player, 2);
                      server->GetZone()->gravity = {0.0f, 0.0f, 0.0f};
                  }
              }),
              0);
    ASSERT_NE(killedId, ~0ull) << "the guest's player was killed in play";
    const SGuestLog log = ReadGuestLog(m_guestOut);
    // Active, gone after the fall, and active again once revived.
    const auto first = std::find(log.activeIds.begin(), log.activeIds.end(), killedId);
    ASSERT_NE(first, log.activeIds.end()) << "the killed player was the guest's active player";
    const auto gone = std::find(first, log.activeIds.end(), ~0ull);
    ASSERT_NE(gone, log.activeIds.end()) << "the fall left the slot without an active player";
    // A fall has no killer: the guest's player plays the suicide notification.
    EXPECT_GE(std::count(log.events.begin(), log.events.end(),
                         std::to_string(killedId) + ":events|player|notification|suicide"),
              1);
    const auto back = std::find_if(gone, log.activeIds.end(), [](u64 id) { return id != ~0ull; });
    ASSERT_NE(back, log.activeIds.end()) << "the revive made a player active again";
    EXPECT_EQ(*back, killedId);
    EXPECT_EQ(log.activePhases[static_cast<u64>(back - log.activeIds.begin())], CQorClient::kPhasePlaying)
        << "in play, not by the post-match's freeze";
    CheckIdsAndStates(log);
}
} // namespace
} // namespace NZyrQorTest
