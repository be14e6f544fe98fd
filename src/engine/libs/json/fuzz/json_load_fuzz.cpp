// Fuzz target for the JSON loader: bit 0 of the first byte asks for comments
// and trailing commas to be stripped, the rest is the text, held in a block of
// exactly its size so that a write past it is caught. Whatever parses must
// dump and parse back to the same text, in the aligned form too, and survive
// the cache and a copy; the text is also used as a path to read and write.
#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/testing/fuzz_error_db.h"
#include "containers/text_string.h"
#include "json/json.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
std::string DumpOf(const CJson& db, i32 align)
{
    CString out;
    FuzzCheck(db.Dump(&out, 0, 0, align) == kOk);
    return out.CStr();
}

void ExercisePath(CJson& db, const std::string& path)
{
    const i32 type = db.GetType(path.c_str());
    FuzzCheck(type >= kJsonNone && type <= kJsonObject);
    FuzzCheck(db.HasPath(path.c_str()) != 0 || type == kJsonNone);
    (void)db.GetInt(path.c_str(), 0, 1);
    ErrCode code = db.SetInt(path.c_str(), 1);
    if (code == kOk)
        FuzzCheck(db.GetInt(path.c_str(), 0) == 1);
    ReleaseError(&code);
    code = db.Remove(path.c_str(), 1);
    ReleaseError(&code);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CErrorDb* const database = FuzzThreadErrorDb();
    FuzzCheck(database != nullptr);
    if (size < 1)
        return 0;
    const i32 strip = data[0] & 1;
    std::vector<char> text(data + 1, data + size);
    CJson db;
    ErrCode code = db.ParseBuffer(text.empty() ? nullptr : text.data(), text.size(), strip);
    if (code != kOk)
    {
        FuzzCheck(db.root == nullptr);
        ReleaseError(&code);
    }
    else
    {
        const std::string compact = DumpOf(db, 0);
        CJson again;
        FuzzCheck(again.ParseText(compact.data(), compact.size()) == kOk);
        FuzzCheck(DumpOf(again, 0) == compact);
        const std::string aligned = DumpOf(db, 1);
        FuzzCheck(again.ParseText(aligned.data(), aligned.size()) == kOk);
        FuzzCheck(DumpOf(again, 0) == compact);
        FuzzCheck(again.CopyFrom(db) == kOk);
        FuzzCheck(DumpOf(again, 0) == compact);

        code = db.BuildCache();
        if (code == kOk)
        {
            FuzzCheck(db.GetCachedType(CJson::PathSymbol("")) == db.GetType(""));
            FuzzCheck(db.GetCachedCount(CJson::PathSymbol("")) == db.GetCount(""));
            db.DropCache();
        }
        ReleaseError(&code);
    }
    // The bytes after the flag as a path (up to the first NUL).
    ExercisePath(db, std::string(reinterpret_cast<const char*>(data + 1), size - 1).c_str());
    FuzzCheck(database->GetUsedCount() == 0);
    return 0;
}
