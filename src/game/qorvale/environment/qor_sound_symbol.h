// Sound symbols: the 32-bit ids of sound events, parameters, switches and states as the game names them.
#pragma once

#include "base/types.h"
#include "containers/sound_symbol.h"

namespace NZyrEngine
{
class CJson;

// The sound symbol of the string at path of configuration; 0 for a null or empty path, a missing value, a value
// that is not a string, or an empty string.
u32 ReadSoundSymbol(const CJson& configuration, const char* path);
} // namespace NZyrEngine
