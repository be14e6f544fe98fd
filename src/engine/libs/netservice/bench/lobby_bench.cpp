// The lobby's per-frame cost and join latency.
//
// BM_LobbyUpdateEntrantChange: a host with 8 joined slots changes one entrant's 1 KB data a frame; the frame is
// the lobby's update (dump and send of the entrant state) and the broadcaster's (the state delivered back to the
// lobby, parsed and relayed). BM_JanssonDumpAndLoad does what that frame needs of JSON with jansson alone: dump the
// same entrant data and parse it back. The ratio of the two is the lobby's overhead over the JSON work.
//
// BM_JoinLocal: a host in local mode registers, starts its session and joins it with its own user (from
// RegisterHost to its entrant owning slot 0). BM_JoinThroughService: a member on loopback joins that host with its
// player sessions from the online services stand-in (from JoinHost to the host's acceptance). The median and 99th
// percentile are reported (ms), over real sockets and the broadcaster's own clock.
#include "../../broadcast/tests/broadcast_test_support.h"
#include "../../network/tests/peer_process.h"
#include "broadcast/broadcaster.h"
#include "containers/error_db.h"
#include "netservice/lobby_messages.h"
#include "netservice/ns_lobby.h"
#include "netservice/ns_provider.h"
#include "tcp_broadcast/tcp_broadcaster.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Makes sure the calling thread has an error database before a benchmark uses the engine. It is
// created once and left in place, so later benchmarks on the same thread find it.
struct SErrorDbScope
{
    SErrorDbScope()
    {
        if (GetThreadErrorDb() == nullptr)
            CreateThreadErrorDb();
    }
};

// Slot assigner for the benchmark hosts: object is the lobby itself. Adds free slots from the
// lowest up until the list holds the wanted number or the slots run out. It returns kOk either
// way, so a short list is the only sign of a full lobby.
ErrCode GrantFirstFree(void* object, u64 wanted, std::vector<u64>* slots)
{
    auto* lobby = static_cast<CNSLobby*>(object);
    for (u64 slot = 0; slot < lobby->GetHostSlotCount() && slots->size() < wanted; ++slot)
        if (lobby->GetHostSlotState(slot) == SNSLobbyHostSlot::kFree)
            slots->push_back(slot);
    return kOk;
}

// 1 KB of entrant data: a few fields and a text that changes every frame.
std::string Blob(u64 frame)
{
    // The letter repeats after 26 frames, but the number behind it makes each text unique: frame
    // 27 gives 960 times 'b' and then 27.
    std::string text(960, 'a' + static_cast<char>(frame % 26));
    text += std::to_string(frame);
    return text;
}

void BM_LobbyUpdateEntrantChange(benchmark::State& state)
{
    SErrorDbScope errors;
    SManualClock clock;
    CTestStation host("H", &clock, true);
    CNSLobby lobby(host.broadcaster);
    // The assigner carries the lobby as its object, and GrantFirstFree casts it back to that type.
    lobby.RegisterHost(ZYR_SYM("eu"), ZYR_SYM("v1"), 8, nullptr, SNSSlotAssigner{&lobby, &GrantFirstFree}, true);
    std::vector<SNSOnlineId> ids;
    for (i64 i = 0; i < 8; ++i)
        ids.push_back(SNSOnlineId{kProviderDemo, 100 + i});
    CJson settings;
    // A few frames let the registration finish before the session starts. The clock is manual, so
    // time passes for the broadcaster only where it is advanced here.
    for (int i = 0; i < 3; ++i)
    {
        clock.now += 12000;
        host.broadcaster->Update();
        lobby.Update(0.0f);
    }
    lobby.StartHostedSession(ids.data(), ids.size(), 8, settings);
    for (int i = 0; i < 10; ++i)
    {
        clock.now += 12000;
        host.broadcaster->Update();
        lobby.Update(0.0f);
    }
    // Without the eight entrants the loop would time a nearly idle lobby, so the benchmark is
    // skipped with a message instead.
    if (lobby.CountOccupiedSlots() != 8)
    {
        state.SkipWithError("the host's 8 users did not join");
        return;
    }
    // Gives each entrant the same small fields the JSON benchmark uses, with teams alternating
    // between 0 and 1.
    for (u64 slot = 0; slot < 8; ++slot)
    {
        lobby.SetEntrantBool(slot, "readytoplay", true);
        lobby.SetEntrantInteger(slot, "team", static_cast<i64>(slot % 2));
    }
    u64 frame = 0;
    for (auto _ : state)
    {
        const std::string blob = Blob(frame);
        // The change moves on to another slot in each frame, so the same entrant's turn comes
        // every eighth frame.
        lobby.SetEntrantString(frame % 8, "party|blob", blob.c_str());
        // The lobby runs before the broadcaster, so the state it sends is there for the
        // broadcaster to handle within the same timed frame.
        lobby.Update(1.0f / 60.0f);
        clock.now += 12000;
        host.broadcaster->Update();
        ++frame;
    }
    state.SetItemsProcessed(static_cast<i64>(frame));
}
BENCHMARK(BM_LobbyUpdateEntrantChange);

