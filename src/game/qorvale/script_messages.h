#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CBroadcaster;
class CTcpBroadcaster;

// The scripts' message queue "global|broadcaster|q_": what peers send with SSqCommand, SSqUpdate and SSqTcp, as
// elements {message, sender, data}. The scripts empty the queue; while they do not, it holds at most this many
// messages and later ones are dropped (one log line per frame says how many).
constexpr u64 kScriptMessageQueueCap = 1024;

// Appends a message (its symbol, its JSON text, the sending peer) to the queue of the script host's global
// script: "message" the symbol as an integer, "sender" the peer id, "data" the text parsed into script values
// (a text that is not JSON leaves "data" absent, with a log line). Nothing without the host or its global script,
// or while the queue is full. True when the message was appended.
bool QueueScriptBroadcastMessage(u64 message, const char* json, u64 sender);
// The SSq message's handler: the fixed part is the 8-byte key symbol, the tail the text with its terminating
// zero. A tail without the zero is refused with a log line.
void DeliverScriptMessage(u64 key, const u8* tail, u64 tailLength, u64 sender);
// Listens for SSqCommand (reliable registration 1) and SSqUpdate (registration 0) on a UDP broadcaster and for
// SSqTcp on a TCP broadcaster; either may be null. owner is what RemoveListenersOf later names.
void ListenForScriptMessages(void* owner, CBroadcaster* broadcaster, CTcpBroadcaster* tcpBroadcaster);
} // namespace NZyrEngine
