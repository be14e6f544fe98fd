#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
// The engine's language symbol of a platform language name ("english", "koreana", ...; ASCII case ignored), or the
// empty symbol for a name outside the platform's table (null included).
CSymbol64 LanguageOfPlatformName(const char* name);
// The engine's language symbol of a Windows locale id; EnglishUS for every id not in the table (ids with sort bits
// above the low 16 included).
CSymbol64 LanguageOfLocaleId(u32 lcid);
// The Windows locale id of a POSIX locale name ("de_DE.UTF-8", "pt_BR", "C"): by language and region, the
// language's main locale for an unknown region, 0x0409 for "C", "POSIX" and the empty name, 0 for a language
// outside the table.
u32 LocaleIdOfPosixName(const char* name);
// The user's default locale id: the first set one of LC_ALL, LC_MESSAGES and LANG through LocaleIdOfPosixName.
u32 GetUserDefaultLCID();
} // namespace NZyrEngine
