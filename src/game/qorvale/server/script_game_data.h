// The game's data table read from a loaded script ("game_data"): its self table's paths, with "#n" keys for the
// symbols that key platforms and game types.
#pragma once

#include "game/qorvale/server/level_sources.h"

namespace NZyrEngine
{
class CSquirrelScript;

class CQorScriptGameData : public IQorGameData
{
public:
    // Reads script (not owned; it must outlive this reader).
    explicit CQorScriptGameData(CSquirrelScript* script) : m_script(script) {}
    // Integers and booleans (0 or 1).
    bool GetInt(const char* path, i64* out) override;
    // Reals, and integers widened.
    bool GetReal(const char* path, f64* out) override;
    // The VM's text, valid while the value lives.
    const char* GetString(const char* path) override;
    // Arrays only.
    i64 GetLength(const char* path) override;

private:
    CSquirrelScript* m_script;
};
} // namespace NZyrEngine
