// The online lobby of the hosting user as the match server queries it: entrant slots, their online ids, peers and
// data, the lobby settings and the session data the lobby publishes.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
// The online identity and provider words are the online services'.
#include "netservice/online_id.h"

namespace NZyrEngine
{
// The lobby queries the server relies on (the online services' lobby, CNSLobby, is the one they stand for). Slots
// past the slot count answer the neutral value of each query.
class IQorServerLobby
{
public:
    virtual ~IQorServerLobby() = default;
    // Entrant slots of the session; 0 without one.
    virtual u32 GetSlotCount() = 0;
    // True for a slot inside the count whose entrant has joined.
    virtual bool IsSlotOccupied(u32 slot) = 0;
    // True for a slot past the count or without an entrant.
    virtual bool IsSlotFree(u32 slot) = 0;
    virtual u32 CountOccupiedSlots() = 0;
    // True when this user hosts the session.
    virtual bool IsHost() = 0;
    // 1 while the entrants are locked.
    virtual u32 AreEntrantsLocked() = 0;
    // The entrant's online id; past the count the default provider with account -1.
    virtual SNSOnlineId GetEntrantId(u32 slot) = 0;
    // The slot of the entrant with that id; -1 when none.
    virtual i64 FindEntrant(const SNSOnlineId& id) = 0;
    // The peer id (on the match broadcaster) of the slot's entrant.
    virtual u64 GetEntrantPeer(u32 slot) = 0;
    // The provider word of the slot's id; 0 past the count.
    virtual u64 GetEntrantProviderWord(u32 slot) = 0;
    // The entrant's name (its alternate name when alternate is set); "" past the count.
    virtual const char* GetEntrantName(u32 slot, bool alternate) = 0;
    // The entrant's id text; "" past the count.
    virtual const char* GetEntrantText(u32 slot) = 0;
    // Values at a path of the entrant's data; the default past the count or when absent.
    virtual bool GetEntrantBool(u32 slot, const char* path, bool def) = 0;
    virtual i64 GetEntrantInt(u32 slot, const char* path, i64 def) = 0;
    virtual const char* GetEntrantString(u32 slot, const char* path, const char* def) = 0;
    // A symbol of the lobby settings; def when absent.
    virtual CSymbol64 ReadSettingSymbol(const char* path, CSymbol64 def) = 0;
    // An integer of the lobby settings by path symbol; 0 when absent or of another kind.
    virtual i64 GetSettingInteger(CSymbol64 path) = 0;
    // Replaces the session data with length bytes (0 empties it).
    virtual void SetSessionData(const void* bytes, u64 length) = 0;
    // The 16-byte identity of the entrant's connection as the lobby host holds it; zeros when it has none.
    virtual void GetEntrantConnectionId(u32 slot, u8 (&out)[16])
    {
        (void)slot;
        for (u8& b : out)
            b = 0;
    }
};
} // namespace NZyrEngine
