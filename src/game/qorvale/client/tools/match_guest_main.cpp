// match_guest: a remote client of a hosted match, headless.
//   match_guest <host-ipv4> <port> <slot> [<rounds>]
// Starts the engine without graphics, connects to the host's broadcaster, builds a remote client with one local
// player for the slot (on a device that stands still, or walks forward, below) and runs the client's frame order at dt
// 1/60 (paced to real time) until it has played the given number of rounds and the host has ended the match, or the
// host goes away. The game's JSON files are read from the folder named by ZYR_GUEST_SOURCE_DB (the source-database
// root; the committed one when unset). Output: one JSON object per line on stdout:
//   {"connected": 1}
//   {"phase": P, "frame": F}                 each change of the client phase
//   {"entity": "level", "id": I}             the level's id once known
//   {"entity": "player", "slot": S, "id": I} each new id of a slot's player
//   {"tick": T, "hashes": [H0, ..., H7]}     each game state that came: FNV-1a 64 of each slot's player state
//   {"event": "prepare_round", "count": N}   each round preparation answered (N ready messages sent)
//   {"event": "active", "slot": S, "id": I}  each change of a slot's active player (all ones: none, as after a fall)
//   {"event": "entity", "id": I, "name": "N"}  each entity event the client played (combat events among them)
//   {"event": "end", "rounds": R, "lagged": L}
//   {"body": S, "at": [X, Y, Z]}             with bodies, each played frame: the centre of the slot's player body
// With ZYR_GUEST_FORWARD=1 the guest's player walks forward all the time (its "PlayerF" control reads 1).
// With ZYR_GUEST_BODIES=1 (a headless guest loads no model assets) each player the guest makes gets a unit cube
// as its body and the client's world has no gravity, as the host's test players do; the guest's own player's
// body is then written each frame of play.
// With ZYR_GUEST_GRAPHICS=1 the client runs with graphics forced on: each frame ends with its presentation step,
// the local player's HUD (from the source database's hud_config.json) drawing on a canvas that records its calls,
// and before the end one line tells what was drawn:
//   {"hud": {"frames": F, "timer": T, "tags": G, "postmatch_tags": P, "nan": N}}
// F HUD frames, T frames of play that drew the round timer, G frames of play that drew smart tags, P post-match
// frames that drew the name tags, N drawing calls with a value that is not a number.
// With ZYR_GUEST_ABILITIES=1 the players' cubes stand on a fixed floor at y = 0 under the world's gravity (as the
// host's do in such a test, each made at its slot's own spot), the guest's player plays the ability script of
// ability_script.h in the last round from its landing on
// (a client runs its players' abilities in their post jobs, which run with graphics: set ZYR_GUEST_GRAPHICS=1 too),
// and before the end one line tells what its predictions came to:
//   {"abilities": {"jumps": J, "jumps_answered": A, "jump_open": O, "shots": S, "shot_acks": K,
//                  "pending_shots": P, "pending_tribs": T, "throw_acks": W, "throws_accepted": C}}
// J jump requests made and A answered by the server's state (O: one still open), S shots predicted, K fire
// acknowledgements for the guest's slot, P shots and T client-only tribs still waiting for the server, W throw
// acknowledgements for the slot and C of them accepted.
// Exit 0 after the match ended, 1 when the host went away or never connected, 2 for a bad command line or
// ZYR_GUEST_FORWARD, ZYR_GUEST_BODIES, ZYR_GUEST_GRAPHICS or ZYR_GUEST_ABILITIES other than 0 or 1.
#include "broadcast/broadcast_messages.h"
#include "broadcast/broadcaster.h"
#include "containers/error_db.h"
#include "containers/logging.h"
#include "engine/input_controls.h"
#include "engine/input_devices.h"
#include "game/qorvale/client/client_hud.h"
#include "game/qorvale/client/client_workers.h"
#include "game/qorvale/client/input_actions.h"
#include "game/qorvale/client/player_state_bits.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/tests/hud_recording_canvas.h"
#include "game/qorvale/client/tools/ability_script.h"
#include "game/qorvale/client/tools/match_guest_args.h"
#include "game/qorvale/environment/qor_entity_hooks.h"
#include "game/qorvale/environment/tests/floor_maker.h"
#include "game/qorvale/game_state.h"
#include "game/qorvale/qorvale.h"
#include "numerics/random.h"
#include "os/path_db.h"
#include "os/sys_module.h"
#include "physics/ph_body.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_item.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/tests/test_mesh.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using namespace NZyrEngine;
using namespace NZyrQorGuest;

