/*
 * Finds the engine's language symbol for a system, either from a platform language name or from a
 * numeric locale id. The id comes from the POSIX locale variables: GetUserDefaultLCID picks the
 * variable, LocaleIdOfPosixName parses it into an id, and LanguageOfLocaleId maps that id to a
 * symbol. The lookups are linear searches through constant tables and keep no state. An unknown
 * platform name gives an empty symbol, so the caller can try another source, while an unknown
 * locale id ends at US English.
 */
#include "netservice/system_languages.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace NZyrEngine
{
namespace
{
// Pairs a platform's language name with the engine's symbol. The two can differ in more than case:
// "brazilian" stands for PortugueseBR, "koreana" for Korean and "schinese" for ChineseS.
struct SPlatformLanguage
{
    CSymbol64 name;
    CSymbol64 language;
};

// Symbols fold ASCII capitals, so the name comparison ignores their case.
constexpr SPlatformLanguage kPlatformLanguages[] = {
    {ZYR_SYM("arabic"), ZYR_SYM("Arabic")},         {ZYR_SYM("brazilian"), ZYR_SYM("PortugueseBR")},
    {ZYR_SYM("bulgarian"), ZYR_SYM("Bulgarian")},   {ZYR_SYM("czech"), ZYR_SYM("Czech")},
    {ZYR_SYM("danish"), ZYR_SYM("Danish")},         {ZYR_SYM("dutch"), ZYR_SYM("Dutch")},
    {ZYR_SYM("english"), ZYR_SYM("EnglishUS")},     {ZYR_SYM("finnish"), ZYR_SYM("Finnish")},
    {ZYR_SYM("french"), ZYR_SYM("French")},         {ZYR_SYM("german"), ZYR_SYM("German")},
    {ZYR_SYM("greek"), ZYR_SYM("Greek")},           {ZYR_SYM("hungarian"), ZYR_SYM("Hungarian")},
    {ZYR_SYM("italian"), ZYR_SYM("Italian")},       {ZYR_SYM("japanese"), ZYR_SYM("Japanese")},
    {ZYR_SYM("koreana"), ZYR_SYM("Korean")},        {ZYR_SYM("norwegian"), ZYR_SYM("Norwegian")},
    {ZYR_SYM("polish"), ZYR_SYM("Polish")},         {ZYR_SYM("portuguese"), ZYR_SYM("PortuguesePT")},
    {ZYR_SYM("romanian"), ZYR_SYM("Romanian")},     {ZYR_SYM("russian"), ZYR_SYM("Russian")},
    {ZYR_SYM("schinese"), ZYR_SYM("ChineseS")},     {ZYR_SYM("spanish"), ZYR_SYM("Spanish")},
    {ZYR_SYM("swedish"), ZYR_SYM("Swedish")},       {ZYR_SYM("tchinese"), ZYR_SYM("ChineseT")},
    {ZYR_SYM("thai"), ZYR_SYM("Thai")},             {ZYR_SYM("turkish"), ZYR_SYM("Turkish")},
    {ZYR_SYM("ukrainian"), ZYR_SYM("Ukrainian")},
};

// Pairs a locale id with the engine language; several ids may share one language.
struct SLocaleLanguage
{
    // Compared as a whole, because the low bits alone do not settle the language: 0x041A is
    // Croatian but 0x081A Serbian, and 0x0404 is ChineseT but 0x0804 ChineseS.
    u32 lcid;
    CSymbol64 language;
};

// No id occurs twice, so the order of the rows does not matter. US English, 0x0409, has no row and
// is reached through the fallback of LanguageOfLocaleId. The other English ids listed here give
// EnglishUK, and the Spanish ones except 0x040A and 0x0C0A give SpanishLA.
constexpr SLocaleLanguage kLocaleLanguages[] = {
    {0x0401, ZYR_SYM("Arabic")},     {0x0801, ZYR_SYM("Arabic")},     {0x0C01, ZYR_SYM("Arabic")},
    {0x1001, ZYR_SYM("Arabic")},     {0x1401, ZYR_SYM("Arabic")},     {0x1801, ZYR_SYM("Arabic")},
    {0x1C01, ZYR_SYM("Arabic")},     {0x2001, ZYR_SYM("Arabic")},     {0x2401, ZYR_SYM("Arabic")},
    {0x2801, ZYR_SYM("Arabic")},     {0x2C01, ZYR_SYM("Arabic")},     {0x3001, ZYR_SYM("Arabic")},
    {0x3401, ZYR_SYM("Arabic")},     {0x3801, ZYR_SYM("Arabic")},     {0x3C01, ZYR_SYM("Arabic")},
    {0x4001, ZYR_SYM("Arabic")},     {0x0402, ZYR_SYM("Bulgarian")},  {0x0403, ZYR_SYM("Catalan")},
    {0x0404, ZYR_SYM("ChineseT")},   {0x0C04, ZYR_SYM("ChineseT")},   {0x0804, ZYR_SYM("ChineseS")},
    {0x1004, ZYR_SYM("ChineseS")},   {0x0405, ZYR_SYM("Czech")},      {0x0406, ZYR_SYM("Danish")},
    {0x0407, ZYR_SYM("German")},     {0x0807, ZYR_SYM("German")},     {0x0C07, ZYR_SYM("German")},
    {0x1007, ZYR_SYM("German")},     {0x1407, ZYR_SYM("German")},     {0x0408, ZYR_SYM("Greek")},
    {0x0809, ZYR_SYM("EnglishUK")},  {0x0C09, ZYR_SYM("EnglishUK")},  {0x1009, ZYR_SYM("EnglishUK")},
    {0x1409, ZYR_SYM("EnglishUK")},  {0x1809, ZYR_SYM("EnglishUK")},  {0x040A, ZYR_SYM("Spanish")},
    {0x0C0A, ZYR_SYM("Spanish")},    {0x080A, ZYR_SYM("SpanishLA")},  {0x100A, ZYR_SYM("SpanishLA")},
    {0x140A, ZYR_SYM("SpanishLA")},  {0x180A, ZYR_SYM("SpanishLA")},  {0x1C0A, ZYR_SYM("SpanishLA")},
    {0x200A, ZYR_SYM("SpanishLA")},  {0x240A, ZYR_SYM("SpanishLA")},  {0x280A, ZYR_SYM("SpanishLA")},
    {0x2C0A, ZYR_SYM("SpanishLA")},  {0x300A, ZYR_SYM("SpanishLA")},  {0x340A, ZYR_SYM("SpanishLA")},
    {0x380A, ZYR_SYM("SpanishLA")},  {0x3C0A, ZYR_SYM("SpanishLA")},  {0x400A, ZYR_SYM("SpanishLA")},
    {0x440A, ZYR_SYM("SpanishLA")},  {0x480A, ZYR_SYM("SpanishLA")},  {0x4C0A, ZYR_SYM("SpanishLA")},
    {0x500A, ZYR_SYM("SpanishLA")},  {0x040B, ZYR_SYM("Finnish")},    {0x040C, ZYR_SYM("French")},
    {0x080C, ZYR_SYM("French")},     {0x0C0C, ZYR_SYM("French")},     {0x100C, ZYR_SYM("French")},
    {0x140C, ZYR_SYM("French")},     {0x040D, ZYR_SYM("Hebrew")},     {0x040E, ZYR_SYM("Hungarian")},
    {0x040F, ZYR_SYM("Icelandic")},  {0x0410, ZYR_SYM("Italian")},    {0x0810, ZYR_SYM("Italian")},
    {0x0411, ZYR_SYM("Japanese")},   {0x0412, ZYR_SYM("Korean")},     {0x0812, ZYR_SYM("Korean")},
    {0x0413, ZYR_SYM("Dutch")},      {0x0813, ZYR_SYM("Dutch")},      {0x0414, ZYR_SYM("Norwegian")},
    {0x0814, ZYR_SYM("Norwegian")},  {0x0415, ZYR_SYM("Polish")},     {0x0416, ZYR_SYM("PortugueseBR")},
    {0x0816, ZYR_SYM("PortuguesePT")}, {0x0418, ZYR_SYM("Romanian")}, {0x0419, ZYR_SYM("Russian")},
    {0x041A, ZYR_SYM("Croatian")},   {0x081A, ZYR_SYM("Serbian")},    {0x0C1A, ZYR_SYM("Serbian")},
    {0x041B, ZYR_SYM("Slovakian")},  {0x041C, ZYR_SYM("Albanian")},   {0x041D, ZYR_SYM("Swedish")},
    {0x081D, ZYR_SYM("Swedish")},    {0x041E, ZYR_SYM("Thai")},       {0x041F, ZYR_SYM("Turkish")},
    {0x0421, ZYR_SYM("Indonesian")}, {0x0422, ZYR_SYM("Ukrainian")},  {0x0423, ZYR_SYM("Belarusian")},
    {0x0424, ZYR_SYM("Slovenian")},  {0x0425, ZYR_SYM("Estonian")},   {0x0426, ZYR_SYM("Latvian")},
    {0x0427, ZYR_SYM("Lithuanian")}, {0x0429, ZYR_SYM("Farsi")},      {0x042A, ZYR_SYM("Vietnamese")},
    {0x042D, ZYR_SYM("Basque")},     {0x0436, ZYR_SYM("Afrikaans")},  {0x0438, ZYR_SYM("Faeroese")},
};

// A POSIX language (and optionally region) and the locale id it stands for. Rows with a region come before
// the language's row without one, which is its main locale.
struct SPosixLocale
{
    const char* language;
    // Null matches whatever region the name has, or none.
    const char* region;
    u32 lcid;
};

// Each language needs its row without a region, and it must be the last of its rows: the search
// stops there, so a regional row placed after it would never be reached. Every id used here except
// 0x0409 also has a row in kLocaleLanguages; a new id needs one too, or it ends up as US English.
constexpr SPosixLocale kPosixLocales[] = {
    {"ar", "SA", 0x0401}, {"ar", "IQ", 0x0801}, {"ar", "EG", 0x0C01}, {"ar", nullptr, 0x0401},
    {"bg", nullptr, 0x0402}, {"ca", nullptr, 0x0403}, {"zh", "TW", 0x0404}, {"zh", "HK", 0x0C04},
    {"zh", "SG", 0x1004}, {"zh", nullptr, 0x0804}, {"cs", nullptr, 0x0405}, {"da", nullptr, 0x0406},
    {"de", "CH", 0x0807}, {"de", "AT", 0x0C07}, {"de", "LU", 0x1007}, {"de", "LI", 0x1407},
    {"de", nullptr, 0x0407}, {"el", nullptr, 0x0408}, {"en", "GB", 0x0809}, {"en", "AU", 0x0C09},
    {"en", "CA", 0x1009}, {"en", "NZ", 0x1409}, {"en", "IE", 0x1809}, {"en", nullptr, 0x0409},
    {"es", "ES", 0x0C0A}, {"es", "MX", 0x080A}, {"es", "GT", 0x100A}, {"es", "CR", 0x140A},
    {"es", "PA", 0x180A}, {"es", "DO", 0x1C0A}, {"es", "VE", 0x200A}, {"es", "CO", 0x240A},
    {"es", "PE", 0x280A}, {"es", "AR", 0x2C0A}, {"es", "EC", 0x300A}, {"es", "CL", 0x340A},
    {"es", "UY", 0x380A}, {"es", "PY", 0x3C0A}, {"es", "BO", 0x400A}, {"es", "SV", 0x440A},
    {"es", "HN", 0x480A}, {"es", "NI", 0x4C0A}, {"es", "PR", 0x500A}, {"es", nullptr, 0x0C0A},
    {"fi", nullptr, 0x040B}, {"fr", "BE", 0x080C}, {"fr", "CA", 0x0C0C}, {"fr", "CH", 0x100C},
    {"fr", "LU", 0x140C}, {"fr", nullptr, 0x040C}, {"he", nullptr, 0x040D}, {"hu", nullptr, 0x040E},
    {"is", nullptr, 0x040F}, {"it", "CH", 0x0810}, {"it", nullptr, 0x0410}, {"ja", nullptr, 0x0411},
    {"ko", nullptr, 0x0412}, {"nl", "BE", 0x0813}, {"nl", nullptr, 0x0413}, {"nb", nullptr, 0x0414},
    {"nn", nullptr, 0x0814}, {"no", nullptr, 0x0414}, {"pl", nullptr, 0x0415}, {"pt", "BR", 0x0416},
    {"pt", nullptr, 0x0816}, {"ro", nullptr, 0x0418}, {"ru", nullptr, 0x0419}, {"hr", nullptr, 0x041A},
    {"sr", nullptr, 0x0C1A}, {"sk", nullptr, 0x041B}, {"sq", nullptr, 0x041C}, {"sv", "FI", 0x081D},
    {"sv", nullptr, 0x041D}, {"th", nullptr, 0x041E}, {"tr", nullptr, 0x041F}, {"id", nullptr, 0x0421},
    {"uk", nullptr, 0x0422}, {"be", nullptr, 0x0423}, {"sl", nullptr, 0x0424}, {"et", nullptr, 0x0425},
    {"lv", nullptr, 0x0426}, {"lt", nullptr, 0x0427}, {"fa", nullptr, 0x0429}, {"vi", nullptr, 0x042A},
    {"eu", nullptr, 0x042D}, {"af", nullptr, 0x0436}, {"fo", nullptr, 0x0438},
};

// Stands for an unset or "C" locale.
constexpr u32 kEnglishUsLcid = 0x0409;
} // namespace

CSymbol64 LanguageOfPlatformName(const char* name)
{
    if (name == nullptr)
        return CSymbol64();
    // The name is hashed once and compared as a symbol, so no strings are compared in the loop.
    const CSymbol64 symbol(CSymbol64::HashString(name, CSymbol64::kEmpty, 1));
    for (const SPlatformLanguage& row : kPlatformLanguages)
        if (row.name == symbol)
            return row.language;
    // Empty rather than a default language, so that a caller can tell an unknown name from a real
    // match.
    return CSymbol64();
}

CSymbol64 LanguageOfLocaleId(u32 lcid)
{
    for (const SLocaleLanguage& row : kLocaleLanguages)
        if (row.lcid == lcid)
            return row.language;
    // Covers 0x0409 itself, ids without a row, and the 0 that LocaleIdOfPosixName gives for an
    // unknown language.
    return ZYR_SYM("EnglishUS");
}

u32 LocaleIdOfPosixName(const char* name)
{
    // "C" and "POSIX" name no human language, with or without a codeset as in "C.UTF-8", so they
    // count as US English along with a null or empty name.
    if (name == nullptr || name[0] == '\0' || std::strcmp(name, "C") == 0 || std::strncmp(name, "C.", 2) == 0 ||
        std::strcmp(name, "POSIX") == 0)
        return kEnglishUsLcid;
    // "ll[_RR][.codeset][@modifier]"
    const u64 languageLength = std::strcspn(name, "_.@");
    // Points into name and is not terminated at the region's end, so regionLength has to go with
    // it. For "de_AT.UTF-8" the language length is 2, region starts at "AT.UTF-8" and its length
    // is 2, which finds the row for 0x0C07.
    const char* region = name[languageLength] == '_' ? name + languageLength + 1 : nullptr;
    const u64 regionLength = region != nullptr ? std::strcspn(region, ".@") : 0;
    for (const SPosixLocale& row : kPosixLocales)
    {
        // Both length and text must agree: comparing only the row's two letters would let "fil_PH"
        // match "fi". The comparison is case-sensitive, so "DE" matches no row.
        if (std::strlen(row.language) != languageLength || std::strncmp(row.language, name, languageLength) != 0)
            continue;
        // Reached once the language's regional rows have failed to match. "en_US" has no row of
        // its own and gets 0x0409 here; "de_DE" likewise gets 0x0407.
        if (row.region == nullptr)
            return row.lcid;
        if (region != nullptr && std::strlen(row.region) == regionLength &&
            std::strncmp(row.region, region, regionLength) == 0)
            return row.lcid;
    }
    // Only an unknown language gets here, as an unknown region has already ended at the row
    // without one.
    return 0;
}

u32 GetUserDefaultLCID()
{
    // The order is the POSIX precedence for message language: LC_ALL overrides LC_MESSAGES, which
    // overrides LANG.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
    {
        const char* value = std::getenv(variable);
        // An empty variable counts as unset. The first one with text decides alone, even if its
        // language is unknown: LC_ALL "xx" with LANG "de_DE" gives 0, not German.
        if (value != nullptr && value[0] != '\0')
            return LocaleIdOfPosixName(value);
    }
    return kEnglishUsLcid;
}
} // namespace NZyrEngine
