// The fixture of the client tests that post server messages: a client on a test broadcaster (or under a hosting
// server), its configuration files written by the test, and a recording sound player.
#pragma once

#include "broadcast/broadcaster.h"
#include "game/qorvale/client/client_messages.h"
#include "game/qorvale/client/client_workers.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/sound_player.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/client/tests/client_test_support.h"
#include "game/qorvale/server/tests/server_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace NZyrQorTest
{
inline constexpr const char* kClientConfig = R"({
    "events": {"client": {"end": {"sound": "client_end"}},
               "platform": {"awards": {"end": {"sound": "awards_end"}}},
               "chooser": {"end": {"sound": "chooser_end"}}},
    "game": {"stutter_recovery": {"strength": [0.5, 1, 1.5, 2], "delay": [0, 0.25, 0, 0], "time": [1, 2, 3, 4]},
             "quantization": {"spring": 0.125}}
})";

// An entity under a server id (no client bit) holding one body.
inline SQorEntity* AddServerBodyEntity(CQorClient* client, u64 id, const SPhItemHandle& body)
{
    SQorEntity* entity = client->GetRootEntityTable().FindOrAdd(id, nullptr);
    entity->SetEnvironment(client);
    entity->id = id;
    entity->bodySet = NewFromCurrent<SQorBodySet>();
    entity->bodySet->bodies.Add(body);
    entity->bodySet->rootBody = body;
    return entity;
}

class CQorClientTest : public CServerTest
{
protected:
    // The client configuration the fixture writes.
    virtual const char* ClientConfig() const { return kClientConfig; }
    void SetUp() override
    {
        CServerTest::SetUp();
        ResetClientWorkers();
        ResetClientHandlerCalls();
        SetQorSoundPlayer(&sounds);
        WriteJson(m_json, "client_config.json", ClientConfig());
        WriteJson(m_json, "postmatchtags_config.json", R"({"tags": []})");
        WriteJson(m_json, "player_rewards.json", R"({"rewards": []})");
        WriteJson(m_json, "player_progression.json", R"({"levels": []})");
        CJson init;
        const char* text = R"({"broadcaster_init": {"allow_incoming": true, "name": "client"}})";
        ASSERT_EQ(init.ParseText(text, std::strlen(text)), kOk);
        ASSERT_EQ(init.BuildCache(), kOk);
        broadcaster = CBroadcaster::Create();
        broadcaster->SetClock(m_clock.Get());
        ASSERT_TRUE(broadcaster->Configure(init, ZYR_SYM("broadcaster_init")));
    }
    void TearDown() override
    {
        client.reset();
        SetQorSoundPlayer(nullptr);
        ResetClientWorkers();
        CServerTest::TearDown();
    }
    // The events the client recorded since the last call, as "id:event".
    std::vector<std::string> TakeRecordedEvents()
    {
        std::vector<std::string> out;
        for (const CQorClient::SEventRecord& record : client->eventLog)
            out.push_back(std::to_string(record.id) + ":" + record.event);
        client->eventLog.clear();
        return out;
    }
    // A client on the test broadcaster with devices user devices.
    void MakeClient(u32 devices = 1, bool offline = false, std::vector<std::string> options = {})
    {
        SQorClientSetup setup;
        setup.broadcaster = broadcaster;
        setup.hostedLocally = offline;
        setup.matchOptions = std::move(options);
        for (u32 i = 0; i < devices; ++i)
        {
            m_devices.push_back(std::make_unique<CTimelineDevice>());
            setup.userDevices.push_back(m_devices.back().get());
        }
        client = std::make_unique<CQorClient>(setup);
    }
    // A server hosting on the fixture's broadcaster, as an offline match does, and its client with a local player
    // on each of devices devices.
    void MakeHostedClient(u32 devices = 0)
    {
        server = NewFromCurrent<CQorServer>(nullptr, broadcaster, &lobby, true);
        SetHostedServer(server);
        SQorClientSetup setup;
        setup.broadcaster = broadcaster;
        setup.hostedLocally = true;
        setup.serverPeer = kPeerIdSelf;
        for (u32 i = 0; i < devices; ++i)
        {
            m_devices.push_back(std::make_unique<CTimelineDevice>());
            setup.userDevices.push_back(m_devices.back().get());
        }
        client = std::make_unique<CQorClient>(setup);
    }
    // Delivers a message through the broadcaster's listeners, as a server message would arrive.
    void Post(const char* message, const void* payload, u64 length)
    {
        broadcaster->PostLocalEvent(CSymbol64::HashString(message), message, payload, length);
    }
    u64 Calls(const char* message)
    {
        return GetClientHandlerCalls(static_cast<u32>(FindClientMessage(CSymbol64(CSymbol64::HashString(message)))));
    }

    CQorRecordingSoundPlayer sounds;
    std::vector<std::unique_ptr<CTimelineDevice>> m_devices;
    std::unique_ptr<CQorClient> client;
};
} // namespace NZyrQorTest