// The same change made by a member on loopback: its frame (dump and send) and the host's (receive, parse, relay).
// The service stand-in hands out the player sessions of the join; then only the two broadcasters run.
void BM_LobbyMemberChangeReachesHost(benchmark::State& state)
{
    SErrorDbScope errors;
    CPeerProcess services;
    // Port 0 lets the system pick a free port, which is read back through Port() below.
    if (!services.Start({ZYR_SYSTEM_PYTHON, ZYR_QOR_SERVICES, "--port", "0"}, {}))
    {
        state.SkipWithError(services.Error().c_str());
        return;
    }
    SManualClock clock;
    CTestStation host("H", &clock, true);
    CTestStation member("M", &clock, true);
    CTcpBroadcaster login;
    login.Create();
    {
        // The lobbies live in a block of their own, so they are gone before the login broadcaster
        // is destroyed.
        CNSLobby hostLobby(host.broadcaster);
        CNSLobby memberLobby(member.broadcaster);
        // One frame for both sides: the broadcasters first, then the lobbies. What a lobby sends
        // in its update is therefore carried on by the broadcasters of the next frame.
        auto frame = [&](f32 dt)
        {
            clock.now += 12000;
            host.broadcaster->Update();
            member.broadcaster->Update();
            hostLobby.Update(dt);
            memberLobby.Update(dt);
        };
        CURIContainer uri;
        const std::string text = "tcp://127.0.0.1:" + std::to_string(services.Port());
        (void)uri.Parse(text.c_str());
        (void)CNSProvider::SetupLogin(member.broadcaster, &login, nullptr);
        memberLobby.RegisterMatchmaker(&uri);
        hostLobby.RegisterHost(ZYR_SYM("eu"), ZYR_SYM("v1"), 8, nullptr, SNSSlotAssigner{&hostLobby, &GrantFirstFree},
                               true);
        std::vector<SNSOnlineId> ids;
        // Seven host users leave one of the eight slots for the member.
        for (i64 i = 0; i < 7; ++i)
            ids.push_back(SNSOnlineId{kProviderDemo, 100 + i});
        CJson settings;
        // The host needs a few frames to register before it can start a session.
        for (int i = 0; i < 3; ++i)
            frame(0.0f);
        hostLobby.StartHostedSession(ids.data(), ids.size(), 8, settings);
        const SNSOnlineId memberId{kProviderDemo, 200};
        const u8 tokens[1][16] = {};
        memberLobby.JoinHost(htonl(INADDR_LOOPBACK), htonl(INADDR_LOOPBACK), host.Port(), -1, ZYR_SYM("Demo"), tokens,
                             &memberId, 1, false, 0, 0);
        // The deadline uses real time, because the service process and the sockets do not follow
        // the manual clock.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (hostLobby.CountOccupiedSlots() != 8 && std::chrono::steady_clock::now() < deadline)
        {
            // The login connection is needed just for the join, so it is updated here and not in
            // the timed loop.
            login.Update();
            frame(0.0f);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const i64 slot = memberLobby.FindEntrant(memberId);
        // The host may count the member before the member knows its own slot, so both sides are
        // checked. A negative slot means the member did not find its entrant.
        if (hostLobby.CountOccupiedSlots() != 8 || slot < 0)
        {
            state.SkipWithError("the member did not join");
            return;
        }
        u64 frames = 0;
        for (auto _ : state)
        {
            const std::string blob = Blob(frames);
            // The member writes to the slot it found itself in, so the change has to travel to the
            // host.
            memberLobby.SetEntrantString(static_cast<u64>(slot), "party|blob", blob.c_str());
            frame(1.0f / 60.0f);
            ++frames;
        }
        // Runs on untimed, so that the change of the last timed frame can still reach the host.
        for (int i = 0; i < 50; ++i)
            frame(0.0f);
        // Each frame's text is unique, so 1 here means that the very last change arrived and not
        // just an earlier one.
        state.counters["host_has_last"] =
            std::strcmp(hostLobby.GetEntrantString(static_cast<u64>(slot), "party|blob", ""), Blob(frames - 1).c_str()) ==
                    0
                ? 1
                : 0;
        state.SetItemsProcessed(static_cast<i64>(frames));
        // Drops the login state while the login broadcaster it was set up with still exists.
        CNSProvider::ResetLoginState();
    }
    login.Destroy();
}
BENCHMARK(BM_LobbyMemberChangeReachesHost);

// The transport alone under the member's change: the same stations send a message of the entrant state's size
// (80 bytes and a 1 KB tail) from member to host each frame, without the lobby.
void BM_TransportOfTheSameMessage(benchmark::State& state)
{
    SErrorDbScope errors;
    SManualClock clock;
    CTestStation host("H", &clock, true);
    CTestStation member("M", &clock, true);
    const u64 peer = member.broadcaster->Connect(host.Address(), nullptr, nullptr);
    // Connecting takes real socket time, so up to 200 rounds are spent with a short sleep in each.
    for (int i = 0; i < 200 && !member.broadcaster->IsPeerConnected(peer); ++i)
    {
        clock.now += 12000;
        host.broadcaster->Update();
        member.broadcaster->Update();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    u64 received = 0;
    // The host counts messages and does nothing else with them, which keeps parsing and relaying
    // out of the measurement.
    host.broadcaster->AddListener(kMsgLobbyEntrantState.Value(), 1,
                                  MakeBroadcastCallback<80>(&received,
                                                            [](void* owner, const SBroadcastEnvelope&)
                                                            { ++*static_cast<u64*>(owner); }),
                                  0);
    u8 fixed[80] = {};
    u64 frames = 0;
    for (auto _ : state)
    {
        // Written by hand in the shape of an entrant's state, so that text building costs
        // something but no JSON library is involved.
        const std::string blob = "{\"party\":{\"blob\":\"" + Blob(frames) + "\"},\"readytoplay\":true,\"team\":1}";
        // The tail is sent with its terminating zero, hence the size plus one.
        member.broadcaster->Send(kMsgLobbyEntrantState.Value(), 0, fixed, sizeof(fixed), blob.c_str(),
                                 blob.size() + 1, peer, ~0ull, 1.0f, ~0ull);
        clock.now += 12000;
        host.broadcaster->Update();
        member.broadcaster->Update();
        ++frames;
    }
    // To be compared with the number of items: no update runs after the loop, so a message still
    // on its way at the end is not counted.
    state.counters["received"] = static_cast<double>(received);
    state.SetItemsProcessed(static_cast<i64>(frames));
}
BENCHMARK(BM_TransportOfTheSameMessage);

void BM_JanssonDumpAndLoad(benchmark::State& state)
{
    u64 frame = 0;
    json_t* data = json_object();
    json_object_set_new(data, "readytoplay", json_true());
    json_object_set_new(data, "team", json_integer(1));
    json_t* party = json_object();
    // The outer object takes over the reference, so party stays usable as long as data lives and
    // must not be released separately.
    json_object_set_new(data, "party", party);
    for (auto _ : state)
    {
        const std::string blob = Blob(frame);
        // Replaces the previous text and releases it, so memory does not grow with the number of
        // frames.
        json_object_set_new(party, "blob", json_string(blob.c_str()));
        char* text = json_dumps(data, JSON_COMPACT);
        json_error_t error;
        json_t* parsed = json_loadb(text, std::strlen(text), 0, &error);
        // Keeps the compiler from treating the parsed result as unused.
        benchmark::DoNotOptimize(parsed);
        json_decref(parsed);
        // json_dumps returns a malloc'ed string that the caller has to free.
        free(text);
        ++frame;
    }
    json_decref(data);
    state.SetItemsProcessed(static_cast<i64>(frame));
}
BENCHMARK(BM_JanssonDumpAndLoad);

// Joins a member to a local host again and again; the latencies in milliseconds.
std::vector<double> MeasureJoins(bool throughService, int joins, std::string* error)
{
    SErrorDbScope errors;
    CPeerProcess services;
    CTcpBroadcaster login;
    // These broadcasters run on their own clock, unlike the stations above, so the measured times
    // are real.
    CBroadcaster* host = CBroadcaster::Create();
    CBroadcaster* member = CBroadcaster::Create();
    const u64 incoming = kBroadcastAllowIncoming;
    host->Open("H", 0, &incoming, 0, 0, 0, 0, 0, 0, 0);
    member->Open("M", 0, &incoming, 0, 0, 0, 0, 0, 0, 0);
    std::vector<double> latencies;
    {
        CNSLobby hostLobby(host);
        CNSLobby memberLobby(member);
        // The sleep keeps the loop from spinning, and it also sets the resolution: a latency is a
        // whole number of these rounds.
        auto frame = [&]
        {
            host->Update();
            member->Update();
            if (login.IsCreated())
                login.Update();
            hostLobby.Update(0.001f);
            memberLobby.Update(0.001f);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        };
        // Runs frames until the condition holds and gives up after 10 seconds. The condition is
        // tested before the first frame, so one that already holds costs nothing.
        auto until = [&](auto done)
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!done())
            {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                frame();
            }
            return true;
        };
        // Local joins need neither the service process nor a login, so both are set up for the
        // other mode alone.
        if (throughService)
        {
            if (!services.Start({ZYR_SYSTEM_PYTHON, ZYR_QOR_SERVICES, "--port", "0"}, {}))
            {
                *error = services.Error();
                return {};
            }
            login.Create();
            CURIContainer uri;
            const std::string text = "tcp://127.0.0.1:" + std::to_string(services.Port());
            (void)uri.Parse(text.c_str());
            (void)CNSProvider::SetupLogin(member, &login, nullptr);
            memberLobby.RegisterMatchmaker(&uri);
        }
        const SNSOnlineId hostId{kProviderDemo, 1};
        CJson settings;
        // Registers, waits for the registration to end, and starts a session with a single user.
        // It succeeds once that user owns slot 0 and the host sees the entrant as its own; false
        // means one of the two waits ran out.
        auto hostSession = [&]
        {
            hostLobby.RegisterHost(ZYR_SYM("eu"), ZYR_SYM("v1"), 8, nullptr,
                                   SNSSlotAssigner{&hostLobby, &GrantFirstFree}, true);
            if (!until([&] { return !hostLobby.IsRegistering(); }))
                return false;
            hostLobby.StartHostedSession(&hostId, 1, 8, settings);
            return until([&] { return hostLobby.GetOwnerSlot() == 0 && hostLobby.IsEntrantLocal(0); });
        };
        if (!throughService)
        {
            // In local mode the whole host session is the thing measured, so it is built and torn
            // down for each sample.
            for (int i = 0; i < joins; ++i)
            {
                const auto start = std::chrono::steady_clock::now();
                if (!hostSession())
                {
                    *error = "the host did not join its own session";
                    break;
                }
                latencies.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                // Torn down after the sample is stored, so leaving does not count towards the
                // latency.
                hostLobby.Leave();
                hostLobby.StopHosting();
            }
        }
        else if (!hostSession())
            *error = "the host did not join its own session";
        const SNSOnlineId memberId{kProviderDemo, 2};
        const u8 tokens[1][16] = {};
        const u16 port = host->GetEndpoint().GetPort();
        // Does nothing in local mode or after a failed set-up.
        for (int i = 0; throughService && error->empty() && i < joins; ++i)
        {
            const auto start = std::chrono::steady_clock::now();
            memberLobby.JoinHost(htonl(INADDR_LOOPBACK), htonl(INADDR_LOOPBACK), port, -1, ZYR_SYM("Demo"), tokens,
                                 &memberId, 1, false, 0, 0);
            // Two occupied slots are the host's own user and the member.
            if (!until([&] { return hostLobby.CountOccupiedSlots() == 2; }))
            {
                *error = "a join did not complete";
                break;
            }
            latencies.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            memberLobby.LeaveSession();
            // Waits until the host has dropped the member and the member has no peer left, so the
            // next sample starts from a new connection.
            until([&] { return hostLobby.CountOccupiedSlots() == 1 && member->PeerCount() == 0; });
        }
        if (login.IsCreated())
        {
            CNSProvider::ResetLoginState();
        }
    }
    login.Destroy();
    // The lobbies were destroyed with the block above, so nothing uses the two broadcasters any
    // more.
    CBroadcaster::Destroy(&host);
    CBroadcaster::Destroy(&member);
    return latencies;
}

// Turns the collected latencies into counters. A run that broke off part way still reports the
// joins it completed; the error text appears only if there were none.
void ReportLatencies(benchmark::State& state, bool throughService)
{
    std::vector<double> all;
    std::string error;
    for (auto _ : state)
    {
        const std::vector<double> latencies = MeasureJoins(throughService, 40, &error);
        all.insert(all.end(), latencies.begin(), latencies.end());
    }
    if (all.empty())
    {
        state.SkipWithError(error.empty() ? "no join measured" : error.c_str());
        return;
    }
    std::sort(all.begin(), all.end());
    state.counters["median_ms"] = all[all.size() / 2];
    // For 40 joins the median is the sample at index 20 and the 99th percentile the one at 40 * 99
    // / 100 = 39, the slowest.
    state.counters["p99_ms"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    state.counters["joins"] = static_cast<double>(all.size());
}

void BM_JoinLocal(benchmark::State& state)
{
    ReportLatencies(state, false);
}
// One iteration already covers 40 joins, so the time the library prints is for the whole batch;
// the latency of a join is in the counters.
BENCHMARK(BM_JoinLocal)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_JoinThroughService(benchmark::State& state)
{
    ReportLatencies(state, true);
}
BENCHMARK(BM_JoinThroughService)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace
