// Script messages: small JSON values that the game's scripts exchange with peers. Three message types carry them,
// each with the same payload: a fixed part of 8 bytes holding the key symbol (u64, little-endian) and a tail holding
// the value as JSON text (keys sorted, indent 4, reals with 8 significant digits) with its terminating NUL.
// SSqCommand goes reliably over the UDP broadcaster, SSqUpdate over its mailbox keyed by the key symbol, SSqTcp
// over a TCP broadcaster's peer stream. The listener appends every well-formed message it receives to the script
// array "global|broadcaster|q_" as a table {message = key symbol, sender = peer id, data = the JSON value}, where
// scripts pick it up; a malformed one is refused with one log line and changes nothing.
#pragma once

#include "base/types.h"
#include "containers/text_string.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
class CBroadcaster;
class CSquirrelScript;
class CTcpBroadcaster;

constexpr CSymbol64 kSqCommandMessage = ZYR_SYM("SSqCommand");
constexpr CSymbol64 kSqUpdateMessage = ZYR_SYM("SSqUpdate");
constexpr CSymbol64 kSqTcpMessage = ZYR_SYM("SSqTcp");
// Bytes of the fixed part (the key symbol).
constexpr u64 kScriptMessageFixedBytes = 8;
// Longest JSON text (NUL included) the listener takes; a longer one is refused unread.
constexpr u64 kScriptMessageMaxText = 1ull << 20;
// The script array received messages are appended to.
inline constexpr const char kScriptMessageQueuePath[] = "global|broadcaster|q_";
// Messages the queue holds while the scripts do not empty it; later ones are dropped, with one log line a frame.
constexpr u64 kScriptMessageQueueCap = 1024;

// The JSON text of the script value at path: a table or array dumped with sorted keys and indent 4; "{}" for any
// other value (or none). out holds the text without its NUL.
void MakeScriptMessageText(CSquirrelScript* script, const char* path, CString* out);
// Queues a script message on the UDP broadcaster to target (a peer id or a negative group id): keyed false sends
// SSqCommand reliably, keyed true SSqUpdate on the mailbox with key as its message key. Mode 0, weight 1.0. Nothing
// without a broadcaster.
void SendScriptBroadcast(CBroadcaster* broadcaster, u64 target, CSymbol64 key, const CString& text, bool keyed);
// Queues SSqTcp to the TCP peer whose id holds the 64 bits of peer. Nothing without a broadcaster.
void SendScriptTcp(CTcpBroadcaster* broadcaster, u64 peer, CSymbol64 key, const CString& text);

// Receives the three script message types into a script's data tree (the host's global script).
class CQorScriptMessageListener
{
public:
    explicit CQorScriptMessageListener(CSquirrelScript* global) : m_global(global) {}
    ~CQorScriptMessageListener() { Detach(); }
    CQorScriptMessageListener(const CQorScriptMessageListener&) = delete;
    CQorScriptMessageListener& operator=(const CQorScriptMessageListener&) = delete;

    // Listens for SSqCommand (registration 1) and SSqUpdate (registration 0) on udp and SSqTcp on tcp (either may
    // be null), after Detach.
    void Attach(CBroadcaster* udp, CTcpBroadcaster* tcp);
    // Removes the listeners from the broadcasters attached.
    void Detach();
    // Appends one received payload (key symbol, then the JSON text with its NUL) from sender; false, with one log
    // line naming message, when it is refused: shorter than the key, no text, no NUL at the end or one inside, too
    // long, not JSON, not an object or array, or the queue is not an array; false too while the queue holds
    // kScriptMessageQueueCap messages (the first drop of a frame is logged).
    bool Append(CSymbol64 message, u64 sender, const u8* payload, u64 length);
    // Messages appended and refused so far.
    u64 GetAppendedCount() const { return m_appended; }
    u64 GetRefusedCount() const { return m_refused; }
    u64 GetDroppedCount() const { return m_dropped; }

private:
    bool Refuse(CSymbol64 message, u64 sender, const char* why);

    CSquirrelScript* m_global;
    CBroadcaster* m_udp = nullptr;
    CTcpBroadcaster* m_tcp = nullptr;
    u64 m_appended = 0;
    u64 m_refused = 0;
    u64 m_dropped = 0;
    // The frame of the last logged drop.
    u64 m_dropLogFrame = ~0ull;
};
} // namespace NZyrEngine
