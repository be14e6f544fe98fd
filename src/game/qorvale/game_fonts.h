#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// One of the game's fonts: its name (the debug GUI knows it by the name's symbol), its file in the game's GUI
// font folder and its pixel size.
struct SQorGameFont
{
    const char* name;
    const char* file;
    f32 size;
};

constexpr u32 kQorGameFontCount = 25;
// The game's fonts in the order they are added.
extern const SQorGameFont kQorGameFonts[kQorGameFontCount];

// Adds a font file under a symbol at a size; 0, or the code of the recorded error.
using QorFontAdder = i32 (*)(u64 symbol, const char* path, f32 size);

// Adds the game's fonts in table order with add. A font that fails is tried once more; both error records are
// released and the final failure is reported once, naming the file. Returns how many fonts were added.
u32 AddGameFontsWith(QorFontAdder add);
// The engine settings' font callback: AddGameFontsWith the debug GUI's AddFont. argument is not used.
void AddGameFonts(void* argument);
} // namespace NZyrEngine
