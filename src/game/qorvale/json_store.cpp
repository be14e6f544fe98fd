#include "game/qorvale/json_store.h"

#include "containers/error.h"
#include "json/json.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Clears a value whose kind differs from kind, so that a store of that kind is accepted.
ErrCode ClearOtherKind(CJson* db, const char* path, i32 kind)
{
    const i32 type = db->GetType(path);
    if (type == kJsonNone || type == kind)
        return kOk;
    return db->SetNull(path);
}
} // namespace

ErrCode StoreJsonInt(CJson* db, const char* path, i64 value)
{
    if (const ErrCode code = ClearOtherKind(db, path, kJsonInteger); code != kOk)
        return code;
    return db->SetInt(path, value);
}

ErrCode StoreJsonReal(CJson* db, const char* path, f64 value)
{
    // A refused value must not cost the one already stored.
    if (!std::isfinite(value))
        return db->SetReal(path, value);
    if (const ErrCode code = ClearOtherKind(db, path, kJsonReal); code != kOk)
        return code;
    return db->SetReal(path, value);
}

ErrCode PrepareJsonObject(CJson* db, const char* path)
{
    if (db->GetType(path) == kJsonObject)
        return kOk;
    return db->SetNull(path);
}

void KeepFirstError(ErrCode* first, ErrCode code)
{
    if (code == kOk)
        return;
    if (*first == kOk)
        *first = code;
    else
        ReleaseError(&code);
}
} // namespace NZyrEngine
