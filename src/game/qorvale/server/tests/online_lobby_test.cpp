// The server's lobby queries over a real online lobby hosted in local mode: every answer is the lobby's own, the
// session data is the lobby's owner data, and slots past the host's record answer neutral values.
#include "broadcast/broadcast_wire.h"
#include "broadcast/tests/broadcast_test_support.h"
#include "containers/testing/test_support.h"
#include "game/qorvale/server/online_lobby.h"
#include "json/json.h"
#include "netservice/ns_lobby.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Demo-provider account 100, which Host signs in as the only user. The tests use account 101 as an
// id that nobody in the lobby has.
constexpr SNSOnlineId kHostId{kProviderDemo, 100};

// Slot assigner given to the lobby in Host; object is that same lobby. It walks the slots upwards
// and appends free ones until the list holds the wanted count, so entries already in the list
// count too. It returns kOk even when fewer were free, which leaves the list's size as the only
// sign of a shortfall. With 8 free slots and one wanted it grants slot 0, where Host expects its
// user.
ErrCode GrantFirstFree(void* object, u64 wanted, std::vector<u64>* slots)
{
    auto* lobby = static_cast<CNSLobby*>(object);
    for (u64 slot = 0; slot < lobby->GetHostSlotCount() && slots->size() < wanted; ++slot)
        if (lobby->GetHostSlotState(slot) == SNSLobbyHostSlot::kFree)
            slots->push_back(slot);
    return kOk;
}

class COnlineLobbyTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        // Order matters: the lobby is built on the station's broadcaster and the adapter on the
        // lobby's raw pointer, so each needs the one before it.
        m_station = std::make_unique<CTestStation>("H", &m_clock, true);
        ASSERT_TRUE(m_station->opened);
        m_lobby = std::make_unique<CNSLobby>(m_station->broadcaster);
        m_adapter = std::make_unique<CQorOnlineLobby>(m_lobby.get());
    }
    void TearDown() override
    {
        // Reverse of SetUp: the adapter goes before the lobby it points to, and the lobby before
        // the station whose broadcaster it was given.
        m_adapter.reset();
        m_lobby.reset();
        m_station.reset();
        CErrorDbTest::TearDown();
    }
    void Step()
    {
        // The clock counts microseconds: 12000 of them are the 0.012 s handed to the lobby, so
        // both see the same time pass.
        m_clock.now += 12000;
        m_station->broadcaster->Update();
        m_lobby->Update(0.012f);
    }
    // Hosts a local session of 8 slots with the host's user joined in slot 0.
    void Host(const char* settingsText)
    {
        m_lobby->RegisterHost(ZYR_SYM("eu"), ZYR_SYM("v1"), 8, nullptr, SNSSlotAssigner{m_lobby.get(), &GrantFirstFree},
                              true);
        CJson settings;
        ASSERT_EQ(settings.ParseText(settingsText, std::strlen(settingsText)), kOk);
        m_lobby->StartHostedSession(&kHostId, 1, 8, settings);
        // The join completes over several updates, not inside StartHostedSession. The loop pumps
        // at most 500 steps, 6 s of test time, so a join that never completes fails the check
        // below instead of hanging.
        for (int i = 0; i < 500 && !m_lobby->IsSlotOccupied(0); ++i)
            Step();
        ASSERT_TRUE(m_lobby->IsSlotOccupied(0));
    }

    // The station keeps this clock's address, so the clock is declared ahead of it and outlives
    // it.
    SManualClock m_clock;
    std::unique_ptr<CTestStation> m_station;
    std::unique_ptr<CNSLobby> m_lobby;
    std::unique_ptr<CQorOnlineLobby> m_adapter;
};

