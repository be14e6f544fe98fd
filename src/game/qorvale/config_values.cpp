/*
 * Tolerant reads of numeric configuration values: the stored type is looked up first and picks the
 * integer or real getter, so any other type, like a null database, yields the caller's default.
 */
#include "game/qorvale/config_values.h"

#include "json/json.h"

namespace NZyrEngine
{
f32 ReadJsonNumber(const CJson* db, const char* path, f32 def)
{
    if (db == nullptr)
        return def;
    const i32 type = db->GetType(path);
    if (type == kJsonInteger)
        return static_cast<f32>(db->GetInt(path, 0));
    if (type == kJsonReal)
        return db->GetFloat(path, def);
    return def;
}

f32 ReadCachedNumber(const CJson* db, CSymbol64 pathSymbol, f32 def)
{
    if (db == nullptr)
        return def;
    const i32 type = db->GetCachedType(pathSymbol);
    if (type == kJsonInteger)
        return static_cast<f32>(db->GetCachedInt(pathSymbol, 0));
    if (type == kJsonReal)
        return db->GetCachedFloat(pathSymbol, def);
    return def;
}

f32 ReadCachedNumber(const CJson* db, const char* path, f32 def)
{
    return ReadCachedNumber(db, CJson::PathSymbol(path), def);
}

f32 ClampUnit(f32 x)
{
    // Written negated so that NaN, which fails every comparison, gives 0; tested as x <= 0.0f it
    // would reach the last line and come out as 1.
    if (!(x > 0.0f))
        return 0.0f;
    return x < 1.0f ? x : 1.0f;
}
} // namespace NZyrEngine
