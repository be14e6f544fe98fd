/*
 * Defines the vocabulary of the lobby protocol: symbols that identify messages, reject codes, and
 * packed structs that describe the start of two payloads. A message is identified by the symbol
 * built from its string, so both ends must spell that string alike, while the constant's own name
 * does not matter on the wire. A receiver selects by symbol and then reads the payload, whose
 * length must be checked against the fixed part before any field is used. The only checks made
 * here are the compile-time struct sizes.
 */
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "netservice/online_id.h"

namespace NZyrEngine
{
// Lobby protocol between machines (UDP), its local events and the platform lobby results. Payloads are a fixed
// part and an optional tail; integers little-endian, slots u64, tokens 16 raw bytes.
inline constexpr CSymbol64 kMsgLobbyJoinRequest = ZYR_SYM("SNSLobbyJoinRequest");
inline constexpr CSymbol64 kMsgLobbyJoinRejectedInternal = ZYR_SYM("SNSLobbyJoinRejectedInternal");
inline constexpr CSymbol64 kMsgLobbyJoinSetup = ZYR_SYM("SNSLobbyJoinSetup");
inline constexpr CSymbol64 kMsgLobbyEntrantState = ZYR_SYM("SNSLobbyEntrantState");
inline constexpr CSymbol64 kMsgLobbyOwnerState = ZYR_SYM("SNSLobbyOwnerState");
inline constexpr CSymbol64 kMsgLobbyJoinAccepted = ZYR_SYM("SNSLobbyJoinAccepted");
inline constexpr CSymbol64 kMsgLobbyPassOwnership = ZYR_SYM("SNSLobbyPassOwnership");
inline constexpr CSymbol64 kMsgLobbyLockEntrants = ZYR_SYM("SNSLobbyLockEntrants");
inline constexpr CSymbol64 kMsgLobbyUnlockEntrants = ZYR_SYM("SNSLobbyUnlockEntrants");
inline constexpr CSymbol64 kMsgLobbyEntrantRemoved = ZYR_SYM("SNSLobbyEntrantRemoved");
inline constexpr CSymbol64 kMsgLobbyEntrantSlotChanged = ZYR_SYM("SNSLobbyEntrantSlotChanged");
inline constexpr CSymbol64 kMsgLobbyEntrantSlotChangeDone = ZYR_SYM("SNSLobbyEntrantSlotChangeDone");
inline constexpr CSymbol64 kMsgLobbyAddEntrantRequest = ZYR_SYM("SNSLobbyAddEntrantRequest");
inline constexpr CSymbol64 kMsgLobbyAddEntrantAccepted = ZYR_SYM("SNSLobbyAddEntrantAccepted");
inline constexpr CSymbol64 kMsgLobbyAddEntrantRejected = ZYR_SYM("SNSLobbyAddEntrantRejected");
inline constexpr CSymbol64 kMsgLobbySmiteEntrant = ZYR_SYM("SNSLobbySmiteEntrant");
inline constexpr CSymbol64 kMsgLobbyUpdatePings = ZYR_SYM("SNSLobbyUpdatePings");
inline constexpr CSymbol64 kMsgLobbyChatEntry = ZYR_SYM("SNSLobbyChatEntry");
inline constexpr CSymbol64 kMsgLobbyVoiceEntry = ZYR_SYM("SNSLobbyVoiceEntry");
inline constexpr CSymbol64 kMsgLobbyLeft = ZYR_SYM("SNSLobbyLeft");
inline constexpr CSymbol64 kMsgLobbyHostConnected = ZYR_SYM("SNSLobbyHostConnected");
inline constexpr CSymbol64 kMsgLobbyHostConnectFailed = ZYR_SYM("SNSLobbyHostConnectFailed");
inline constexpr CSymbol64 kMsgLobbyHostDisconnected = ZYR_SYM("SNSLobbyHostDisconnected");
inline constexpr CSymbol64 kMsgLobbyJoinRejected = ZYR_SYM("SNSLobbyJoinRejected");
inline constexpr CSymbol64 kMsgLobbyRemovingEntrant = ZYR_SYM("SNSLobbyRemovingEntrant");
inline constexpr CSymbol64 kMsgLobbyEntrantAccepted = ZYR_SYM("SNSLobbyEntrantAccepted");
inline constexpr CSymbol64 kMsgLobbyEntrantAdded = ZYR_SYM("SNSLobbyEntrantAdded");
inline constexpr CSymbol64 kMsgLobbyEntrantDataChanged = ZYR_SYM("SNSLobbyEntrantDataChanged");
inline constexpr CSymbol64 kMsgLobbyOwnerDataChanged = ZYR_SYM("SNSLobbyOwnerDataChanged");
inline constexpr CSymbol64 kMsgLobbySessionStarting = ZYR_SYM("SNSLobbySessionStarting");
inline constexpr CSymbol64 kMsgLobbyRegistrationSuccess = ZYR_SYM("SNSLobbyRegistrationSuccess");
inline constexpr CSymbol64 kMsgLobbyRegistrationFailure = ZYR_SYM("SNSLobbyRegistrationFailure");
inline constexpr CSymbol64 kMsgLobbyAcceptPlayersSuccess = ZYR_SYM("SNSLobbyAcceptPlayersSuccess");
inline constexpr CSymbol64 kMsgLobbyAcceptPlayersFailure = ZYR_SYM("SNSLobbyAcceptPlayersFailure");
inline constexpr CSymbol64 kMsgLobbyStartSession = ZYR_SYM("SNSLobbyStartSession");
// Reaches a lobby by two routes, as a lobby message and as a matchmaker answer, so a change to its
// layout has to suit both.
inline constexpr CSymbol64 kMsgLobbySessionSuccess = ZYR_SYM("SNSLobbySessionSuccess");
inline constexpr CSymbol64 kMsgLobbySessionFailure = ZYR_SYM("SNSLobbySessionFailure");
inline constexpr CSymbol64 kMsgLobbyDirectory = ZYR_SYM("SNSLobbyDirectory");
// The string ends in v2 although the constant does not; the create, find, join, directory and
// player sessions requests do the same, while their answers carry no suffix. Dropping it would
// give a different symbol.
inline constexpr CSymbol64 kMsgLobbyPingRequest = ZYR_SYM("SNSLobbyPingRequestv2");
inline constexpr CSymbol64 kMsgLobbyPingResponse = ZYR_SYM("SNSLobbyPingResponse");
inline constexpr CSymbol64 kMsgLobbyCreateSessionRequest = ZYR_SYM("SNSLobbyCreateSessionRequestv2");
inline constexpr CSymbol64 kMsgLobbyFindSessionRequest = ZYR_SYM("SNSLobbyFindSessionRequestv2");
inline constexpr CSymbol64 kMsgLobbyJoinSessionRequest = ZYR_SYM("SNSLobbyJoinSessionRequestv2");
inline constexpr CSymbol64 kMsgLobbyDirectoryRequest = ZYR_SYM("SNSLobbyDirectoryRequestv2");
inline constexpr CSymbol64 kMsgLobbyPendingSessionCancel = ZYR_SYM("SNSLobbyPendingSessionCancel");
inline constexpr CSymbol64 kMsgPlayerSessionsRequest = ZYR_SYM("SNSPlayerSessionsRequestv2");
inline constexpr CSymbol64 kMsgPlayerSessionsSuccess = ZYR_SYM("SNSPlayerSessionsSuccess");
inline constexpr CSymbol64 kMsgPlayerSessionsFailure = ZYR_SYM("SNSPlayerSessionsFailure");
// This symbol and the next are a peer name and a key, not message ids, but share the type, so the
// compiler would not catch a mix-up.
inline constexpr CSymbol64 kMatchmakerPeerName = ZYR_SYM("matchmaker");
inline constexpr CSymbol64 kPingsKey = ZYR_SYM("pings");

// Reasons of SNSLobbyJoinRejectedInternal and SNSLobbyAddEntrantRejected.
constexpr u8 kRejectDropped = 0;
// These values travel in messages, so renumbering them would break agreement with the other
// machine.
constexpr u8 kRejectClosing = 1;
constexpr u8 kRejectUnexpected = 2;
// No constant has the value 3, so code that switches on the reason needs a default case. Locked
// and full share this code and cannot be told apart by it.
constexpr u8 kRejectLockedOrFull = 4;

#pragma pack(push, 1)
// Fixed part of SNSLobbyEntrantState.
struct SNSLobbyEntrantStateFixed
{
    // Packed offsets: slot 0, id 8 (16 bytes), idText 24, name 60, pad 77.
    u64 slot;
    SNSOnlineId id;
    // Nothing in the layout guarantees a NUL in either text, so reads must stop at 36 and 17
    // bytes.
    char idText[36];
    char name[17];
    // Brings 77 bytes up to 80, where an optional tail begins.
    u8 pad[3];
};
static_assert(sizeof(SNSLobbyEntrantStateFixed) == 80);

// Fixed part of SNSLobbySessionSuccess.
struct SNSLobbySessionSuccessFixed
{
    u32 addressA;
    u32 addressB;
    u16 port;
    // Fills bytes 10 to 15 so that lobbyId starts at 16.
    u8 reserved[6];
    u64 lobbyId;
    u64 screenValue;
    // Spans bytes 32 to 55; its size must stay, since it places securityA at 56.
    u8 unread[24];
    u64 securityA;
    u64 securityB;
};
static_assert(sizeof(SNSLobbySessionSuccessFixed) == 72);
#pragma pack(pop)
} // namespace NZyrEngine
