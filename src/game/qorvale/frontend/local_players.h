// The local players' input: which gamepad slot belongs to which player, when a pad may start a new player, and
// the periodic gamepad scan that reports pads coming and going.
#pragma once

#include "base/types.h"

#include <vector>

namespace NZyrEngine
{
// Players at one machine and members (with guests) of one party, at most.
constexpr u64 kQorMaxLocalPlayers = 4;
constexpr u64 kQorMaxPartySize = 8;
// Gamepad slots of the input system.
constexpr u32 kQorGamepadSlots = 8;

// What decides whether a join press may add a player this frame.
struct SQorJoinContext
{
    i32 state = 0;
    bool hasLobbyScreen = false;
    u64 localUsers = 0;
    // Party members plus their guests with a party, else the number of local players.
    u64 partySize = 0;
    bool disableSplitscreen = false;
};
// True in states 4, 7 and 12 without a lobby screen, with fewer than 4 players, a party below 8 and split
// screen allowed.
bool CanJoinByButton(const SQorJoinContext& context);

// Provider kind of the demo provider in an online id's provider word.
constexpr u64 kQorDemoProviderKind = 5;
// True when a new player signs in as a guest: its id carries the guest bit, or it is a demo-provider player
// that is not the primary one.
bool SignsInAsGuest(u64 providerWord, u64 kindMask, u64 guestBit, bool primary);

// Kinds of devices a player holds.
enum class EQorDeviceKind : u8
{
    kGamepad,
    kKeyboard,
    kMouse,
};

// Which device slot belongs to which player and the devices each player holds.
class CQorDeviceBindings
{
public:
    struct SBinding
    {
        i64 user;
        i32 slot;
    };
    struct SDevice
    {
        EQorDeviceKind kind;
        i32 slot;
    };

    // Adds an empty device list for a new player (its index is the count before the call).
    void AddUser();
    // Removes player i's devices and bindings; later players move down by one.
    void RemoveUser(u64 i);
    // Gives player i the first keyboard and mouse.
    void GiveKeyboardAndMouse(u64 i);
    // Binds the gamepad of slot to player i (when the pad is connected).
    void Bind(u64 i, i32 slot, bool padConnected);
    // Removes every binding of user u (any when -1) and slot (any when -1) with its pad from the player.
    void Unbind(i64 user, i32 slot);
    // True when slot is unbound, or its player keeps input without the pad (keyboard and mouse, or another pad);
    // false when the player holds no device at all or only this input.
    bool CanDeviceJoin(i32 slot) const;
    // The player bound to slot, -1 when none.
    i64 UserOfSlot(i32 slot) const;
    const std::vector<SDevice>& DevicesOf(u64 i) const { return m_devices[i]; }

private:
    std::vector<SBinding> m_bindings;
    std::vector<std::vector<SDevice>> m_devices;
};

// A gamepad slot as the scan sees it: the device's identity (0: none) and whether it is connected and present.
struct SQorPadState
{
    u64 device = 0;
    bool connected = false;
};
// The scan's findings, in slot order.
struct SQorPadChanges
{
    std::vector<i32> connected;
    std::vector<i32> disconnected;
};
// Remembers the pads seen connected; a pad that went and came back between two scans is not reported.
class CQorPadScanner
{
public:
    // Compares the slots with what the last scan saw.
    SQorPadChanges Scan(const SQorPadState (&slots)[kQorGamepadSlots]);
    u64 GetKnown(u32 slot) const { return m_known[slot]; }

private:
    u64 m_known[kQorGamepadSlots] = {};
};
} // namespace NZyrEngine
