// The archive namespace: asset archives loaded, polled, selected, listed and unloaded through the archive loader,
// and entries of the asset table built in script tables.
#include "archive/archive.h"
#include "archive/archive_loader.h"
#include "containers/symbol64.h"
#include "engine/engine.h"
#include "json/json.h"
#include "nodes/gpu_particle_system_manager.h"
#include "os/fiber.h"
#include "game/qorvale/game_state.h"
#include "game/qorvale/script_native_bodies.h"
#include "os/asset_selection.h"
#include "script/squirrel_script.h"

#include <cstdio>

namespace NZyrEngine
{
namespace
{
// The symbol of the archive name "$1", its text recorded for symbol names.
CSymbol64 ArchiveNameSymbol(CSquirrelScript* script, const char* path)
{
    return CSymbol64(CSymbol64::HashString(script->GetString(path, "", false), CSymbol64::kEmpty, 1));
}

// The loaded archive of symbol, or null (also without a loader).
CArchiveResource* FindLoadedArchive(CSymbol64 symbol)
{
    CArchiveLoader* loader = GetArchiveLoader();
    CArchiveResource* archive = nullptr;
    // The pointer is handed on only after GetArchive has answered true, so whatever the loader
    // leaves in it on a failed lookup never reaches a caller.
    if (loader == nullptr || !loader->GetArchive(symbol, &archive))
        return nullptr;
    return archive;
}

// Files a request with the loader and returns at once with the outcome of the request. True means
// the request ended with code 0 or -1, not that the archive can be used yet; CompleteArchive is
// the step that fetches the loaded archive.
SQInteger LoadArchive(CSquirrelScript* script, CSymbol64 symbol)
{
    // Archive requests are made with no archive selected: the calling thread's selection is cleared and not
    // restored. The engine keeps no process-wide fallback archive, so there is nothing else to clear; the
    // process's default resource table (the loose-file table) stays, since every thread without a selection of
    // its own makes its resources through it.
    SetCurrentArchive(nullptr);
    CArchiveLoader* loader = GetArchiveLoader();
    // The selection is already cleared at this point, so a call that fails for want of a loader
    // still leaves the thread without an archive.
    if (loader == nullptr)
        return script->ReturnBool(false);
    return script->ReturnBool(ReportNativeError(loader->RequestArchive(symbol, GetStandardAllocator(0))));
}

// Asks the loader to finish the load of symbol and tells the script whether an archive came out of
// it. The error code is reported but doesn't decide the result: only a non-null archive gives
// true.
SQInteger CompleteArchive(CSquirrelScript* script, CSymbol64 symbol)
{
    CArchiveLoader* loader = GetArchiveLoader();
    if (loader == nullptr)
        return script->ReturnBool(false);
    // Must start as null, since the result below is read from it even when the call fails without
    // setting it.
    CArchiveResource* archive = nullptr;
    (void)ReportNativeError(loader->CompleteArchiveLoad(symbol, &archive));
    return script->ReturnBool(archive != nullptr);
}

// Unloads the archive of symbol. An archive that isn't loaded counts as unloaded, so a second call
// gives true again, as does a call without a loader.
SQInteger UnloadArchive(CSquirrelScript* script, CSymbol64 symbol)
{
    // Stopped particle effects may still hold resources of the archive: they are recycled first.
    if (CGPUParticleSystemManager* particles = GetGPUParticleSystemManager())
        particles->FlushRetired();
    // Looked up after the flush, which therefore runs even when there turns out to be nothing to
    // unload.
    CArchiveResource* archive = FindLoadedArchive(symbol);
    if (archive == nullptr)
        return script->ReturnBool(true);
    // The loader needs no null test here: FindLoadedArchive gives a non-null archive only when
    // there is a loader.
    return script->ReturnBool(ReportNativeError(GetArchiveLoader()->ArchiveUnload(archive, false)));
}

// The asset table while the engine and the table exist; null otherwise.
const CJson* CurrentAssetTable()
{
    // The application is tested first so that the game state isn't asked for before the engine
    // exists.
    return GetApplication() != nullptr ? GetQorGameState().assetTable : nullptr;
}

// Runs body with the script that belongs to vm, or returns 0, which tells Squirrel that the native
// has no result. Bodies without a result return SQInteger(0) rather than a plain 0 to keep the
// type of the lambda equal to that of the script's Return calls.
template <class TBody> SQInteger WithScript(HSQUIRRELVM vm, TBody body)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    return script != nullptr ? body(script) : 0;
}
} // namespace

