/*
 * Runs a hosting lobby and a joining lobby against each other in one process, each on its own
 * broadcaster, with both stations reading one manual clock. Tests start the host, send a join, and
 * then step frames until a condition holds; progress on either side depends on that stepping.
 * Listeners added during set-up copy event payloads into one log per side, so a test can inspect
 * them after the frames have run. A login connection can be added for the member, and its presence
 * then changes both the frame and the tear-down.
 */
#pragma once

#include "../../broadcast/tests/broadcast_test_support.h"
#include "../../network/tests/peer_process.h"
#include "netservice/lobby_messages.h"
#include "netservice/ns_lobby.h"
#include "netservice/ns_provider.h"
#include "netservice/platform_lobby.h"
#include "netservice_test_support.h"
#include "tcp_broadcast/tcp_broadcaster.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace NZyrEngine
{
// Grants the first free host slots of a lobby.
struct SFirstFreeSlots
{
    CNSLobby* lobby = nullptr;
    bool refuse = false;

    // Entries already in slots count towards wanted, and too few free slots still give kOk with a
    // shorter list. With slots 0 and 1 taken and wanted 2, it appends 2 and 3.
    static ErrCode Grant(void* object, u64 wanted, std::vector<u64>* slots)
    {
        auto* self = static_cast<SFirstFreeSlots*>(object);
        // Tested before the scan, so a refusal leaves the list as it was.
        if (self->refuse)
            return ZYR_RAISE(kCodeError, "no slots for you");
        for (u64 slot = 0; slot < self->lobby->GetHostSlotCount() && slots->size() < wanted; ++slot)
            if (self->lobby->GetHostSlotState(slot) == SNSLobbyHostSlot::kFree)
                slots->push_back(slot);
        return kOk;
    }
    // The assigner carries a raw pointer to this object, so the object must stay in place while a
    // lobby may still ask for slots, and lobby must be set before the first request.
    SNSSlotAssigner Assigner() { return SNSSlotAssigner{this, &Grant}; }
};

// Every payload of the local events and messages of some symbols that reached a broadcaster's listeners.
class CEventLog
{
public:
    void Watch(CBroadcaster* broadcaster, CSymbol64 message)
    {
        // Each row has its own heap allocation because the listener keeps its address; rows stored
        // directly in the vector would move when it grows. The row also points back to this log,
        // which therefore must not move either.
        m_rows.push_back(std::make_unique<SRow>(SRow{this, message.Value()}));
        broadcaster->AddListener(message.Value(), 1, MakeBroadcastCallback<0>(m_rows.back().get(), &OnMessage), 0);
    }
    std::vector<std::vector<u8>> Of(CSymbol64 message) const
    {
        std::vector<std::vector<u8>> out;
        for (const auto& [symbol, payload] : m_seen)
            if (symbol == message.Value())
                out.push_back(payload);
        return out;
    }
    // Copies the matching payloads through Of just to count them.
    u64 Count(CSymbol64 message) const { return Of(message).size(); }

private:
    struct SRow
    {
        CEventLog* log;
        u64 message;
    };
    static void OnMessage(void* owner, const SBroadcastEnvelope& e)
    {
        auto* row = static_cast<SRow*>(owner);
        // Only the tail bytes are kept, copied so that they can be read after the callback has
        // returned.
        row->log->m_seen.emplace_back(row->message, std::vector<u8>(e.tail, e.tail + e.tailLength));
    }
    std::vector<std::unique_ptr<SRow>> m_rows;
    // One list for all watched symbols, so it also keeps the order in which different messages
    // arrived.
    std::vector<std::pair<u64, std::vector<u8>>> m_seen;
};

inline u64 FirstU64(const std::vector<u8>& payload)
{
    // Starting from zero defines the bytes a short payload does not fill: 01 02 03 reads as
    // 0x030201 on a little-endian machine.
    u64 value = 0;
    std::memcpy(&value, payload.data(), std::min<u64>(8, payload.size()));
    return value;
}

// A host and a member broadcaster on loopback, one manual clock, a lobby on each, and optionally the online
// services stand-in as the member's matchmaker.
class CLobbyPairTest : public CNetServiceTest
{
protected:
    static constexpr SNSOnlineId kHostId{kProviderDemo, 100};
    static constexpr SNSOnlineId kMemberId{kProviderDemo, 200};

    void SetUp() override
    {
        CNetServiceTest::SetUp();
        m_host = std::make_unique<CTestStation>("H", &m_clock, true);
        m_member = std::make_unique<CTestStation>("M", &m_clock, true);
        // A failure here skips the test body but not TearDown, which copes because resetting an
        // empty pointer does nothing.
        ASSERT_TRUE(m_host->opened && m_member->opened);
        m_hostLobby = std::make_unique<CNSLobby>(m_host->broadcaster);
        m_memberLobby = std::make_unique<CNSLobby>(m_member->broadcaster);
        m_slots.lobby = m_hostLobby.get();
        for (CSymbol64 message : {kMsgLobbyEntrantAccepted, kMsgLobbyJoinRejected, kMsgLobbyHostConnected,
                                  kMsgLobbyEntrantAdded, kMsgLobbyRemovingEntrant, kMsgLobbySessionStarting,
                                  kMsgLobbyVoiceEntry, kMsgLobbyOwnerDataChanged, kMsgLobbyHostDisconnected})
        {
            m_hostEvents.Watch(m_host->broadcaster, message);
            m_memberEvents.Watch(m_member->broadcaster, message);
        }
    }
    void TearDown() override
    {
        // The lobbies were built on the stations' broadcasters, so they go before the stations.
        m_hostLobby.reset();
        m_memberLobby.reset();
        if (m_login != nullptr)
        {
            // The provider was given raw pointers to this login broadcaster and to the member's
            // broadcaster, so it is disconnected and reset while both still exist.
            CNSProvider::DisconnectLogin();
            CNSProvider::ResetLoginState();
            m_login.reset();
        }
        m_host.reset();
        m_member.reset();
        CNetServiceTest::TearDown();
    }

    // One frame of both sides: 12 ms of the manual clock.
    void Step()
    {
        // In microseconds, and the same span as the 0.012 s passed to the lobbies below; change
        // them together.
        m_clock.now += 12000;
        m_host->broadcaster->Update();
        m_member->broadcaster->Update();
        if (m_login != nullptr)
            m_login->Update();
        m_hostLobby->Update(0.012f);
        m_memberLobby->Update(0.012f);
        // Real time has to pass too, since sockets and the services process do not follow the
        // manual clock.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    // Steps until done() holds; false after 2,000 frames.
    template <class TDone> bool StepUntil(TDone done)
    {
        // The limit equals 24 s of manual time, but only about 0.6 s of requested sleep.
        for (int i = 0; i < 2000; ++i)
        {
            // Tested before stepping, so a condition that already holds costs no frame.
            if (done())
                return true;
            Step();
        }
        return done();
    }

    // The host in local mode with a session of 8 slots and its one user joined.
    void HostLocally(const char* settings = R"({"gametype":"deathmatch","options":{"closedlobby":true}})")
    {
        m_hostLobby->RegisterHost(ZYR_SYM("eu"), ZYR_SYM("v1"), 8, nullptr, m_slots.Assigner(), true);
        // Registration has to finish before the session starts. A failed ASSERT leaves only this
        // helper, not the calling test.
        ASSERT_TRUE(StepUntil([&] { return !m_hostLobby->IsRegistering(); }));
        CJson json;
        ASSERT_EQ(json.ParseText(settings, std::strlen(settings)), kOk);
        m_hostLobby->StartHostedSession(&kHostId, 1, 8, json);
        // Slot 0 is expected because the assigner scans upwards from 0 and the lobby is still
        // empty.
        ASSERT_TRUE(StepUntil([&] { return m_hostLobby->GetOwnerSlot() == 0 && m_hostLobby->IsEntrantLocal(0); }));
    }

    // Starts the online services stand-in and registers it as the member's matchmaker.
    void UseMatchmaker()
    {
        ASSERT_TRUE(m_services.Start({ZYR_SYSTEM_PYTHON, ZYR_QOR_SERVICES, "--port", "0"}, {}))
            << m_services.Error();
        // From here on a non-null m_login makes Step update it and TearDown disconnect it.
        m_login = std::make_unique<CTcpBroadcaster>();
        m_login->Create();
        CURIContainer uri;
        const std::string text = "tcp://127.0.0.1:" + std::to_string(m_services.Port());
        ASSERT_EQ(uri.Parse(text.c_str()), kOk);
        ASSERT_EQ(CNSProvider::SetupLogin(m_member->broadcaster, m_login.get(), &uri), kOk);
        m_memberLobby->RegisterMatchmaker(&uri);
    }

    // The member joins the host on loopback.
    void Join(const SNSOnlineId& id = kMemberId, const u8* token = nullptr)
    {
        u8 tokens[1][16] = {};
        if (token != nullptr)
            std::memcpy(tokens[0], token, 16);
        // Nothing is awaited here; the caller steps until the outcome shows in the event logs.
        m_memberLobby->JoinHost(htonl(INADDR_LOOPBACK), htonl(INADDR_LOOPBACK), m_host->Port(), -1, ZYR_SYM("Demo"),
                                tokens, &id, 1, false, 0, 0);
    }

    SManualClock m_clock;
    std::unique_ptr<CTestStation> m_host;
    std::unique_ptr<CTestStation> m_member;
    std::unique_ptr<CNSLobby> m_hostLobby;
    std::unique_ptr<CNSLobby> m_memberLobby;
    // Setting refuse on it makes the host's later slot requests fail.
    SFirstFreeSlots m_slots;
    CEventLog m_hostEvents;
    CEventLog m_memberEvents;
    CPeerProcess m_services;
    std::unique_ptr<CTcpBroadcaster> m_login;
};
} // namespace NZyrEngine
