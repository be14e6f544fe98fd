// The server's message table: which client and service messages it listens to, the minimum payload of each and
// the handler that takes it.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
class CQorServer;
struct SBroadcastEnvelope;

struct SQorServerHandler
{
    // A payload of no fixed size: the handler always runs, with a one-byte zero record.
    static constexpr u64 kEmpty = ~0ull;

    CSymbol64 message;
    // True for the server's TCP broadcaster (online service), false for the match broadcaster.
    bool tcp;
    // The registration value stored with a match listener (1 reliable events, 0 mailbox streams).
    i16 value;
    u64 minimum;
    void (*handler)(CQorServer* server, const SBroadcastEnvelope& envelope);
};

// The fifteen registrations in their order.
constexpr u32 kQorServerHandlerCount = 15;
extern const SQorServerHandler kQorServerHandlers[kQorServerHandlerCount];
// Delivers a payload to table entry index as its listener would: the size check, then the handler.
void DeliverServerMessage(CQorServer* server, u32 index, u64 sender, const void* payload, u64 length);
// Calls that reached each handler of the table (the handlers of later rule parts only count).
u64 GetServerHandlerCalls(u32 index);
void ResetServerHandlerCalls();
} // namespace NZyrEngine
