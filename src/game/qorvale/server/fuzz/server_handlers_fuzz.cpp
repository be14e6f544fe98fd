// Fuzz target for the server's message handlers: byte 0 picks the handler of the message table, byte 1 the
// sender (this process, the peer of slot 1, or a stranger), the rest is the payload. The server holds a human
// player in slot 1, a bot in slot 3 and another human in slot 5 (seated again before each input when a quit, a
// disconnection or the end of a game removed them). Every input must end without a fault, and a peer's message
// must leave the input records, flags, tribs and fire charge of the slots that peer does not hold as they were
// (the host's own messages may start, end or rearrange the match). A predicted shot (handler 8) runs in a state
// its sender byte picks; it may only take tribs away, and outside play and the post-match it fires nothing.
// The server's lobby seats the same three; chat goes through its relays. The login service's replies are also
// read as the service's framed input would be (the handlers themselves only listen to the connected "login"
// peer): a refused document or profile keeps nothing. After an input message the players of slots 1 and 5 (each
// with a unit cube for a body) run their step in play: whatever the axes, aim vectors and reported jump origins,
// their bodies stay finite.
#include "broadcast/broadcast_wire.h"
#include "containers/testing/fuzz_error_db.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/server/login_service.h"
#include "game/qorvale/server/players/player_step.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/server_messages.h"
#include "numerics/random.h"
#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/tests/test_mesh.h"

#include <cmath>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace NZyrEngine;

