/*
 * Implements the script values' heap objects and the shared state that owns their bookkeeping.
 * Strings are interned in a hash table, so equal texts share one object. Collectable objects join
 * the shared object list when built and leave it when destroyed; when released they pass through a
 * queue that deletes them one after another. Tables keep a run of integer keys from 0 in a dense
 * array and other keys in open-addressed nodes. Small arrays are recycled through a pool, and at
 * shutdown FreeEverything breaks the remaining cycles before it empties that pool.
 */
#include "squirrel/sq_object.h"

#include "squirrel/sq_shared.h"

#include "memory/poison.h"

#include <cmath>
#include <cstddef>

namespace NZyrEngine
{
// Truncates toward zero and clamps what does not fit, since casting an out-of-range double is
// undefined in C++. The bound is 2^63 itself, because INT64_MAX has no exact double; -2^63 does
// fit, hence the strict comparison there.
SQInteger SqFloatToInteger(double f)
{
    if (std::isnan(f))
        return 0;
    if (f >= 9223372036854775808.0)
        return INT64_MAX;
    if (f < -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<SQInteger>(f);
}

SQInteger SSqValue::ToInteger() const
{
    switch (m_type)
    {
    case OT_INTEGER: return m_int;
    case OT_FLOAT: return SqFloatToInteger(m_float);
    case OT_BOOL: return m_bool ? 1 : 0;
    default: return 0;
    }
}

SQFloat SSqValue::ToFloat() const
{
    switch (m_type)
    {
    case OT_INTEGER: return static_cast<SQFloat>(m_int);
    case OT_FLOAT: return m_float;
    case OT_BOOL: return m_bool ? 1.0f : 0.0f;
    default: return 0.0f;
    }
}

const char* SqTypeName(SQObjectType type)
{
    switch (type)
    {
    case OT_NULL: return "null";
    case OT_INTEGER: return "integer";
    case OT_FLOAT: return "float";
    case OT_BOOL: return "bool";
    case OT_STRING: return "string";
    case OT_TABLE: return "table";
    case OT_ARRAY: return "array";
    case OT_USERDATA: return "userdata";
    case OT_CLOSURE:
    case OT_NATIVECLOSURE: return "function";
    case OT_GENERATOR: return "generator";
    case OT_USERPOINTER: return "userpointer";
    case OT_THREAD: return "thread";
    case OT_FUNCPROTO: return "function";
    case OT_CLASS: return "class";
    case OT_INSTANCE: return "instance";
    case OT_WEAKREF: return "weakref";
    case OT_OUTER: return "outer";
    }
    return "unknown";
}

SSqCollectable::SSqCollectable(SQObjectType type, SSqShared* shared) : SSqRefCounted(type), m_shared(shared)
{
    shared->Link(this);
}

SSqCollectable::~SSqCollectable() { m_shared->Unlink(this); }

void SSqCollectable::Destroy() { m_shared->FreeCollectable(this); }

// ---- strings

std::uint64_t SqHashBytes(const char* s, SQInteger length)
{
    // FNV-1a over every byte of short strings; long ones (built by repeated concatenation) hash
    // their length, head, tail and an even sample of the middle, so interning them stays cheap.
    std::uint64_t h = 14695981039346656037ull ^ static_cast<std::uint64_t>(length);
    auto mix = [&h](unsigned char c) { h = (h ^ c) * 1099511628211ull; };
    if (length <= 64)
    {
        for (SQInteger i = 0; i < length; ++i)
            mix(static_cast<unsigned char>(s[i]));
        return h;
    }
    for (SQInteger i = 0; i < 16; ++i)
        mix(static_cast<unsigned char>(s[i]));
    // Gives at most 32 samples of the middle: for length 1000 the step is 968 / 32 + 1 = 31. Long
    // strings that differ only in a skipped byte share a hash, and the memcmp in SSqString::Make
    // tells them apart.
    SQInteger step = (length - 32) / 32 + 1;
    for (SQInteger i = 16; i < length - 16; i += step)
        mix(static_cast<unsigned char>(s[i]));
    for (SQInteger i = length - 16; i < length; ++i)
        mix(static_cast<unsigned char>(s[i]));
    return h;
}

// Make and Destroy must agree on the size, as it is handed back to sq_vm_free.
static std::size_t StringBlockSize(SQInteger length) { return sizeof(SSqString) + length; }

SSqString* SSqString::Make(SSqShared* shared, const char* s, SQInteger length)
{
    // An empty text may come without storage (an empty literal's buffer): it is compared and hashed as "".
    if (length == 0)
        s = "";
    std::uint64_t hash = SqHashBytes(s, length);
    // Masking works because the bucket count stays a power of two: it starts at 64 and only
    // doubles.
    std::size_t mask = shared->m_strings.size() - 1;
    for (SSqString* p = shared->m_strings[hash & mask]; p; p = p->m_chain)
        if (p->m_hash == hash && p->m_length == length && std::memcmp(p->m_chars, s, length) == 0)
            return p;
    // Doubles once there are as many strings as buckets, so the 65th string makes 128. Strings are
    // relinked by their stored hash, and the next link is read before m_chain is overwritten.
    if (shared->m_stringCount >= static_cast<SQInteger>(shared->m_strings.size()))
    {
        SqVec<SSqString*> buckets(shared->m_strings.size() * 2, nullptr);
        std::size_t newMask = buckets.size() - 1;
        for (SSqString* head : shared->m_strings)
            while (head)
            {
                SSqString* next = head->m_chain;
                head->m_chain = buckets[head->m_hash & newMask];
                buckets[head->m_hash & newMask] = head;
                head = next;
            }
        shared->m_strings.swap(buckets);
        // The new string is linked below with this mask, so it must match the new bucket array.
        mask = newMask;
    }
    void* block = sq_vm_malloc(StringBlockSize(length));
    if (!block)
        throw std::bad_alloc();
    SSqString* str = new (block) SSqString(shared, hash, length);
    if (length)
        std::memcpy(str->m_chars, s, length);
    str->m_chars[length] = 0;
    str->m_chain = shared->m_strings[hash & mask];
    shared->m_strings[hash & mask] = str;
    ++shared->m_stringCount;
    return str;
}

void SSqString::Destroy()
{
    // The API cache must not be left pointing at freed memory.
    if (m_apiSlot >= 0)
        m_shared->m_apiStrings[m_apiSlot] = {nullptr, nullptr};
    std::size_t mask = m_shared->m_strings.size() - 1;
    SSqString** link = &m_shared->m_strings[m_hash & mask];
    // Relies on the string being in the bucket of its hash; there is no check for the end of the
    // chain.
    while (*link != this)
        link = &(*link)->m_chain;
    *link = m_chain;
    --m_shared->m_stringCount;
    // Read before the destructor runs, because the block's size is still needed afterwards.
    SQInteger length = m_length;
    this->~SSqString();
    sq_vm_free(this, StringBlockSize(length));
}

// ---- tables

static std::uint64_t HashValue(const SSqValue& key)
{
    std::uint64_t h;
    switch (key.m_type)
    {
    case OT_STRING: return key.m_string->m_hash;
    case OT_FLOAT:
    {
        std::uint32_t bits;
        std::memcpy(&bits, &key.m_float, sizeof bits);
        h = bits;
        break;
    }
    default: h = static_cast<std::uint64_t>(key.m_int); break;
    }
    // The table uses only the low bits of the hash, so the high bits are folded into them;
    // otherwise keys that differ only high up would collide.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

SSqTable::SSqTable(SSqShared* shared, SQInteger capacity) : SSqCollectable(OT_TABLE, shared)
{
    NewLayout();
    // Sizes are powers of two, as the probing masks require, and large enough to hold the capacity
    // at three quarters full: a capacity of 3 gives 4 nodes, 4 gives 8 and 10 gives 16.
    SQInteger size = 4;
    while (size * 3 < capacity * 4)
        size *= 2;
    m_nodes.resize(size);
}

SSqTable* SSqTable::Make(SSqShared* shared, SQInteger capacity) { return SqNew<SSqTable>(shared, capacity); }

void SSqTable::Delete() { SqDelete(this); }

// Takes a fresh number whenever nodes may have moved or a node's key was removed. Adding a key to
// a free node keeps the number, as the existing nodes stay where they are.
void SSqTable::NewLayout() { m_layout = ++m_shared->m_tableLayouts; }

void SSqTable::ClearReferences() { Clear(); }

void SSqTable::Traverse(SqVisitFunction visit, void* context)
{
    // Holes and unused nodes are visited too, so the visitor must accept null and absent values.
    for (const SSqValue& v : m_dense)
        visit(v, context);
    for (const SNode& n : m_nodes)
    {
        visit(n.m_key, context);
        visit(n.m_value, context);
    }
}

static bool IsDenseKey(const SSqValue& key, std::size_t denseSize)
{
    return key.m_type == OT_INTEGER && key.m_int >= 0 && static_cast<std::uint64_t>(key.m_int) < denseSize;
}

// Linear probing that ends at the first null key. Removed nodes hold an absent key and are walked
// past. The loop ends because Insert keeps at least a quarter of the nodes null.
SQInteger SSqTable::Probe(const SSqValue& key) const
{
    std::size_t mask = m_nodes.size() - 1;
    std::size_t i = HashValue(key) & mask;
    for (;;)
    {
        const SNode& n = m_nodes[i];
        if (n.m_key.m_type == OT_NULL)
            return -1;
        if (n.m_key.RawEquals(key))
            return static_cast<SQInteger>(i);
        i = (i + 1) & mask;
    }
}

SSqValue* SSqTable::FindOther(const SSqValue& key)
{
    if (IsDenseKey(key, m_dense.size()))
    {
        SSqValue& v = m_dense[key.m_int];
        // A removed element leaves a hole in the dense part, which counts as not found.
        return v.m_type == kSqAbsent ? nullptr : &v;
    }
    SQInteger i = Probe(key);
    return i < 0 ? nullptr : &m_nodes[i].m_value;
}

void SSqTable::Grow()
{
    // When few entries are live, the nodes are full mainly of removed keys, and rebuilding at the
    // same size is enough. With 16 nodes, 3 live entries keep 16 and 4 make it 32.
    SqVec<SNode> old(m_count * 4 < static_cast<SQInteger>(m_nodes.size()) ? m_nodes.size() : m_nodes.size() * 2);
    old.swap(m_nodes);
    NewLayout();
    m_used = 0;
    std::size_t mask = m_nodes.size() - 1;
    for (SNode& n : old)
        if (n.m_key.m_type != OT_NULL && n.m_key.m_type != kSqAbsent)
        {
            std::size_t i = HashValue(n.m_key) & mask;
            // Keys are already unique, so any null node will do without comparing. Removed keys
            // are left behind, which is why m_used restarts from zero.
            while (m_nodes[i].m_key.m_type != OT_NULL)
                i = (i + 1) & mask;
            m_nodes[i].m_key = static_cast<SSqValue&&>(n.m_key);
            m_nodes[i].m_value = static_cast<SSqValue&&>(n.m_value);
            ++m_used;
        }
}

void SSqTable::Insert(const SSqValue& key, const SSqValue& v)
{
    if (IsDenseKey(key, m_dense.size()))
    {
        SSqValue& slot = m_dense[key.m_int];
        if (slot.m_type == kSqAbsent)
            ++m_count;
        slot = v;
        return;
    }
    // Comes before the append below, because the next dense key may already sit in the nodes.
    // After inserting 1 and then 0, the dense part holds only 0; setting 1 again must update its
    // node, or the key would exist twice.
    SQInteger found = Probe(key);
    if (found >= 0)
    {
        m_nodes[found].m_value = v;
        return;
    }
    if (key.m_type == OT_INTEGER && key.m_int == static_cast<SQInteger>(m_dense.size()))
    {
        m_dense.push_back(v);
        ++m_count;
        return;
    }
    // m_used includes removed nodes, since they lengthen probes too. With 4 nodes, 3 fit and the
    // next insert rebuilds first.
    if ((m_used + 1) * 4 > static_cast<SQInteger>(m_nodes.size()) * 3)
        Grow();
    std::size_t mask = m_nodes.size() - 1;
    std::size_t i = HashValue(key) & mask;
    // A removed node may be reused here because Probe has already shown that the key is nowhere
    // further along.
    while (m_nodes[i].m_key.m_type != OT_NULL && m_nodes[i].m_key.m_type != kSqAbsent)
        i = (i + 1) & mask;
    // A reused node is still counted from its first use.
    if (m_nodes[i].m_key.m_type == OT_NULL)
        ++m_used;
    // Bits are only added here and not taken back on removal, so a set bit does not prove that a
    // key is present.
    if (key.m_type == OT_STRING)
        m_stringKeys |= StringKeyBit(key.m_string->m_hash);
    m_nodes[i].m_key = key;
    m_nodes[i].m_value = v;
    ++m_count;
}

bool SSqTable::Remove(const SSqValue& key, SSqValue* removed)
{
    SSqValue gone;
    if (IsDenseKey(key, m_dense.size()))
    {
        SSqValue& slot = m_dense[key.m_int];
        if (slot.m_type == kSqAbsent)
            return false;
        gone = static_cast<SSqValue&&>(slot);
        slot = SSqValue::Absent();
    }
    else
    {
        SQInteger i = Probe(key);
        if (i < 0)
            return false;
        SNode& n = m_nodes[i];
        // Key and value move into locals, so their references are dropped only after the node has
        // been marked as removed.
        SSqValue k = static_cast<SSqValue&&>(n.m_key);
        gone = static_cast<SSqValue&&>(n.m_value);
        // Marked absent, not null: a null here would end the probe early for keys placed behind
        // this one. m_used stays as it is for the same reason.
        n.m_key = SSqValue::Absent();
        NewLayout();
    }
    --m_count;
    if (removed)
        *removed = gone;
    return true;
}

void SSqTable::Clear()
{
    // The old contents are swapped into locals and die at the end of the function, when the table
    // is already empty and its counters are reset.
    SqVec<SSqValue> dense;
    SqVec<SNode> fresh(4);
    dense.swap(m_dense);
    fresh.swap(m_nodes);
    NewLayout();
    m_count = 0;
    m_used = 0;
    m_stringKeys = 0;
}

// Copies the values themselves, not the objects they refer to. Holes in the dense part are copied
// too, so indices keep their places, and only live elements are counted; Insert counts the rest. A
// key can change parts: with 0 dense and 1 in a node, the copy appends 1 to its dense part.
SSqTable* SSqTable::Clone() const
{
    SSqTable* t = Make(m_shared, m_count);
    t->m_dense = m_dense;
    t->m_count = 0;
    for (const SSqValue& v : m_dense)
        if (v.m_type != kSqAbsent)
            ++t->m_count;
    for (const SNode& n : m_nodes)
        if (n.m_key.m_type != OT_NULL && n.m_key.m_type != kSqAbsent)
            t->Insert(n.m_key, n.m_value);
    return t;
}

// The position runs through the dense part and then the nodes: with 3 dense elements, position 3
// is the first node. It is left one past the returned entry, so it is valid only while the table
// keeps its layout and dense size. Negative positions start from the beginning.
bool SSqTable::Next(SQInteger& position, SSqValue& key, SSqValue& value) const
{
    SQInteger dense = static_cast<SQInteger>(m_dense.size());
    for (SQInteger p = position < 0 ? 0 : position; p < dense + static_cast<SQInteger>(m_nodes.size()); ++p)
    {
        if (p < dense)
        {
            if (m_dense[p].m_type == kSqAbsent)
                continue;
            key = SSqValue::Integer(p);
            value = m_dense[p];
        }
        else
        {
            const SNode& n = m_nodes[p - dense];
            if (n.m_key.m_type == OT_NULL || n.m_key.m_type == kSqAbsent)
                continue;
            key = n.m_key;
            value = n.m_value;
        }
        position = p + 1;
        return true;
    }
    position = dense + static_cast<SQInteger>(m_nodes.size());
    return false;
}

// ---- arrays, outers, functions

SSqArray* SSqArray::Make(SSqShared* shared, SQInteger size)
{
    SSqArray* a = shared->TakePooledArray();
    if (a == nullptr)
        a = SqNew<SSqArray>(shared);
    // A pooled array was emptied on its way in, so no old elements show up here.
    a->m_items.resize(size);
    return a;
}

void SSqArray::Delete()
{
    SSqShared* const shared = m_shared;
    // A full pool means a real delete, whose destructor takes the array off the object list.
    if (shared->m_arrayPoolCount >= SSqShared::kArrayPoolLimit)
        return SqDelete(this);
    // Dropping the elements may free more objects: they wait in the shared state's queue (Delete runs from it).
    if (m_items.capacity() > kPooledCapacity)
        SqVec<SSqValue>().swap(m_items);
    else
        m_items.clear();
    // The destructor does not run for a kept array, so it must leave the object list here.
    // m_nextFree is free for the pool's chain, as the free queue has already read it.
    shared->Unlink(this);
    m_nextFree = shared->m_arrayPool;
    shared->m_arrayPool = this;
    ++shared->m_arrayPoolCount;
    // A kept array is no object of any script: the sanitizer reports a use of it (or its storage) as a use after
    // free until it is made again.
    PoisonRegion(m_items.data(), m_items.capacity() * sizeof(SSqValue));
    // Comes last, since the line above still reads m_items.
    PoisonRegion(this, sizeof(SSqArray));
}

SSqArray* SSqShared::TakePooledArray()
{
    SSqArray* const a = m_arrayPool;
    if (a == nullptr)
        return nullptr;
    // The array itself must be readable before its m_items can be asked for the buffer.
    UnpoisonRegion(a, sizeof(SSqArray));
    UnpoisonRegion(a->m_items.data(), a->m_items.capacity() * sizeof(SSqValue));
    m_arrayPool = static_cast<SSqArray*>(a->m_nextFree);
    --m_arrayPoolCount;
    a->m_nextFree = nullptr;
    // No constructor runs on reuse, so the fields are reset by hand. m_prev matters most: Link
    // does not set it, and Unlink takes a null m_prev to mean the head of the list.
    a->m_refs = 0;
    a->m_gcRefs = 0;
    a->m_prev = nullptr;
    Link(a);
    return a;
}

void SSqOuter::Delete() { SqDelete(this); }

void SSqProto::Destroy() { SqDelete(this); }

std::int32_t SSqProto::LineOf(std::int32_t pc) const
{
    std::int32_t line = 0;
    for (const SSqLineInfo& l : m_lines)
    {
        if (l.m_pc > pc)
            break;
        line = l.m_line;
    }
    return line;
}

void SSqClosure::Delete() { SqDelete(this); }

void SSqClosure::ClearReferences()
{
    SqVec<SSqValue>().swap(m_outers);
    SqVec<SSqValue>().swap(m_defaults);
    m_env.SetNull();
    m_base.SetNull();
}

void SSqClosure::Traverse(SqVisitFunction visit, void* context)
{
    for (const SSqValue& v : m_outers)
        visit(v, context);
    for (const SSqValue& v : m_defaults)
        visit(v, context);
    visit(m_env, context);
    visit(m_base, context);
}

void SSqNativeClosure::Delete() { SqDelete(this); }

// ---- shared state

SSqShared::SSqShared() : m_strings(64, nullptr) {}

SSqShared::~SSqShared() = default;

// Adds at the head and leaves o->m_prev alone, so it must be null on entry.
void SSqShared::Link(SSqCollectable* o)
{
    o->m_next = m_objects;
    if (m_objects)
        m_objects->m_prev = o;
    m_objects = o;
}

void SSqShared::FreeCollectable(SSqCollectable* o)
{
    // Freeing an object releases what it holds, which may free more: those wait in the queue, so a
    // long chain (an array in an array in an array...) is freed in a loop, not by native recursion.
    o->m_nextFree = m_freeQueue;
    m_freeQueue = o;
    // A nested call, made while an object is being deleted, only queues; the outermost call's loop
    // picks the object up.
    if (m_freeing)
        return;
    m_freeing = true;
    while (m_freeQueue)
    {
        SSqCollectable* next = m_freeQueue;
        // The link must be read before Delete, which may free the object or reuse m_nextFree for
        // the array pool.
        m_freeQueue = next->m_nextFree;
        next->Delete();
    }
    m_freeing = false;
}

// The object must be on the list: one without m_prev is taken for the head and replaces m_objects.
void SSqShared::Unlink(SSqCollectable* o)
{
    if (o->m_prev)
        o->m_prev->m_next = o->m_next;
    else
        m_objects = o->m_next;
    if (o->m_next)
        o->m_next->m_prev = o->m_prev;
}

void SSqShared::FreeEverything()
{
    // Dropping the shared state's own references first frees what only they kept alive. What is
    // left on the list is held by cycles or by references from elsewhere.
    m_root.SetNull();
    m_consts.SetNull();
    m_tableDelegate.SetNull();
    m_arrayDelegate.SetNull();
    m_stringDelegate.SetNull();
    m_numberDelegate.SetNull();
    m_closureDelegate.SetNull();
    m_generatorDelegate.SetNull();
    m_threadDelegate.SetNull();
    m_blobClass.SetNull();
    m_outOfMemory.SetNull();
    // Collected up front because the list changes as objects die.
    SqVec<SSqCollectable*> alive;
    for (SSqCollectable* o = m_objects; o; o = o->m_next)
        alive.push_back(o);
    BreakAndRelease(alive);
    // The pool last: freeing the objects above fills it. A pooled array is off the object list, which its
    // destructor leaves, so it goes back on for that.
    while (SSqArray* a = TakePooledArray())
        SqDelete(a);
}

void SSqShared::BreakAndRelease(const SqVec<SSqCollectable*>& objects)
{
    // Hold them all, empty them all (nothing can die meanwhile), then let go.
    for (SSqCollectable* o : objects)
        o->AddRef();
    for (SSqCollectable* o : objects)
        o->ClearReferences();
    for (SSqCollectable* o : objects)
        o->Release();
}

SSqValue SSqShared::String(const char* s, SQInteger length)
{
    // A negative length means NUL-terminated text; an explicit one lets the string contain zero
    // bytes.
    if (length < 0)
        length = static_cast<SQInteger>(std::strlen(s));
    return SSqValue(SSqString::Make(this, s, length));
}

// Fills a cache slot with the interned string. The entry does not keep the string alive: m_apiSlot
// points back to it, so that SSqString::Destroy can empty it. A string therefore holds one slot at
// a time.
SSqString* SSqShared::ApiStringMiss(const char* s, SQInteger length)
{
    const std::size_t slot = ApiSlot(s, length);
    SApiString& entry = m_apiStrings[slot];
    SSqString* made = SSqString::Make(this, s, length);
    // The previous occupant must forget the slot, or its death would wipe the new entry. If it is
    // the same string, this also makes the next test skip.
    if (entry.m_string)
        entry.m_string->m_apiSlot = -1;
    if (made->m_apiSlot >= 0)
        m_apiStrings[made->m_apiSlot] = {nullptr, nullptr};
    entry = {s, made};
    made->m_apiSlot = static_cast<std::int16_t>(slot);
    return made;
}
} // namespace NZyrEngine
