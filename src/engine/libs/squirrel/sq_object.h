#pragma once
// Values and heap objects of the script VM. A value is a type code and a payload; the heap kinds
// are reference counted. Tables, arrays, closures and outer cells can form cycles, so each of
// them sits on its shared state's object list, which lets closing a VM break and free them all.

#include "squirrel/sq_alloc.h"
#include "squirrel/squirrel.h"

#include <cstdint>
#include <cstring>

namespace NZyrEngine
{
struct SSqShared;
class CSqVm;

struct SSqRefCounted
{
    std::int64_t m_refs = 0;
    SQObjectType m_type;
    explicit SSqRefCounted(SQObjectType type) : m_type(type) {}
    virtual ~SSqRefCounted() = default;
    virtual void Destroy() = 0; // destructs and frees the object's block
    void AddRef() { ++m_refs; }
    void Release()
    {
        if (--m_refs == 0)
            Destroy();
    }
};

struct SSqString;
struct SSqTable;
struct SSqArray;
struct SSqClosure;
struct SSqNativeClosure;
struct SSqProto;
struct SSqOuter;
struct SSqClass;
struct SSqInstance;
struct SSqGenerator;
struct SSqThread;

// One script value; copies keep reference-counted payloads alive.
struct SSqValue
{
    SQObjectType m_type = OT_NULL;
    union
    {
        SQInteger m_int;
        SQFloat m_float;
        bool m_bool;
        SQUserPointer m_pointer;
        SSqRefCounted* m_ref;
        SSqString* m_string;
        SSqTable* m_table;
        SSqArray* m_array;
        SSqClosure* m_closure;
        SSqNativeClosure* m_native;
        SSqProto* m_proto;
        SSqOuter* m_outer;
        SSqClass* m_class;
        SSqInstance* m_instance;
        SSqGenerator* m_generator;
        SSqThread* m_thread;
    };

    SSqValue() : m_int(0) {}
    SSqValue(const SSqValue& o) : m_type(o.m_type), m_int(o.m_int)
    {
        if (IsRef())
            m_ref->AddRef();
    }
    SSqValue(SSqValue&& o) noexcept : m_type(o.m_type), m_int(o.m_int)
    {
        o.m_type = OT_NULL;
        o.m_int = 0;
    }
    explicit SSqValue(SSqRefCounted* r) : m_type(r->m_type), m_ref(r) { r->AddRef(); }
    static SSqValue Absent()
    {
        SSqValue v;
        v.m_type = static_cast<SQObjectType>(0);
        return v;
    }
    ~SSqValue()
    {
        if (IsRef())
            m_ref->Release();
    }
    SSqValue& operator=(const SSqValue& o)
    {
        if (o.IsRef())
            o.m_ref->AddRef();
        SQObjectType oldType = m_type;
        SSqRefCounted* old = m_ref;
        m_type = o.m_type;
        m_int = o.m_int;
        if (oldType & SQOBJECT_REF_COUNTED)
            old->Release();
        return *this;
    }
    SSqValue& operator=(SSqValue&& o) noexcept
    {
        if (this != &o)
        {
            SQObjectType oldType = m_type;
            SSqRefCounted* old = m_ref;
            m_type = o.m_type;
            m_int = o.m_int;
            o.m_type = OT_NULL;
            o.m_int = 0;
            if (oldType & SQOBJECT_REF_COUNTED)
                old->Release();
        }
        return *this;
    }

    static SSqValue Integer(SQInteger i)
    {
        SSqValue v;
        v.m_type = OT_INTEGER;
        v.m_int = i;
        return v;
    }
    static SSqValue Float(SQFloat f)
    {
        SSqValue v;
        v.m_type = OT_FLOAT;
        v.m_int = 0;
        v.m_float = f;
        return v;
    }
    static SSqValue Bool(bool b)
    {
        SSqValue v;
        v.m_type = OT_BOOL;
        v.m_int = b ? 1 : 0;
        return v;
    }
    static SSqValue UserPointer(SQUserPointer p)
    {
        SSqValue v;
        v.m_type = OT_USERPOINTER;
        v.m_pointer = p;
        return v;
    }

