// The match server's lobby queries answered by the online services' lobby of the hosting user.
#pragma once

#include "game/qorvale/server/server_lobby.h"

namespace NZyrEngine
{
class CNSLobby;

// Forwards every query to a CNSLobby it does not own. The session data the server publishes is the lobby's owner
// data; an entrant's peer and connection identity are the host's record of the slot, so on a machine that does
// not host (or past the host's slots) they answer kPeerIdInvalid and zeros rather than reading past the record.
class CQorOnlineLobby final : public IQorServerLobby
{
public:
    explicit CQorOnlineLobby(CNSLobby* lobby) : m_lobby(lobby) {}

    u32 GetSlotCount() override;
    bool IsSlotOccupied(u32 slot) override;
    bool IsSlotFree(u32 slot) override;
    u32 CountOccupiedSlots() override;
    bool IsHost() override;
    u32 AreEntrantsLocked() override;
    SNSOnlineId GetEntrantId(u32 slot) override;
    i64 FindEntrant(const SNSOnlineId& id) override;
    u64 GetEntrantPeer(u32 slot) override;
    u64 GetEntrantProviderWord(u32 slot) override;
    const char* GetEntrantName(u32 slot, bool alternate) override;
    const char* GetEntrantText(u32 slot) override;
    bool GetEntrantBool(u32 slot, const char* path, bool def) override;
    i64 GetEntrantInt(u32 slot, const char* path, i64 def) override;
    const char* GetEntrantString(u32 slot, const char* path, const char* def) override;
    CSymbol64 ReadSettingSymbol(const char* path, CSymbol64 def) override;
    i64 GetSettingInteger(CSymbol64 path) override;
    void SetSessionData(const void* bytes, u64 length) override;
    void GetEntrantConnectionId(u32 slot, u8 (&out)[16]) override;

private:
    CNSLobby* m_lobby;
};
} // namespace NZyrEngine
