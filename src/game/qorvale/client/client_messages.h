// The match client's server-message table: the 74 messages it listens to in registration order, each with its
// channel (reliable or mailbox) and minimum payload (the fixed part). A shorter payload is dropped silently by the
// listener's check; otherwise the handler gets the message view (sender, key, fixed part, tail).
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

#include <cstring>

namespace NZyrEngine
{
class CQorClient;

// What a check hands a handler: the payload split into its fixed part and its tail.
struct SQorServerMessageView
{
    u64 sender;
    u64 key;
    // The first `minimum` bytes; a single zero byte for a message without fixed part.
    const u8* fixed;
    const u8* tail;
    u64 tailSize;
};

// A little-endian value of type T at offset of a message's bytes.
template <class T> T ReadMessageValue(const u8* bytes, u64 offset)
{
    T value;
    std::memcpy(&value, bytes + offset, sizeof(T));
    return value;
}

// Splits a payload of length bytes for a registration with that minimum: false (drop it) when it is shorter.
bool MakeServerMessageView(const void* payload, u64 length, u64 minimum, u64 key, u64 sender,
                           SQorServerMessageView* out);

struct SQorClientMessage
{
    CSymbol64 message;
    // True for the reliable channel, false for a mailbox (keyed, latest-wins) stream.
    bool reliable;
    u64 minimum;
    void (*handler)(CQorClient* client, const SQorServerMessageView& view);
};

constexpr u32 kQorClientMessageCount = 74;
extern const SQorClientMessage kQorClientMessages[kQorClientMessageCount];

// The table index of a message symbol, -1 when the client does not listen to it.
i32 FindClientMessage(CSymbol64 message);
// Delivers a payload to table entry index as its listener would: the size check, then the handler.
void DeliverClientMessage(CQorClient* client, u32 index, u64 sender, u64 key, const void* payload, u64 length);
// Calls that reached each handler of the table.
u64 GetClientHandlerCalls(u32 index);
void ResetClientHandlerCalls();
} // namespace NZyrEngine
