#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// The error category of the sound engine's results.
inline constexpr const char* kAuralApiCategory = "Aural API";

// The fixed text of a sound-engine result code; "Unknown Aural error." for codes without one (1 included).
const char* AuralResultText(u32 result);

// A sound-engine result in the engine's convention: 1 gives 0 and records nothing; any other result records an
// "Aural API" error with the code's text at file and line and returns its code (-1 without an error database).
// callText names the call for the reader of the source.
ErrCode TranslateAuralResult(const char* callText, u32 result, const char* file, int line);

// Translates and reports at error level, for operations that go on after a failure: true for success.
bool ReportAuralResult(u32 result, const char* file, int line);
} // namespace NZyrEngine

// Translates the result of a sound-engine call at the calling line.
#define ZYR_AURAL_RESULT(callText, result) ::NZyrEngine::TranslateAuralResult(callText, result, __FILE__, __LINE__)
// Reports a failed result of a sound-engine call at the calling line and goes on.
#define ZYR_AURAL_REPORT(result) ::NZyrEngine::ReportAuralResult(result, __FILE__, __LINE__)
