#pragma once

#include "base/types.h"
#include "gs/platform/gs_api.h"

namespace NZyrEngine
{
// The symbolic name of a device result code ("E_OUTOFMEMORY", "DXGI_ERROR_NOT_FOUND", ...); "UNKNOWN DX ERROR"
// for any code outside the known list, including success codes other than 0 and D3DOK_NOAUTOGEN.
const char* GetDxResultName(GsResult result);

// Stores an error record of category "GS: System Error" with the message "DX Call [<call>] failed with result
// [<name>]" at the source location in the calling thread's error database, printing nothing; its code, or -1
// without a database.
ErrCode ReportDxCallFailure(const char* file, int line, const char* call, GsResult result);
} // namespace NZyrEngine

// Reports a failed device call at the calling source line with its text as written.
#define ZYR_GS_REPORT(callText, result) ::NZyrEngine::ReportDxCallFailure(__FILE__, __LINE__, callText, result)