namespace
{
constexpr u64 kSlotOnePeer = 100;
constexpr u64 kSlotFivePeer = 300;
constexpr u64 kStranger = 200;

// Slots 1, 3 and 5 joined, with their peers and ids; every other query answers its neutral value.
class CFuzzLobby : public IQorServerLobby
{
public:
    u32 GetSlotCount() override { return 8; }
    bool IsSlotOccupied(u32 slot) override { return slot == 1 || slot == 3 || slot == 5; }
    bool IsSlotFree(u32 slot) override { return !IsSlotOccupied(slot); }
    u32 CountOccupiedSlots() override { return 3; }
    bool IsHost() override { return true; }
    u32 AreEntrantsLocked() override { return 1; }
    SNSOnlineId GetEntrantId(u32 slot) override
    {
        return IsSlotOccupied(slot) ? SNSOnlineId{slot == 5 ? SNSOnlineId::kGuest | 4 : 4, slot} : SNSOnlineId{};
    }
    i64 FindEntrant(const SNSOnlineId& id) override
    {
        for (u32 slot = 0; slot < 8; ++slot)
            if (IsSlotOccupied(slot) && GetEntrantId(slot) == id)
                return slot;
        return -1;
    }
    u64 GetEntrantPeer(u32 slot) override { return slot == 1 ? kSlotOnePeer : (slot == 5 ? kSlotFivePeer : ~0ull); }
    u64 GetEntrantProviderWord(u32 slot) override { return GetEntrantId(slot).provider; }
    const char* GetEntrantName(u32, bool) override { return ""; }
    const char* GetEntrantText(u32) override { return ""; }
    bool GetEntrantBool(u32, const char*, bool def) override { return def; }
    i64 GetEntrantInt(u32, const char*, i64 def) override { return def; }
    const char* GetEntrantString(u32, const char*, const char* def) override { return def; }
    CSymbol64 ReadSettingSymbol(const char*, CSymbol64 def) override { return def; }
    i64 GetSettingInteger(CSymbol64) override { return 0; }
    void SetSessionData(const void*, u64) override {}
};

struct SWorld
{
    SWorld()
    {
        FuzzThreadErrorDb();
        // The game's main thread has its generator; the weapon ramps of a predicted shot draw from it.
        SetThreadRandom(&random);
        world = std::make_unique<CPhWorld>(GetCurrentAllocator());
        SetCurrentPhWorld(world.get());
        SetScenePhysicsWorld(world->GetSceneLink());
        CQorvale::CreateEnvironmentRegistry();
        server = std::make_unique<CQorServer>(nullptr, nullptr, &lobby, false);
        MakeUnitCube(&cube);
        desc.params.meshDescriptor = &cube.desc;
        desc.params.mass = desc.params.inverseMass = 1.0f;
        desc.params.timeScale = 1.0f;
        Seat();
    }
    void Seat()
    {
        if (server->GetPlayer(1) == nullptr)
            server->AddPlayer(1, 0, kSlotOnePeer, false);
        if (server->GetPlayer(3) == nullptr)
            server->AddPlayer(3, 1, ~0ull, true);
        if (server->GetPlayer(5) == nullptr)
            server->AddPlayer(5, 1, kSlotFivePeer, false);
        for (u32 slot : {1u, 5u})
            if (SQorPlayerRecord* record = server->GetPlayer(slot);
                record != nullptr && server->FindEntity(record->entityId) == nullptr)
                record->entityId = MakeCubeEntity(CVector3{static_cast<f32>(slot) * 3.0f, 0.0f, 0.0f});
    }
    // An entity whose body set holds one unit cube at at; -1 when none could be made.
    u64 MakeCubeEntity(const CVector3& at)
    {
        CPhZone* zone = server->GetZone();
        SQorEntity* entity = zone != nullptr ? server->SQorEnvironment::CreateEntity(~0ull, nullptr) : nullptr;
        if (entity == nullptr)
            return ~0ull;
        const u32 index = zone->CreateBody();
        if (index == kPhNoIndex)
        {
            server->DestroyEntity(entity->id);
            return ~0ull;
        }
        CPhBody* body = zone->bodies.At(index);
        if (body->Create(&desc) != kOk)
            std::abort();
        SPhPlacement place;
        place.transform.translation = at;
        body->Place(&desc, place, false);
        body->Activate(false);
        entity->bodySet = NewFromCurrent<SQorBodySet>();
        entity->bodySet->bodies.Add(body->self);
        entity->bodySet->rootBody = body->self;
        std::strcpy(entity->category, "actor|player");
        entity->SetBodiesOwnerId(entity->id);
        return entity->id;
    }
    // The players of slots 1 and 5 step once in play; their bodies must stay finite.
    void StepPlayers()
    {
        const i32 state = server->matchState;
        server->matchState = kMatchStatePlaying;
        for (u32 slot : {1u, 5u})
        {
            SQorPlayerRecord* record = server->GetPlayer(slot);
            if (record == nullptr)
                continue;
            StepServerPlayer(server.get(), record, 1.0f / 60.0f);
            const SQorEntity* entity = server->FindEntity(record->entityId);
            CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
            if (body == nullptr)
                continue;
            body->UpdateCentre();
            body->UpdateLinearVelocity();
            for (const CVector3& v : {body->centre, body->linearVelocity})
                if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
                    std::abort();
        }
        server->PackPlayerStates();
        server->matchState = state;
    }
    ~SWorld()
    {
        server.reset();
        CQorvale::DestroyEnvironmentRegistry();
        SetScenePhysicsWorld(nullptr);
        SetCurrentPhWorld(nullptr);
        SetThreadRandom(nullptr);
    }
    CFuzzLobby lobby;
    CRandom random;
    std::unique_ptr<CPhWorld> world;
    std::unique_ptr<CQorServer> server;
    STestMesh cube;
    SPhBodyDescriptor desc;
};

// The service's replies read directly: a refusal must leave the database empty, a success must leave a value.
void ReadServiceReplies(u32 index, const u8* payload, u64 length)
{
    CJson out;
    ErrCode code = kOk;
    if ((index == 12 || index == 13) && length >= 8)
        code = ReadServiceDocument(payload, payload + 8, length - 8, &out);
    else if (index == 14 && length >= 24)
        code = ReadProfileText(payload + 24, length - 24, &out);
    else
        return;
    if ((code != kOk) != (out.root == nullptr))
        std::abort();
}

// What a handler may change of a slot: its three input records, stamp and flags.
struct SSnapshot
{
    SQorInputRecord inputs[3];
    u32 stamp;
    u64 flags;
    u16 tribs;
    f32 fireCharge;
};

SSnapshot Take(const SQorPlayerRecord& record)
{
    return {{record.previousInput, record.currentInput, record.latestInput},
            record.inputStamp,
            record.flags,
            record.tribs,
            record.fireCharge};
}

bool Same(const SSnapshot& a, const SSnapshot& b)
{
    return std::memcmp(a.inputs, b.inputs, sizeof(a.inputs)) == 0 && a.stamp == b.stamp && a.flags == b.flags &&
           a.tribs == b.tribs && std::memcmp(&a.fireCharge, &b.fireCharge, sizeof(f32)) == 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Destroyed at exit, so that the leak check at the end sees the server's allocations returned.
    static SWorld s_world;
    SWorld* world = &s_world;
    if (size < 2)
        return 0;
    const u32 index = data[0] % kQorServerHandlerCount;
    const u64 senders[3] = {kPeerIdSelf, kSlotOnePeer, kStranger};
    const u64 sender = senders[data[1] % 3];
    CQorServer* server = world->server.get();
    world->Seat();
    constexpr u32 kFirePredict = 8;
    if (index == kFirePredict)
    {
        const i32 states[4] = {kMatchStatePlaying, kMatchStatePostMatch, kMatchStatePreRound, kMatchStateIdle};
        server->matchState = states[(data[1] >> 3) & 3];
        for (u32 slot = 0; slot < 8; ++slot)
            if (SQorPlayerRecord* record = server->GetPlayer(slot); record != nullptr && record->tribs == 0)
                record->tribs = 64;
    }
    SSnapshot before[8];
    for (u32 slot = 0; slot < 8; ++slot)
        if (const SQorPlayerRecord* record = server->GetPlayer(slot); record != nullptr)
            before[slot] = Take(*record);
    // Each input lands in a new clock tick half of the time.
    server->clockMicros += data[1] & 0x80;
    u16 tribsBefore[8] = {};
    for (u32 slot = 0; slot < 8; ++slot)
        if (const SQorPlayerRecord* record = server->GetPlayer(slot); record != nullptr)
            tribsBefore[slot] = record->tribs;
    const u64 projectilesBefore = server->match.tribsPool.CountInUse();
    DeliverServerMessage(server, index, sender, data + 2, size - 2);
    ReadServiceReplies(index, data + 2, size - 2);
    if (index == kFirePredict)
    {
        const i32 state = server->EffectiveState();
        if (state != kMatchStatePlaying && state != kMatchStatePostMatch &&
            server->match.tribsPool.CountInUse() != projectilesBefore)
            std::abort();
        for (u32 slot = 0; slot < 8; ++slot)
            if (const SQorPlayerRecord* record = server->GetPlayer(slot); record != nullptr && record->tribs > tribsBefore[slot])
                std::abort();
    }
    for (u32 slot = 0; slot < 8; ++slot)
    {
        const SQorPlayerRecord* record = server->GetPlayer(slot);
        if (record == nullptr)
            continue;
        // A host's slot change may have moved the peer's record to another slot: a peer holds every slot whose
        // record names it.
        const bool held = sender == kPeerIdSelf || record->connection.peerId == sender;
        if (!held && !Same(before[slot], Take(*record)))
            std::abort();
    }
    constexpr u32 kInput = 7;
    if (index == kInput)
    {
        world->Seat();
        world->StepPlayers();
    }
    return 0;
}
