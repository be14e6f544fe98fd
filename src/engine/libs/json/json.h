#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

// jansson's value type; the database keeps pointers to it only.
struct json_t;

namespace NZyrEngine
{
class CAllocator;
class CFastAllocator;
class CString;
template <class T> class CSymbolHashTable;

// Kind codes the database reports for the value at a path.
enum EJsonType : i32
{
    kJsonNone = 0,
    kJsonString = 1,
    kJsonInteger = 2,
    kJsonReal = 3,
    kJsonBool = 4,
    kJsonArray = 5,
    kJsonObject = 6,
};

// Category of a text that jansson could not parse.
inline constexpr const char* kJsonFormatError = "Json Format Error";
// Longest name or index segment of a path, in characters; longer segments are refused.
constexpr u64 kJsonMaxSegmentLength = 1023;
// Largest array index a setter pads up to; larger ones are refused.
constexpr u64 kJsonMaxPaddedIndex = (1ull << 24) - 1;

// A JSON document held as a jansson value tree and addressed by text paths:
// names joined by '|' with bracketed decimal indexes (a|b[3]|c). One leading
// '|' or '[' is ignored and the empty path is the root. Getters take a default
// and never fail; setters create the containers on the way and return an error
// code when they refuse. BuildCache freezes the database into a read-only mode
// in which every path of the tree is found by its symbol.
class CJson
{
public:
    // The owned reference to the root value; null for an empty database.
    json_t* root = nullptr;
    // Symbol of every path to its value while cached (the database is then read-only); null in tree mode.
    CSymbolHashTable<json_t*>* cache = nullptr;

    CJson() = default;
    // Drops the cache and releases the tree.
    ~CJson();
    CJson(const CJson&) = delete;
    CJson& operator=(const CJson&) = delete;

    // ---- Reading (tree or cached mode) ----

    // The value at path or null; report composes a diagnostic on failure (see GetLastDiagnostic).
    json_t* Lookup(const char* path, i32 report = 0) const;
    // 1 for true, 0 for false; def for any other kind or no value.
    i32 GetBool(const char* path, i32 def, i32 report = 0) const;
    // The integer at path; def otherwise (a real is not converted).
    i64 GetInt(const char* path, i64 def, i32 report = 0) const;
    // The real at path; def otherwise (an integer is not converted).
    f64 GetReal(const char* path, f64 def, i32 report = 0) const;
    // GetReal narrowed to f32.
    f32 GetFloat(const char* path, f32 def, i32 report = 0) const;
    // The string's text inside the tree (valid until the tree changes); def otherwise.
    const char* GetString(const char* path, const char* def, i32 report = 0) const;
    // A string's symbol (name recorded) or an integer's value as a symbol; def otherwise.
    CSymbol64 GetSymbol(const char* path, CSymbol64 def, i32 report = 0) const;
    // A string through SoundIdFromName, an integer's low 32 bits; def otherwise.
    u32 GetSoundId(const char* path, u32 def, i32 report = 0) const;
    // Members of an object or elements of an array; 0 otherwise.
    u64 GetCount(const char* path) const;
    // Kind code of the value at path (kJsonNone also for JSON null).
    i32 GetType(const char* path) const;
    // 1 when any value, null included, is at path.
    i32 HasPath(const char* path) const;
    // 1 when the value at path is true or false.
    i32 IsBool(const char* path) const;
    // 1 when the value at path is an integer.
    i32 IsInteger(const char* path) const;
    // 1 when the value at path is a real.
    i32 IsReal(const char* path) const;
    // 1 when the value at path is an integer or a real.
    i32 IsNumber(const char* path) const;
    // 1 when the value at path is a string.
    i32 IsString(const char* path) const;
    // 1 when the value at path is JSON null.
    i32 IsNull(const char* path) const;
    // The first member of the object at path (iterator null) or the member after iterator; null at the end.
    void* IterateMembers(const char* path, void* iterator) const;
    // Key text of a member; null for a null iterator.
    static const char* GetMemberKey(void* iterator);
    // Kind code of a member's value; kJsonNone for a null iterator.
    static i32 GetMemberType(void* iterator);

    // ---- Reading by path symbol (cached mode only; defaults otherwise) ----

    // The symbol under which the cache keeps path: its text after one leading '|' or '[' ("|" for the root).
    static CSymbol64 PathSymbol(const char* path);
    // As GetBool.
    i32 GetCachedBool(CSymbol64 pathSymbol, i32 def) const;
    // As GetInt.
    i64 GetCachedInt(CSymbol64 pathSymbol, i64 def) const;
    // A real narrowed to f32; def otherwise.
    f32 GetCachedFloat(CSymbol64 pathSymbol, f32 def) const;
    // As GetString.
    const char* GetCachedString(CSymbol64 pathSymbol, const char* def) const;
    // As GetSymbol.
    CSymbol64 GetCachedSymbol(CSymbol64 pathSymbol, CSymbol64 def) const;
    // A string through SoundIdFromName; every other kind gives def.
    u32 GetCachedSoundId(CSymbol64 pathSymbol, u32 def) const;
    // As GetCount.
    u64 GetCachedCount(CSymbol64 pathSymbol) const;
    // As GetType.
    i32 GetCachedType(CSymbol64 pathSymbol) const;