namespace
{
constexpr f32 kStep = 1.0f / 60.0f;
// Game states are stamped in 1/120 s ticks.
constexpr f64 kTicksPerSecond = 120.0;

// A connected device whose controls read 0, but for "PlayerF" (index 1), which reads 1 when the guest walks
// forward, and the ability script's controls (from index 2) on the script's frames.
class CGuestDevice : public CInputDevice
{
public:
    explicit CGuestDevice(bool forward) : CInputDevice(kGamepadDeviceName, 0), m_forward(forward) {}
    bool IsConnected() const override { return true; }
    void Update() override {}
    i32 FindControl(CSymbol64 control) const override
    {
        if (control == ZYR_SYM("PlayerF"))
            return 1;
        for (u32 i = 0; i < std::size(kQorAbilityControls); ++i)
            if (control == CSymbol64(CSymbol64::HashString(kQorAbilityControls[i])))
                return static_cast<i32>(2 + i);
        return 0;
    }
    f32 GetValue(i32 index) const override
    {
        if (index == 1)
            return m_forward ? 1.0f : 0.0f;
        if (index >= 2 && static_cast<u32>(index - 2) < std::size(kQorAbilityControls) && scriptFrame >= 0)
            return QorAbilityControl(kQorAbilityControls[index - 2], static_cast<u32>(scriptFrame));
        return 0.0f;
    }

