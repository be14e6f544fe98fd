#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
// Bit of the handler registry's flags: the entries are not sorted yet.
constexpr u32 kArchiveHandlersUnsorted = 1u << 0;

// A handler of one asset type: called with the symbols of the archive's assets of that type, the archive's symbol
// and the handler's user data; 0 or an error code.
using ArchiveTypeHandlerFn = ErrCode (*)(const CArray<u64>& assets, CSymbol64 archive, u64 userData);

// What is called for an asset type when an archive that holds assets of it is activated or deactivated.
struct SArchiveTypeHandler
{
    u64 type;
    ArchiveTypeHandlerFn activate;
    ArchiveTypeHandlerFn deactivate;
    u64 userData;
};

// The process's registry of asset-type handlers, kept sorted by type (signed).
// It is changed only while its users start and stop.
class CArchiveTypeHandlers
{
public:
    // An empty registry; its storage comes from the current allocator.
    CArchiveTypeHandlers();

    // Files a handler at the type's sorted position; a type that has one already keeps it.
    void Add(CSymbol64 type, ArchiveTypeHandlerFn activate, ArchiveTypeHandlerFn deactivate, u64 userData);
    // Removes the type's handler when it has one.
    void Remove(CSymbol64 type);

    // The handlers in type order.
    CArray<SArchiveTypeHandler> entries;
    u32 flags = 0;

private:
    // Sorts when needed; true with the type's index, else false with its insertion position.
    bool Search(CSymbol64 type, u64* index);
};

// The process's handler registry, null until one is published.
CArchiveTypeHandlers* GetArchiveTypeHandlers();
// Publishes handlers as the process's registry (null withdraws it).
void SetArchiveTypeHandlers(CArchiveTypeHandlers* handlers);
} // namespace NZyrEngine
