#pragma once
// State that every VM of one family shares: interned strings, the root and constant tables, the
// default delegates of the built-in types, the hooks and the list of collectable objects.

#include "squirrel/sq_object.h"

#include <cstdint>
#include <cstring>

namespace NZyrEngine
{
struct SSqShared
{
    SqVec<SSqString*> m_strings; // intern buckets (power of two)
    SQInteger m_stringCount = 0;
    SSqCollectable* m_objects = nullptr; // every live collectable object
    SSqValue m_root;
    SSqValue m_consts;
    SSqValue m_tableDelegate;
    SSqValue m_arrayDelegate;
    SSqValue m_stringDelegate;
    SSqValue m_numberDelegate;
    SSqValue m_closureDelegate;
    SSqValue m_generatorDelegate;
    SSqValue m_threadDelegate;
    SSqValue m_blobClass; // set when the blob library is registered
    SSqValue m_outOfMemory; // made up front: reporting exhausted memory must not allocate
    SQPRINTFUNCTION m_print = nullptr;
    SQPRINTFUNCTION m_errorPrint = nullptr;
    SQCOMPILERERROR m_compileError = nullptr;
    SQUserPointer m_foreign = nullptr;
    SSqCollectable* m_freeQueue = nullptr; // objects whose last reference went, waiting to be freed
    bool m_freeing = false;                // FreeCollectable is emptying the queue
    // Freed arrays kept for reuse, linked through m_nextFree: off the object list, no references held, their
    // element storage kept when small. At most kArrayPoolLimit; freed with the shared state.
    SSqArray* m_arrayPool = nullptr;
    int m_arrayPoolCount = 0;
    static constexpr int kArrayPoolLimit = 256;
    std::uint64_t m_tableLayouts = 0; // the last layout token given to a table (see SSqTable::m_layout)
    int m_threadNesting = 0; // native call levels of the VMs waiting on a script's thread.call or wakeup

    SSqShared();
    ~SSqShared();
    void Link(SSqCollectable* o);
    void Unlink(SSqCollectable* o);
    // Frees a collectable object whose last reference went, and what that frees in turn.
    void FreeCollectable(SSqCollectable* o);
    void FreeEverything(); // breaks every cycle and frees every collectable object and the array pool
    // A new empty array from the pool, linked as a live object; null when the pool is empty.
    SSqArray* TakePooledArray();
    // Collectable objects that nothing outside the object graph leads to: cycles no stack, root,
    // host reference or other live object reaches.
    void FindUnreachable(SqVec<SSqCollectable*>& unreachable);
    SQInteger CollectGarbage();
    // Frees objects that may hold each other: empties them all, then drops them.
    static void BreakAndRelease(const SqVec<SSqCollectable*>& objects); // frees the unreachable objects; returns how many there were
    SSqValue String(const char* s, SQInteger length = -1);

    // The interned string of a host's text of length bytes. Hosts push the same names (often the same
    // literals) again and again, so the string last made from each text address is kept in a small
    // table; an entry is used only when its bytes still match, and a string that dies clears its entry.
    SSqString* ApiString(const char* s, SQInteger length)
    {
        SSqString* string = ApiStringCached(s, length);
        return string ? string : ApiStringMiss(s, length);
    }
    // The string of the text's entry when the entry still matches the text, else null.
    SSqString* ApiStringCached(const char* s, SQInteger length) const
    {
        const SApiString& entry = m_apiStrings[ApiSlot(s, length)];
        if (entry.m_text != s || entry.m_string->m_length != length)
            return nullptr;
        const char* chars = entry.m_string->m_chars;
        if (length > 32)
            return std::memcmp(chars, s, static_cast<std::size_t>(length)) == 0 ? entry.m_string : nullptr;
        return SameShortText(chars, s, length) ? entry.m_string : nullptr;
    }
    // Whether the length bytes (at most 32) at a and b are equal. Host names are short: they are compared a word
    // at a time, the last word overlapping the one before, with no call and no read past either text.
    static bool SameShortText(const char* a, const char* b, SQInteger length)
    {
        if (length >= 8)
        {
            std::uint64_t differ = 0;
            for (SQInteger i = 0; i + 8 < length; i += 8)
                differ |= LoadWord<std::uint64_t>(a + i) ^ LoadWord<std::uint64_t>(b + i);
            differ |= LoadWord<std::uint64_t>(a + length - 8) ^ LoadWord<std::uint64_t>(b + length - 8);
            return differ == 0;
        }
        if (length >= 4)
            return ((LoadWord<std::uint32_t>(a) ^ LoadWord<std::uint32_t>(b)) |
                    (LoadWord<std::uint32_t>(a + length - 4) ^ LoadWord<std::uint32_t>(b + length - 4))) == 0;
        for (SQInteger i = 0; i < length; ++i)
            if (a[i] != b[i])
                return false;
        return true;
    }
    template <typename TWord> static TWord LoadWord(const char* p)
    {
        TWord word;
        std::memcpy(&word, p, sizeof(word));
        return word;
    }
    SSqString* ApiStringMiss(const char* s, SQInteger length); // interns and takes the text's entry
    // By the address, the length and the first byte: one buffer reused for several names (a path's steps)
    // keeps an entry for each of them.
    static std::size_t ApiSlot(const char* s, SQInteger length)
    {
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(s);
        const std::uintptr_t head = length > 0 ? static_cast<unsigned char>(s[0]) : 0;
        return ((address >> 3) ^ (address >> 11) ^ (static_cast<std::uintptr_t>(length) << 2) ^ head) &
               (kApiStringSlots - 1);
    }
    struct SApiString
    {
        const char* m_text;
        SSqString* m_string;
    };
    static constexpr std::size_t kApiStringSlots = 64;
    SApiString m_apiStrings[kApiStringSlots] = {};
};
} // namespace NZyrEngine
