/*
 * Feeds a fixed table of name, file and pixel size to a font adder. The engine calls AddGameFonts,
 * which hands AddGuiFont to AddGameFontsWith; that loop turns each name into a symbol and each
 * file into a path, then calls the adder. Because the adder is a parameter, the retry and error
 * handling do not depend on the GUI.
 */
#include "game/qorvale/game_fonts.h"

#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/logging.h"
#include "containers/symbol64.h"
#include "game/qorvale/qorvale.h"
#include "gui/gui_fonts.h"

namespace NZyrEngine
{
// Each size of a file is an entry of its own, so sansbold.ttf appears twelve times. A row added
// here needs kQorGameFontCount raised too: too many rows do not compile, while too few leave a
// null name that the loop would still hash.
const SQorGameFont kQorGameFonts[kQorGameFontCount] = {
    {"fixedb14", "fixedb.ttf", 14.0f},          {"sansbold10", "sansbold.ttf", 10.0f},
    {"sansbold12", "sansbold.ttf", 12.0f},      {"sansbold14", "sansbold.ttf", 14.0f},
    {"sansbold16", "sansbold.ttf", 16.0f},      {"sansbold20", "sansbold.ttf", 20.0f},
    {"sansbold24", "sansbold.ttf", 24.0f},      {"sansbold28", "sansbold.ttf", 28.0f},
    {"sansbold32", "sansbold.ttf", 32.0f},      {"sansbold36", "sansbold.ttf", 36.0f},
    {"sansbold48", "sansbold.ttf", 48.0f},      {"sansbold60", "sansbold.ttf", 60.0f},
    {"sansbold80", "sansbold.ttf", 80.0f},      {"sanslight12", "sanslight.ttf", 12.0f},
    {"sanslight16", "sanslight.ttf", 16.0f},    {"sanslight20", "sanslight.ttf", 20.0f},
    {"sanslight24", "sanslight.ttf", 24.0f},    {"sanslight28", "sanslight.ttf", 28.0f},
    {"sanslight32", "sanslight.ttf", 32.0f},    {"sanslight36", "sanslight.ttf", 36.0f},
    {"zentaurix24", "zentaurix.ttf", 24.0f},    {"zentaurix36", "zentaurix.ttf", 36.0f},
    {"zentaurix48", "zentaurix.ttf", 48.0f},    {"zentaurix60", "zentaurix.ttf", 60.0f},
    {"password24", "password.ttf", 24.0f},
};

namespace
{
i32 AddGuiFont(u64 symbol, const char* path, f32 size)
{
    return NZyrGui::AddFont(symbol, path, size, NZyrGui::SVec2{0.0f, 0.0f}, nullptr);
}
} // namespace

u32 AddGameFontsWith(QorFontAdder add)
{
    u32 added = 0;
    for (const SQorGameFont& font : kQorGameFonts)
    {
        char path[512];
        MakeGuiFontPath(path, font.file);
        const u64 symbol = CSymbol64::HashString(font.name);
        ErrCode first = add(symbol, path, font.size);
        if (first == kOk)
        {
            ++added;
            continue;
        }
        // The first failure's record is given back before the retry, which may record an error of
        // its own.
        ReleaseError(&first);
        const ErrCode second = add(symbol, path, font.size);
        if (second == kOk)
        {
            ++added;
            continue;
        }
        // One line names the font, its file and the GUI's reason; the game goes on without the font.
        ErrCode failure = second;
        // The record is looked up and logged before ReleaseError below, since the message text is
        // read from it.
        const CBaseErr* record = GetThreadErrorDb() != nullptr ? GetThreadErrorDb()->GetRecord(failure) : nullptr;
        LogLevel(kLogError, "Font \"%s\" not added from \"%s\": %s", font.name, path,
                 record != nullptr ? record->GetMessage() : "no error record");
        ReleaseError(&failure);
    }
    // With 25 entries and one that fails twice, this is 24.
    return added;
}

void AddGameFonts(void*)
{
    (void)AddGameFontsWith(&AddGuiFont);
}
} // namespace NZyrEngine
