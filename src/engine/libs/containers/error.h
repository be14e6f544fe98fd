#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

#include <cstdarg>

namespace NZyrEngine
{
// Special error codes; 1..32 name a record in the calling thread's error database.
constexpr ErrCode kErrNoDatabase = -1;
constexpr ErrCode kErrNoSlot = -2;
constexpr ErrCode kErrArenaFull = -5;

// Log levels, also the flags of ReportError.
constexpr u32 kLogDebug = 1;
constexpr u32 kLogInfo = 2;
constexpr u32 kLogWarning = 4;
constexpr u32 kLogError = 8;

// General error categories.
inline constexpr const char* kCodeError = "ZYR:CODE ERROR";
inline constexpr const char* kDataError = "ZYR:DATA ERROR";

// Raises an error with a formatted message in the calling thread's error
// database; returns its code (1..32), or -1, -2, -5 when it cannot be stored.
// The category text is hashed into the record's category symbol and its name
// is remembered for reports.
ErrCode RaiseError(const char* file, int line, const char* category, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// RaiseError with an argument list.
ErrCode RaiseErrorV(const char* file, int line, const char* category, const char* format, va_list args);
// Raises a plain record without a message: the category text is the whole message.
ErrCode RaiseBasicError(const char* file, int line, const char* category);
// Logs the heading and the record of a code at level (8 error, 4 warning) and releases it;
// 1 when it handled a code, 0 for the codes 0 and -1.
int ReportError(ErrCode code, u32 level = kLogError);
// Releases the record of a code without reporting it; the code becomes 0.
void ReleaseError(ErrCode* code);
// The name of a category that a raise remembered, or "" when it is not known.
const char* ErrorCategoryName(CSymbol64 category);
} // namespace NZyrEngine

// Raises an error at the calling source line: ZYR_RAISE("FS: Path not found", "%s", path).
#define ZYR_RAISE(category, ...) ::NZyrEngine::RaiseError(__FILE__, __LINE__, category, __VA_ARGS__)
// Raises a plain record whose category is its message: ZYR_RAISE_BASIC("MainArgs: Argument not found.").
#define ZYR_RAISE_BASIC(category) ::NZyrEngine::RaiseBasicError(__FILE__, __LINE__, category)