TEST_F(COnlineLobbyTest, AnswersAreTheHostedLobbysOwn)
{
    Host(R"({"gametype":"t_brawl","options":{"closedlobby":true,"rounds":3}})");
    IQorServerLobby& lobby = *m_adapter;
    EXPECT_EQ(lobby.GetSlotCount(), 8u);
    EXPECT_TRUE(lobby.IsHost());
    EXPECT_TRUE(lobby.IsSlotOccupied(0));
    EXPECT_FALSE(lobby.IsSlotFree(0));
    EXPECT_TRUE(lobby.IsSlotFree(1));
    EXPECT_EQ(lobby.CountOccupiedSlots(), 1u);
    EXPECT_EQ(lobby.GetEntrantId(0), kHostId);
    EXPECT_EQ(lobby.FindEntrant(kHostId), 0);
    EXPECT_EQ(lobby.FindEntrant(SNSOnlineId{kProviderDemo, 101}), -1);
    EXPECT_EQ(lobby.GetEntrantProviderWord(0), kProviderDemo);
    // Compared with the lobby's own text and name, not with literals, so the test checks the
    // forwarding and not how the lobby words them.
    EXPECT_STREQ(lobby.GetEntrantText(0), m_lobby->GetEntrantIdText(0));
    EXPECT_STREQ(lobby.GetEntrantName(0, false), m_lobby->GetEntrantName(0, false));
    EXPECT_EQ(lobby.GetEntrantPeer(0), m_lobby->GetHostSlotPeer(0));
    EXPECT_NE(lobby.GetEntrantPeer(0), kPeerIdInvalid);
    EXPECT_EQ(lobby.AreEntrantsLocked(), 0u);
    // The lock also takes effect through updates, hence the bounded loop before the second check.
    // The adapter reports it as the integer 0 or 1.
    m_lobby->LockEntrants();
    for (int i = 0; i < 50 && !m_lobby->AreEntrantsLocked(); ++i)
        Step();
    EXPECT_EQ(lobby.AreEntrantsLocked(), 1u);

    // Session settings: integers and bools as integers, other kinds and absent keys 0.
    EXPECT_EQ(lobby.GetSettingInteger(ZYR_SYM("options|closedlobby")), 1);
    EXPECT_EQ(lobby.GetSettingInteger(ZYR_SYM("options|rounds")), 3);
    EXPECT_EQ(lobby.GetSettingInteger(ZYR_SYM("gametype")), 0);
    EXPECT_EQ(lobby.GetSettingInteger(ZYR_SYM("options|absent")), 0);
}

TEST_F(COnlineLobbyTest, EntrantDataAndSessionDataGoThroughTheLobby)
{
    Host(R"({"gametype":"t_brawl"})");
    IQorServerLobby& lobby = *m_adapter;
    // Values are written on the lobby and read back through the adapter, so the two must agree on
    // slot, key and type. A '|' in a key steps into a nested object.
    m_lobby->SetEntrantBool(0, "guest", true);
    m_lobby->SetEntrantInteger(0, "loadout|form", 42);
    m_lobby->SetEntrantString(0, "bot_lform", "stone");
    EXPECT_TRUE(lobby.GetEntrantBool(0, "guest", false));
    EXPECT_FALSE(lobby.GetEntrantBool(0, "absent", false));
    EXPECT_EQ(lobby.GetEntrantInt(0, "loadout|form", -1), 42);
    EXPECT_STREQ(lobby.GetEntrantString(0, "bot_lform", "none"), "stone");

    const u8 data[3] = {7, 8, 9};
    lobby.SetSessionData(data, sizeof(data));
    const u8* stored = nullptr;
    ASSERT_EQ(m_lobby->GetOwnerData(&stored), 3u);
    EXPECT_EQ(std::memcmp(stored, data, 3), 0);
    // Null with size 0 clears the stored data; it does not leave the earlier three bytes in place.
    lobby.SetSessionData(nullptr, 0);
    EXPECT_EQ(m_lobby->GetOwnerData(&stored), 0u);

    u8 token[16];
    // Filled with a pattern first, so a call that leaves the buffer untouched cannot pass as a
    // match.
    std::memset(token, 0xee, sizeof(token));
    lobby.GetEntrantConnectionId(0, token);
    EXPECT_EQ(std::memcmp(token, m_lobby->GetHostSlotSessionToken(0), 16), 0);
}

TEST_F(COnlineLobbyTest, SlotsPastTheRecordAnswerNeutralValues)
{
    // Without a session the host's record is empty: nothing may be read from it.
    IQorServerLobby& lobby = *m_adapter;
    const u8 zeros[16] = {};
    // With an empty record even slot 0 is past the end. 8 is the first slot past a full session,
    // and 0xffffffff is the largest u32, which would wrap to 0 in a check that adds one to it.
    for (const u32 slot : {0u, 8u, 0xffffffffu})
    {
        SCOPED_TRACE(slot);
        u8 token[16];
        std::memset(token, 0xee, sizeof(token));
        lobby.GetEntrantConnectionId(slot, token);
        EXPECT_EQ(std::memcmp(token, zeros, 16), 0);
        EXPECT_EQ(lobby.GetEntrantPeer(slot), kPeerIdInvalid);
        EXPECT_FALSE(lobby.IsSlotOccupied(slot));
        EXPECT_EQ(lobby.GetEntrantId(slot).account, -1);
        EXPECT_STREQ(lobby.GetEntrantName(slot, true), "");
        EXPECT_EQ(lobby.GetEntrantInt(slot, "x", 5), 5);
    }
    // Now the record has slots 0 to 7, so 8 is the first index past a filled record and not just
    // past an empty one.
    Host(R"({})");
    u8 token[16];
    std::memset(token, 0xee, sizeof(token));
    lobby.GetEntrantConnectionId(8, token);
    EXPECT_EQ(std::memcmp(token, zeros, 16), 0);
    EXPECT_EQ(lobby.GetEntrantPeer(8), kPeerIdInvalid);
    EXPECT_EQ(lobby.GetSlotCount(), 8u);
}
} // namespace
