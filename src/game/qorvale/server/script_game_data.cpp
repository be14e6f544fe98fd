/*
 * Answers typed lookups by path in a script's data, checking the value's type before reading it,
 * so a mismatch is reported to the caller and not hidden behind a default.
 */
#include "game/qorvale/server/script_game_data.h"

#include "script/squirrel_script.h"

namespace NZyrEngine
{
// On false, out is left unwritten.
bool CQorScriptGameData::GetInt(const char* path, i64* out)
{
    const i32 type = m_script->GetType(path);
    if (type == CSquirrelScript::kTypeInteger)
        *out = m_script->GetInteger(path, 0, false);
    else if (type == CSquirrelScript::kTypeBool)
        *out = m_script->GetBool(path, false, false) ? 1 : 0;
    else
        return false;
    return true;
}

// An integer 3 reads as 3.0, but a boolean is refused here although GetInt takes it.
bool CQorScriptGameData::GetReal(const char* path, f64* out)
{
    const i32 type = m_script->GetType(path);
    if (type == CSquirrelScript::kTypeReal)
        *out = m_script->GetReal(path, 0.0, false);
    else if (type == CSquirrelScript::kTypeInteger)
        *out = static_cast<f64>(m_script->GetInteger(path, 0, false));
    else
        return false;
    return true;
}

const char* CQorScriptGameData::GetString(const char* path)
{
    return m_script->GetType(path) == CSquirrelScript::kTypeString ? m_script->GetString(path, nullptr, false)
                                                                   : nullptr;
}

// -1 sets a path that is no array apart from an empty array.
i64 CQorScriptGameData::GetLength(const char* path)
{
    return m_script->GetType(path) == CSquirrelScript::kTypeArray ? static_cast<i64>(m_script->GetSize(path)) : -1;
}
} // namespace NZyrEngine
