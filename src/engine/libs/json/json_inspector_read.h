#pragma once

#include "base/types.h"
#include "containers/text_string.h"

namespace NZyrEngine
{
class CJson;

// The JSON read inspector's state that its error reports use: the database
// it reads engine structures from and the path of the field being read.
class CJsonInspectorRead
{
public:
    // The database the fields are read from.
    CJson* json = nullptr;
    // The path of the current field, in the database's path grammar.
    CString path;

    CJsonInspectorRead() = default;
    // An inspector over database, at the root.
    explicit CJsonInspectorRead(CJson* database) : json(database) {}

    // Raises a "ZYR:DATA ERROR" whose message is the formatted text followed by "\n\nPath: " and the current
    // path; returns its code without printing it.
    ErrCode ReportError(const char* format, ...) __attribute__((format(printf, 2, 3)));
};
} // namespace NZyrEngine
