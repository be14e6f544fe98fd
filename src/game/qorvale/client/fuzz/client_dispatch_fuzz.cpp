// Fuzz target for the client's and a local player's server-message registrations: byte 0 picks the message of
// the client's table (0-73) or of the player's (74 on), byte 1 the client phase (0-10), the rest is the payload.
// The message goes through its listener's size check and handler;
// postponed work then drains from the deferred-event queue. Every input must end without a fault, leave the
// queue empty after the drain and leave the phase as it was set.
#include "containers/testing/fuzz_error_db.h"
#include "game/qorvale/client/client_messages.h"
#include "game/qorvale/client/player_messages.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/qorvale.h"
#include "physics/ph_world.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace NZyrEngine;

namespace
{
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
    }
    ~SWorld()
    {
        client.reset();
        CQorvale::DestroyEnvironmentRegistry();
        SetScenePhysicsWorld(nullptr);
        SetCurrentPhWorld(nullptr);
    }
    std::unique_ptr<CPhWorld> world;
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
    client->phase = phase;
    if (index < kQorClientMessageCount)
        DeliverClientMessage(client, index, ~0ull, ~0ull, data + 2, size - 2);
    else
        DeliverPlayerMessage(client->localPlayers[phase & 1], index - kQorClientMessageCount, ~0ull, ~0ull, data + 2,
                             size - 2);
    while (client->PerformNextDeferredEvent())
    {
    }
    if (client->HasDeferredEvents() || client->phase != phase)
        std::abort();
    return 0;
}
