#pragma once

#include "base/types.h"

#include <cstdint>

namespace NZyrEngine
{
// What a message handler receives: the sender, the key, the fixed part, and the tail that follows it.
struct SBroadcastEnvelope
{
    u64 sender;
    u64 key;
    const void* fixed;
    const u8* tail;
    u64 tailLength;
};

// A callback as the broadcaster stores it: the owner (also what RemoveListenersOf matches), two handler words
// and an adapter called as adapter(owner, handler words, payload, length, key, sender). Listeners, raw-ping
// completions (payload: SRawPingResult) and the log callback (payload: the text) share it.
struct SBroadcastCallback
{
    using Adapter = void (*)(void* owner, const uintptr_t* handler, const void* payload, u64 length, u64 key,
                             u64 sender);

    void* owner = nullptr;
    uintptr_t handler[2] = {0, 0};
    Adapter adapter = nullptr;

    // True when the owner, a handler word and the adapter are all set.
    bool IsSet() const { return owner != nullptr && (handler[0] != 0 || handler[1] != 0) && adapter != nullptr; }
};

// A listener callback for a message with a fixed part of FixedLength bytes: shorter payloads never reach the
// handler, which gets the envelope.
template <u64 FixedLength>
SBroadcastCallback MakeBroadcastCallback(void* owner, void (*handler)(void* owner, const SBroadcastEnvelope& envelope))
{
    SBroadcastCallback callback;
    callback.owner = owner;
    callback.handler[0] = reinterpret_cast<uintptr_t>(handler);
    callback.adapter = [](void* o, const uintptr_t* h, const void* payload, u64 length, u64 key, u64 sender)
    {
        static const u64 s_empty = 0;
        if (length < FixedLength)
            return;
        SBroadcastEnvelope envelope;
        envelope.sender = sender;
        envelope.key = key;
        envelope.fixed = FixedLength != 0 ? payload : &s_empty;
        envelope.tail = static_cast<const u8*>(payload) + FixedLength;
        envelope.tailLength = length - FixedLength;
        reinterpret_cast<void (*)(void*, const SBroadcastEnvelope&)>(h[0])(o, envelope);
    };
    return callback;
}

// A callback that receives the payload bytes as they are: raw-ping completions and log lines.
inline SBroadcastCallback MakeBroadcastPayloadCallback(void* owner,
                                                       void (*handler)(void* owner, const void* payload, u64 length))
{
    SBroadcastCallback callback;
    callback.owner = owner;
    callback.handler[0] = reinterpret_cast<uintptr_t>(handler);
    callback.adapter = [](void* o, const uintptr_t* h, const void* payload, u64 length, u64, u64)
    { reinterpret_cast<void (*)(void*, const void*, u64)>(h[0])(o, payload, length); };
    return callback;
}
} // namespace NZyrEngine
