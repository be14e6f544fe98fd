// Fuzz target for the client's and a local player's server-message registrations: byte 0 picks the message of
// the client's table (0-73) or of the player's (74 on), byte 1 the client phase (0-10) and, from 128 on, a client
// that shows graphics (its post-match view then presents a frame after each message), the rest is the payload.
// The message goes through its listener's size check and handler;
// postponed work then drains from the deferred-event queue. Before each input the world holds entities 1-8
// (players of slots 0-2, the ball, the glob, the level, a compound and a projectile of slot 1) and a client-only
// trib that both local players predicted, made again when a message removed them. Every input must end without a fault, leave the queue empty after the drain and leave a
// phase of 0-10. Every entity has two model materials, which the compound's damage materials set.
#include "containers/testing/fuzz_error_db.h"
#include "game/qorvale/client/client_hud.h"
#include "game/qorvale/client/client_messages.h"
#include "game/qorvale/client/model_materials.h"
#include "game/qorvale/client/player_messages.h"
#include "game/qorvale/client/post_match_view.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/qorvale.h"
#include "physics/ph_world.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace NZyrEngine;

namespace
{
// Two materials, "glass" and "frame", that keep the last value written.
class CFuzzMaterials final : public IQorModelMaterials
{
public:
    u64 GetMaterialCount() const override { return 2; }
    CSymbol64 GetMaterialSymbol(u64 index) const override
    {
        return CSymbol64(CSymbol64::HashString(index == 0 ? "glass" : "frame"));
    }
    bool SetRealParameter(u64 index, CSymbol64, f32 value) override
    {
        values[index] = value;
        return true;
    }
    f32 values[2] = {};
};

CFuzzMaterials g_materials;

IQorModelMaterials* FuzzMaterials(SQorEntity*)
{
    return &g_materials;
}

struct SWorld
{
    SWorld()
    {
        FuzzThreadErrorDb();
        world = std::make_unique<CPhWorld>(GetCurrentAllocator());
        SetCurrentPhWorld(world.get());
        SetScenePhysicsWorld(world->GetSceneLink());
        CQorvale::CreateEnvironmentRegistry();
        SQorClientSetup setup;
        setup.userDevices = {nullptr, nullptr};
        client = std::make_unique<CQorClient>(setup);
        if (client->localPlayers.size() != 2)
            std::abort();
        client->hudCanvas = &canvas;
        const char* config = R"({"assets": {"crate": {"compound": {"health": 50.0, "damage": {"materials": [
            ["glass", "crack", 0.0, 1.0], ["frame", "bend", 2, 4], ["absent", "tint", 1.0, 1.0]]}}}}})";
        if (client->commonConfig.ParseText(config, std::strlen(config)) != kOk)
            std::abort();
        SetQorModelMaterialsLookup(&FuzzMaterials);
    }
    ~SWorld()
    {
        SetQorModelMaterialsLookup(nullptr);
        client.reset();
        CQorvale::DestroyEnvironmentRegistry();
        SetScenePhysicsWorld(nullptr);
        SetCurrentPhWorld(nullptr);
    }
    // Makes entities 1-8 again where they are gone and names them in the client's records.
    void Populate()
    {
        struct SKind
        {
            const char* category;
            const char* asset;
            u64 slot;
        };
        static const SKind kKinds[8] = {
            {"actor|player", "", 0},       {"actor|player", "", 1},          {"actor|player", "", 2},
            {"actor|npc|ball", "", ~0ull}, {"actor|npc|glob", "", ~0ull},    {"level|platform", "", ~0ull},
            {"actor|compound|crate", "crate", ~0ull}, {"actor|npc|trib|projectile", "", ~0ull},
        };
        CQorClient* c = client.get();
        const u64 next = c->nextEntityId;
        for (u64 id = 1; id <= 8; ++id)
        {
            if (c->FindEntity(id) != nullptr)
                continue;
            c->nextEntityId = id;
            SQorEntity* entity = c->CreateEntity(~0ull, nullptr);
            if (entity == nullptr)
                continue;
            const SKind& kind = kKinds[id - 1];
            std::strncpy(entity->category, kind.category, sizeof(entity->category) - 1);
            std::strncpy(entity->assetName, kind.asset, sizeof(entity->assetName) - 1);
            entity->playerSlot = kind.slot;
            entity->ownerSlot = id == 8 ? 1 : -1;
        }
        c->nextEntityId = next > 8 ? next : 9;
        // A trib both local players predicted (a client id), as a shot waiting for the server's ack leaves it.
        int existed = 0;
        if (SQorEntity* predicted = c->GetRootEntityTable().FindOrAdd(kPredictedTrib, &existed);
            predicted != nullptr && existed == 0)
        {
            predicted->SetEnvironment(c);
            predicted->id = kPredictedTrib;
            predicted->flags |= SQorEntity::kFlagClientOnly;
            std::strncpy(predicted->category, "actor|npc|trib|projectile", sizeof(predicted->category) - 1);
        }
        for (SQorLocalPlayer* player : c->localPlayers)
            player->predictedTribs.assign(1, kPredictedTrib);
        for (u64 slot = 0; slot < 3; ++slot)
            c->playerIds[slot] = c->activePlayerIds[slot] = slot + 1;
        c->ballId = 4;
        c->globId = 5;
        c->levelEntity = 6;
    }

    static constexpr u64 kPredictedTrib = kQorClientIdBit | 1;
    std::unique_ptr<CPhWorld> world;
    CQorNullHudCanvas canvas;
    std::unique_ptr<CQorClient> client;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Destroyed at exit, so that the leak check at the end sees the client's allocations returned.
    static SWorld s_world;
    if (size < 2)
        return 0;
    CQorClient* client = s_world.client.get();
    const u32 index = data[0] % (kQorClientMessageCount + kQorPlayerMessageCount);
    const u32 phase = data[1] % 11u;
    s_world.Populate();
    client->phase = phase;
    client->showsGraphics = data[1] >= 128;
    if (index < kQorClientMessageCount)
        DeliverClientMessage(client, index, ~0ull, ~0ull, data + 2, size - 2);
    else
        DeliverPlayerMessage(client->localPlayers[phase & 1], index - kQorClientMessageCount, ~0ull, ~0ull, data + 2,
                             size - 2);
    while (client->PerformNextDeferredEvent())
    {
    }
    if (client->postMatchView != nullptr)
        client->postMatchView->Present(client->hudCanvas, 1.0f / 60.0f);
    if (client->HasDeferredEvents() || client->phase > CQorClient::kPhaseLeaving)
        std::abort();
    return 0;
}
