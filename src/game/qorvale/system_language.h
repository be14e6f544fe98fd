#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
// One language the game offers: its key (whose symbol names it) and its display text.
struct SQorLanguage
{
    const char* key;
    const char* text;
};

constexpr u32 kQorLanguageCount = 47;
extern const SQorLanguage kQorLanguages[kQorLanguageCount];

// The language key of a POSIX locale name ("de_DE.UTF-8", "pt_BR", "zh_TW"): by language code, with the region
// choosing among the two Chinese, English, Portuguese and Spanish variants; "EnglishUS" for an empty name, "C",
// "POSIX" or a language the game does not offer.
const char* LanguageKeyOfLocale(const char* locale);
// The symbol of the system's language: the system service's "SystemLanguage" locale when the game has the service,
// else the first set of LC_ALL, LC_MESSAGES and LANG, through LanguageKeyOfLocale.
CSymbol64 SystemLanguage();
} // namespace NZyrEngine
