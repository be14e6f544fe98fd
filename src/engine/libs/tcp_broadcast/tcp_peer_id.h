#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
// A peer of the TCP broadcaster: its pool slot in the low 32 bits, the slot's generation when the peer was made in
// the high 32 bits, so an id goes stale once its slot is reused. Three slots of generation 0 are special.
struct STcpPeerId
{
    static constexpr u32 kInvalidSlot = 0xFFFFFFFFu;
    static constexpr u32 kAllPeersSlot = 0xFFFFFFFEu;
    static constexpr u32 kSelfSlot = 0xFFFFFFFDu;

    u64 value = kInvalidSlot;

    constexpr STcpPeerId() = default;
    constexpr explicit STcpPeerId(u64 raw) : value(raw) {}
    constexpr STcpPeerId(u32 slot, u32 generation) : value((static_cast<u64>(generation) << 32) | slot) {}

    constexpr u64 Value() const { return value; }
    constexpr u32 Slot() const { return static_cast<u32>(value); }
    constexpr u32 Generation() const { return static_cast<u32>(value >> 32); }
    constexpr bool IsInvalid() const { return value == kInvalidSlot; }
    constexpr bool IsAllPeers() const { return value == kAllPeersSlot; }
    constexpr bool IsSelf() const { return value == kSelfSlot; }
    constexpr bool operator==(const STcpPeerId& other) const { return value == other.value; }

    static constexpr STcpPeerId Invalid() { return STcpPeerId(); }
    static constexpr STcpPeerId AllPeers() { return STcpPeerId(kAllPeersSlot, 0); }
    static constexpr STcpPeerId Self() { return STcpPeerId(kSelfSlot, 0); }
};

// Events the broadcaster posts to its own listeners. Per peer (sender: the peer; payload: one zero byte):
inline constexpr CSymbol64 kTcpPeerConnectEvent = CSymbol64::Const("STcpPeerConnectEvent");
inline constexpr CSymbol64 kTcpPeerConnectFailedEvent = CSymbol64::Const("STcpPeerConnectFailedEvent");
inline constexpr CSymbol64 kTcpPeerDisconnectEvent = CSymbol64::Const("STcpPeerDisconnectEvent");
// Per named peer (sender: the broadcaster; payload: the u64 name symbol):
inline constexpr CSymbol64 kTcpConnectionFailedEvent = CSymbol64::Const("STcpConnectionFailedEvent");
inline constexpr CSymbol64 kTcpConnectionLostEvent = CSymbol64::Const("STcpConnectionLostEvent");
inline constexpr CSymbol64 kTcpConnectionRestoredEvent = CSymbol64::Const("STcpConnectionRestoredEvent");
} // namespace NZyrEngine