    // The frame of the ability script (-1: not playing it).
    i64 scriptFrame = -1;

private:
    bool m_forward;
};

// A text as a JSON string: quotes and backslashes escaped, control characters written as \u escapes.
void PrintJsonString(const char* text)
{
    std::putchar('"');
    for (const char* c = text; *c != '\0'; ++c)
    {
        const unsigned char ch = static_cast<unsigned char>(*c);
        if (ch == '"' || ch == '\\')
            std::printf("\\%c", ch);
        else if (ch < 0x20)
            std::printf("\\u%04x", ch);
        else
            std::putchar(ch);
    }
    std::putchar('"');
}

// The entity events the client recorded since the last call, one line each; the record is emptied.
void WriteEntityEvents(CQorClient* client)
{
    const std::lock_guard<std::mutex> lock(client->eventLogLock);
    for (const CQorClient::SEventRecord& record : client->eventLog)
    {
        std::printf("{\"event\": \"entity\", \"id\": %" PRIu64 ", \"name\": ", record.id);
        PrintJsonString(record.event.c_str());
        std::printf("}\n");
    }
    client->eventLog.clear();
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

// What the guest sees of the server's round messages: the pre-rounds it must answer with its choice.
struct SGuestListener
{
    CBroadcaster* broadcaster = nullptr;
    u64 serverPeer = ~0ull;
    u32 slot = 0;
    u64 preRounds = 0;
    // The fire and throw acknowledgements for the guest's slot, and the accepted throws among them.
    u64 shotAcks = 0;
    u64 throwAcks = 0;
    u64 throwsAccepted = 0;
    bool disconnected = false;
};

void OnTribFireAck(void* owner, const SBroadcastEnvelope& envelope)
{
    SGuestListener* listener = static_cast<SGuestListener*>(owner);
    u64 slot = ~0ull;
    std::memcpy(&slot, envelope.fixed, 8);
    listener->shotAcks += slot == listener->slot ? 1 : 0;
}

void OnThrowAck(void* owner, const SBroadcastEnvelope& envelope)
{
    SGuestListener* listener = static_cast<SGuestListener*>(owner);
    const u8 bits = static_cast<const u8*>(envelope.fixed)[4];
    if ((bits & 0x0F) != listener->slot)
        return;
    ++listener->throwAcks;
    listener->throwsAccepted += (bits & 0x10) != 0 ? 1 : 0;
}

void OnPreRound(void* owner, const SBroadcastEnvelope&)
{
    ++static_cast<SGuestListener*>(owner)->preRounds;
}

void OnDisconnect(void* owner, const SBroadcastEnvelope& envelope)
{
    SGuestListener* listener = static_cast<SGuestListener*>(owner);
    if (envelope.sender == listener->serverPeer)
        listener->disconnected = true;
}

// The guest's choice for a pre-round (no chooser screen runs headless): its slot, ready, the first form. It goes on
// the mailbox channel, where only the newest value of a key travels and a lost datagram is not sent again: the
// guest sends it each frame until its client has left the chooser.
void SendChoice(const SGuestListener& listener)
{
    static constexpr const char* kLoadout =
        R"({"form": "brawler", "resource": {"scene": "brawler_scene"}, "nav": {"air_accel": 2.0, "ground_accel": 2.0}})";
    const u8 answer = static_cast<u8>(listener.slot | 0x80 | (2 << 4));
    listener.broadcaster->Send(ZYR_SYM("SQorPreRoundClient").Value(), 0, &answer, 1, kLoadout,
                               std::strlen(kLoadout) + 1, listener.serverPeer, ZYR_SYM("preround").Value(), 1.0f,
                               ~0ull);
}

// The client's phase changes as written out. They are read from the client's phase trail after each round message
// and each deferred event, so a phase that lasts less than a frame (or is passed within one message's handler) is
// written too, in the order the client went through it.
struct SPhaseWatch
{
    const CQorClient* client = nullptr;
    u32 phase = ~0u;
    u64 changesSeen = 0;
    u32 roundsPlayed = 0;
    u64 frame = 0;
};

void WritePhase(SPhaseWatch* watch, u32 phase)
{
    watch->phase = phase;
    if (phase == CQorClient::kPhasePlaying)
        ++watch->roundsPlayed;
    std::printf("{\"phase\": %u, \"frame\": %" PRIu64 "}\n", phase, watch->frame);
}

void NotePhase(SPhaseWatch* watch)
{
    // The phase the client starts in, before its first change.
    if (watch->phase == ~0u && watch->client->phaseChanges == 0)
        WritePhase(watch, watch->client->phase);
    for (; watch->changesSeen < watch->client->phaseChanges; ++watch->changesSeen)
        WritePhase(watch, watch->client->GetPhaseChange(watch->changesSeen));
}

void OnRoundMessage(void* owner, const SBroadcastEnvelope&)
{
    NotePhase(static_cast<SPhaseWatch*>(owner));
}

// The player states as the client holds them right after it applied a game state from the server: taken there,
// since later messages of the same frame may change them on the client's side (a revive marks its player spawning
// before the server's next state says so).
struct SStateWatch
{
    const CQorClient* client = nullptr;
    u64 statesApplied = 0;
    i64 tick = -1;
    u64 hashes[8] = {};
};

void OnStateApplied(void* owner, const SBroadcastEnvelope&)
{
    SStateWatch* watch = static_cast<SStateWatch*>(owner);
    ++watch->statesApplied;
    watch->tick = std::llround(static_cast<f64>(watch->client->currentState.time) * kTicksPerSecond);
    for (u32 slot = 0; slot < 8; ++slot)
        watch->hashes[slot] = Fnv1a64(&watch->client->currentState.players[slot], sizeof(SQorPlayerState));
}

// The engine pieces a headless client needs, torn down in reverse order.
class CHeadlessEngine
{
public:
    explicit CHeadlessEngine(const std::string& sourceDb)
    {
        CreateThreadErrorDb();
        AttachLoggingData(1, CreateLoggingData);
        // The generator the weapons' ranges draw from (fixed seed: each run draws alike).
        (void)SetThreadRandom(&m_random);
        GetQorGameState() = SQorGameState();
        m_savedPathDb = GetPathDb();
        m_userFolder = std::filesystem::temp_directory_path() / ("match_guest_" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_userFolder);
        m_pathDb = new CPathDb();
        char data[512] = "_data";
        m_pathDb->InitRoots(data);
        m_pathDb->AddAlias(ZYR_SYM("config"), m_userFolder.c_str(), "", ~0ull, ".json");
        char programDir[kSysPathCapacity];
        CSysModule::GetExecutableDirectory(programDir);
        m_pathDb->AddAlias(ZYR_SYM("CPlugin"), programDir, nullptr, ~0ull, kPluginExtension);
        CopyString512(m_pathDb->roots[kRootSourceDb], sourceDb.c_str());
        SetPathDb(m_pathDb);
        ResetEntityHooks();
        m_world = std::make_unique<CPhWorld>(GetCurrentAllocator());
        SetCurrentPhWorld(m_world.get());
        SetScenePhysicsWorld(m_world->GetSceneLink());
        CQorvale::CreateEnvironmentRegistry();
        ResetClientWorkers();
    }
    ~CHeadlessEngine()
    {
        ResetClientWorkers();
        CQorvale::DestroyEnvironmentRegistry();
        SQorEnvironment::SetLocalClient(nullptr);
        SetScenePhysicsWorld(nullptr);
        SetCurrentPhWorld(nullptr);
        m_world.reset();
        ResetEntityHooks();
        GetQorGameState() = SQorGameState();
        SetPathDb(m_savedPathDb);
        delete m_pathDb;
        (void)SetThreadRandom(nullptr);
        ReleaseLoggingData();
        ReleaseThreadErrorDb();
        std::error_code ignored;
        std::filesystem::remove_all(m_userFolder, ignored);
    }
    CHeadlessEngine(const CHeadlessEngine&) = delete;
    CHeadlessEngine& operator=(const CHeadlessEngine&) = delete;

private:
    std::filesystem::path m_userFolder;
    CPathDb* m_pathDb = nullptr;
    CPathDb* m_savedPathDb = nullptr;
    std::unique_ptr<CPhWorld> m_world;
    CRandom m_random{1};
};

// Unit cubes as the bodies of the client's players: in a world without gravity, or (standing: centred on their
// origin, as the host's are then) on a fixed floor at y = 0 under the world's gravity.
class CGuestBodies
{
public:
    explicit CGuestBodies(bool standing) : m_standing(standing)
    {
        if (standing)
            MakeCentredCube(&m_cube);
        else
            MakeUnitCube(&m_cube);
        m_desc.params.meshDescriptor = &m_cube.desc;
        m_desc.params.featureFlags = 0x20;
        m_desc.params.mass = m_desc.params.inverseMass = 1.0f;
        m_desc.params.timeScale = 1.0f;
    }
    // Gives each player entity without a body its cube.
    void Give(CQorClient* client)
    {
        CPhZone* zone = client->GetZone();
        if (zone == nullptr)
            return;
        if (!m_standing)
            zone->gravity = {0.0f, 0.0f, 0.0f};
        else if (zone != m_floorZone && m_floor.Make(zone))
            m_floorZone = zone;
        for (u32 slot = 0; slot < 8; ++slot)
        {
            SQorEntity* entity = client->playerIds[slot] != ~0ull ? client->FindEntity(client->playerIds[slot]) : nullptr;
            if (entity == nullptr || PhGetBody(entity->GetRootBodyHandle()) != nullptr)
                continue;
            const u32 index = zone->CreateBody();
            CPhBody* body = zone->bodies.At(index);
            if (body->Create(&m_desc) != kOk)
                continue;
            // Standing on the floor, each slot's body is made at its own spot (as the host makes them): bodies
            // made overlapping would keep the zone's collision passes busy for seconds.
            SPhPlacement placement;
            if (m_standing)
                placement.transform.translation = FloorSpotOfSlot(slot);
            body->Place(&m_desc, placement, false);
            body->Activate(true);
            if (m_standing)
            {
                MakeStandingBox(body, true);
                entity->flags |= SQorEntity::kFlagGroundFilter;
            }
            if (entity->bodySet == nullptr)
                entity->bodySet = NewFromCurrent<SQorBodySet>();
            entity->bodySet->bodies.Add(zone->bodies.At(index)->self);
            entity->bodySet->rootBody = zone->bodies.At(index)->self;
        }
    }

private:
    STestMesh m_cube;
    SPhBodyDescriptor m_desc;
    bool m_standing;
    CFloorMaker m_floor;
    const CPhZone* m_floorZone = nullptr;
};

// What the graphics client's HUD drew, counted from its canvas's calls frame by frame.
struct SHudWatch
{
    CRecordingHudCanvas canvas;
    u64 timerFrames = 0;
    u64 tagFrames = 0;
    u64 postMatchTagFrames = 0;
    u64 nanCalls = 0;

    // Reads and forgets the calls of one frame the client spent in phase.
    void NoteFrame(u32 phase)
    {
        bool timer = false;
        bool tags = false;
        for (const std::string& call : canvas.calls)
        {
            nanCalls += call.find("nan") != std::string::npos ? 1 : 0;
            // The round timer's text, "M:SS".
            unsigned minutes = 0;
            unsigned seconds = 0;
            char end = 0;
            timer = timer || (std::sscanf(call.c_str(), "text %u:%2u colour%c", &minutes, &seconds, &end) == 3);
            tags = tags || call.rfind("subwindow smart_tags", 0) == 0;
        }
        canvas.calls.clear();
        timerFrames += timer && phase == CQorClient::kPhasePlaying ? 1 : 0;
        tagFrames += tags && phase == CQorClient::kPhasePlaying ? 1 : 0;
        postMatchTagFrames += tags && phase == CQorClient::kPhasePostMatch ? 1 : 0;
    }
};

// Runs the match; the exit code.
int RunGuest(const SMatchGuestArgs& args, bool forward, bool bodies, bool graphics, bool abilities)
{
    CBroadcaster* broadcaster = CBroadcaster::Create();
    const u64 flags = 0;
    if (!broadcaster->Open("guest", 0, &flags, 0, 0, 0, 0, 0, 0, 0))
    {
        std::fprintf(stderr, "match_guest: cannot open a broadcaster\n");
        CBroadcaster::Destroy(&broadcaster);
        return 1;
    }
    u32 ip = 0;
    std::memcpy(&ip, args.host, 4);
    SGuestListener listener;
    listener.broadcaster = broadcaster;
    listener.slot = args.slot;
    listener.serverPeer = broadcaster->Connect(SNetAddress::FromIpPort({ip, htons(args.port)}), nullptr, nullptr);
    broadcaster->AddListener(ZYR_SYM("SQorPreRound").Value(), 1, MakeBroadcastCallback<0>(&listener, &OnPreRound), 0);
    broadcaster->AddListener(ZYR_SYM("SQorTribFireAck").Value(), 1,
                             MakeBroadcastCallback<16>(&listener, &OnTribFireAck), 0);
    broadcaster->AddListener(ZYR_SYM("SQorThrowAck").Value(), 1, MakeBroadcastCallback<5>(&listener, &OnThrowAck),
                             0);
    broadcaster->AddListener(kMsgDisconnect, 1,
                             MakeBroadcastCallback<0>(&listener, &OnDisconnect), 0);
    // Ten seconds for the host to answer, however slowly this program runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!broadcaster->IsPeerConnected(listener.serverPeer) && std::chrono::steady_clock::now() < deadline)
    {
        broadcaster->Update();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!broadcaster->IsPeerConnected(listener.serverPeer))
    {
        std::fprintf(stderr, "match_guest: the host did not answer\n");
        CBroadcaster::Destroy(&broadcaster);
        return 1;
    }
    std::printf("{\"connected\": 1}\n");
    std::fflush(stdout);

    int code = 1;
    {
        CGuestDevice device(forward);
        CGuestBodies cubes(abilities);
        SQorAbilityWatch abilityWatch;
        i64 scriptFrames = 0;
        std::atomic<u64> frameJobs{0};
        // The one local user plays the guest's slot.
        SQorUserEntry user;
        user.slot = args.slot;
        user.inputIndex = 0;
        SQorClientSetup setup;
        setup.broadcaster = broadcaster;
        setup.serverPeer = listener.serverPeer;
        setup.userDevices = {&device};
        setup.userEntries = {&user};
        // The HUD is made on the match's preparation with the canvas the client has then (the canvas outlives it).
        SHudWatch hud;
        std::unique_ptr<CQorClient> client = std::make_unique<CQorClient>(setup);
        client->recordEvents = true;
        if (graphics)
        {
            client->showsGraphics = true;
            client->hudCanvas = &hud.canvas;
        }
        // Each action of the local player reads the device's control of the action's name.
        for (u32 i = 0; i < kQorInputActionCount; ++i)
            client->localPlayers[0]->inputMap.BindDevice(CSymbol64(i), &device, QorInputActionSymbol(i));
        SPhaseWatch watch;
        watch.client = client.get();
        // The phase the client starts in, before any message can move it on (the host may have sent the round's
        // preparation already, so the first update can take the client past it).
        NotePhase(&watch);
        // After the client's own listeners, so that each sees the phase its message left.
        for (const char* message : {"SQorPrepareRound", "SQorPreRound", "SQorPreTransition", "SQorPreShow",
                                    "SQorPlayRound", "SQorPostRound", "SQorPostMatchServer", "SQorServerEndGame"})
            broadcaster->AddListener(CSymbol64::HashString(message), 1,
                                     MakeBroadcastCallback<0>(&watch, &OnRoundMessage), 0);
        SStateWatch states;
        states.client = client.get();
        broadcaster->AddListener(ZYR_SYM("SQorGameStateUpdate").Value(), 0,
                                 MakeBroadcastCallback<0>(&states, &OnStateApplied), 0);
        u64 level = ~0ull;
        u64 players[8];
        std::fill(std::begin(players), std::end(players), ~0ull);
        u64 active[8];
        std::fill(std::begin(active), std::end(active), ~0ull);
        i64 lastTick = -1;
        u64 answered = 0;
        bool choosing = false;
        u64 readies = 0;
        bool lagged = false;
        u64 statesSeen = 0;
        auto next = std::chrono::steady_clock::now();
        // At most ten minutes of frames; the host ends the match long before.
        for (u64 frame = 0; frame < 36000; ++frame)
        {
            watch.frame = frame;
            broadcaster->Update();
            // The round steps run as deferred events; each can leave a phase of its own.
            while (client->PerformNextDeferredEvent())
                NotePhase(&watch);
            client->ProcessEarly(kStep);
            client->Process(kStep);
            client->AdvancePhysics(kStep);
            // With the ability script the players' post jobs (camera, aim and abilities, run with graphics) run
            // too; the frame waits for them before its shots are predicted.
            client->PostClientPlayers(kStep, abilities ? &frameJobs : nullptr);
            if (frameJobs.load(std::memory_order_acquire) != 0)
                NPhDispatchDetail::WaitForJobs(NPhDispatchDetail::UsableScheduler(GetTaskScheduler()), &frameJobs,
                                               "Master Game Sync");
            client->PostSync();
            if (graphics)
            {
                client->Present();
                const bool postMatchTagsShown = hud.postMatchTagFrames > 0;
                hud.NoteFrame(client->phase);
                if (!postMatchTagsShown && hud.postMatchTagFrames > 0)
                    std::printf("{\"event\": \"postmatch_tags\"}\n");
            }
            if (abilities)
            {
                // The script runs in the last round while the guest's player is active, from its landing on.
                const bool landed =
                    scriptFrames > 0 ||
                    !SQorPlayerStateView(client->currentState.players[args.slot]).Has(kStateSpawning);
                const bool scripted = watch.roundsPlayed >= args.rounds && client->phase == CQorClient::kPhasePlaying &&
                                      client->activePlayerIds[args.slot] != ~0ull && landed;
                device.scriptFrame = scripted ? scriptFrames : -1;
                if (scripted)
                    scriptFrames = QorAbilityNextFrame(
                        static_cast<u32>(scriptFrames),
                        SQorPlayerStateView(client->currentState.players[args.slot]).Has(kStateCanShield));
                abilityWatch.Note(*client->localPlayers[0]);
            }
            if (bodies || abilities)
            {
                cubes.Give(client.get());
                const SQorEntity* own =
                    client->playerIds[args.slot] != ~0ull ? client->FindEntity(client->playerIds[args.slot]) : nullptr;
                CPhBody* body = own != nullptr ? PhGetBody(own->GetRootBodyHandle()) : nullptr;
                if (bodies && body != nullptr && client->phase == CQorClient::kPhasePlaying)
                {
                    body->UpdateCentre();
                    std::printf("{\"body\": %u, \"at\": [%.6f, %.6f, %.6f]}\n", args.slot, body->centre.x,
                                body->centre.y, body->centre.z);
                }
            }
            lagged = lagged || client->IsLagging();
            if (listener.preRounds > answered)
            {
                answered = listener.preRounds;
                choosing = true;
            }
            if (client->phase != CQorClient::kPhaseRoundPrepared && client->phase != CQorClient::kPhaseChooser)
                choosing = false;
            if (choosing)
                SendChoice(listener);
            watch.frame = frame;
            NotePhase(&watch);
            if (client->levelEntity != level)
            {
                level = client->levelEntity;
                std::printf("{\"entity\": \"level\", \"id\": %" PRIu64 "}\n", level);
            }
            for (u32 slot = 0; slot < 8; ++slot)
                if (client->playerIds[slot] != players[slot])
                {
                    players[slot] = client->playerIds[slot];
                    std::printf("{\"entity\": \"player\", \"slot\": %u, \"id\": %" PRIu64 "}\n", slot,
                                players[slot]);
                }
            for (u32 slot = 0; slot < 8; ++slot)
                if (client->activePlayerIds[slot] != active[slot])
                {
                    active[slot] = client->activePlayerIds[slot];
                    std::printf("{\"event\": \"active\", \"slot\": %u, \"id\": %" PRIu64 "}\n", slot,
                                active[slot]);
                }
            // Only states the server sent, as applied: the client also sets its clock back itself between rounds.
            if (states.statesApplied != statesSeen)
            {
                statesSeen = states.statesApplied;
                if (states.tick != lastTick)
                {
                    lastTick = states.tick;
                    std::printf("{\"tick\": %" PRIi64 ", \"hashes\": [", states.tick);
                    for (u32 slot = 0; slot < 8; ++slot)
                        std::printf("%s%" PRIu64, slot == 0 ? "" : ", ", states.hashes[slot]);
                    std::printf("]}\n");
                }
            }
            WriteEntityEvents(client.get());
            if (client->readySent != readies)
            {
                readies = client->readySent;
                std::printf("{\"event\": \"prepare_round\", \"count\": %" PRIu64 "}\n", readies);
            }
            std::fflush(stdout);
            if (watch.phase == CQorClient::kPhaseEnded || listener.disconnected)
            {
                code = watch.phase == CQorClient::kPhaseEnded && watch.roundsPlayed >= args.rounds ? 0 : 1;
                break;
            }
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
        }
        if (graphics)
        {
            const SQorPlayerHud* playerHud =
                client->localPlayers.empty() ? nullptr : client->localPlayers[0]->hud.get();
            std::printf("{\"hud\": {\"frames\": %" PRIu64 ", \"timer\": %" PRIu64 ", \"tags\": %" PRIu64
                        ", \"postmatch_tags\": %" PRIu64 ", \"nan\": %" PRIu64 "}}\n",
                        playerHud != nullptr ? playerHud->frames : 0, hud.timerFrames, hud.tagFrames,
                        hud.postMatchTagFrames, hud.nanCalls);
        }
        if (abilities)
        {
            const SQorLocalPlayer& player = *client->localPlayers[0];
            std::printf("{\"abilities\": {\"jumps\": %" PRIu64 ", \"jumps_answered\": %" PRIu64
                        ", \"jump_open\": %d, \"shots\": %" PRIu64 ", \"shot_acks\": %" PRIu64
                        ", \"pending_shots\": %u, \"pending_tribs\": %zu, \"throw_acks\": %" PRIu64
                        ", \"throws_accepted\": %" PRIu64 "}}\n",
                        abilityWatch.jumpsRequested, abilityWatch.jumpsAnswered, abilityWatch.jumpOpen ? 1 : 0,
                        player.predictedShots, listener.shotAcks, SQorAbilityWatch::PendingShots(player),
                        player.predictedTribs.size(), listener.throwAcks, listener.throwsAccepted);
        }
        std::printf("{\"event\": \"end\", \"rounds\": %u, \"lagged\": %d}\n", watch.roundsPlayed, lagged ? 1 : 0);
        std::fflush(stdout);
        client.reset();
    }
    CBroadcaster::Destroy(&broadcaster);
    return code;
}
} // namespace

int main(int argc, char** argv)
{
    SMatchGuestArgs args;
    std::string error;
    if (!ParseMatchGuestArgs(argc, argv, &args, &error))
    {
        std::fprintf(stderr, "match_guest: %s\n", error.c_str());
        return 2;
    }
    // The switches: unset or "0" off, "1" on, anything else a bad command line.
    bool switches[4] = {};
    const char* names[4] = {"ZYR_GUEST_FORWARD", "ZYR_GUEST_BODIES", "ZYR_GUEST_GRAPHICS", "ZYR_GUEST_ABILITIES"};
    for (u32 i = 0; i < 4; ++i)
    {
        const char* value = std::getenv(names[i]);
        if (value != nullptr && std::strcmp(value, "0") != 0 && std::strcmp(value, "1") != 0)
        {
            std::fprintf(stderr, "match_guest: %s '%s' is neither 0 nor 1\n", names[i], value);
            return 2;
        }
        switches[i] = value != nullptr && value[0] == '1';
    }
    const char* sourceDb = std::getenv("ZYR_GUEST_SOURCE_DB");
    CHeadlessEngine engine(sourceDb != nullptr ? sourceDb : ZYR_SOURCE_DB_DIR);
    return RunGuest(args, switches[0], switches[1], switches[2], switches[3]);
}
