// The values of the front end's UI screens as the front end reads and writes them: one JSON object per screen
// name ("lobby_find", "lobby_browser", ...). The screen scripts set their commands here and read what the front
// end writes; tests set commands from C++. A screen that was never made does not exist, and reads of it give
// their defaults. Boolean commands are reset to false when taken, integer commands to -1.
#pragma once

#include "base/types.h"

#include <map>
#include <memory>
#include <string>

namespace NZyrEngine
{
class CJson;

class CQorScreenValues
{
public:
    CQorScreenValues();
    ~CQorScreenValues();
    CQorScreenValues(const CQorScreenValues&) = delete;
    CQorScreenValues& operator=(const CQorScreenValues&) = delete;

    // Makes a screen (empty values) unless it exists; returns its values.
    CJson& Make(const char* screen);
    // Removes a screen.
    void Remove(const char* screen);
    bool Exists(const char* screen) const;
    // The screen's values; null when it does not exist.
    CJson* Find(const char* screen);
    // The screen last activated ("" when none).
    const std::string& GetActive() const { return m_active; }
    // Activates a screen (nothing when it does not exist).
    void Activate(const char* screen);

    // True once for a boolean command set to true (then reset to false).
    bool TakeCommand(const char* screen, const char* key);
    // An integer command's value (then reset to -1); -1 when unset.
    i64 TakeIntCommand(const char* screen, const char* key);
    bool GetBool(const char* screen, const char* key, bool def) const;
    i64 GetInt(const char* screen, const char* key, i64 def) const;
    // Writes into an existing screen; nothing when it does not exist.
    void SetBool(const char* screen, const char* key, bool value);
    void SetInt(const char* screen, const char* key, i64 value);
    void SetString(const char* screen, const char* key, const char* value);
    void SetNull(const char* screen, const char* key);
    const char* GetString(const char* screen, const char* key, const char* def) const;

private:
    std::map<std::string, std::unique_ptr<CJson>> m_screens;
    std::string m_active;
};
} // namespace NZyrEngine
