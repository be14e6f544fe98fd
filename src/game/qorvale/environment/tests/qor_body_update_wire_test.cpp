// End to end: a server environment packs the state of a falling body every step and sends each record keyed by its
// header over the UDP broadcaster on loopback; a client environment applies what arrives to its motion target.
#include "broadcast/tests/broadcast_test_support.h"
#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"

#include <gtest/gtest.h>

#include <vector>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
constexpr u64 kUpdateEntity = ZYR_SYM("SQorUpdateEntity").Value();

// The client end: every record that arrives is applied; what it held is kept for the comparison.
struct SReceiver
{
    SQorEnvironment* client;
    std::vector<SQorEntityBodyUpdate> applied;
    u64 refused = 0;
    static void OnUpdate(void* owner, const SBroadcastEnvelope& envelope)
    {
        SReceiver* self = static_cast<SReceiver*>(owner);
        SQorEntityBodyUpdate record;
        record.header = envelope.key;
        if (!record.SetTail(envelope.tail, envelope.tailLength) || ApplyEntityBodyUpdate(&record, self->client) == nullptr)
        {
            ++self->refused;
            return;
        }
        self->applied.push_back(record);
    }
};

class CBodyUpdateWireTest : public CQorEnvTest
{
protected:
    SManualClock m_clock;
};
} // namespace

TEST_F(CBodyUpdateWireTest, ClientTargetsFollowTheServersQuantisedBodies)
{
    CTestCommon server(1, kQorEnvServer | kQorEnvCommon);
    CTestCommon client(1, kQorEnvClient | kQorEnvCommon);
    CCubeMaker cubes;
    SQorEntity* serverEntity = AddBodyEntity(&server, cubes.Make(server.GetZone(), {0.0f, 5.0f, 0.0f}));
    SQorEntity* clientEntity = AddBodyEntity(&client, cubes.Make(client.GetZone(), {0.0f, 0.0f, 0.0f}));
    ASSERT_NE(serverEntity, nullptr);
    ASSERT_NE(clientEntity, nullptr);
    ASSERT_EQ(serverEntity->id, clientEntity->id);

    CTestStation serverStation("server", &m_clock, false);
    CTestStation clientStation("client", &m_clock, true);
    ASSERT_TRUE(serverStation.opened && clientStation.opened);
    serverStation.Listen(kMsgConnect);
    clientStation.Listen(kMsgConnect);
    SReceiver receiver{&client, {}, 0};
    clientStation.broadcaster->AddListener(kUpdateEntity, 1, MakeBroadcastCallback<0>(&receiver, &SReceiver::OnUpdate),
                                           0);
    const u64 toClient = serverStation.broadcaster->Connect(clientStation.Address(), nullptr, nullptr);
    auto stepStations = [&]
    {
        m_clock.now += 12000;
        serverStation.broadcaster->Update();
        clientStation.broadcaster->Update();
    };
    for (int i = 0; i < 100 && (serverStation.Seen(kMsgConnect).empty() || clientStation.Seen(kMsgConnect).empty());
         ++i)
        stepStations();
    ASSERT_FALSE(clientStation.Seen(kMsgConnect).empty());

    CPhBody* serverBody = PhGetBody(serverEntity->GetRootBodyHandle());
    CPhBody* clientBody = PhGetBody(clientEntity->GetRootBodyHandle());
    const f32 startY = serverBody->centre.y;
    const SQorNetworkQuanta& q = client.networkQuanta;
    for (int step = 0; step < 24; ++step)
    {
        if (step == 20)
        {
            // The body comes to rest on the server.
            serverBody->StopAndMarkAtRest();
            serverBody->sleepStamp = 1;
        }
        else if (step < 20)
            server.AdvancePhysics(1.0f / 30.0f);
        SQorEntityBodyUpdate sent;
        ASSERT_TRUE(PackEntityBodyUpdate(&sent, serverEntity, false, 1.0f, 0.5f, ~0ull));
        serverStation.broadcaster->Send(kUpdateEntity, 0, nullptr, 0, sent.values, sent.TailBytes(), toClient,
                                        sent.header, 1.0f, 0);
        const u64 before = receiver.applied.size();
        for (int i = 0; i < 20 && receiver.applied.size() == before; ++i)
            stepStations();
        ASSERT_EQ(receiver.applied.size(), before + 1) << step;
        const SQorEntityBodyUpdate& got = receiver.applied.back();
        ASSERT_EQ(got.header, sent.header);
        ASSERT_EQ(got.count, sent.count);
        const SQorMotionState& newest = clientEntity->motion.targets[0].newest;
        const f32 restored[6] = {newest.position.x, newest.position.y, newest.position.z,
                                 newest.velocity.x, newest.velocity.y, newest.velocity.z};
        for (u32 k = 0; k < 6; ++k)
            EXPECT_EQ(restored[k], static_cast<f32>(sent.values[k]) * (k < 3 ? q.pos[3] : q.vel[3])) << step << k;
    }
    EXPECT_EQ(receiver.refused, 0u);
    // It fell on the server, and the client's newest state shows it.
    EXPECT_LT(serverBody->centre.y, startY - 0.1f);
    EXPECT_NEAR(clientEntity->motion.targets[0].newest.position.y, serverBody->centre.y, q.pos[3]);
    // The last records were of a sleeping body: the client's body is stopped and not server-awake.
    EXPECT_EQ((receiver.applied.back().header >> 50) & 1, 0u);
    EXPECT_EQ((receiver.applied.back().header >> 58) & 3, 1u);
    EXPECT_EQ(clientBody->linearVelocity.y, 0.0f);
    EXPECT_EQ(clientBody->params.stateFlags & (CPhBody::kStateTouched | 0x800u), 0u);
}
