#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "containers/symbol_map.h"

namespace NZyrEngine
{
constexpr u32 kPathRootCount = 13;
constexpr u32 kPathCapacity = 512;
// The data build number that names the data build folder.
constexpr u64 kDataBuildNumber = 5802625681ull;

// The fixed roots of the path database, in their order.
enum EPathRoot : u32
{
    kRootProject = 0,
    kRootContent = 1,
    kRootScripts = 2,
    kRootSourceDb = 3,
    kRootDataBuild = 4,
    kRootDataName = 5,
    kRootLocal = 6,
    kRootNetCache = 7,
    kRootNetCacheWin7 = 8,
    kRootDataWin7 = 9,
    kRootDataWin7Bin = 10,
    kRootScriptsAttr = 11,
    kRootBinPs4 = 12,
};

// One path alias: a symbol that stands for a folder, with an optional
// extension appended to every file resolved under it.
struct SPathAlias
{
    CSymbol64 symbol;
    char path[kPathCapacity];
    char root[kPathCapacity];
    char name[kPathCapacity];
    char extension[kPathCapacity];
    u64 value;
    u32 references;
};

// The process's path-alias database: thirteen fixed roots derived from the
// project root, and aliases kept sorted by symbol.
class CPathDb
{
public:
    CArray<SPathAlias> aliases;
    u32 aliasesUnsorted = 0;
    CSymbolMap links;
    char roots[kPathRootCount][kPathCapacity];
    u32 initialised = 0;

    CPathDb();

    // Fills the thirteen roots from the project root and the data folder's name (empty = "_data").
    void InitRoots(const char* dataFolderName);
    // Adds an alias, or one more reference to an existing one (whose settings are kept).
    void AddAlias(CSymbol64 symbol, const char* root, const char* name, u64 value, const char* extension);
    // Drops one reference of an alias, removing it at the last.
    void ReleaseAlias(CSymbol64 symbol);
    // out := the alias's folder + name + extension; false (out untouched) for an unknown alias.
    bool ResolvePath(CSymbol64 symbol, const char* name, char (&out)[kPathCapacity]) const;
    // out := the alias's folder + the hash as 16 lower-case hex digits + extension; false for an unknown alias.
    bool ResolveHashedPath(CSymbol64 symbol, u64 hash, char (&out)[kPathCapacity]) const;
    // The alias's value in out; false and -1 for an unknown alias.
    bool GetAliasValue(CSymbol64 symbol, u64* out) const;
    // The alias record, or null.
    const SPathAlias* FindAlias(CSymbol64 symbol) const;
    // Links a value to a symbol unless the symbol is linked already.
    void LinkSymbol(CSymbol64 symbol, u64 value);
    // The value linked to a symbol; false when none.
    bool FindLink(CSymbol64 symbol, u64* out);

    const char* GetRoot(EPathRoot root) const { return roots[root]; }
    const char* GetProjectRoot() const { return roots[kRootProject]; }
    const char* GetSourceDbRoot() const { return roots[kRootSourceDb]; }
    const char* GetDataBuildRoot() const { return roots[kRootDataBuild]; }
    const char* GetLocalRoot() const { return roots[kRootLocal]; }
    const char* GetNetCacheWin7Root() const { return roots[kRootNetCacheWin7]; }
    const char* GetDataWin7Root() const { return roots[kRootDataWin7]; }

private:
    bool Search(CSymbol64 symbol, u64* index) const;
};

// The process's path database, or null.
CPathDb* GetPathDb();
// Makes db the process's path database (the main function's, or a host's in a plug-in).
void SetPathDb(CPathDb* db);

// Resolves name under an alias of the process's database and normalises it; empty for an unknown alias.
char* MakeAliasPath(char (&out)[kPathCapacity], const char* name, CSymbol64 alias);
// The path separator of engine paths: the backslash.
char GetPathSeparator();
// Turns '\\', '/', '|' and '~' into separator (0 = backslash) and collapses doubled separators.
void NormalizePathSeparators(char (&path)[kPathCapacity], char separator);
// NormalizePathSeparators with the backslash.
void NormalizePath(char (&path)[kPathCapacity]);
// The text after the last backslash (the whole path when it has none).
void PathFileName(char (&out)[kPathCapacity], const char* path);
// PathFileName cut at its last '.', unless the path names an existing directory.
void PathFileTitle(char (&out)[kPathCapacity], const char* path);
// The text before the last backslash (empty when none).
void PathParent(char (&out)[kPathCapacity], const char* path);
} // namespace NZyrEngine