// Writes one entry into the script table "$1", as members below "$1|key". In numeric form the key
// 0x1A2B becomes "$1|0000000000001A2B", the same sixteen upper-case digits that
// LookupAssetTableEntry searches for. Empty values are skipped, not written as empty, so a member
// that an earlier call wrote to the same entry stays.
void WriteAssetTableEntry(CSquirrelScript* script, CSymbol64 key, CSymbol64 archive, CSymbol64 asset,
                          const char* collection, const char* path, bool named)
{
    // A symbol without a registered name keeps its numeric form even in the named form.
    auto hasName = [named](CSymbol64 symbol) { return named && CSymbol64::ToString(symbol)[0] != '\0'; };
    char entry[512];
    if (hasName(key))
        std::snprintf(entry, sizeof(entry), "$1|%s", CSymbol64::ToString(key));
    else
        std::snprintf(entry, sizeof(entry), "$1|%016llX", static_cast<unsigned long long>(key.Value()));
    // Large enough for the longest case: 511 characters of entry, the separator and the ten
    // letters of "collection" make 522. Both writers below share this buffer, so each path has to
    // be used before the next one is built.
    char member[600];
    auto writeSymbol = [&](const char* name, CSymbol64 symbol) {
        // A missing member has a meaning for the lookup: without "asset" the key itself is the
        // asset, and without "archive" no archive is named.
        if (symbol.IsEmpty())
            return;
        std::snprintf(member, sizeof(member), "%s|%s", entry, name);
        // The choice is made for each symbol on its own, so one entry can hold a name in one
        // member and a numeric symbol in another.
        if (hasName(symbol))
            (void)script->SetString(member, CSymbol64::ToString(symbol));
        else
            (void)script->SetSymbol(member, symbol);
    };
    auto writeText = [&](const char* name, const char* text) {
        if (text == nullptr || text[0] == '\0')
            return;
        std::snprintf(member, sizeof(member), "%s|%s", entry, name);
        (void)script->SetString(member, text);
    };
    writeSymbol("archive", archive);
    writeSymbol("asset", asset);
    writeText("collection", collection);
    writeText("path", path);
}

// Both outputs are set before the table is consulted, so every way out leaves a usable pair: the
// key as its own asset and an empty archive. The same two values are the defaults of the reads,
// which covers an entry that lacks one of the members.
void LookupAssetTableEntry(CSymbol64 key, CSymbol64* asset, CSymbol64* archive)
{
    *asset = key;
    *archive = CSymbol64();
    const CJson* table = CurrentAssetTable();
    if (table == nullptr)
        return;
    // The longer of the two paths has 16 digits and the 8 characters of "|archive", 24 in all.
    char path[64];
    std::snprintf(path, sizeof(path), "%016llX|asset", static_cast<unsigned long long>(key.Value()));
    *asset = table->GetSymbol(path, key, 0);
    std::snprintf(path, sizeof(path), "%016llX|archive", static_cast<unsigned long long>(key.Value()));
    *archive = table->GetSymbol(path, CSymbol64(), 0);
}

// Translates key through the asset table and also changes the current archive, so that the
// caller's next resource request goes to the archive named by the entry. If the entry names none,
// or names one that isn't loaded, the selection is cleared rather than kept. The asset symbol is
// returned in either case.
CSymbol64 ResolveAssetSymbol(CSymbol64 key)
{
    CSymbol64 asset;
    CSymbol64 archive;
    LookupAssetTableEntry(key, &asset, &archive);
    CArchiveResource* loaded = archive.IsEmpty() ? nullptr : FindLoadedArchive(archive);
    SetCurrentArchive(loaded != nullptr ? &loaded->archive : nullptr);
    return asset;
}

// Finds a replacement path under the hash of name, without touching the selected archive. The
// result can be name itself, so the caller must keep that text alive as long as it uses the
// result.
const char* ResolveAssetPath(const char* name)
{
    const CJson* table = CurrentAssetTable();
    if (table == nullptr)
        return name;
    char path[64];
    std::snprintf(path, sizeof(path), "%016llX|path", static_cast<unsigned long long>(CSymbol64::HashString(name)));
    return table->GetString(path, name, 0);
}

SQInteger ArchiveAttAssetNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        const CSymbol64 key = ArchiveNameSymbol(script, "$1");
        return script->ReturnInteger(ResolveAssetSymbol(key).Signed());
    });
}

SQInteger ArchiveAttAssetSymNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        const CSymbol64 key = script->GetSymbol("$1", CSymbol64(), false);
        return script->ReturnInteger(ResolveAssetSymbol(key).Signed());
    });
}

// Hands out both halves of the entry, the asset in "$2[0]" and the archive in "$2[1]". Unlike the
// two natives above it leaves the current archive alone.
SQInteger ArchiveAttAssetFullNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        CSymbol64 asset;
        CSymbol64 archive;
        LookupAssetTableEntry(script->GetSymbol("$1", CSymbol64(), false), &asset, &archive);
        (void)script->SetSymbol("$2[0]", asset);
        (void)script->SetSymbol("$2[1]", archive);
        return SQInteger(0);
    });
}

