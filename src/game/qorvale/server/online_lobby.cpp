/*
 * Turns the match server's lobby queries into calls on the online services' lobby, converting
 * types where the two interfaces differ. It keeps no state but the lobby pointer, which is used
 * without a null check, so the lobby must be valid and outlive this object.
 */
#include "game/qorvale/server/online_lobby.h"

#include "broadcast/broadcast_wire.h"
#include "netservice/ns_lobby.h"

#include <cstring>

namespace NZyrEngine
{
u32 CQorOnlineLobby::GetSlotCount()
{
    // A count too large for 32 bits is held at the maximum; a plain cast would turn 0x100000000
    // into 0 slots.
    const u64 count = m_lobby->GetSlotCount();
    return count > 0xffffffffull ? 0xffffffffu : static_cast<u32>(count);
}

bool CQorOnlineLobby::IsSlotOccupied(u32 slot)
{
    return m_lobby->IsSlotOccupied(slot);
}

bool CQorOnlineLobby::IsSlotFree(u32 slot)
{
    return m_lobby->IsSlotFree(slot);
}

u32 CQorOnlineLobby::CountOccupiedSlots()
{
    return static_cast<u32>(m_lobby->CountOccupiedSlots());
}

bool CQorOnlineLobby::IsHost()
{
    return m_lobby->IsHost();
}

u32 CQorOnlineLobby::AreEntrantsLocked()
{
    return m_lobby->AreEntrantsLocked() ? 1u : 0u;
}

SNSOnlineId CQorOnlineLobby::GetEntrantId(u32 slot)
{
    return m_lobby->GetEntrantId(slot);
}

i64 CQorOnlineLobby::FindEntrant(const SNSOnlineId& id)
{
    return m_lobby->FindEntrant(id);
}

u64 CQorOnlineLobby::GetEntrantPeer(u32 slot)
{
    // Bounded by the host's own slot count, which is separate from the GetSlotCount answer given
    // to the server.
    return slot < m_lobby->GetHostSlotCount() ? m_lobby->GetHostSlotPeer(slot) : kPeerIdInvalid;
}

u64 CQorOnlineLobby::GetEntrantProviderWord(u32 slot)
{
    return m_lobby->GetEntrantProviderWord(slot);
}

const char* CQorOnlineLobby::GetEntrantName(u32 slot, bool alternate)
{
    return m_lobby->GetEntrantName(slot, alternate);
}

const char* CQorOnlineLobby::GetEntrantText(u32 slot)
{
    return m_lobby->GetEntrantIdText(slot);
}

bool CQorOnlineLobby::GetEntrantBool(u32 slot, const char* path, bool def)
{
    // The underlying call takes and returns an integer, so the default goes in as 1 or 0 and any
    // nonzero answer counts as true.
    return m_lobby->GetEntrantBool(slot, path, def ? 1 : 0) != 0;
}

i64 CQorOnlineLobby::GetEntrantInt(u32 slot, const char* path, i64 def)
{
    return m_lobby->GetEntrantInteger(slot, path, def);
}

const char* CQorOnlineLobby::GetEntrantString(u32 slot, const char* path, const char* def)
{
    return m_lobby->GetEntrantString(slot, path, def);
}

CSymbol64 CQorOnlineLobby::ReadSettingSymbol(const char* path, CSymbol64 def)
{
    return m_lobby->ReadSettingSymbol(path, def);
}

i64 CQorOnlineLobby::GetSettingInteger(CSymbol64 path)
{
    return m_lobby->GetSettingInteger(path);
}

void CQorOnlineLobby::SetSessionData(const void* bytes, u64 length)
{
    m_lobby->SetOwnerData(bytes, length);
}

void CQorOnlineLobby::GetEntrantConnectionId(u32 slot, u8 (&out)[16])
{
    // All 16 bytes of out are written on both paths, so the caller need not clear it. The session
    // token must be at least that long.
    if (slot < m_lobby->GetHostSlotCount())
        std::memcpy(out, m_lobby->GetHostSlotSessionToken(slot), sizeof(out));
    else
        std::memset(out, 0, sizeof(out));
}
} // namespace NZyrEngine
