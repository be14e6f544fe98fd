// Fuzz target for received body state records: the first 8 bytes are the header word (its id field taken modulo
// the entities below, so most inputs reach one), the rest (0-100 bytes) the tail. The client environment holds a
// one-body, a three-body, a collectable and a trib entity, all network-driven. A record is applied only when its tail
// is taken, then the addressed entity runs a frame update (which drives its motion targets); every input must end
// without a fault, with at most one motion target per body of the addressed entity and every body at a finite
// position.
#include "containers/error.h"
#include "containers/testing/fuzz_error_db.h"
#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/qorvale.h"
#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/tests/test_mesh.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace NZyrEngine;

namespace
{
class CFuzzClient : public SQorEnvironment
{
public:
    CFuzzClient() : SQorEnvironment(nullptr, 1, CSymbol64(CSymbol64::HashString("fuzz_client")), ~0u, nullptr)
    {
        flags |= kQorEnvClient;
    }
};

class CFuzzClock : public IQorClientClock
{
public:
    u64 GetServerTimestamp() const override { return 1000000; }
    u64 GetClock() const override { return 1020000; }
    f32 GetScaledFrameTime() const override { return 0.016f; }
    void GetCurve(ECurve, f32 out[4]) const override
    {
        const f32 curve[4] = {0.0f, 1.0f, 100.0f, 0.0f};
        std::memcpy(out, curve, sizeof(curve));
    }
};

struct SWorld
{
    SWorld()
    {
        FuzzThreadErrorDb();
        world = std::make_unique<CPhWorld>(GetCurrentAllocator());
        SetCurrentPhWorld(world.get());
        SetScenePhysicsWorld(world->GetSceneLink());
        CQorvale::CreateEnvironmentRegistry();
        client = std::make_unique<CFuzzClient>();
        client->clientClock = &clock;
        const f32 steps[22] = {0.001f, 0.002f, 0.004f, 0.008f, 0.0005f, 0.001f, 0.002f, 0.004f,
                               0.01f,  0.02f,  0.04f,  0.08f,  0.01f,   0.02f,  0.04f,  0.08f,
                               0.05f,  0.1f,   0.01f,  0.02f,  0.02f,   0.05f};
        static_assert(sizeof(steps) == sizeof(SQorNetworkQuanta));
        std::memcpy(&client->networkQuanta, steps, sizeof(steps));
        MakeUnitCube(&cube);
        desc.params.meshDescriptor = &cube.desc;
        desc.params.mass = desc.params.inverseMass = 1.0f;
        desc.params.timeScale = 1.0f;
        const char* categories[4] = {"", "", "item|collectable", "actor|npc|trib"};
        const u32 bodyCounts[4] = {1, 3, 1, 1};
        for (u32 i = 0; i < 4; ++i)
        {
            SQorEntity* entity = client->CreateEntity(~0ull, nullptr);
            if (entity == nullptr)
                std::abort();
            entity->bodySet = NewFromCurrent<SQorBodySet>();
            for (u32 b = 0; b < bodyCounts[i]; ++b)
                entity->bodySet->bodies.Add(MakeBody(CVector3{static_cast<f32>(i) * 3.0f, static_cast<f32>(b), 0.0f}));
            entity->bodySet->rootBody = entity->bodySet->bodies[0];
            std::strcpy(entity->category, categories[i]);
            if (i == 2)
                entity->flags |= SQorEntity::kFlagCollectable;
            entity->flags |= SQorEntity::kFlagNetworked;
            ids[i] = entity->id;
        }
    }
    SPhItemHandle MakeBody(const CVector3& at)
    {
        CPhZone* zone = client->GetZone();
        const u32 index = zone->CreateBody();
        CPhBody* body = zone->bodies.At(index);
        ErrCode created = body->Create(&desc);
        if (created != kOk)
            std::abort();
        SPhPlacement place;
        place.transform.translation = at;
        body->Place(&desc, place, false);
        body->Activate(false);
        return zone->bodies.At(index)->self;
    }

    std::unique_ptr<CPhWorld> world;
    CFuzzClock clock;
    std::unique_ptr<CFuzzClient> client;
    STestMesh cube;
    SPhBodyDescriptor desc;
    u64 ids[4] = {};
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SWorld* world = new SWorld();
    if (size < 8 || size > 108)
        return 0;
    u64 header = 0;
    std::memcpy(&header, data, 8);
    const u64 which = (header & SQorEntityBodyUpdate::kIdMask) % 5; // 4: an id that names no entity
    header = (header & ~SQorEntityBodyUpdate::kIdMask) | (which < 4 ? world->ids[which] : 0xFFFFFFFFFull);
    SQorEntityBodyUpdate record;
    record.header = header;
    if (!record.SetTail(data + 8, size - 8))
        return 0;
    CPhBody* body = ApplyEntityBodyUpdate(&record, world->client.get());
    if (which < 4)
    {
        SQorEntity* entity = world->client->FindEntity(world->ids[which]);
        if (entity == nullptr || entity->motion.targets.Count() > entity->bodySet->bodies.Count() ||
            record.cursor > record.count || (body != nullptr && entity->motion.motionLock != 0))
            std::abort();
        if (body != nullptr)
        {
            const CMatrix34 identity = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
            entity->FrameUpdate(0.016f, identity, kQuatIdentity);
            for (const SPhItemHandle& handle : entity->bodySet->bodies)
            {
                const CPhBody* moved = PhGetBody(handle);
                if (moved != nullptr && !(std::isfinite(moved->centre.x) && std::isfinite(moved->centre.y) &&
                                          std::isfinite(moved->centre.z)))
                    std::abort();
            }
        }
    }
    return 0;
}