SQInteger ArchiveAttPathNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        return script->ReturnString(ResolveAssetPath(script->GetString("$1", "", false)));
    });
}

SQInteger ArchiveLoadedNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        return script->ReturnBool(FindLoadedArchive(ArchiveNameSymbol(script, "$1")) != nullptr);
    });
}

SQInteger ArchiveAvailableNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        i32 exists = 1;
        // Without a loader the name is still hashed, so its text is recorded for symbol names on
        // both branches.
        if (CArchiveLoader* loader = GetArchiveLoader())
            (void)ReportNativeError(loader->ArchiveExists(ArchiveNameSymbol(script, "$1"), &exists));
        else
            (void)ArchiveNameSymbol(script, "$1");
        // Every archive counts as available.
        return script->ReturnBool(true);
    });
}

SQInteger ArchiveLoadNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) { return LoadArchive(script, ArchiveNameSymbol(script, "$1")); });
}

SQInteger ArchiveLoadSymNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        return LoadArchive(script, script->GetSymbol("$1", CSymbol64(), false));
    });
}

SQInteger ArchiveLoadCompletedNative(HSQUIRRELVM vm)
{
    return WithScript(vm,
                      [](CSquirrelScript* script) { return CompleteArchive(script, ArchiveNameSymbol(script, "$1")); });
}

SQInteger ArchiveLoadCompletedSymNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        return CompleteArchive(script, script->GetSymbol("$1", CSymbol64(), false));
    });
}

SQInteger ArchiveUnloadNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) { return UnloadArchive(script, ArchiveNameSymbol(script, "$1")); });
}

SQInteger ArchiveUnloadSymNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        // The unload runs whole: no fiber switches away in the middle of it.
        const CSymbol64 symbol = script->GetSymbol("$1", CSymbol64(), false);
        // The earlier setting is kept and put back instead of a plain 0, so a caller that had
        // already disabled yields still has them disabled afterwards. No return may be added
        // between the two calls, or yields would stay off.
        const i32 yieldDisabled = IsFiberYieldDisabled();
        SetFiberYieldDisabled(1);
        const SQInteger result = UnloadArchive(script, symbol);
        SetFiberYieldDisabled(yieldDisabled);
        return result;
    });
}

// The symbol "$2" goes first, and the name "$1" is hashed only when that symbol is empty. If the
// archive isn't loaded, the current selection is cleared and the result is false.
SQInteger ArchiveSelectNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        CSymbol64 symbol = script->GetSymbol("$2", CSymbol64(), false);
        if (symbol.IsEmpty())
            symbol = ArchiveNameSymbol(script, "$1");
        CArchiveResource* archive = FindLoadedArchive(symbol);
        SetCurrentArchive(archive != nullptr ? &archive->archive : nullptr);
        return script->ReturnBool(archive != nullptr);
    });
}

// Lists the loaded archive named by "$2" into the script table "$1", with "$3" choosing names over
// numbers. An archive that isn't loaded leaves the table as it was.
SQInteger ArchiveContentsNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        const CSymbol64 symbol = ArchiveNameSymbol(script, "$2");
        const bool named = script->GetBool("$3", false, false);
        CArchiveResource* archive = FindLoadedArchive(symbol);
        if (archive == nullptr)
            return SQInteger(0);
        const CArray<SArchiveAssetEntry>& entries = archive->archive.tables.tocs[0].entries;
        for (u64 i = 0; i < entries.Count(); ++i)
        {
            const u64 asset = entries[i].symbol;
            // The asset's own symbol is the key, so the asset member is passed empty and left out;
            // a lookup then falls back to the key.
            WriteAssetTableEntry(script, CSymbol64(asset), symbol, CSymbol64(), "", "", named);
        }
        return SQInteger(0);
    });
}

// Argument 1 isn't read here, because WriteAssetTableEntry writes to it by its path "$1". In the
// script's argument order the archive comes before the asset.
SQInteger ArchiveAddToAttNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        const CSymbol64 key = script->GetArgSymbol(2);
        const CSymbol64 archive = script->GetArgSymbol(3);
        const CSymbol64 asset = script->GetArgSymbol(4);
        const char* collection = script->GetArgString(5, "");
        const char* path = script->GetArgString(6, "");
        const bool named = script->GetArgBool(7, false);
        WriteAssetTableEntry(script, key, archive, asset, collection, path, named);
        return SQInteger(0);
    });
}
} // namespace NZyrEngine