    bool IsRef() const { return (m_type & SQOBJECT_REF_COUNTED) != 0; }
    bool IsNull() const { return m_type == OT_NULL; }
    bool IsNumeric() const { return (m_type & SQOBJECT_NUMERIC) != 0; }
    bool IsCallable() const { return m_type == OT_CLOSURE || m_type == OT_NATIVECLOSURE; }
    void SetNull()
    {
        SQObjectType oldType = m_type;
        SSqRefCounted* old = m_ref;
        m_type = OT_NULL;
        m_int = 0;
        if (oldType & SQOBJECT_REF_COUNTED)
            old->Release();
    }
    // Truth of the value in a condition: null, false, 0 and 0.0 are false.
    bool IsTrue() const
    {
        switch (m_type)
        {
        case OT_NULL: return false;
        case OT_BOOL: return m_bool;
        case OT_INTEGER: return m_int != 0;
        case OT_FLOAT: return m_float != 0.0f;
        default: return true;
        }
    }
    // Identity (the same payload and type), as used for table keys.
    bool RawEquals(const SSqValue& o) const
    {
        if (m_type != o.m_type)
            return false;
        if (m_type == OT_FLOAT)
            return m_float == o.m_float;
        if (m_type == OT_BOOL)
            return m_bool == o.m_bool;
        if (m_type == OT_NULL)
            return true;
        return m_int == o.m_int;
    }
    SQInteger ToInteger() const; // numeric conversion, floats saturate (NaN gives 0)
    SQFloat ToFloat() const;
};

// Converts a float to an integer: truncation toward zero, saturating at the i64 range, NaN to 0.
SQInteger SqFloatToInteger(double f);

// Name of a type as `typeof` gives it.
const char* SqTypeName(SQObjectType type);

// Visits one value an object holds.
using SqVisitFunction = void (*)(const SSqValue& value, void* context);

// Objects that are tracked on the shared state's list so closing can free cycles.
struct SSqCollectable : SSqRefCounted
{
    SSqShared* m_shared;
    SSqCollectable* m_prev = nullptr;
    SSqCollectable* m_next = nullptr;
    std::int64_t m_gcRefs = 0; // collector scratch: references from outside the object graph
    SSqCollectable* m_nextFree = nullptr; // next object in the shared state's queue of objects to free
    SSqCollectable(SQObjectType type, SSqShared* shared);
    ~SSqCollectable() override;
    // Queues the object on its shared state, which frees it (see SSqShared::FreeCollectable).
    void Destroy() final;
    virtual void Delete() = 0; // destructs and frees the object's block
    virtual void ClearReferences() = 0; // drops every value the object holds
    virtual void Traverse(SqVisitFunction visit, void* context) = 0; // every value it holds
};

// Whether values of the type are collectable objects (on the shared list).
inline bool SqIsCollectable(SQObjectType type)
{
    return (type & SQOBJECT_REF_COUNTED) && type != OT_STRING && type != OT_FUNCPROTO;
}

// Interned immutable string; equal strings are the same object.
struct SSqString : SSqRefCounted
{
    std::int16_t m_apiSlot = -1; // its entry in the shared state's cache of host texts, or -1
    // The hash slot SSqTable::FindHinted last found the string at: a host looks the same name up in the same table
    // again and again, and then finds it there with one compare. Only a hint: any table may be probed with it.
    std::uint16_t m_findHint = 0;
    SSqShared* m_shared;
    SSqString* m_chain = nullptr; // next string in the intern bucket
    std::uint64_t m_hash;
    SQInteger m_length;
    char m_chars[1]; // m_length chars and a NUL

