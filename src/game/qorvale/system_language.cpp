/*
 * Maps a POSIX locale name to one of the game's language keys and turns the key into a symbol.
 * SystemLanguage finds the locale, first from the platform service and then from the environment,
 * and LanguageKeyOfLocale reduces it to a key by its two-letter code and, for four languages, its
 * region. The keys it can return all appear in kQorLanguages, so a new language needs a row there
 * as well as a code or branch here. Nothing is cached: each call looks the locale up again.
 */
#include "game/qorvale/system_language.h"

#include "game/qorvale/game_state.h"
#include "game/qorvale/qorvale.h"
#include "netservice/platform_front_ends.h"
#include "netservice/plugin_loader.h"

#include <cstdlib>
#include <initializer_list>
#include <cstring>

namespace NZyrEngine
{
// The length is fixed by kQorLanguageCount: surplus rows fail to compile, but missing ones would
// leave entries with null key and text at the end.
const SQorLanguage kQorLanguages[kQorLanguageCount] = {
    {"Afrikaans", "Afrikaans"},
    {"Albanian", "Albanian"},
    {"Arabic", "Arabic"},
    {"Basque", "Basque"},
    {"Belarusian", "Belarusian"},
    {"Bulgarian", "Bulgarian"},
    {"Catalan", "Catalan"},
    {"ChineseS", "Chinese (Simplified)"},
    {"ChineseT", "Chinese (Traditional)"},
    {"Croatian", "Croatian"},
    {"Czech", "Czech"},
    {"Danish", "Danish"},
    {"Dutch", "Dutch"},
    {"EnglishUS", "English (United States)"},
    {"EnglishUK", "English (United Kingdom)"},
    {"Estonian", "Estonian"},
    {"Faeroese", "Faeroese"},
    {"Farsi", "Farsi"},
    {"Finnish", "Finnish"},
    {"French", "French"},
    {"German", "German"},
    {"Greek", "Greek"},
    {"Hebrew", "Hebrew"},
    {"Hungarian", "Hungarian"},
    {"Icelandic", "Icelandic"},
    {"Indonesian", "Indonesian"},
    {"Italian", "Italian"},
    {"Japanese", "Japanese"},
    {"Korean", "Korean"},
    {"Latvian", "Latvian"},
    {"Lithuanian", "Lithuanian"},
    {"Norwegian", "Norwegian"},
    {"Polish", "Polish"},
    {"PortugueseBR", "Portuguese (Brazil)"},
    {"PortuguesePT", "Portuguese (Portugal)"},
    {"Romanian", "Romanian"},
    {"Russian", "Russian"},
    {"Serbian", "Serbian"},
    {"Slovakian", "Slovakian"},
    {"Slovenian", "Slovenian"},
    {"Spanish", "Spanish"},
    {"SpanishLA", "Spanish (Latin America)"},
    {"Swedish", "Swedish"},
    {"Thai", "Thai"},
    {"Turkish", "Turkish"},
    {"Ukrainian", "Ukrainian"},
    {"Vietnamese", "Vietnamese"},
};

namespace
{
struct SLocaleCode
{
    const char* code;
    const char* key;
};

// ISO 639-1 codes of the languages without regional variants.
constexpr SLocaleCode kCodes[] = {
    {"af", "Afrikaans"}, {"sq", "Albanian"},   {"ar", "Arabic"},     {"eu", "Basque"},     {"be", "Belarusian"},
    {"bg", "Bulgarian"}, {"ca", "Catalan"},    {"hr", "Croatian"},   {"cs", "Czech"},      {"da", "Danish"},
    {"nl", "Dutch"},     {"et", "Estonian"},   {"fo", "Faeroese"},   {"fa", "Farsi"},      {"fi", "Finnish"},
    {"fr", "French"},    {"de", "German"},     {"el", "Greek"},      {"he", "Hebrew"},     {"hu", "Hungarian"},
    {"is", "Icelandic"}, {"id", "Indonesian"}, {"it", "Italian"},    {"ja", "Japanese"},   {"ko", "Korean"},
    {"lv", "Latvian"},   {"lt", "Lithuanian"}, {"nb", "Norwegian"},  {"nn", "Norwegian"},  {"no", "Norwegian"},
    {"pl", "Polish"},    {"ro", "Romanian"},   {"ru", "Russian"},    {"sr", "Serbian"},    {"sk", "Slovakian"},
    {"sl", "Slovenian"}, {"sv", "Swedish"},    {"th", "Thai"},       {"tr", "Turkish"},    {"uk", "Ukrainian"},
    {"vi", "Vietnamese"},
};

// Compares two characters at most, so "GB.UTF-8" matches "GB". An empty region differs at its
// first character and matches nothing. Case matters.
bool RegionIs(const char* region, const char* wanted)
{
    return std::strncmp(region, wanted, 2) == 0;
}
} // namespace

const char* LanguageKeyOfLocale(const char* locale)
{
    // strchr also finds the terminating zero, so a bare "de" passes along with "de_DE", "de.UTF-8"
    // and "de@euro". "POSIX" and three-letter codes fail because their third character is a
    // letter. The length test must come first, as it makes locale[2] readable.
    if (locale == nullptr || std::strlen(locale) < 2 || std::strchr("_.@", locale[2]) == nullptr)
        return "EnglishUS";
    const char language[3] = {locale[0], locale[1], '\0'};
    // Only '_' introduces a region; "es.UTF-8" gets an empty one.
    const char* region = locale[2] == '_' ? locale + 3 : "";
    if (std::strcmp(language, "zh") == 0)
        return RegionIs(region, "TW") || RegionIs(region, "HK") || RegionIs(region, "MO") ? "ChineseT" : "ChineseS";
    if (std::strcmp(language, "en") == 0)
        return RegionIs(region, "GB") ? "EnglishUK" : "EnglishUS";
    if (std::strcmp(language, "pt") == 0)
        return RegionIs(region, "BR") ? "PortugueseBR" : "PortuguesePT";
    // Unlike the other variants, a missing region has to be tested here, or plain "es" would fall
    // to the Latin American key. "es_MX" gives "SpanishLA".
    if (std::strcmp(language, "es") == 0)
        return region[0] == '\0' || RegionIs(region, "ES") ? "Spanish" : "SpanishLA";
    for (const SLocaleCode& code : kCodes)
        if (std::strcmp(language, code.code) == 0)
            return code.key;
    return "EnglishUS";
}

CSymbol64 SystemLanguage()
{
    // The system service's answer when it gives one, else the locale variables of this process.
    const char* locale = nullptr;
    // With no game or no such export, query is null and locale stays null, as it does when the
    // service itself answers null; the environment then decides.
    if (const CQorvale* game = GetQorGameState().game)
        if (auto query = reinterpret_cast<const char* (*)()>(
                game != nullptr ? FindPluginExport(CPlatformService::GetModule(), "SystemLanguage") : nullptr))
            locale = query();
    // The order is the POSIX precedence, and the first variable that is set and not empty wins
    // even if its language is not offered: LC_ALL "C" gives "EnglishUS" although LANG is "de_DE".
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
    {
        // Tested before each lookup, so a service answer skips the environment altogether, even
        // when it is an empty string.
        if (locale != nullptr)
            break;
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0')
            locale = value;
    }
    return CSymbol64(CSymbol64::HashString(LanguageKeyOfLocale(locale != nullptr ? locale : "")));
}
} // namespace NZyrEngine
