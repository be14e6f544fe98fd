#pragma once
// Classes and their instances. A class maps each member name to a slot: a field, which every
// instance holds its own copy of (starting from the class's default), or a method, which lives in
// the class (functions and static members). A derived class starts as a copy of its base's
// members. Once a class has an instance its set of members is fixed; instances never gain
// members.

#include "squirrel/sq_object.h"

namespace NZyrEngine
{
class CSqVm;
struct SSqInstance;

// Indexing hooks of native classes for keys that are not members (a blob's bytes): a get puts the
// value in out; both return false with the VM's error set.
using SqIndexGetHook = bool (*)(CSqVm* v, SSqInstance* self, const SSqValue& key, SSqValue& out);
using SqIndexSetHook = bool (*)(CSqVm* v, SSqInstance* self, const SSqValue& key, const SSqValue& value);

struct SSqClass : SSqCollectable
{
    SSqValue m_base;           // the base class, or null
    SSqValue m_members;        // table: name -> integer slot code (see FieldCode / MethodCode)
    SqVec<SSqValue> m_fields;  // default values of the instance fields
    SqVec<SSqValue> m_methods; // methods and static members
    SSqValue m_constructor;    // null when the class has none
    bool m_locked = false;     // an instance exists: no member may be added
    SqIndexGetHook m_indexGet = nullptr; // native classes only; inherited
    SqIndexSetHook m_indexSet = nullptr;

    explicit SSqClass(SSqShared* shared) : SSqCollectable(OT_CLASS, shared) {}
    void Delete() override;
    void ClearReferences() override;
    void Traverse(SqVisitFunction visit, void* context) override;
    // A class deriving from base (a class or null); null base makes a root class.
    static SSqClass* Make(SSqShared* shared, SSqClass* base);

    static SQInteger FieldCode(SQInteger index) { return index * 2 + 1; }
    static SQInteger MethodCode(SQInteger index) { return index * 2; }
    static bool IsField(SQInteger code) { return (code & 1) != 0; }
    static SQInteger IndexOf(SQInteger code) { return code >> 1; }
    // The slot code of a member; false when the class has no such member.
    bool Find(const SSqValue& key, SQInteger& code) const;
    // Adds or replaces a member: functions and static members become methods, the rest fields.
    // A closure added to a derived class is a copy that knows the base class (for `base`).
    void AddMember(const SSqValue& key, const SSqValue& value, bool isStatic);
    bool InstanceOf(const SSqClass* ancestor) const; // this class is ancestor or derives from it
};

struct SSqInstance : SSqCollectable
{
    SSqValue m_class;
    SqVec<SSqValue> m_fields;
    SqVec<std::uint8_t> m_bytes; // the buffer of native byte-stream classes (blob)
    SQInteger m_cursor = 0;      // their read/write position
    void* m_handle = nullptr;    // a native resource (an open file) and what releases it
    void (*m_releaseHandle)(void*) = nullptr;

    explicit SSqInstance(SSqShared* shared) : SSqCollectable(OT_INSTANCE, shared) {}
    ~SSqInstance() override { ReleaseHandle(); }
    void ReleaseHandle();
    void Delete() override;
    void ClearReferences() override;
    void Traverse(SqVisitFunction visit, void* context) override;
    // A new instance with the class's field defaults; locks the class.
    static SSqInstance* Make(SSqShared* shared, SSqClass* cls);
    SSqClass* Class() const { return m_class.m_class; }
    // The member's value slot (own field or the class's method); null when absent.
    SSqValue* Member(const SSqValue& key);
};
} // namespace NZyrEngine
