// The readers of the login service's replies, on their own so that tests and the fuzz target reach them without a
// connection. Both keep nothing on failure: *out is replaced only when the whole reply was read.
#pragma once

#include "base/types.h"
#include "containers/error.h"

namespace NZyrEngine
{
class CJson;

// A progression or rewards document: the u64 uncompressed length at fixed8 (capped at
// CQorServer::kServiceDocumentLimit), then tailLength bytes of zlib stream; the JSON is parsed over the bytes the
// stream inflated to. kOk, or the raised error of the refusal.
ErrCode ReadServiceDocument(const u8* fixed8, const u8* tail, u64 tailLength, CJson* out);
// A profile answer's tail: JSON text ending in its NUL (a tail without one, the empty one included, or with no
// value before it, is refused).
ErrCode ReadProfileText(const u8* tail, u64 tailLength, CJson* out);
} // namespace NZyrEngine