    SSqString(SSqShared* shared, std::uint64_t hash, SQInteger length)
        : SSqRefCounted(OT_STRING), m_shared(shared), m_hash(hash), m_length(length)
    {
    }
    void Destroy() override;
    // Returns the interned string of these bytes (made when new).
    static SSqString* Make(SSqShared* shared, const char* s, SQInteger length);
};

std::uint64_t SqHashBytes(const char* s, SQInteger length);

// Type code of an empty place that is not a value: a deleted hash slot, an absent dense entry.
constexpr SQObjectType kSqAbsent = static_cast<SQObjectType>(0);

// Table: integer keys 0..n-1 that were added in order live in a dense vector; every other key
// lives in a hash part with open addressing and linear probing, where deleted slots keep an
// absent key (a tombstone). A key below the dense size is never in the hash part.
struct SSqTable : SSqCollectable
{
    struct SNode
    {
        SSqValue m_key; // OT_NULL: never used; kSqAbsent: deleted
        SSqValue m_value;
    };
    SqVec<SSqValue> m_dense; // kSqAbsent marks a deleted entry
    SqVec<SNode> m_nodes;
    // Token of the hash part's present layout: a value slot found in it stays the key's until the layout changes
    // (the slots move, are cleared or the key is deleted), and then the table takes a fresh token. Tokens come from
    // one counter of the shared state, so a token names one table in one layout; name lookups cache
    // {token, value slot} (see SSqNameCache). Adding a key moves no other key's slot and keeps the token unless the
    // part grows.
    std::uint64_t m_layout;
    SQInteger m_count = 0;
    SQInteger m_used = 0; // hash slots live or deleted
    // A bit for each string key ever added since the last clear, by the top six bits of its hash: a name whose bit
    // is clear is not a key, which Find tells without probing (a script's global names miss its own table).
    std::uint64_t m_stringKeys = 0;
    static std::uint64_t StringKeyBit(std::uint64_t hash) { return std::uint64_t(1) << (hash >> 58); }

    explicit SSqTable(SSqShared* shared, SQInteger capacity = 0);
    void Delete() override;
    void ClearReferences() override;
    void Traverse(SqVisitFunction visit, void* context) override;
    static SSqTable* Make(SSqShared* shared, SQInteger capacity = 0);

    // The value slot of key, null when absent. Strings are interned (equal strings are one object),
    // so a string key is found by identity here, inline: names are looked up at every call.
    SSqValue* Find(const SSqValue& key)
    {
        if (key.m_type != OT_STRING)
            return FindOther(key);
        if ((m_stringKeys & StringKeyBit(key.m_string->m_hash)) == 0)
            return nullptr;
        return FindProbing(key.m_string);
    }
    // Find for a string key by probing alone, for a table that holds most names asked of it (the root).
    SSqValue* FindProbing(const SSqString* name)
    {
        SNode* const nodes = m_nodes.data();
        const std::size_t mask = m_nodes.size() - 1;
        for (std::size_t i = name->m_hash & mask;; i = (i + 1) & mask)
        {
            SNode& n = nodes[i];
            if (n.m_key.m_string == name && n.m_key.m_type == OT_STRING)
                return &n.m_value;
            if (n.m_key.m_type == OT_NULL)
                return nullptr;
        }
    }
    // Find for a string key that is mostly looked up in the same table (a host calling a script function by
    // name): the slot it was last found at is tried first, so a hit costs one compare whatever the collisions.
    SSqValue* FindHinted(SSqString* name)
    {
        SNode* const nodes = m_nodes.data();
        const std::size_t mask = m_nodes.size() - 1;
        SNode& hinted = nodes[name->m_findHint & mask];
        if (hinted.m_key.m_string == name && hinted.m_key.m_type == OT_STRING)
            return &hinted.m_value;
        for (std::size_t i = name->m_hash & mask;; i = (i + 1) & mask)
        {
            SNode& n = nodes[i];
            if (n.m_key.m_string == name && n.m_key.m_type == OT_STRING)
            {
                name->m_findHint = static_cast<std::uint16_t>(i);
                return &n.m_value;
            }
            if (n.m_key.m_type == OT_NULL)
                return nullptr;
        }
    }
    void Insert(const SSqValue& key, const SSqValue& v); // sets or adds
    bool Remove(const SSqValue& key, SSqValue* removed = nullptr);
    void Clear();
    SSqTable* Clone() const;
    // Iteration: the slot at or after position (0 to start); false when none is left. Position
    // becomes the one to pass next.
    bool Next(SQInteger& position, SSqValue& key, SSqValue& value) const;

  private:
    void NewLayout(); // gives the table a fresh layout token
    SQInteger Probe(const SSqValue& key) const; // index of the key or -1
    SSqValue* FindOther(const SSqValue& key);  // Find for keys that are not strings
    void Grow();
};

// Array. Scripts and natives make and drop small arrays all the time (vectors, entity references), so a freed
// array goes to its shared state's pool (see SSqShared::m_arrayPool) with its element storage when that is small,
// and the next array is made from it without an allocation.
struct SSqArray : SSqCollectable
{
    // Element storage of at most this many values stays with a pooled array.
    static constexpr std::size_t kPooledCapacity = 8;

