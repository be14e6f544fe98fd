/*
 * Formats the caller's text first, appends the path as plain text, then raises the result, so
 * percent signs in paths stay literal.
 */
#include "json/json_inspector_read.h"

#include "containers/error.h"

#include <cstdarg>

namespace NZyrEngine
{
ErrCode CJsonInspectorRead::ReportError(const char* format, ...)
{
    CString message;
    va_list args;
    va_start(args, format);
    message.FormatV(format, args);
    va_end(args);
    message.Append("\n\nPath: ");
    message.Append(path.CStr());
    return ZYR_RAISE(kDataError, "%s", message.CStr());
}
} // namespace NZyrEngine