    // ---- Writing (tree mode only) ----
    // Each setter may replace only an absent or null value or one of its own kind; a refusal leaves the
    // value as it was (containers built on the way stay) and returns an error code.

    // Stores true (value non-zero) or false.
    ErrCode SetBool(const char* path, i32 value);
    // Stores an integer.
    ErrCode SetInt(const char* path, i64 value);
    // Stores the symbol's 64-bit value as an integer.
    ErrCode SetSymbol(const char* path, CSymbol64 value);
    // Stores the integer at path (0 when absent or not an integer) plus delta; an overflow is refused.
    ErrCode AddInt(const char* path, i64 delta);
    // Stores a real; a value that is not finite is refused.
    ErrCode SetReal(const char* path, f64 value);
    // SetReal of the value widened to f64.
    ErrCode SetFloat(const char* path, f32 value);
    // Stores a copy of a UTF-8 text.
    ErrCode SetString(const char* path, const char* text);
    // Stores null, whatever the old kind.
    ErrCode SetNull(const char* path);
    // Deletes an object member or turns an array element into null; the empty path releases the whole tree.
    // A missing value changes nothing and is not an error.
    ErrCode Remove(const char* path, i32 report = 0);
    // Deletes element index of the array at path, moving later elements down by one.
    ErrCode RemoveArrayElement(const char* path, u64 index, i32 report = 0);

    // ---- Whole document ----

    // Replaces the document with the parsed text (length bytes), a leading UTF-8 byte-order mark skipped; empty
    // text empties it. On a parse error the old tree is kept and a "Json Format Error" code is returned. Leaves
    // cached mode in every case.
    ErrCode ParseText(const char* text, u64 length);
    // With strip, StripComments on the caller's buffer first, then ParseText.
    ErrCode ParseBuffer(char* text, u64 length, i32 strip);
    // ParseBuffer on the string's text (modified in place when stripping).
    ErrCode ParseString(CString* text, i32 strip);
    // Reads a whole file and parses it as ParseBuffer does.
    ErrCode LoadFile(const char* path, i32 strip);
    // Writes the dump (keys sorted with sortKeys, indented by 4 with indent, else compact) to a file.
    ErrCode SaveFile(const char* path, i32 sortKeys, i32 indent) const;
    // Replaces out's text with the dump; align pads the compact text after every comma to 8-character steps.
    // An empty database dumps as "{}". An error code when memory ran out (out is then empty).
    ErrCode Dump(CString* out, i32 sortKeys, i32 indent, i32 align) const;
    // Replaces the document with a copy of source made through its compact dump (reals keep 8 digits).
    ErrCode CopyFrom(const CJson& source);
    // Enters cached mode: every path of the tree found by its symbol; writes are refused until DropCache.
    // A document with more paths than the cache can hold stays in tree mode and gets an error code.
    ErrCode BuildCache();
    // Leaves cached mode; the tree is kept.
    void DropCache();
    // While cached, a number given by the BuildCache that entered cached mode, never given to another cached state
    // of any document in this process (so a reader may keep what it read under it); 0 in tree mode.
    u64 CacheGeneration() const { return cache != nullptr ? m_cacheGeneration : 0; }
    // Removes comments and trailing commas in place; *length is updated, and the text is NUL-terminated
    // when it got shorter.
    static void StripComments(char* text, u64* length);

    // The last diagnostic that a call with the report flag composed on this thread ("" when none).
    static const char* GetLastDiagnostic();

    // ---- The JSON heap ----

    // Mode 1: jansson and the caches allocate from a fast heap ("Json Fast Heap") with size classes
    // 2^smallestShift .. 2^largestShift bytes holding blockCounts[i] blocks each, over parent, locking its
    // operations when locking is set. Mode 0: the C runtime heap. Refused while a heap is installed, and for
    // mode 1 while values allocated from the C runtime heap are alive.
    static ErrCode InstallHeap(u32 mode, u64 smallestShift, u64 largestShift, const u64* blockCounts,
                               CAllocator* parent, i32 locking);
    // Gives jansson back the C runtime heap and destroys the fast heap; refused while any of its blocks is live.
    static ErrCode ReleaseHeap();
    // The heap mode: 0 (C runtime heap) or 1 (fast heap).
    static u32 GetHeapMode();
    // The fast heap while installed, else null.
    static CFastAllocator* GetHeap();

private:
    u64 m_cacheGeneration = 0;
    json_t* LookupCached(const char* path, const char* rest, i32 report) const;
    json_t* FindCached(CSymbol64 pathSymbol) const;
    ErrCode Store(const char* path, i32 kind, i64 integer, f64 real, const char* text);
    ErrCode RefuseCached(const char* path) const;
};

// A 1,024-character text, NUL-terminated and zero-filled behind the text.
struct SPathText1024
{
    char text[1024];
};

// base followed by suffix, cut to 1,023 characters; *whole (when given) tells whether nothing was cut.
SPathText1024 JoinPath1024(const char (&base)[1024], const char* suffix, bool* whole = nullptr);
} // namespace NZyrEngine
