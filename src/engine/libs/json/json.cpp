// The database as a whole: parsing, comment stripping, dumping, files,
// copying and the path cache.
#include "json/json.h"

#include "containers/error.h"
#include "containers/fixed_string.h"
#include "containers/symbol_hash_table.h"
#include "containers/text.h"
#include "containers/text_string.h"
#include "io/file_stream.h"
#include "json/json_internal.h"

#include <atomic>
#include <cstring>
#include <new>

namespace NZyrEngine
{
using namespace NJsonDetail;

namespace
{
using CPathCache = CSymbolHashTable<json_t*>;

constexpr u32 kCacheNodesPerPage = 256;

// These four characters are all the white space JSON allows between tokens.
bool IsBlank(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
}

// Replaces with a blank every comma outside a string that only white space separates from a closing ']' or '}'.
void BlankTrailingCommas(char* text, u64 length)
{
    bool inString = false;
    for (u64 i = 0; i < length; ++i)
    {
        const char ch = text[i];
        if (inString)
        {
            // Step over the escaped character, so that an escaped quote does not end the string.
            if (ch == '\\')
                ++i;
            else if (ch == '"')
                inString = false;
            continue;
        }
        if (ch == '"')
            inString = true;
        else if (ch == ',')
        {
            // In "[1, 2, ]" the comma at index 5 is followed by a blank and then the bracket at
            // index 7, so it is blanked. In "[1,,]" the first comma is followed by another comma
            // and stays, so the parser still refuses the text. Writing a blank instead of removing
            // the comma keeps the length and the error columns unchanged.
            u64 next = i + 1;
            while (next < length && IsBlank(text[next]))
                ++next;
            if (next < length && (text[next] == ']' || text[next] == '}'))
                text[i] = ' ';
        }
    }
}

// Collects jansson's output; remembers when the string could not grow.
struct SDumpSink
{
    CString* out;
    bool complete;
};

int AppendChunk(const char* buffer, size_t size, void* data)
{
    auto* sink = static_cast<SDumpSink*>(data);
    const u64 before = sink->out->GetLength();
    // The string's length is the test for success: if it grew by less than size, memory ran out.
    // The non-zero return then makes jansson stop the dump.
    sink->out->Append(buffer, size);
    if (sink->out->GetLength() != before + size)
    {
        sink->complete = false;
        return -1;
    }
    return 0;
}

// Appends the compact text cut after every comma outside a string, each piece but the last padded with
// blanks to a multiple of 8 characters; false when out could not grow.
bool AppendAligned(CString* out, const char* text, u64 length)
{
    // Eight blanks are enough, since the padding is at most 7.
    static constexpr char kBlanks[] = "        ";
    u64 pieceStart = 0;
    bool inString = false;
    for (u64 i = 0; i < length; ++i)
    {
        const char ch = text[i];
        if (inString)
        {
            if (ch == '\\')
                ++i;
            else if (ch == '"')
                inString = false;
            continue;
        }
        if (ch == '"')
            inString = true;
        else if (ch == ',')
        {
            // The piece includes its comma. For {"a":1,"b":2} the first piece has 7 characters and
            // gets 1 blank; a piece of 8 gets none because of the outer remainder. Blanks after a
            // comma are plain white space to a parser, so the document stays the same.
            const u64 pieceLength = i + 1 - pieceStart;
            const u64 padding = (8 - pieceLength % 8) % 8;
            const u64 before = out->GetLength();
            out->Append(text + pieceStart, pieceLength);
            out->Append(kBlanks, padding);
            if (out->GetLength() != before + pieceLength + padding)
                return false;
            pieceStart = i + 1;
        }
    }
    const u64 before = out->GetLength();
    out->Append(text + pieceStart, length - pieceStart);
    return out->GetLength() == before + (length - pieceStart);
}

// Stores value under the symbol of path and visits its members and elements; false when the cache is full.
bool AddToCache(CPathCache* table, json_t* value, CString* path)
{
    // For {"a":{"b":[5]}} the entries are "|" for the root, then "a", "a|b" and "a|b[0]". The text
    // hashed here must stay the same as the one PathSymbol uses, or lookups by symbol miss.
    const char* rest = SkipLead(path->CStr());
    json_t** slot = table->FindOrAdd(CSymbol64::HashString(*rest != '\0' ? rest : "|", CSymbol64::kEmpty, 1));
    if (slot == nullptr)
        return false;
    *slot = value;
    // One path string is shared by the whole recursion. Each child appends its segment and the
    // path is cut back to this mark before the next one.
    const i64 mark = static_cast<i64>(path->GetLength());
    if (json_is_object(value))
    {
        for (void* it = json_object_iter(value); it != nullptr; it = json_object_iter_next(value, it))
        {
            const char* key = json_object_iter_key(it);
            const u64 keyLength = json_object_iter_key_len(it);
            // Leaving out such a key also leaves out everything below it.
            if (IsUnaddressableKey(key, keyLength))
                continue;
            path->AppendChar('|');
            path->Append(key, keyLength);
            const bool added = AddToCache(table, json_object_iter_value(it), path);
            path->Truncate(mark);
            if (!added)
                return false;
        }
    }
    else if (json_is_array(value))
    {
        const u64 count = json_array_size(value);
        for (u64 i = 0; i < count; ++i)
        {
            // The largest 64-bit index has 20 digits, so with brackets and NUL it needs 23 bytes.
            char index[32];
            FormatString(index, sizeof(index), "[%llu]", static_cast<unsigned long long>(i));
            path->Append(index);
            const bool added = AddToCache(table, json_array_get(value, i), path);
            path->Truncate(mark);
            if (!added)
                return false;
        }
    }
    return true;
}
} // namespace

CJson::~CJson()
{
    // The cache points at values inside the tree, so it goes before the tree does.
    DropCache();
    CJsonAllocatorScope scope;
    json_decref(root);
    root = nullptr;
}

ErrCode CJson::ParseText(const char* text, u64 length)
{
    // A leading UTF-8 byte-order mark (as some editors save files) is not part of the document.
    static constexpr char kUtf8ByteOrderMark[] = "\xEF\xBB\xBF";
    // The array also holds a terminating NUL, which is not part of the 3-byte mark.
    constexpr u64 kByteOrderMarkLength = sizeof(kUtf8ByteOrderMark) - 1;
    if (text != nullptr && length >= kByteOrderMarkLength &&
        MemCompare(text, kUtf8ByteOrderMark, kByteOrderMarkLength) == 0)
    {
        text += kByteOrderMarkLength;
        length -= kByteOrderMarkLength;
    }
    // Dropped before parsing, so a text that fails to parse also ends cached mode. The cached
    // pointers would otherwise outlive the tree released below.
    DropCache();
    CJsonAllocatorScope scope;
    if (text == nullptr || length == 0)
    {
        json_decref(root);
        root = nullptr;
        return kOk;
    }
    json_error_t error;
    // A key given twice in one object is an error here. Without a flag to decode any value,
    // jansson accepts just an object or an array as the root.
    json_t* parsed = json_loadb(text, length, JSON_REJECT_DUPLICATES, &error);
    // The old root has not been touched yet, so the document survives the error. jansson reports
    // an unknown line or column as -1, which is shown as 0 instead of a huge unsigned number.
    if (parsed == nullptr)
        return ZYR_RAISE(kJsonFormatError, "Json Format Error: %s - [%s] line: %llu column: %llu", error.text,
                         error.source, static_cast<unsigned long long>(error.line > 0 ? error.line : 0),
                         static_cast<unsigned long long>(error.column > 0 ? error.column : 0));
    json_decref(root);
    root = parsed;
    return kOk;
}

ErrCode CJson::ParseBuffer(char* text, u64 length, i32 strip)
{
    // The caller's buffer is changed even if the parse then fails, and the shortened length stays
    // local to this call.
    if (strip != 0 && text != nullptr)
        StripComments(text, &length);
    return ParseText(text, length);
}

ErrCode CJson::ParseString(CString* text, i32 strip)
{
    if (text == nullptr || text->GetLength() == 0)
        return ParseText(nullptr, 0);
    if (strip == 0)
        return ParseText(text->CStr(), text->GetLength());
    // A view's text belongs to someone else: strip a copy of it.
    CString copy;
    CString* target = text;
    if (text->IsView())
    {
        copy.Assign(text->CStr());
        if (copy.GetLength() != text->GetLength())
            return ZYR_RAISE(kCodeError, "Json: no memory to copy a text of %llu bytes.",
                             static_cast<unsigned long long>(text->GetLength()));
        target = &copy;
    }
    // Stripping writes straight into the string's buffer, so the string learns its new length
    // through Truncate.
    u64 length = target->GetLength();
    StripComments(target->Data(), &length);
    target->Truncate(static_cast<i64>(length));
    return ParseText(target->CStr(), length);
}

ErrCode CJson::LoadFile(const char* path, i32 strip)
{
    if (path == nullptr)
        return ZYR_RAISE(kCodeError, "Json: a file load needs a path.");
    CString text;
    // A failed read returns before any parsing, so the document and its cache stay as they were.
    if (const ErrCode code = LoadTextFile(&text, path); code != kOk)
        return code;
    return ParseString(&text, strip);
}

ErrCode CJson::SaveFile(const char* path, i32 sortKeys, i32 indent) const
{
    if (path == nullptr)
        return ZYR_RAISE(kCodeError, "Json: a file save needs a path.");
    // The whole dump is made in memory first, so a failed dump never reaches the file.
    CString text;
    if (const ErrCode code = Dump(&text, sortKeys, indent, 0); code != kOk)
        return code;
    return SaveTextFile(text, path);
}

ErrCode CJson::Dump(CString* out, i32 sortKeys, i32 indent, i32 align) const
{
    out->Assign("");
    // This also covers a null root.
    if (!json_is_object(root) && !json_is_array(root))
    {
        out->Assign("{}");
        return out->GetLength() == 2 ? kOk : ZYR_RAISE(kCodeError, "Json: no memory for the dump.");
    }
    // Alignment applies to compact output alone; with indent set, align is ignored. The aligned
    // form needs the finished compact text, so jansson then writes to a temporary string.
    const bool aligned = align != 0 && indent == 0;
    CString compact;
    SDumpSink sink{aligned ? &compact : out, true};
    // Reals are written with 8 significant digits, so 0.123456789 comes out as 0.12345679.
    const size_t flags =
        JSON_REAL_PRECISION(8) | (sortKeys != 0 ? JSON_SORT_KEYS : 0) | (indent != 0 ? JSON_INDENT(4) : JSON_COMPACT);
    int result = 0;
    {
        CJsonAllocatorScope scope;
        result = json_dump_callback(root, &AppendChunk, &sink, flags);
    }
    if (result == 0 && sink.complete && aligned)
        sink.complete = AppendAligned(out, compact.CStr(), compact.GetLength());
    if (result != 0 || !sink.complete)
    {
        // Clear what was already appended, so that a caller cannot mistake a cut text for a whole
        // document.
        out->Assign("");
        return ZYR_RAISE(kCodeError, "Json: no memory for the dump.");
    }
    return kOk;
}

ErrCode CJson::CopyFrom(const CJson& source)
{
    // Going through text gives a copy that shares no values with source. An empty source dumps as
    // "{}", so the copy then holds an empty object and not a null root.
    CString text;
    if (const ErrCode code = source.Dump(&text, 0, 0, 1); code != kOk)
        return code;
    return ParseText(text.CStr(), text.GetLength());
}

ErrCode CJson::BuildCache()
{
    DropCache();
    CJsonAllocatorScope scope;
    CAllocator* allocator = GetCurrentAllocator();
    // DropCache frees this block through the allocator the table reports, so the block and the
    // table must use the same one.
    void* memory = allocator != nullptr ? allocator->Allocate(sizeof(CPathCache)) : nullptr;
    if (memory == nullptr)
        return ZYR_RAISE(kCodeError, "Json: no memory for the path cache.");
    SSymbolHashTableSettings settings;
    settings.nodesPerPage = kCacheNodesPerPage;
    auto* table = new (memory) CPathCache(settings);
    bool complete = true;
    // An empty database still enters cached mode, with an empty table.
    if (root != nullptr)
    {
        CString path;
        complete = AddToCache(table, root, &path);
    }
    // The cache member is still null here, so a failure leaves the database in tree mode with its
    // tree intact.
    if (!complete)
    {
        table->~CPathCache();
        allocator->Free(memory);
        return ZYR_RAISE(kDataError, "Json: the document has more paths than the cache can hold (%u).",
                         static_cast<unsigned>(CPathCache::kMaxNodes));
    }
    cache = table;
    // The counter is shared by all databases and the first number handed out is 1, which keeps 0
    // free for tree mode. Relaxed order is enough, because the numbers only have to be unique.
    static std::atomic<u64> s_generations{0};
    m_cacheGeneration = s_generations.fetch_add(1, std::memory_order_relaxed) + 1;
    return kOk;
}

void CJson::DropCache()
{
    if (cache == nullptr)
        return;
    // Fetched first, because the table cannot be asked once it is destroyed.
    CAllocator* allocator = cache->GetAllocator();
    cache->~CPathCache();
    allocator->Free(cache);
    cache = nullptr;
}

void CJson::StripComments(char* text, u64* length)
{
    if (text == nullptr || length == nullptr)
        return;
    const u64 size = *length;
    // The text is compacted in place. A step never writes more characters than it reads, so write
    // cannot overtake read and overwrite text not yet seen.
    u64 read = 0;
    u64 write = 0;
    char quote = '\0';
    bool inBlock = false;
    while (read < size)
    {
        const char ch = text[read];
        const char next = read + 1 < size ? text[read + 1] : '\0';
        if (inBlock)
        {
            // Only "*/" ends a block comment; its lines are kept so that line numbers stay right.
            if (ch == '*' && next == '/')
            {
                inBlock = false;
                read += 2;
                continue;
            }
            // A block comment that is never closed swallows the rest of the text except its line
            // breaks.
            if (ch == '\n')
                text[write++] = ch;
            ++read;
            continue;
        }
        // Either quote character opens a string, and the same one closes it; the other kind inside
        // is plain text. Comment marks inside a string, as in "a//b", are therefore kept.
        if (ch == '"' || ch == '\'')
        {
            if (quote == '\0')
                quote = ch;
            else if (ch == quote)
                quote = '\0';
            text[write++] = ch;
            ++read;
            continue;
        }
        if (ch == '\\')
        {
            // Copy the escaped character along with its backslash, so that an escaped quote does
            // not change the quote state. A backslash at the very end has nothing to copy.
            text[write++] = ch;
            ++read;
            if (read < size)
                text[write++] = text[read++];
            continue;
        }
        if (ch == '/' && quote == '\0' && next == '/')
        {
            // The comment and its line break are replaced by one line break, so later lines keep
            // their numbers. A comment that ends the text without one gains one.
            read += 2;
            while (read < size && text[read] != '\n')
                ++read;
            if (read < size)
                ++read;
            text[write++] = '\n';
            continue;
        }
        if (ch == '/' && quote == '\0' && next == '*')
        {
            inBlock = true;
            read += 2;
            continue;
        }
        text[write++] = ch;
        ++read;
    }
    BlankTrailingCommas(text, write);
    // Without this test a text that kept its length would get its NUL one byte past the end of the
    // buffer.
    if (write < size)
        text[write] = '\0';
    *length = write;
}

SPathText1024 JoinPath1024(const char (&base)[1024], const char* suffix, bool* whole)
{
    SPathText1024 result;
    CopyFixedString(result.text, sizeof(result.text), base);
    const u64 baseLength = StrLengthN(base, sizeof(base));
    // A longer suffix counts as 1024, which is already enough to fail the test for whole.
    const u64 suffixLength = suffix != nullptr ? StrLengthN(suffix, sizeof(result.text)) : 0;
    if (suffix != nullptr)
        AppendFixedString(result.text, sizeof(result.text), suffix, CString::kNoLimit);
    // The sum must leave room for the NUL: a base of 1000 with a suffix of 23 characters is whole,
    // with 24 it is cut.
    if (whole != nullptr)
        *whole = baseLength + suffixLength < sizeof(result.text);
    return result;
}
} // namespace NZyrEngine