    SqVec<SSqValue> m_items;
    explicit SSqArray(SSqShared* shared) : SSqCollectable(OT_ARRAY, shared) {}
    void Delete() override; // pools the array, or frees it when the pool is full
    void ClearReferences() override { SqVec<SSqValue>().swap(m_items); }
    void Traverse(SqVisitFunction visit, void* context) override
    {
        for (const SSqValue& v : m_items)
            visit(v, context);
    }
    static SSqArray* Make(SSqShared* shared, SQInteger size = 0);
};

// Captured variable: open while its local lives on a VM stack (m_slot indexes it), closed after.
struct SSqOuter : SSqCollectable
{
    SqVec<SSqValue>* m_stack = nullptr; // stack of the owning VM while open
    SQInteger m_slot = -1;               // absolute stack slot while open
    SSqValue m_closed;
    SSqOuter* m_nextOpen = nullptr; // open list of the VM, by descending slot
    explicit SSqOuter(SSqShared* shared) : SSqCollectable(OT_OUTER, shared) {}
    void Delete() override;
    void ClearReferences() override { m_closed.SetNull(); }
    void Traverse(SqVisitFunction visit, void* context) override { visit(m_closed, context); }
    SSqValue& Value() { return m_stack ? (*m_stack)[m_slot] : m_closed; }
};

struct SSqInstruction
{
    std::uint16_t m_op;
    std::uint16_t m_b;
    std::int32_t m_a;
};

// Where an outer variable of a function comes from: a local slot of the enclosing function, or
// one of its outers.
struct SSqOuterInfo
{
    SSqValue m_name;
    bool m_fromLocal;
    std::int32_t m_index;
};

struct SSqLineInfo
{
    std::int32_t m_pc;
    std::int32_t m_line;
};

// What an instruction that reads a constant name from a table last found: the table's layout token then and the
// value slot of the name in it. While the table's token is the same the name is at that slot (its value may have
// changed: the slot is read at every use). Tokens start at 1, so an empty cache matches no table.
struct SSqNameCache
{
    std::uint64_t m_layout = 0;
    SSqValue* m_slot = nullptr;
};

// Compiled function: code, constants, nested functions and its frame's shape.
struct SSqProto : SSqRefCounted
{
    SqVec<SSqInstruction> m_code;
    SqVec<SSqValue> m_constants;
    // A name cache for each constant, filled by the instructions that read that constant name from a table (every
    // closure of the function and every VM of its shared state runs the same entries; tables never cross shared
    // states, so a token read here is one of this state's tables).
    SqVec<SSqNameCache> m_nameCaches;
    SqVec<SSqValue> m_protos; // nested SSqProto values
    SqVec<SSqOuterInfo> m_outers;
    SqVec<SSqLineInfo> m_lines;
    SSqValue m_name;
    SSqValue m_source;
    std::int32_t m_params = 1; // including `this`
    std::int32_t m_defaults = 0;
    bool m_varargs = false;
    bool m_generator = false; // the function yields: calling it makes a generator
    std::int32_t m_stackSize = 0; // slots above the frame base the function needs

    SSqProto() : SSqRefCounted(OT_FUNCPROTO) {}
    void Destroy() override;
    std::int32_t LineOf(std::int32_t pc) const;
};

struct SSqClosure : SSqCollectable
{
    SSqValue m_proto;
    SqVec<SSqValue> m_outers;   // SSqOuter values
    SqVec<SSqValue> m_defaults; // default parameter values
    SSqValue m_env;             // bound `this`, null when unbound
    SSqValue m_base;            // for a method: the base class of its class, which `base` reads
    explicit SSqClosure(SSqShared* shared) : SSqCollectable(OT_CLOSURE, shared) {}
    void Delete() override;
    void ClearReferences() override;
    void Traverse(SqVisitFunction visit, void* context) override;
    SSqProto* Proto() const { return m_proto.m_proto; }
};

struct SSqNativeClosure : SSqCollectable
{
    SQFUNCTION m_function;
    SSqValue m_env;
    SSqNativeClosure(SSqShared* shared, SQFUNCTION f) : SSqCollectable(OT_NATIVECLOSURE, shared), m_function(f) {}
    void Delete() override;
    void ClearReferences() override { m_env.SetNull(); }
    void Traverse(SqVisitFunction visit, void* context) override { visit(m_env, context); }
};
} // namespace NZyrEngine
