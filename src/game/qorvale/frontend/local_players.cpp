/*
 * Decides when a button press may add a local player and tracks which player holds which input
 * device. Scan reports pads that came or went as slot numbers, the same numbers that Bind and
 * Unbind take. CQorDeviceBindings keeps two lists in step: the devices of each player, and the pad
 * bindings, which name a player by index into the first list. AddUser has to come before devices
 * are handed out, since GiveKeyboardAndMouse and Bind ignore an index past the list.
 */
#include "game/qorvale/frontend/local_players.h"

#include <algorithm>

namespace NZyrEngine
{
bool CanJoinByButton(const SQorJoinContext& context)
{
    const bool menuState = context.state == 4 || context.state == 7 || context.state == 12;
    return menuState && !context.hasLobbyScreen && context.localUsers < kQorMaxLocalPlayers &&
           context.partySize < kQorMaxPartySize && !context.disableSplitscreen;
}

bool SignsInAsGuest(u64 providerWord, u64 kindMask, u64 guestBit, bool primary)
{
    if ((providerWord & guestBit) != 0)
        return true;
    // With a kind mask of 7, a provider word of 13 gives 13 & 7 = 5 and matches the demo kind.
    return !primary && (providerWord & kindMask) == kQorDemoProviderKind;
}

void CQorDeviceBindings::AddUser()
{
    m_devices.emplace_back();
}

void CQorDeviceBindings::RemoveUser(u64 i)
{
    if (i >= m_devices.size())
        return;
    // Has to run before the erase, while i still names this player's device list; afterwards
    // Unbind would look for the pads in the next player's list.
    Unbind(static_cast<i64>(i), -1);
    m_devices.erase(m_devices.begin() + static_cast<i64>(i));
    // Bindings store indices, so once player 1 of three is gone, a binding to player 2 has to say
    // 1.
    for (SBinding& binding : m_bindings)
        if (binding.user > static_cast<i64>(i))
            --binding.user;
}

void CQorDeviceBindings::GiveKeyboardAndMouse(u64 i)
{
    if (i >= m_devices.size())
        return;
    m_devices[i].push_back({EQorDeviceKind::kKeyboard, -1});
    m_devices[i].push_back({EQorDeviceKind::kMouse, -1});
}

void CQorDeviceBindings::Bind(u64 i, i32 slot, bool padConnected)
{
    if (i >= m_devices.size() || !padConnected)
        return;
    m_devices[i].push_back({EQorDeviceKind::kGamepad, slot});
    m_bindings.push_back({static_cast<i64>(i), slot});
}

void CQorDeviceBindings::Unbind(i64 user, i32 slot)
{
    for (u64 k = 0; k < m_bindings.size();)
    {
        const SBinding binding = m_bindings[k];
        if ((user != -1 && binding.user != user) || (slot != -1 && binding.slot != slot))
        {
            ++k;
            continue;
        }
        if (binding.user >= 0 && static_cast<u64>(binding.user) < m_devices.size())
        {
            std::vector<SDevice>& devices = m_devices[static_cast<u64>(binding.user)];
            auto pad = std::find_if(devices.begin(), devices.end(), [&](const SDevice& d) {
                return d.kind == EQorDeviceKind::kGamepad && d.slot == binding.slot;
            });
            if (pad != devices.end())
            {
                *pad = devices.back();
                devices.pop_back();
            }
        }
        // The last binding fills the gap, so k stays where it is to examine the moved one. The
        // order of the bindings is not kept.
        m_bindings[k] = m_bindings.back();
        m_bindings.pop_back();
    }
}

i64 CQorDeviceBindings::UserOfSlot(i32 slot) const
{
    for (const SBinding& binding : m_bindings)
        if (binding.slot == slot)
            return binding.user;
    return -1;
}

bool CQorDeviceBindings::CanDeviceJoin(i32 slot) const
{
    const i64 user = UserOfSlot(slot);
    if (user < 0 || static_cast<u64>(user) >= m_devices.size())
        return true;
    const std::vector<SDevice>& devices = m_devices[static_cast<u64>(user)];
    if (devices.empty())
        return false;
    u64 pads = 0;
    bool keyboard = false;
    bool mouse = false;
    for (const SDevice& device : devices)
    {
        pads += device.kind == EQorDeviceKind::kGamepad ? 1 : 0;
        keyboard = keyboard || device.kind == EQorDeviceKind::kKeyboard;
        mouse = mouse || device.kind == EQorDeviceKind::kMouse;
    }
    // The count includes the pad bound to this slot, so two pads mean one is left when this one
    // goes to a new player. A keyboard without a mouse is not enough.
    return (keyboard && mouse) || pads >= 2;
}

SQorPadChanges CQorPadScanner::Scan(const SQorPadState (&slots)[kQorGamepadSlots])
{
    SQorPadChanges changes;
    for (u32 slot = 0; slot < kQorGamepadSlots; ++slot)
    {
        const SQorPadState& pad = slots[slot];
        // A device of 0 counts as absent even when connected is set, because 0 in m_known marks an
        // empty slot.
        const bool present = pad.connected && pad.device != 0;
        // A pad swapped for another between two scans is reported as connected only, with no entry
        // for the old one.
        if (present && m_known[slot] != pad.device)
        {
            m_known[slot] = pad.device;
            changes.connected.push_back(static_cast<i32>(slot));
        }
        else if (!present && m_known[slot] != 0)
        {
            m_known[slot] = 0;
            changes.disconnected.push_back(static_cast<i32>(slot));
        }
    }
    return changes;
}
} // namespace NZyrEngine
