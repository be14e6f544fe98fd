#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// A byte range that does not own its bytes.
struct SByteView
{
    const u8* data = nullptr;
    u64 size = 0;
};

// A callable that takes a byte view: a context object and a function called as (context, bytes), returning an
// error code. The layers of a connection hand bytes to each other through these.
struct SByteSink
{
    void* context = nullptr;
    ErrCode (*function)(void* context, SByteView bytes) = nullptr;

    // Calls the sink.
    ErrCode operator()(SByteView bytes) const { return function(context, bytes); }

    // A sink that calls object->*Method(bytes).
    template <auto Method, class T> static SByteSink Of(T* object)
    {
        return {object,
                [](void* context, SByteView bytes) -> ErrCode { return (static_cast<T*>(context)->*Method)(bytes); }};
    }
};
} // namespace NZyrEngine
