/*
 * Keeps one JSON object per screen name in m_screens and remembers the active screen's name. Make
 * is the one method that adds a screen; the setters, getters and command methods look it up and
 * fall back to doing nothing or to a default. Commands are values that one side sets and the other
 * takes, with the reset done in the same call so that each is acted on once.
 */
#include "game/qorvale/frontend/screen_values.h"

#include "json/json.h"

namespace NZyrEngine
{
CQorScreenValues::CQorScreenValues() = default;
// Defined here because the header only forward-declares CJson, and unique_ptr needs the complete
// type to delete it.
CQorScreenValues::~CQorScreenValues() = default;

CJson& CQorScreenValues::Make(const char* screen)
{
    // operator[] inserts a null pointer for a new name, which the next lines fill; an existing
    // screen keeps its values.
    std::unique_ptr<CJson>& values = m_screens[screen];
    if (values == nullptr)
    {
        values = std::make_unique<CJson>();
        (void)values->ParseText("{}", 2);
    }
    return *values;
}

void CQorScreenValues::Remove(const char* screen)
{
    // Destroys the values, so references from Make and pointers from Find for this screen end
    // here. m_active is not changed.
    m_screens.erase(screen);
}

bool CQorScreenValues::Exists(const char* screen) const
{
    return m_screens.count(screen) != 0;
}

CJson* CQorScreenValues::Find(const char* screen)
{
    auto it = m_screens.find(screen);
    return it != m_screens.end() ? it->second.get() : nullptr;
}

void CQorScreenValues::Activate(const char* screen)
{
    if (Exists(screen))
        m_active = screen;
}

bool CQorScreenValues::TakeCommand(const char* screen, const char* key)
{
    CJson* values = Find(screen);
    if (values == nullptr || values->GetBool(key, 0) == 0)
        return false;
    (void)values->SetBool(key, 0);
    return true;
}

i64 CQorScreenValues::TakeIntCommand(const char* screen, const char* key)
{
    CJson* values = Find(screen);
    if (values == nullptr)
        return -1;
    // -1 marks "no command", so it cannot be sent as a value: a stored 3 is returned once, and the
    // next call gives -1.
    const i64 value = values->GetInt(key, -1);
    if (value != -1)
        (void)values->SetInt(key, -1);
    return value;
}

bool CQorScreenValues::GetBool(const char* screen, const char* key, bool def) const
{
    auto it = m_screens.find(screen);
    return it != m_screens.end() ? it->second->GetBool(key, def ? 1 : 0) != 0 : def;
}

i64 CQorScreenValues::GetInt(const char* screen, const char* key, i64 def) const
{
    auto it = m_screens.find(screen);
    return it != m_screens.end() ? it->second->GetInt(key, def) : def;
}

const char* CQorScreenValues::GetString(const char* screen, const char* key, const char* def) const
{
    auto it = m_screens.find(screen);
    return it != m_screens.end() ? it->second->GetString(key, def) : def;
}

void CQorScreenValues::SetBool(const char* screen, const char* key, bool value)
{
    if (CJson* values = Find(screen))
        (void)values->SetBool(key, value ? 1 : 0);
}

void CQorScreenValues::SetInt(const char* screen, const char* key, i64 value)
{
    if (CJson* values = Find(screen))
        (void)values->SetInt(key, value);
}

void CQorScreenValues::SetString(const char* screen, const char* key, const char* value)
{
    if (CJson* values = Find(screen))
        (void)values->SetString(key, value);
}

void CQorScreenValues::SetNull(const char* screen, const char* key)
{
    if (CJson* values = Find(screen))
        (void)values->SetNull(key);
}
} // namespace NZyrEngine
