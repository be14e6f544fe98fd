/*
 * Maps symbols to folder paths and takes paths apart. AddAlias stores each folder already joined,
 * normalised and ending in a separator, so resolving only appends a name or hash and the
 * extension. The aliases stay sorted by signed symbol value, because adding, releasing and finding
 * all go through the same binary search. MakeAliasPath works on the database given to SetPathDb
 * and yields an empty string before that call.
 */
#include "os/path_db.h"

#include "containers/fixed_string.h"
#include "containers/text.h"
#include "os/sys_file.h"
#include "os/sys_os.h"

namespace NZyrEngine
{
namespace
{
CPathDb* g_pathDb = nullptr;
constexpr char kSeparator = '\\';

bool IsSeparatorChar(char ch)
{
    // Counting '|' as a separator lets AddAlias join with it and leave the conversion to
    // NormalizePath.
    return ch == '\\' || ch == '/' || ch == '|' || ch == '~';
}
} // namespace

CPathDb* GetPathDb()
{
    return g_pathDb;
}

void SetPathDb(CPathDb* db)
{
    g_pathDb = db;
}

char GetPathSeparator()
{
    return kSeparator;
}

CPathDb::CPathDb()
{
    MemFill(roots, 0, sizeof(roots));
}

void CPathDb::InitRoots(const char* dataFolderName)
{
    const char sep = kSeparator;
    char data[kPathCapacity];
    CopyString512(data, dataFolderName != nullptr && StrLengthN(dataFolderName, kPathCapacity) != 0 ? dataFolderName
                                                                                                    : "_data");
    CopyString512(roots[kRootDataName], data);
    CopyString512(roots[kRootProject], CSysOs::GetProjectRoot());
    const char* p = roots[kRootProject];
    const unsigned long long build = kDataBuildNumber;
    FormatString512(roots[kRootContent], "%s%ccontent", p, sep);
    FormatString512(roots[kRootScripts], "%s%cscripts", p, sep);
    FormatString512(roots[kRootSourceDb], "%s%csourcedb", p, sep);
    // With the default name this gives project\_data\5802625681. It must be filled before the two
    // win7 data roots, which extend it, just as the net cache and scripts roots precede theirs.
    FormatString512(roots[kRootDataBuild], "%s%c%s%c%llu", p, sep, data, sep, build);
    FormatString512(roots[kRootLocal], "%s%c_local", p, sep);
    FormatString512(roots[kRootNetCache], "%s%c%s%cnetcache%c%llu", p, sep, data, sep, sep, build);
    FormatString512(roots[kRootNetCacheWin7], "%s%cwin7", roots[kRootNetCache], sep);
    FormatString512(roots[kRootDataWin7], "%s%cwin7", roots[kRootDataBuild], sep);
    FormatString512(roots[kRootDataWin7Bin], "%s%cwin7%cbin", roots[kRootDataBuild], sep, sep);
    FormatString512(roots[kRootScriptsAttr], "%s%czyrattr", roots[kRootScripts], sep);
    // Unlike the other roots built here, this one ends in a separator.
    FormatString512(roots[kRootBinPs4], "%s%cbin%cps4%c", p, sep, sep, sep);
    initialised = 1;
}

bool CPathDb::Search(CSymbol64 symbol, u64* index) const
{
    u64 lo = 0;
    u64 hi = aliases.Count();
    while (lo < hi)
    {
        const u64 mid = lo + (hi - lo) / 2;
        // The order is signed, so a symbol with its top bit set sorts before those without it. For
        // keys -5, 3, 9 and symbol 4, lo moves to 2, then hi to 2, and the miss reports index 2,
        // where AddAlias inserts to keep the order.
        const i64 key = aliases[mid].symbol.Signed();
        if (key < symbol.Signed())
            lo = mid + 1;
        else if (key > symbol.Signed())
            hi = mid;
        else
        {
            *index = mid;
            return true;
        }
    }
    *index = lo;
    return false;
}

void CPathDb::AddAlias(CSymbol64 symbol, const char* root, const char* name, u64 value, const char* extension)
{
    u64 index = 0;
    if (Search(symbol, &index))
    {
        ++aliases[index].references;
        return;
    }
    SPathAlias record;
    record.symbol = symbol;
    CopyString512(record.root, root);
    CopyString512(record.name, name);
    CopyString512(record.extension, extension);
    record.value = value;
    record.references = 0;
    FormatString512(record.path, "%s|%s", record.root, record.name);
    if (record.path[0] != '\0' && !StrEndsWithChar(record.path, '|', 1))
        AppendChar512(record.path, '|');
    NormalizePath(record.name);
    NormalizePath(record.path);
    // The index refers to the new record only if the insertion succeeded, so the first reference
    // is counted after it.
    if (aliases.InsertAt(index, record))
        aliases[index].references = 1;
}

void CPathDb::ReleaseAlias(CSymbol64 symbol)
{
    u64 index = 0;
    if (!Search(symbol, &index))
        return;
    // The count is unsigned, so the test keeps it from wrapping below zero.
    if (aliases[index].references > 0)
        --aliases[index].references;
    if (aliases[index].references == 0)
        aliases.RemoveAt(index, 1);
}

const SPathAlias* CPathDb::FindAlias(CSymbol64 symbol) const
{
    u64 index = 0;
    // The pointer leads into the array itself, so don't keep it across an AddAlias or
    // ReleaseAlias.
    return Search(symbol, &index) ? &aliases[index] : nullptr;
}

bool CPathDb::ResolvePath(CSymbol64 symbol, const char* name, char (&out)[kPathCapacity]) const
{
    const SPathAlias* alias = FindAlias(symbol);
    if (alias == nullptr)
        return false;
    // No separator is needed, as the stored path ends in one. The name is appended as given;
    // MakeAliasPath normalises the result afterwards.
    FormatString512(out, "%s%s", alias->path, name != nullptr ? name : "");
    if (alias->extension[0] != '\0')
        AppendString512(out, alias->extension);
    return true;
}

bool CPathDb::ResolveHashedPath(CSymbol64 symbol, u64 hash, char (&out)[kPathCapacity]) const
{
    const SPathAlias* alias = FindAlias(symbol);
    if (alias == nullptr)
        return false;
    FormatString512(out, "%s%016llx", alias->path, static_cast<unsigned long long>(hash));
    if (alias->extension[0] != '\0')
        AppendString512(out, alias->extension);
    return true;
}

bool CPathDb::GetAliasValue(CSymbol64 symbol, u64* out) const
{
    // An alias may itself hold the value ~0, so only the return value tells a miss for certain.
    const SPathAlias* alias = FindAlias(symbol);
    *out = alias != nullptr ? alias->value : ~0ull;
    return alias != nullptr;
}

void CPathDb::LinkSymbol(CSymbol64 symbol, u64 value)
{
    // Links live apart from the aliases; adding or releasing an alias leaves them alone.
    links.Insert(symbol.Signed(), value);
}

bool CPathDb::FindLink(CSymbol64 symbol, u64* out)
{
    return links.Find(symbol.Signed(), out);
}

char* MakeAliasPath(char (&out)[kPathCapacity], const char* name, CSymbol64 alias)
{
    // ResolvePath leaves out untouched on a miss, so clearing it first is what makes the result
    // empty.
    MemFill(out, 0, sizeof(out));
    if (g_pathDb != nullptr && g_pathDb->ResolvePath(alias, name, out))
        NormalizePath(out);
    return out;
}

void NormalizePathSeparators(char (&path)[kPathCapacity], char separator)
{
    char sep = separator != 0 ? separator : kSeparator;
    u64 start = 0;
    // A leading double backslash, as in a network path, is skipped so that it isn't collapsed, and
    // it forces the backslash whatever separator was asked for.
    if (path[0] == '\\' && path[1] == '\\')
    {
        sep = '\\';
        start = 2;
    }
    const u64 length = StrLengthN(path, kPathCapacity - 1);
    for (u64 i = start; i < length; ++i)
        if (IsSeparatorChar(path[i]))
            path[i] = sep;
    u64 write = start;
    for (u64 read = start; read < length; ++read)
    {
        // Compacts in place, write never passing read: a//b|c becomes a\\b\c, then a\b\c. The
        // write > start test prevents a look before the buffer or into the kept prefix.
        if (path[read] == sep && write > start && path[write - 1] == sep)
            continue;
        path[write++] = path[read];
    }
    MemFill(path + write, 0, kPathCapacity - write);
}

void NormalizePath(char (&path)[kPathCapacity])
{
    NormalizePathSeparators(path, 0);
}

void PathFileName(char (&out)[kPathCapacity], const char* path)
{
    // Only backslashes are searched for, so normalise a path with forward slashes first. A path
    // ending in a backslash gives an empty name.
    const i64 slash = StrFindLastChar(path, kSeparator, 0, ~0ull);
    CopyString512(out, slash < 0 ? path : path + slash + 1);
}

void PathFileTitle(char (&out)[kPathCapacity], const char* path)
{
    PathFileName(out, path);
    // The full path is tested, so a folder named v1.2 keeps its whole name. For files, a.tar.gz
    // becomes a.tar and .cfg becomes empty.
    if (CSysFile::IsDirectory(path))
        return;
    const i64 dot = StrFindLastChar(out, '.', 0, ~0ull);
    if (dot >= 0)
        MemFill(out + dot, 0, kPathCapacity - static_cast<u64>(dot));
}

void PathParent(char (&out)[kPathCapacity], const char* path)
{
    // The output is cleared before path is read, so path must not point into it.
    MemFill(out, 0, sizeof(out));
    const i64 slash = StrFindLastChar(path, kSeparator, 0, ~0ull);
    // A backslash at index 0 counts as no parent, so \a gives an empty result.
    if (slash > 0)
        StrCopyN(out, path, static_cast<u64>(slash) + 1 > kPathCapacity ? kPathCapacity : static_cast<u64>(slash) + 1);
}
} // namespace NZyrEngine
