/*
 * Drives a host lobby and a member lobby against each other in one process and checks the slots,
 * settings, events and messages that result. Most tests host first, register a matchmaker where
 * the join needs one, join, and then step frames until the awaited event or state shows on the
 * other machine. Others hand a raw payload straight to a lobby's dispatch entry, with a chosen
 * sender, to reach states a well-behaved peer would not produce. The fixtures share the pair of
 * stations, their lobbies and the event recorders; the derived ones add payload builders, an
 * accepting platform lobby or a loaded provider. An event has to be watched before the step that
 * raises it, since the checks count what the recorder saw.
 */
#include "lobby_test_support.h"
#include "netservice/ns_user.h"

namespace NZyrEngine
{
namespace
{
// Adds nothing to the pair fixture; it gives the tests their suite name, while the fixtures
// further down add helpers of their own.
class Lobby : public CLobbyPairTest
{
};

// Hosts with one user of its own and reads the state back without stepping a frame, beyond
// whatever the hosting helper does. Settings are read through several kinds: the closed-lobby flag
// answers as bool and as integer, the game type as symbol and as text, while text asked for as a
// bool gives 0.
TEST_F(Lobby, ALocalHostJoinsItsOwnUsersAndKeepsItsSessionSettings)
{
    HostLocally();
    EXPECT_TRUE(m_hostLobby->IsHost());
    EXPECT_EQ(m_hostLobby->GetLobbyId(), -1);
    EXPECT_EQ(m_hostLobby->GetSlotCount(), 8u);
    EXPECT_EQ(m_hostLobby->GetOwnerSlot(), 0);
    EXPECT_EQ(m_hostLobby->GetHostPeer(), kPeerIdSelf);
    EXPECT_TRUE(m_hostLobby->GetEntrantId(0).Matches(kHostId));
    EXPECT_TRUE(m_hostLobby->IsEntrantLocal(0));
    EXPECT_EQ(m_hostLobby->CountOccupiedSlots(), 1u);
    EXPECT_EQ(m_hostLobby->GetSettingBool(ZYR_SYM("options|closedlobby")), 1);
    EXPECT_EQ(m_hostLobby->GetSettingInteger(ZYR_SYM("options|closedlobby")), 1);
    EXPECT_EQ(m_hostLobby->GetSettingSymbol(ZYR_SYM("gametype")), ZYR_SYM("deathmatch"));
    EXPECT_STREQ(m_hostLobby->GetSettingText(ZYR_SYM("gametype")), "deathmatch");
    EXPECT_EQ(m_hostLobby->GetSettingBool(ZYR_SYM("gametype")), 0);
    EXPECT_EQ(m_hostEvents.Count(kMsgLobbySessionStarting), 1u);
    // The host's own users are joined at once, without an acceptance event.
    EXPECT_EQ(m_hostEvents.Count(kMsgLobbyEntrantAccepted), 0u);
    // Past the slots every accessor answers its default.
    EXPECT_STREQ(m_hostLobby->GetEntrantName(8, false), "");
    EXPECT_EQ(m_hostLobby->GetEntrantAccountId(8), -1);
    // Slot 5 lies within the eight slots but is empty: with the second argument true its name
    // reads "...", whereas slot 8 above, past the end and asked with false, reads as an empty
    // text.
    EXPECT_STREQ(m_hostLobby->GetEntrantName(5, true), "...");

    // The checks follow both calls, so they show the joint result: neither a session nor the host
    // role is left.
    m_hostLobby->Leave();
    m_hostLobby->StopHosting();
    EXPECT_FALSE(m_hostLobby->HasSession());
    EXPECT_FALSE(m_hostLobby->IsHost());
}

// The last argument of RegisterHost is false here and no platform lobby was attached. The refusal
// is reported within the call itself, as the failure event is counted without a frame in between.
// HostOnline further down passes the same arguments but attaches a platform lobby first, and
// succeeds.
TEST_F(Lobby, HostingOutsideLocalModeWithoutAPlatformLobbyIsRefused)
{
    m_hostEvents.Watch(m_host->broadcaster, kMsgLobbyRegistrationFailure);
    m_hostLobby->RegisterHost(ZYR_SYM("eu"), ZYR_SYM("v1"), 8, nullptr, m_slots.Assigner(), false);
    EXPECT_EQ(m_hostEvents.Count(kMsgLobbyRegistrationFailure), 1u);
    EXPECT_FALSE(m_hostLobby->IsHost());
    EXPECT_FALSE(m_hostLobby->IsRegistering());
}

TEST_F(Lobby, AMemberJoinsThroughTheMatchmakerAndBothListTheSameEntrants)
{
    HostLocally();
    // Set before the member exists, with a length of 6 that leaves out the terminator. The member
    // receives these bytes later, with a ping message.
    m_hostLobby->SetOwnerData("owner!", 6);
    UseMatchmaker();
    Join();
    EXPECT_TRUE(m_memberLobby->IsJoining());
    // The join spans several messages, so frames are stepped until the host reports the
    // acceptance; by then the member's own join has ended too, as the next check shows without
    // another step.
    ASSERT_TRUE(StepUntil([&] { return m_hostEvents.Count(kMsgLobbyEntrantAccepted) == 1; }));
    EXPECT_FALSE(m_memberLobby->IsJoining());
    EXPECT_EQ(m_memberEvents.Count(kMsgLobbyHostConnected), 1u);
    EXPECT_EQ(std::strlen(m_memberLobby->GetSessionIdText()), 36u);
    ASSERT_EQ(m_memberLobby->GetSlotCount(), 8u);
    // Both machines must agree on the slot order: the host's user in slot 0 and the member in slot
    // 1, the first free one. Which of the two is local is the part that differs, and is checked
    // after the loop.
    for (CNSLobby* lobby : {m_hostLobby.get(), m_memberLobby.get()})
    {
        EXPECT_EQ(lobby->CountOccupiedSlots(), 2u);
        EXPECT_TRUE(lobby->GetEntrantId(0).Matches(kHostId));
        EXPECT_TRUE(lobby->GetEntrantId(1).Matches(kMemberId));
        EXPECT_EQ(lobby->GetOwnerSlot(), 0);
    }
    EXPECT_TRUE(m_memberLobby->IsEntrantLocal(1));
    EXPECT_FALSE(m_memberLobby->IsEntrantLocal(0));
    EXPECT_FALSE(m_memberLobby->IsOwner());
    EXPECT_EQ(m_memberLobby->GetSettingBool(ZYR_SYM("options|closedlobby")), 1);
    EXPECT_STREQ(m_memberLobby->GetSettingText(ZYR_SYM("gametype")), "deathmatch");
    // Entrant data goes to the host and on to the other members; pings carry the owner data once a second.
    m_memberLobby->SetEntrantBool(1, "readytoplay", true);
    ASSERT_TRUE(StepUntil([&] { return m_hostLobby->GetEntrantBool(1, "readytoplay", 0) == 1; }));
    ASSERT_TRUE(StepUntil(
        [&]
        {
            const u8* bytes = nullptr;
            // The length is compared first, so the bytes are read only once all 6 have arrived;
            // before that the pointer may still be null.
            const u64 count = m_memberLobby->GetOwnerData(&bytes);
            return count == 6 && std::memcmp(bytes, "owner!", 6) == 0;
        }));

    m_memberLobby->LeaveSession();
    EXPECT_FALSE(m_memberLobby->HasSession());
    // The member leaves on its own side at once, but the host learns of it by message, so its slot
    // count drops from 2 to 1 only after some frames.
    ASSERT_TRUE(StepUntil([&] { return m_hostLobby->CountOccupiedSlots() == 1; }));
    EXPECT_FALSE(m_hostLobby->IsSlotOccupied(1));
    m_hostLobby->Leave();
    m_hostLobby->StopHosting();
    EXPECT_FALSE(m_hostLobby->HasSession());
}

// The lock is set before the join starts, so the request meets a closed lobby with seven free
// slots. The member gets the reason in the first byte of the rejection, its join ends, and the
// host still counts its own user alone.
TEST_F(Lobby, ALockedLobbyRejectsAJoinerWithReasonFour)
{
    HostLocally();
    m_hostLobby->LockEntrants();
    EXPECT_TRUE(m_hostLobby->AreEntrantsLocked());
    UseMatchmaker();
    Join();
    ASSERT_TRUE(StepUntil([&] { return m_memberEvents.Count(kMsgLobbyJoinRejected) == 1; }));
    EXPECT_EQ(m_memberEvents.Of(kMsgLobbyJoinRejected)[0][0], kRejectLockedOrFull);
    EXPECT_FALSE(m_memberLobby->IsJoining());
    EXPECT_EQ(m_hostLobby->CountOccupiedSlots(), 1u);
}

TEST_F(Lobby, VoiceGoesOnlyToTheSlotsOfTheMaskAndOnlyFromTheSlotsHolder)
{
    HostLocally();
    UseMatchmaker();
    Join();
    ASSERT_TRUE(StepUntil([&] { return m_hostEvents.Count(kMsgLobbyEntrantAccepted) == 1; }));
    // The member speaks as the host's slot 0: dropped.
    m_memberLobby->SendVoice(0, "lie", 3, ~0u);
    // The member speaks as its own slot 1 to every slot: it hears itself (slot 1 is in the mask).
    m_memberLobby->SendVoice(1, "hello", 5, ~0u);
    ASSERT_TRUE(StepUntil([&] { return m_memberEvents.Count(kMsgLobbyVoiceEntry) == 1; }));
    // One voice entry has arrived; twenty more frames give the false one sent before it time to
    // show up, so that the count of exactly one below means it was dropped and not merely late.
    for (int i = 0; i < 20; ++i)
        Step();
    const auto heard = m_memberEvents.Of(kMsgLobbyVoiceEntry);
    ASSERT_EQ(heard.size(), 1u);
    // An 8-byte head and the 5 characters of "hello" make 13 bytes; the receiver mask is the
    // head's second half, bytes 4 to 7.
    ASSERT_EQ(heard[0].size(), 13u);
    EXPECT_EQ(std::string(heard[0].begin() + 8, heard[0].end()), "hello");
    u32 mask = 0;
    std::memcpy(&mask, heard[0].data() + 4, 4);
    // Slot 1 is bit 1, so the mask ~0u arrives as 1 << 1 = 2.
    EXPECT_EQ(mask, 2u); // reduced to the member's own slot
}

TEST_F(Lobby, OnlyTheHostTheOwnerOrTheSlotsMachineMaySmiteAnEntrant)
{
    HostLocally();
    UseMatchmaker();
    Join();
    ASSERT_TRUE(StepUntil([&] { return m_hostEvents.Count(kMsgLobbyEntrantAccepted) == 1; }));
    // The member is neither the owner nor the holder of slot 0.
    m_memberLobby->SmiteEntrant(0);
    // A refusal raises nothing that could be waited for, so a fixed number of frames passes before
    // slot 0 is checked to be still held.
    for (int i = 0; i < 30; ++i)
        Step();
    EXPECT_TRUE(m_hostLobby->IsSlotOccupied(0));
    // The member may remove its own entrant: it is dropped from the lobby.
    m_memberLobby->SmiteEntrant(1);
    ASSERT_TRUE(StepUntil([&] { return !m_hostLobby->IsSlotOccupied(1); }));
    EXPECT_TRUE(m_hostLobby->IsSlotOccupied(0));
    // The host's smite of its own last slot leaves its lobby.
    m_hostLobby->SmiteEntrant(0);
    // The host's user was the last one left, as the member's slot was freed just before. Removing
    // it ends the host's own session and raises one disconnect event on the host's side.
    ASSERT_TRUE(StepUntil([&] { return !m_hostLobby->HasSession(); }));
    EXPECT_EQ(m_hostEvents.Count(kMsgLobbyHostDisconnected), 1u);
}

TEST_F(Lobby, AddedEntrantsComeFromSelfOrMembersOnly)
{
    HostLocally();
    // A stranger's request takes no slot.
    u8 request[17] = {};
    request[1] = 0x77;
    // The request is handed in with peer id 5 as its sender, an id that holds no slot in this
    // lobby. Slot 1 would be the next one given out, so it must still be free after a few frames.
    m_hostLobby->DispatchForTest(kMsgLobbyAddEntrantRequest.Value(), 5, request, sizeof(request));
    for (int i = 0; i < 5; ++i)
        Step();
    EXPECT_EQ(m_hostLobby->GetHostSlotState(1), SNSLobbyHostSlot::kFree);
    // The host adds a local entrant of its own.
    m_hostLobby->AddEntrant(nullptr);
    // For the host's own entrant the slot is joined within the call; no frame is stepped before
    // this check.
    EXPECT_EQ(m_hostLobby->GetHostSlotState(1), SNSLobbyHostSlot::kJoined);
}

TEST_F(Lobby, AnEntrantTheHostAddsWithoutASignedInUserIsListedByAJoiningMember)
{
    HostLocally();
    // No user is signed in: the added entrant is named after the host's own entrant.
    m_hostLobby->AddEntrant(nullptr);
    // An account id of -1 is what a slot without an entrant reports, so a different value tells
    // that the added entrant's state has been filled in. The identity and name checks below depend
    // on this wait.
    ASSERT_TRUE(StepUntil([&] { return m_hostLobby->GetEntrantAccountId(1) != -1; }));
    EXPECT_TRUE(m_hostLobby->IsEntrantLocal(1));
    EXPECT_FALSE(m_hostLobby->GetEntrantId(1).Matches(kHostId));
    // The name is built from at most 12 characters of the host's name and the 4 characters " [1]",
    // which together fit the 16 characters a name may have.
    EXPECT_EQ(std::string(m_hostLobby->GetEntrantName(1, false)),
              std::string(m_hostLobby->GetEntrantName(0, false)).substr(0, 12) + " [1]");
    // Set before the member joins, so that the check at the end shows entrant data reaching a
    // member that was not there when it was written.
    m_hostLobby->SetEntrantBool(1, "bot", true);
    // A second one gets an identity of its own.
    m_hostLobby->AddEntrant(nullptr);
    ASSERT_TRUE(StepUntil([&] { return m_hostLobby->GetEntrantAccountId(2) != -1; }));
    EXPECT_FALSE(m_hostLobby->GetEntrantId(2).Matches(m_hostLobby->GetEntrantId(1)));
    UseMatchmaker();
    Join();
    ASSERT_TRUE(StepUntil([&] { return m_hostEvents.Count(kMsgLobbyEntrantAccepted) == 1; }));
    // The host's acceptance event and the end of the member's join are waited for separately,
    // because the comparison below needs the member's slot list to be complete.
    ASSERT_TRUE(StepUntil([&] { return !m_memberLobby->IsJoining(); }));
    // Four slots: the host's user in 0, the two added entrants in 1 and 2, and the member in 3.
    EXPECT_EQ(m_hostLobby->CountOccupiedSlots(), 4u);
    EXPECT_EQ(m_memberLobby->CountOccupiedSlots(), 4u);
    for (u64 slot : {1u, 2u})
    {
        EXPECT_TRUE(m_memberLobby->GetEntrantId(slot).Matches(m_hostLobby->GetEntrantId(slot))) << slot;
        EXPECT_STREQ(m_memberLobby->GetEntrantIdText(slot), m_hostLobby->GetEntrantIdText(slot)) << slot;
        // The added entrants are local to the host's machine, so the member has to list them as
        // remote even though no signed-in user stands behind them.
        EXPECT_FALSE(m_memberLobby->IsEntrantLocal(slot)) << slot;
    }
    EXPECT_EQ(m_memberLobby->GetEntrantBool(1, "bot", 0), 1);
    EXPECT_TRUE(m_memberLobby->IsEntrantLocal(3));
}

// The member connects at the broadcaster level only and sends no join request, so the host has a
// peer without a slot. Such a peer is disconnected once the host lobby's time for it has run out.
TEST_F(Lobby, ASilentConnectedPeerIsDroppedAfterFifteenSeconds)
{
    HostLocally();
    const u64 peer = m_member->broadcaster->Connect(m_host->Address(), nullptr, nullptr);
    ASSERT_NE(peer, kPeerIdInvalid);
    ASSERT_TRUE(StepUntil([&] { return m_member->broadcaster->IsPeerConnected(peer); }));
    // Listening starts before the time is advanced, so the disconnect is recorded whichever frame
    // it arrives in.
    m_member->Listen(kMsgDisconnect);
    // Fifteen seconds of frames in 0.25 s steps.
    for (int i = 0; i < 62 && m_member->Seen(kMsgDisconnect).empty(); ++i)
    {
        // The lobby's clock is advanced directly instead of waiting in real frames: 62 steps of
        // 0.25 s make 15.5 s, just past the limit of fifteen. Step then carries the messages
        // between the stations.
        m_hostLobby->Update(0.25f);
        Step();
    }
    ASSERT_TRUE(StepUntil([&] { return !m_member->Seen(kMsgDisconnect).empty(); }));
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// Fixture for what a member does with messages from its host while the join is still pending. It
// builds set-up payloads byte by byte, so a test can announce counts and offsets that do not match
// the bytes that follow.
class LobbyMember : public CLobbyPairTest
{
protected:
    // The member starts joining the host (no matchmaker: the join stays pending) and the host's peer id.
    u64 StartJoining()
    {
        Join();
        return m_memberLobby->GetHostPeer();
    }
    // A set-up message: slot count, settings (key, kind, value), then the text list as given.
    static std::vector<u8> Setup(u64 slots, u64 settings, const std::vector<u8>& rest)
    {
        // The head is two 64-bit numbers, 16 bytes, and is written from the arguments without a
        // check against the rest; a mismatch between the two is what the refusal tests need.
        std::vector<u8> payload(16);
        std::memcpy(payload.data(), &slots, 8);
        std::memcpy(payload.data() + 8, &settings, 8);
        payload.insert(payload.end(), rest.begin(), rest.end());
        return payload;
    }
    // Appends the value's bytes as they lie in memory. The width comes from T, so the callers name
    // it: Put<u64>(&rest, 4) appends 8 bytes, while a deduced int would append 4 and shift all
    // fields after it.
    template <class T> static void Put(std::vector<u8>* out, T value)
    {
        const u8* bytes = reinterpret_cast<const u8*>(&value);
        out->insert(out->end(), bytes, bytes + sizeof(value));
    }
    // One text setting at key, the list holding "duel" at offset 0 (or at offset textOffset).
    static std::vector<u8> OneTextSetting(u64 key, u32 textOffset, u32 characters = 5)
    {
        std::vector<u8> rest;
        Put<u64>(&rest, key);
        // The kind of a text setting is 4. Key, kind and value take 8 bytes each, so one setting
        // is 24 bytes long; the text list starts after it.
        Put<u64>(&rest, 4);
        Put<u64>(&rest, 0);
        Put<u32>(&rest, 1);
        Put<u32>(&rest, 0);
        Put<u32>(&rest, 1);
        Put<u32>(&rest, textOffset);
        Put<u32>(&rest, characters);
        const char text[5] = {'d', 'u', 'e', 'l', '\0'};
        // The copy stops at the array's 5 bytes whatever count was announced: 99 still appends 5,
        // so the message is shorter than it claims, and 4 leaves out the terminator.
        rest.insert(rest.end(), text, text + std::min<u32>(characters, 5));
        return rest;
    }
};

// A join takes two addresses of the host. Equal ones would reach the same place twice, so one
// connection is made and the alternate peer stays invalid; different ones are tried side by side
// until one answers.
TEST_F(LobbyMember, EqualAddressesMakeOneAttemptAndTwoAddressesTwo)
{
    const u8 tokens[1][16] = {};
    m_memberLobby->JoinHost(htonl(INADDR_LOOPBACK), htonl(INADDR_LOOPBACK), m_host->Port(), -1, ZYR_SYM("Demo"),
                            tokens, &kMemberId, 1, false, 0, 0);
    EXPECT_NE(m_memberLobby->GetHostPeer(), kPeerIdInvalid);
    EXPECT_EQ(m_memberLobby->GetAlternateHostPeer(), kPeerIdInvalid);
    // Leaving resets the host peer, so the second join starts from a clean state and its peers
    // cannot be mistaken for those of the first.
    m_memberLobby->LeaveSession();
    EXPECT_EQ(m_memberLobby->GetHostPeer(), kPeerIdInvalid);
    // INADDR_LOOPBACK is in host byte order, so the 1 is added before htonl; added afterwards it
    // would change a different octet on a little-endian machine.
    m_memberLobby->JoinHost(htonl(INADDR_LOOPBACK + 1), htonl(INADDR_LOOPBACK), m_host->Port(), -1,
                            ZYR_SYM("Demo"), tokens, &kMemberId, 1, false, 0, 0);
    EXPECT_NE(m_memberLobby->GetHostPeer(), kPeerIdInvalid);
    EXPECT_NE(m_memberLobby->GetAlternateHostPeer(), kPeerIdInvalid);
    // The first address to answer becomes the host peer; the other attempt is abandoned.
    ASSERT_TRUE(StepUntil([&] { return m_memberEvents.Count(kMsgLobbyHostConnected) == 1; }));
    EXPECT_EQ(m_memberLobby->GetAlternateHostPeer(), kPeerIdInvalid);
    // The event's payload begins with the id of the peer that answered, and that has to be the one
    // the lobby kept as its host.
    EXPECT_EQ(FirstU64(m_memberEvents.Of(kMsgLobbyHostConnected)[0]), m_memberLobby->GetHostPeer());
}

// Each broken set-up must leave the member without slots and without settings, even if its first
// part is well formed. The same lobby takes all of them in turn, and then a good one built by the
// same helpers, which shows that the refusals came from the altered value and not from the layout.
TEST_F(LobbyMember, SetUpsTheHostCannotBackAreRefusedWhole)
{
    const u64 host = StartJoining();
    const u64 key = ZYR_SYM("mode").Value();
    // Each case departs from the good message in one respect. The setting count of the second is
    // chosen for overflow: (2^64 - 1) / 3 settings of 24 bytes wrap to 2^64 - 8, and with the
    // 16-byte head the sum becomes 8, which looks like a short message unless the count is checked
    // before it is multiplied.
    const struct
    {
        const char* name;
        std::vector<u8> payload;
    } refused[] = {
        {"more slots than a lobby has", Setup(kMaxLobbySlots + 1, 1, OneTextSetting(key, 0))},
        {"settings near 2^64", Setup(8, ~0ull / 3, OneTextSetting(key, 0))},
        {"a text offset outside the texts", Setup(8, 1, OneTextSetting(key, 9))},
        {"a text without its end", Setup(8, 1, OneTextSetting(key, 0, 4))},
        {"characters announced past the message", Setup(8, 1, OneTextSetting(key, 0, 99))},
        {"no text list", Setup(8, 0, {})},
    };
    for (const auto& c : refused)
    {
        m_memberLobby->DispatchForTest(kMsgLobbyJoinSetup.Value(), host, c.payload.data(), c.payload.size());
        EXPECT_EQ(m_memberLobby->GetSlotCount(), 0u) << c.name;
        EXPECT_EQ(m_memberLobby->GetSessionSettingCount(), 0u) << c.name;
    }
    // One setting and its text: 16 bytes of head, 24 of setting, 20 of text list numbers and 5
    // characters, 65 bytes in all.
    const std::vector<u8> good = Setup(8, 1, OneTextSetting(key, 0));
    // From anybody but the host it is not taken either.
    m_memberLobby->DispatchForTest(kMsgLobbyJoinSetup.Value(), kPeerIdSelf, good.data(), good.size());
    EXPECT_EQ(m_memberLobby->GetSlotCount(), 0u);
    m_memberLobby->DispatchForTest(kMsgLobbyJoinSetup.Value(), host, good.data(), good.size());
    EXPECT_EQ(m_memberLobby->GetSlotCount(), 8u);
    EXPECT_STREQ(m_memberLobby->GetSettingText(ZYR_SYM("mode")), "duel");
    EXPECT_EQ(m_memberLobby->GetSettingSymbol(ZYR_SYM("mode")), ZYR_SYM("duel"));

    // Entrant texts stay inside their fields whatever the host wrote.
    SNSLobbyEntrantStateFixed state;
    // Filling the whole state with 'x' leaves no terminator in its text fields. The member must
    // end them itself, which gives 35 characters for the id text and 16 for the name below.
    std::memset(static_cast<void*>(&state), 'x', sizeof(state));
    state.slot = 3;
    state.id = SNSOnlineId{kProviderDemo, 9};
    m_memberLobby->DispatchForTest(kMsgLobbyEntrantState.Value(), host, &state, sizeof(state));
    EXPECT_EQ(std::strlen(m_memberLobby->GetEntrantIdText(3)), 35u);
    EXPECT_EQ(std::strlen(m_memberLobby->GetEntrantName(3, false)), 16u);
    // A slot past the count is ignored.
    state.slot = 8;
    // With 8 slots the last valid index is 7, so slot 8 is the first one out of range; the count
    // stays at the one entrant placed in slot 3.
    m_memberLobby->DispatchForTest(kMsgLobbyEntrantState.Value(), host, &state, sizeof(state));
    EXPECT_EQ(m_memberLobby->CountOccupiedSlots(), 1u);
}

// The host watches its own outgoing ping message. The hundred frames cover 1.2 s, long enough for
// the first message and too short for a second.
TEST_F(Lobby, PingsGoOutOnceASecondWithTwoBytesASlotAndTheOwnerData)
{
    m_hostEvents.Watch(m_host->broadcaster, kMsgLobbyUpdatePings);
    HostLocally();
    m_hostLobby->SetOwnerData("od", 2);
    for (int i = 0; i < 100; ++i) // 1.2 s
        Step();
    const auto pings = m_hostEvents.Of(kMsgLobbyUpdatePings);
    ASSERT_EQ(pings.size(), 1u);
    // One leading byte, two bytes for each of the 8 slots and the 2 bytes of owner data: 1 + 16 +
    // 2 = 19.
    ASSERT_EQ(pings[0].size(), 1u + 8 * 2 + 2);
    EXPECT_EQ(pings[0][0], 1);
    EXPECT_EQ(std::string(pings[0].end() - 2, pings[0].end()), "od");
    EXPECT_EQ(pings[0][1], 0); // the host's own slot
}

TEST_F(Lobby, NoPingsWithoutAJoinedSlot)
{
    m_hostEvents.Watch(m_host->broadcaster, kMsgLobbyUpdatePings);
    m_hostLobby->RegisterHost(ZYR_SYM("eu"), ZYR_SYM("v1"), 8, nullptr, m_slots.Assigner(), true);
    CJson settings;
    // The session starts with a null user list and a count of 0, so it has 8 slots but nobody in
    // them.
    m_hostLobby->StartHostedSession(nullptr, 0, 8, settings);
    // Two hundred frames are about 2.4 s at the frame length of the test above, enough for two
    // ping messages if any were sent.
    for (int i = 0; i < 200; ++i)
        Step();
    EXPECT_EQ(m_hostLobby->GetSlotCount(), 8u);
    EXPECT_EQ(m_hostEvents.Count(kMsgLobbyUpdatePings), 0u);
}

// Registering writes the default port of the scheme into the caller's address, which is why the
// same object is formatted again afterwards. A port that is given stays, as 7 does, and a path
// stays behind the inserted port.
TEST_F(Lobby, MatchmakerAddressesGetTheirOwnDefaultPorts)
{
    CTcpBroadcaster login;
    login.Create();
    // The login set-up is state of the provider as a whole, not of a lobby, and it is given a
    // broadcaster that lives in this test's scope; it is reset at the end so that it does not
    // carry over into later tests.
    ASSERT_EQ(CNSProvider::SetupLogin(nullptr, &login, nullptr), kOk);
    const struct
    {
        const char* text;
        const char* expected;
    } cases[] = {{"tcp://mm.example", "tcp://mm.example:9020"},
                 {"ws://mm.example/lobby", "ws://mm.example:42148/lobby"},
                 {"wss://mm.example", "wss://mm.example:443"},
                 {"tcp://mm.example:7", "tcp://mm.example:7"}};
    for (const auto& c : cases)
    {
        CURIContainer uri;
        ASSERT_EQ(uri.Parse(c.text), kOk);
        m_memberLobby->RegisterMatchmaker(&uri);
        EXPECT_STREQ(uri.Format().CStr(), c.expected);
        // The matchmaker counts as registered right after the call, without a frame being stepped,
        // so no connection has to be established for it.
        EXPECT_TRUE(m_memberLobby->HasMatchmaker());
    }
    m_memberLobby->UnregisterMatchmaker();
    EXPECT_FALSE(m_memberLobby->HasMatchmaker());
    CNSProvider::ResetLoginState();
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// A platform lobby that registers at once and accepts every player, recording the players removed.
class CAcceptingPlatformLobby final : public CNSPlatformLobby
{
public:
    // Both pointers are borrowed: the broadcaster belongs to the host station and the list to the
    // fixture. They have to stay valid for as long as the lobby may call in here.
    explicit CAcceptingPlatformLobby(CBroadcaster* broadcaster, std::vector<std::array<u8, 16>>* removed)
        : m_broadcaster(broadcaster), m_removed(removed)
    {
    }
    void Update(f32) override {}
    // Success is posted from within the call, so the host has its lobby id, the 42 in the first
    // field, when RegisterHost returns. The region, version and settings are ignored.
    void Register(CSymbol64, CSymbol64, const CJson*) override
    {
        const i64 fixed[2] = {42, 0};
        m_broadcaster->PostLocalEvent(kMsgLobbyRegistrationSuccess.Value(), "SNSLobbyRegistrationSuccess", fixed,
                                      sizeof(fixed));
    }
    void Unregister() override {}
    void Close() override {}
    void Lock() override {}
    void Unlock() override {}
    // Answers with the same tokens it was given, so each player asked about is accepted. The
    // payload is the 64-bit count followed by 16 bytes a token; two players make 8 + 32 = 40
    // bytes.
    void AcceptPlayers(u64 count, const u8 (*tokens)[16]) override
    {
        std::vector<u8> payload(8 + count * 16);
        std::memcpy(payload.data(), &count, 8);
        std::memcpy(payload.data() + 8, tokens, count * 16);
        m_broadcaster->PostLocalEvent(kMsgLobbyAcceptPlayersSuccess.Value(), "SNSLobbyAcceptPlayersSuccess",
                                      payload.data(), payload.size());
    }
    void RemovePlayer(const u8 (&token)[16]) override
    {
        // The token is copied because the reference points into the caller's memory, while the
        // tests read the list after the call has returned.
        std::array<u8, 16> copy;
        std::memcpy(copy.data(), token, 16);
        m_removed->push_back(copy);
    }

private:
    CBroadcaster* m_broadcaster;
    std::vector<std::array<u8, 16>>* m_removed;
};

// Fixture for a host that is registered with a platform lobby and not in local mode. Join requests
// are handed to it directly with chosen login and player tokens, so the tests decide which users
// it takes to be the same.
class LobbyOnline : public CLobbyPairTest
{
protected:
    // The host registered with the accepting platform lobby and joined by its own user; its player session is
    // handed in as the matchmaker would.
    void HostOnline()
    {
        // Attached before RegisterHost, which outside local mode refuses to register without a
        // platform lobby.
        m_hostLobby->AttachPlatformLobby(std::make_unique<CAcceptingPlatformLobby>(m_host->broadcaster, &m_removed));
        m_hostLobby->RegisterHost(ZYR_SYM("eu"), ZYR_SYM("v1"), 8, nullptr, m_slots.Assigner(), false);
        // A failed ASSERT returns from this helper alone; the calling test goes on with the
        // failure recorded. It also needs a function returning void, which is why ConnectToHost
        // below has none.
        ASSERT_EQ(m_hostLobby->GetLobbyId(), 42);
        CJson settings;
        m_hostLobby->StartHostedSession(&kHostId, 1, 8, settings);
        // The matchmaker's answer for one user: a 24-byte head with the count in its first byte,
        // then one 16-byte player token.
        u8 sessions[24 + 16] = {};
        sessions[0] = 1;
        std::memset(sessions + 24, 0xAB, 16);
        m_hostLobby->DispatchMatchmakerForTest(kMsgPlayerSessionsSuccess.Value(), 0, sessions, sizeof(sessions));
        // The host's user is seated through the same events as any player, so frames are stepped
        // until slot 0 is local and owned; the tests rely on this to find the next joiner in slot
        // 1.
        ASSERT_TRUE(StepUntil([&] { return m_hostLobby->GetOwnerSlot() == 0 && m_hostLobby->IsEntrantLocal(0); }));
    }

    // A connection from station to the host; the host's id of it once the host saw it.
    u64 ConnectToHost(CTestStation& station)
    {
        // Taken before connecting, so that a change of the count tells that the host has seen the
        // new connection, whatever peers it already had.
        const u64 before = m_host->broadcaster->PeerCount();
        station.broadcaster->Connect(m_host->Address(), nullptr, nullptr);
        for (int i = 0; i < 500 && m_host->broadcaster->PeerCount() == before; ++i)
        {
            // The station is updated here explicitly because it need not belong to the fixture's
            // pair: the second connection below comes from a station of the test's own. The loop
            // is bounded, so a connection that fails does not hang the test.
            station.broadcaster->Update();
            Step();
        }
        // The host counts the peer before the handshake is necessarily over on both ends; these
        // further frames let it finish.
        for (int i = 0; i < 20; ++i)
        {
            station.broadcaster->Update();
            Step();
        }
        return m_host->broadcaster->NextPeer(kPeerIdSelf); // the newest peer
    }

    // A join request of one user: login token, id and player token.
    static std::vector<u8> JoinRequest(u8 loginFill, const SNSOnlineId& id, u8 playerFill)
    {
        // The 8-byte count and one user of 48 bytes: login token at 8, online id at 24, player
        // token at 40, 56 bytes altogether.
        std::vector<u8> payload(8 + 48, 0);
        payload[0] = 1;
        std::memset(payload.data() + 8, loginFill, 16);
        std::memcpy(payload.data() + 24, &id, 16);
        std::memset(payload.data() + 40, playerFill, 16);
        return payload;
    }

    // Filled by the platform lobby in the order of its calls; the tests tell players apart by the
    // fill byte of their tokens.
    std::vector<std::array<u8, 16>> m_removed;
};

// Users with equal login tokens replace one another, as the next test shows. A null token must not
// count as such a match: the joiner gets slot 1 beside the host's user, and no player is removed
// from the platform lobby.
TEST_F(LobbyOnline, AJoinerWithTheNullTokenDoesNotUnseatTheHostsOwnUsers)
{
    HostOnline();
    const u64 peer = ConnectToHost(*m_member);
    const std::vector<u8> request = JoinRequest(0, kMemberId, 0x11);
    m_hostLobby->DispatchForTest(kMsgLobbyJoinRequest.Value(), peer, request.data(), request.size());
    EXPECT_TRUE(m_hostLobby->HasSession());
    EXPECT_EQ(m_hostLobby->GetHostSlotState(0), SNSLobbyHostSlot::kJoined);
    EXPECT_EQ(m_hostLobby->GetHostSlotPeer(0), kPeerIdSelf);
    EXPECT_EQ(m_hostLobby->GetHostSlotPeer(1), peer);
    EXPECT_TRUE(m_removed.empty());
}

// Both requests carry login token 0x5C but different player tokens, 0x21 and 0x22, so the list of
// removed players shows which of the two connections gave way.
TEST_F(LobbyOnline, TheSameUsersOverASecondConnectionReplaceTheFirst)
{
    HostOnline();
    CTestStation second("M2", &m_clock, true);
    const u64 first = ConnectToHost(*m_member);
    m_member->Listen(kMsgDisconnect);
    const std::vector<u8> request = JoinRequest(0x5C, kMemberId, 0x21);
    m_hostLobby->DispatchForTest(kMsgLobbyJoinRequest.Value(), first, request.data(), request.size());
    ASSERT_EQ(m_hostLobby->GetHostSlotPeer(1), first);
    const u64 again = ConnectToHost(second);
    ASSERT_NE(again, first);
    const std::vector<u8> repeated = JoinRequest(0x5C, kMemberId, 0x22);
    m_hostLobby->DispatchForTest(kMsgLobbyJoinRequest.Value(), again, repeated.data(), repeated.size());
    // The first connection's slot went (its player removed from the platform lobby) and the connection with it.
    ASSERT_EQ(m_removed.size(), 1u);
    EXPECT_EQ(m_removed[0][0], 0x21);
    EXPECT_NE(m_hostLobby->GetHostSlotPeer(1), first);
    // The slot the second connection receives is not fixed by this test, so all of them are
    // searched.
    bool held = false;
    for (u64 slot = 0; slot < m_hostLobby->GetHostSlotCount(); ++slot)
        held = held || m_hostLobby->GetHostSlotPeer(slot) == again;
    EXPECT_TRUE(held);
    EXPECT_EQ(m_hostLobby->GetHostSlotState(0), SNSLobbyHostSlot::kJoined);
    EXPECT_TRUE(StepUntil([&] { return !m_member->Seen(kMsgDisconnect).empty(); }));
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// Fixture for the member's latency probes. A request from the matchmaker names targets with two
// addresses each, A and B; the results are then made up by the test, so the arithmetic does not
// depend on real network times.
class LobbyProbes : public CLobbyPairTest
{
protected:
    // A ping request of the matchmaker: records (A, B, port), probes per address, time-out in ms.
    static std::vector<u8> PingRequest(const std::vector<std::array<u32, 3>>& records, u16 probes, u32 timeout)
    {
        // The head holds the record count, the probes per address and the time-out in 8 bytes.
        // Each record adds 12: A at 0, B at 4, the port at 8 and two zero bytes, so four records
        // make 56 bytes. Addresses are copied as given, and the callers pass them in network
        // order.
        std::vector<u8> payload(8);
        const u16 n = static_cast<u16>(records.size());
        std::memcpy(payload.data(), &n, 2);
        std::memcpy(payload.data() + 2, &probes, 2);
        std::memcpy(payload.data() + 4, &timeout, 4);
        for (const auto& record : records)
        {
            u8 bytes[12] = {};
            std::memcpy(bytes, &record[0], 4);
            std::memcpy(bytes + 4, &record[1], 4);
            const u16 port = static_cast<u16>(record[2]);
            std::memcpy(bytes + 8, &port, 2);
            payload.insert(payload.end(), bytes, bytes + 12);
        }
        return payload;
    }
    void Result(u64 target, bool onB, u32 code, u32 milliseconds)
    {
        SRawPingResult result = {};
        // The probe id is read before the dispatch, because handling the result clears it or puts
        // the next probe in its place; the cancellation below needs the old one. The probe must be
        // pending: the -1 of an idle address would be cast to a key of 2^64 - 1.
        result.key = static_cast<u64>(m_memberLobby->GetPingTargetProbe(target, onB));
        result.result = code;
        result.elapsedMilliseconds = milliseconds;
        m_memberLobby->DispatchPingResultForTest(&result, sizeof(result));
        // The broadcaster completes each probe once: the request this result stands for is gone from it too (its
        // cancellation reaches a lobby that no longer holds it).
        m_member->broadcaster->CancelPendingRequest(result.key);
    }
};

TEST_F(LobbyProbes, AnAnswerOnBCancelsAAndTheMeanFollowsTheAnswers)
{
    CSilentSocket silent;
    const u32 a = htonl(INADDR_LOOPBACK + 1);
    const u32 b = htonl(INADDR_LOOPBACK);
    const u32 quietA = htonl(INADDR_LOOPBACK + 2);
    const u32 quietB = htonl(INADDR_LOOPBACK + 3);
    // Two probes per address with a time-out of 1000 ms. The third record has no address and the
    // fourth no port, so two targets remain, and indices count the kept records: 0 is the
    // answering pair, 1 the quiet one.
    const std::vector<u8> request =
        PingRequest({{a, b, silent.port}, {quietA, quietB, silent.port}, {0, 0, silent.port}, {a, b, 0}}, 2, 1000);
    m_memberLobby->DispatchMatchmakerForTest(kMsgLobbyPingRequest.Value(), 0, request.data(), request.size());
    // Records without addresses or port are skipped.
    ASSERT_EQ(m_memberLobby->GetPingTargetCount(), 2u);
    ASSERT_NE(m_memberLobby->GetPingTargetProbe(0, true), -1);
    ASSERT_NE(m_memberLobby->GetPingTargetProbe(0, false), -1);

    // One answer on B is enough to prefer it: the probe still running on A is cancelled, and the
    // second of the two probes goes to B.
    Result(0, true, SRawPingResult::kAnswered, 10);
    EXPECT_EQ(m_memberLobby->GetPingTargetProbe(0, false), -1); // A cancelled
    EXPECT_NE(m_memberLobby->GetPingTargetProbe(0, true), -1);  // B probed once more
    Result(0, true, SRawPingResult::kAnswered, 15);
    EXPECT_EQ(m_memberLobby->GetPingTargetAnswers(0), 2u);
    // The answers of 10 and 15 ms average 12.5, which is kept as the whole number 12.
    EXPECT_EQ(m_memberLobby->GetPingTargetMean(0), 12);
    EXPECT_EQ(m_memberLobby->GetPingTargetProbe(0, true), -1);

    // The silent target times out on both addresses and keeps no answer.
    for (int round = 0; round < 2; ++round)
        for (bool onB : {true, false})
            if (m_memberLobby->GetPingTargetProbe(1, onB) != -1)
                Result(1, onB, SRawPingResult::kTimedOut, 1000);
    // Two probes on each of two addresses allow up to four time-outs, and the loop delivers one
    // wherever a probe is still pending. Time-outs use up probes but do not count as answers, so
    // none is left running and no mean is formed from them.
    EXPECT_EQ(m_memberLobby->GetPingTargetAnswers(1), 0u);
    EXPECT_EQ(m_memberLobby->GetPingTargetProbe(1, true), -1);
    EXPECT_EQ(m_memberLobby->GetPingTargetProbe(1, false), -1);
}

// One record makes a message of 20 bytes. It is sent once with 21 and once with 19, so the tail is
// first a byte too long and then a byte too short for the announced count; neither may leave a
// target behind.
TEST_F(LobbyProbes, APingRequestWhoseRecordsDoNotFillItsTailExactlyIsRefused)
{
    std::vector<u8> request = PingRequest({{htonl(INADDR_LOOPBACK), 0, 9}}, 1, ~0u);
    request.push_back(0);
    m_memberLobby->DispatchMatchmakerForTest(kMsgLobbyPingRequest.Value(), 0, request.data(), request.size());
    EXPECT_EQ(m_memberLobby->GetPingTargetCount(), 0u);
    request.resize(request.size() - 2);
    m_memberLobby->DispatchMatchmakerForTest(kMsgLobbyPingRequest.Value(), 0, request.data(), request.size());
    EXPECT_EQ(m_memberLobby->GetPingTargetCount(), 0u);
}

// Asks the admission check alone, without dispatching a message. The test has neither joined a
// host nor registered a matchmaker, so peer 5 is a stranger in both roles.
TEST_F(LobbyProbes, PlayerSessionsWithoutAHostPeerAreNotAdmitted)
{
    // No host peer: a success is dropped, a failure is not taken either (its connection is closed).
    EXPECT_FALSE(m_memberLobby->AdmitMatchmakerMessage(kMsgPlayerSessionsSuccess.Value(), 5));
    EXPECT_FALSE(m_memberLobby->AdmitMatchmakerMessage(kMsgPlayerSessionsFailure.Value(), 5));
    // From a peer other than the matchmaker nothing is admitted.
    EXPECT_FALSE(m_memberLobby->AdmitMatchmakerMessage(kMsgLobbyDirectory.Value(), 5));
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
TEST_F(Lobby, EntrantAndSettingWritesSendOnlyWhatChanged)
{
    HostLocally();
    // Hosting itself produces state messages; these frames let them go out before the counting
    // starts.
    for (int i = 0; i < 5; ++i)
        Step();
    m_hostEvents.Watch(m_host->broadcaster, kMsgLobbyEntrantState);
    m_hostEvents.Watch(m_host->broadcaster, kMsgLobbyOwnerState);
    // Counts the messages sent in the next three frames as a difference, so each check stands
    // apart from those before it.
    auto statesAfterAFrame = [&](CSymbol64 message)
    {
        const u64 before = m_hostEvents.Count(message);
        for (int i = 0; i < 3; ++i)
            Step();
        return m_hostEvents.Count(message) - before;
    };
    m_hostLobby->SetEntrantSymbol(0, "form", ZYR_SYM("brute"));
    EXPECT_EQ(statesAfterAFrame(kMsgLobbyEntrantState), 1u);
    // Of these three writes only the first "team" changes anything: "form" already holds this
    // symbol and the second "team" repeats the value. One message follows.
    m_hostLobby->SetEntrantSymbol(0, "form", ZYR_SYM("brute"));
    m_hostLobby->SetEntrantString(0, "team", "red");
    m_hostLobby->SetEntrantString(0, "team", "red");
    EXPECT_EQ(statesAfterAFrame(kMsgLobbyEntrantState), 1u);
    EXPECT_EQ(m_hostLobby->GetEntrantSymbol(0, "form", CSymbol64()), ZYR_SYM("brute"));
    // A value of another kind at the same path replaces it.
    m_hostLobby->SetEntrantInteger(0, "team", 2);
    EXPECT_EQ(statesAfterAFrame(kMsgLobbyEntrantState), 1u);
    EXPECT_EQ(m_hostLobby->GetEntrantInteger(0, "team", 0), 2);
    EXPECT_EQ(statesAfterAFrame(kMsgLobbyEntrantState), 0u);

    // Settings follow the same rule as entrant data but travel in the owner state message, so a
    // repeated value sends nothing here either.
    m_hostLobby->SetSettingSymbol("map", ZYR_SYM("arena"));
    EXPECT_EQ(statesAfterAFrame(kMsgLobbyOwnerState), 1u);
    m_hostLobby->SetSettingSymbol("map", ZYR_SYM("arena"));
    EXPECT_EQ(statesAfterAFrame(kMsgLobbyOwnerState), 0u);
    EXPECT_EQ(m_hostLobby->ReadSettingSymbol("map", CSymbol64()), ZYR_SYM("arena"));
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
TEST_F(Lobby, APingOverASecondIsSentAsNineHundredNinetyNine)
{
    HostLocally();
    UseMatchmaker();
    Join();
    ASSERT_TRUE(StepUntil([&] { return m_hostEvents.Count(kMsgLobbyEntrantAccepted) == 1; }));
    // About 1,235 ms there and back between the member and the host.
    m_member->broadcaster->GetEndpoint().SetSendDelay(0.6175f);
    m_member->broadcaster->GetEndpoint().SetReceiveDelay(0.6175f);
    // The host's entrant changes now and then, so reliable traffic reaches the member and its round trip is measured.
    i64 tick = 0;
    ASSERT_TRUE(StepUntil(
        [&]
        {
            // A change every 25th frame is enough to keep the round trip measured; the growing
            // number makes each write a real change, as repeating a value would send nothing.
            if (++tick % 25 == 0)
                m_hostLobby->SetEntrantInteger(0, "tick", tick);
            return m_memberLobby->GetEntrantPing(1) == 999;
        }));
    EXPECT_EQ(m_hostLobby->GetEntrantPing(1), 999);
    EXPECT_EQ(m_hostLobby->GetEntrantPing(0), 0); // the host's own slot
    // The broadcaster's own measurement lies above 999, so the limit is applied by the lobby when
    // it sends pings and not by the measurement.
    EXPECT_GT(m_host->broadcaster->GetPeerPing(m_hostLobby->GetHostSlotPeer(1)), 999.0f);
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// A signed-in player without a platform account (account -1) holds its slot on every machine: the member counts
// it, moves it, and frees the slot only when it leaves.
TEST_F(Lobby, APlayerWithoutAnAccountHoldsItsSlotOnEveryMachine)
{
    HostLocally();
    UseMatchmaker();
    // The account id -1 is also what an empty slot reports, so occupancy cannot be derived from
    // the account id. Slot 1 below reads -1 and is occupied, while slot 2 is not.
    const SNSOnlineId accountless{kProviderDemo, -1};
    Join(accountless);
    ASSERT_TRUE(StepUntil([&] { return m_hostEvents.Count(kMsgLobbyEntrantAccepted) == 1; }));
    ASSERT_TRUE(StepUntil([&] { return !m_memberLobby->IsJoining(); }));
    for (CNSLobby* lobby : {m_hostLobby.get(), m_memberLobby.get()})
    {
        SCOPED_TRACE(lobby == m_hostLobby.get() ? "host" : "member");
        EXPECT_EQ(lobby->CountOccupiedSlots(), 2u);
        EXPECT_TRUE(lobby->IsSlotOccupied(1));
        EXPECT_EQ(lobby->GetEntrantAccountId(1), -1);
        EXPECT_FALSE(lobby->IsSlotOccupied(2));
    }
    EXPECT_TRUE(m_memberLobby->IsEntrantLocal(1));
    // A move carries the slot along on the member too.
    m_hostLobby->MoveEntrant(1, 5);
    ASSERT_TRUE(StepUntil([&] { return m_memberLobby->IsSlotOccupied(5); }));
    EXPECT_FALSE(m_memberLobby->IsSlotOccupied(1));
    EXPECT_TRUE(m_memberLobby->IsEntrantLocal(5));
    EXPECT_EQ(m_memberLobby->CountOccupiedSlots(), 2u);
    m_memberLobby->LeaveSession();
    ASSERT_TRUE(StepUntil([&] { return m_hostLobby->CountOccupiedSlots() == 1; }));
}

TEST_F(Lobby, AMovedEntrantChangesSlotOnEveryMachine)
{
    HostLocally();
    UseMatchmaker();
    Join();
    ASSERT_TRUE(StepUntil([&] { return m_hostEvents.Count(kMsgLobbyEntrantAccepted) == 1; }));
    m_memberLobby->SetEntrantString(1, "colour", "teal");
    // The move starts only when the host holds the member's data, so that the check on slot 5
    // shows it travelling with the entrant.
    ASSERT_TRUE(StepUntil([&] { return std::string(m_hostLobby->GetEntrantString(1, "colour", "")) == "teal"; }));
    // A move needs a free target slot; an occupied one is refused.
    m_hostLobby->MoveEntrant(1, 0);
    m_hostLobby->MoveEntrant(1, 5);
    // The old slot loses its peer when the move is finished on the host; the member's view follows
    // by message and is waited for on its own.
    ASSERT_TRUE(StepUntil([&] { return m_hostLobby->GetHostSlotPeer(1) == kPeerIdInvalid; }));
    ASSERT_TRUE(StepUntil([&] { return m_memberLobby->IsEntrantLocal(5); }));
    for (CNSLobby* lobby : {m_hostLobby.get(), m_memberLobby.get()})
    {
        EXPECT_TRUE(lobby->GetEntrantId(5).Matches(kMemberId)) << (lobby == m_hostLobby.get() ? "host" : "member");
        EXPECT_EQ(lobby->GetEntrantAccountId(1), -1);
        EXPECT_STREQ(lobby->GetEntrantString(5, "colour", ""), "teal");
        EXPECT_TRUE(lobby->GetEntrantId(0).Matches(kHostId));
    }
    // The slot's state value combines the state proper, under the mask, with a moving flag, so the
    // two are checked separately; the flag must be gone once the move is over.
    EXPECT_EQ(m_hostLobby->GetHostSlotState(5) & SNSLobbyHostSlot::kStateMask, SNSLobbyHostSlot::kJoined);
    EXPECT_EQ(m_hostLobby->GetHostSlotState(5) & SNSLobbyHostSlot::kMoving, 0u);
    EXPECT_EQ(m_hostLobby->CountOccupiedSlots(), 2u);
    // The host's own entrant moves too, and ownership goes with it.
    m_hostLobby->MoveEntrant(0, 2);
    ASSERT_TRUE(StepUntil([&] { return m_memberLobby->GetEntrantId(2).Matches(kHostId); }));
    // On the host the owner slot is already right at this point, while the member learns of the
    // new owner by a message of its own, hence the separate wait.
    EXPECT_EQ(m_hostLobby->GetOwnerSlot(), 2);
    ASSERT_TRUE(StepUntil([&] { return m_memberLobby->GetOwnerSlot() == 2; }));
}

TEST_F(LobbyMember, EntrantStatesFromTheHostUpdateSilentlyWhileJoiningAndAnEmptyTailClearsTheData)
{
    m_memberEvents.Watch(m_member->broadcaster, kMsgLobbyEntrantDataChanged);
    const u64 host = StartJoining();
    // No settings, and an empty text list: its 12 leading bytes and a character count of 0, all
    // zero. The list has to be present even when empty, since a set-up without one is refused.
    const std::vector<u8> setup = Setup(8, 0, std::vector<u8>(12 + 4, 0));
    m_memberLobby->DispatchForTest(kMsgLobbyJoinSetup.Value(), host, setup.data(), setup.size());
    ASSERT_EQ(m_memberLobby->GetSlotCount(), 8u);
    SNSLobbyEntrantStateFixed state = {};
    state.slot = 2;
    state.id = SNSOnlineId{kProviderDemo, 9};
    // The fixed part is followed by the entrant's data as JSON text with its terminator. A message
    // that ends with the fixed part has an empty tail, which is the form sent the second time.
    std::vector<u8> payload(sizeof(state));
    std::memcpy(payload.data(), &state, sizeof(state));
    const std::string data = "{\"ready\":true}";
    payload.insert(payload.end(), data.begin(), data.end());
    payload.push_back(0);
    m_memberLobby->DispatchForTest(kMsgLobbyEntrantState.Value(), host, payload.data(), payload.size());
    EXPECT_EQ(m_memberLobby->GetEntrantBool(2, "ready", 0), 1);
    EXPECT_EQ(m_memberEvents.Count(kMsgLobbyEntrantAdded), 0u); // still joining
    // Joined: the next state of the slot is told, and its empty tail empties the data.
    u64 accepted[2] = {1, 0};
    m_memberLobby->DispatchForTest(kMsgLobbyJoinAccepted.Value(), host, accepted, sizeof(accepted));
    EXPECT_FALSE(m_memberLobby->IsJoining());
    m_memberLobby->DispatchForTest(kMsgLobbyEntrantState.Value(), host, &state, sizeof(state));
    // A count of one covers both states: the first, taken while joining, raised no event, and the
    // second did.
    EXPECT_EQ(m_memberEvents.Count(kMsgLobbyEntrantDataChanged), 1u);
    EXPECT_EQ(m_memberLobby->GetEntrantBool(2, "ready", 0), 0);
    EXPECT_EQ(m_memberLobby->GetEntrantData(2).root, nullptr);
    // A second acceptance after the join ended drops the host.
    m_member->Listen(kMsgDisconnect);
    m_memberLobby->DispatchForTest(kMsgLobbyJoinAccepted.Value(), host, accepted, sizeof(accepted));
    // The drop may already have removed the peer or merely disconnected it, so both outcomes are
    // accepted.
    EXPECT_TRUE(m_member->broadcaster->FindPeer(host) == nullptr || !m_member->broadcaster->IsPeerConnected(host));
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// Fixture for tests that need a real signed-in user, which comes from a provider module loaded by
// the test.
class LobbyGuest : public CLobbyPairTest
{
protected:
    // Runs even when a failed ASSERT ended the test early. The provider is shut down first, then
    // the pair of stations is taken down by the base.
    void TearDown() override
    {
        CNSProvider::Shutdown(&m_module);
        CLobbyPairTest::TearDown();
    }
    // Filled in by the load call and handed to the shutdown by address; null until a test loads a
    // provider.
    void* m_module = nullptr;
};

TEST_F(LobbyGuest, AnAddedEntrantIsNamedAfterThePrimaryUserWithItsNumber)
{
    HostLocally();
    UseMatchmaker();
    ASSERT_EQ(CNSProvider::Load(&m_module, "netprov_alt"), kOk);
    CNSUser* primary = CNSProvider::CreateUser(m_module, 0);
    ASSERT_NE(primary, nullptr);
    // The name has 17 characters, one more than an entrant's name may hold, so it exercises both
    // cuts: to 16 for the user itself and to 12 for the added entrant.
    primary->SetName("Zebediah Longname");
    const SNSOnlineId primaryId = primary->GetOnlineId();
    const u8 tokens[1][16] = {};
    // Joins directly and not through the fixture's helper, because the entrant must carry the id
    // of the user created above.
    m_memberLobby->JoinHost(htonl(INADDR_LOOPBACK), htonl(INADDR_LOOPBACK), m_host->Port(), -1, ZYR_SYM("Demo"),
                            tokens, &primaryId, 1, false, 0, 0);
    ASSERT_TRUE(StepUntil([&] { return m_hostEvents.Count(kMsgLobbyEntrantAccepted) == 1; }));
    EXPECT_STREQ(m_memberLobby->GetEntrantName(1, false), "Zebediah Longnam"); // cut to its field
    // The guest asks the matchmaker for its player session, then the host for a slot.
    m_memberLobby->AddEntrant(primary);
    // The count reaches 2 because the primary user's own acceptance was the first event.
    ASSERT_TRUE(StepUntil([&] { return m_hostEvents.Count(kMsgLobbyEntrantAccepted) == 2; }));
    char primaryText[32];
    primary->GetIdText(primaryText);
    for (CNSLobby* lobby : {m_memberLobby.get(), m_hostLobby.get()})
    {
        // The added entrant's id text is the primary user's with "|1" appended, which keeps the
        // two apart in the slot lists of both machines while showing whom it belongs to.
        EXPECT_EQ(std::string(lobby->GetEntrantIdText(2)), std::string(primaryText) + "|1");
        // The name is cut to 12 characters for its number to fit.
        EXPECT_STREQ(lobby->GetEntrantName(2, false), "Zebediah Lon [1]");
    }
    EXPECT_STREQ(m_memberLobby->GetEntrantName(2, true), "Zebediah Lon [1]");
    EXPECT_TRUE(m_memberLobby->IsEntrantLocal(2));
    EXPECT_EQ(m_hostLobby->CountOccupiedSlots(), 3u);
}
} // namespace
} // namespace NZyrEngine
