#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CJson;

// Stores an integer at path, first turning a value of another kind there into null so that the store is not
// refused; the error code of a store that still fails.
ErrCode StoreJsonInt(CJson* db, const char* path, i64 value);
// Stores a real at path the same way; a value that is not finite is refused with an error code.
ErrCode StoreJsonReal(CJson* db, const char* path, f64 value);
// Prepares path to receive members: an object stays, anything else (or nothing) becomes null, which the first
// member store turns into an object.
ErrCode PrepareJsonObject(CJson* db, const char* path);
// Keeps the first failure of a run of stores in *first and releases the records of later ones.
void KeepFirstError(ErrCode* first, ErrCode code);
} // namespace NZyrEngine
