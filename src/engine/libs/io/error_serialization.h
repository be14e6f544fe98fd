#pragma once

#include "base/types.h"
#include "containers/error_db.h"
#include "containers/symbol64.h"
#include "io/serializer.h"

// Serialisation of error records. The record classes live below the
// serializers, so their fields are visited here by the record's type symbol
// ("CErrMsg", "CBasicErr", or any other class for the base fields alone).

namespace NZyrEngine
{
// Writes or reads a record by its class: "message" (2,048 characters), then "callstack" (1,024), "file" (512),
// "line", then "errorcode"; when writing, a wrapped record stored in the thread's database follows under its
// own type symbol (each record once). Texts read are zero-filled behind their terminator. The first failing
// field ends it with its code.
ErrCode SerializeErrorRecord(CSerializer* serializer, CBaseErr* record);
// Serialises a record inside a scope named name.
ErrCode SerializeNestedRecord(CSerializer* serializer, CBaseErr* record, CSymbol64 name);
// Reads a CBasicErr inside a "deserializeerror" scope and stores it in database; *outCode gets the stored
// code (or the database's failure code). A failed read stores nothing, sets *outCode to 0 and returns its code.
ErrCode ReadBasicErrRecord(CSerializer* serializer, CErrorDb* database, ErrCode* outCode);
// The same for a CErrMsg.
ErrCode ReadErrMsgRecord(CSerializer* serializer, CErrorDb* database, ErrCode* outCode);
} // namespace NZyrEngine
