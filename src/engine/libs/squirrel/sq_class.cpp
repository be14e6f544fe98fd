// Classes and instances: member slots, inheritance by copy, instantiation.
#include "squirrel/sq_class.h"

#include "squirrel/sq_shared.h"

#include <cstring>

namespace NZyrEngine
{
void SSqClass::Delete() { SqDelete(this); }

void SSqClass::ClearReferences()
{
    m_base.SetNull();
    m_members.SetNull();
    // Swapping with an empty temporary empties the member first and releases the values when the
    // temporary dies, so code that a release sets off finds the vector already empty.
    SqVec<SSqValue>().swap(m_fields);
    SqVec<SSqValue>().swap(m_methods);
    m_constructor.SetNull();
}

// FindUnreachable subtracts one count per visited value, so a reference this object holds has to
// be visited exactly once; a missed one would make its target look held from outside.
void SSqClass::Traverse(SqVisitFunction visit, void* context)
{
    visit(m_base, context);
    visit(m_members, context);
    for (const SSqValue& v : m_fields)
        visit(v, context);
    for (const SSqValue& v : m_methods)
        visit(v, context);
    visit(m_constructor, context);
}

SSqClass* SSqClass::Make(SSqShared* shared, SSqClass* base)
{
    SSqClass* c = SqNew<SSqClass>(shared);
    if (base)
    {
        c->m_base = SSqValue(base);
        // The table is cloned and the slot vectors are copied in the same order, so the copied
        // codes stay valid, and members added here later leave the base untouched.
        c->m_members = SSqValue(base->m_members.m_table->Clone());
        c->m_fields = base->m_fields;
        c->m_methods = base->m_methods;
        c->m_constructor = base->m_constructor;
        c->m_indexGet = base->m_indexGet;
        c->m_indexSet = base->m_indexSet;
    }
    else
        c->m_members = SSqValue(SSqTable::Make(shared));
    return c;
}

bool SSqClass::Find(const SSqValue& key, SQInteger& code) const
{
    const SSqValue* found = m_members.m_table->Find(key);
    if (!found)
        return false;
    code = found->m_int;
    return true;
}

// Both kinds share one table of codes: method indexes 0 and 1 become 0 and 2, field indexes 0 and
// 1 become 1 and 3.
void SSqClass::AddMember(const SSqValue& key, const SSqValue& value, bool isStatic)
{
    SSqValue stored = value;
    if (value.m_type == OT_CLOSURE && !m_base.IsNull())
    {
        SSqClosure* copy = SqNew<SSqClosure>(m_shared);
        stored = SSqValue(copy);
        copy->m_proto = value.m_closure->m_proto;
        copy->m_outers = value.m_closure->m_outers;
        copy->m_defaults = value.m_closure->m_defaults;
        copy->m_env = value.m_closure->m_env;
        copy->m_base = m_base;
    }
    bool method = isStatic || stored.IsCallable();
    SQInteger code;
    // A name is overwritten in place only when its kind stays the same. If a field becomes a
    // method or the reverse, the value gets a new slot and the name is inserted with the new code.
    if (Find(key, code) && IsField(code) == !method)
    {
        (method ? m_methods : m_fields)[IndexOf(code)] = stored;
    }
    else if (method)
    {
        m_methods.push_back(stored);
        m_members.m_table->Insert(key, SSqValue::Integer(MethodCode(static_cast<SQInteger>(m_methods.size()) - 1)));
    }
    else
    {
        m_fields.push_back(stored);
        m_members.m_table->Insert(key, SSqValue::Integer(FieldCode(static_cast<SQInteger>(m_fields.size()) - 1)));
    }
    if (key.m_type == OT_STRING && std::strcmp(key.m_string->m_chars, "constructor") == 0)
        m_constructor = stored;
}

bool SSqClass::InstanceOf(const SSqClass* ancestor) const
{
    for (const SSqClass* c = this; c; c = c->m_base.IsNull() ? nullptr : c->m_base.m_class)
        if (c == ancestor)
            return true;
    return false;
}

void SSqInstance::Delete() { SqDelete(this); }

void SSqInstance::ReleaseHandle()
{
    if (m_handle && m_releaseHandle)
        m_releaseHandle(m_handle);
    // Cleared so that the destructor, which calls this again after ClearReferences, does not
    // release the resource twice.
    m_handle = nullptr;
}

void SSqInstance::ClearReferences()
{
    ReleaseHandle();
    m_class.SetNull();
    SqVec<SSqValue>().swap(m_fields);
    SqVec<std::uint8_t>().swap(m_bytes);
}

void SSqInstance::Traverse(SqVisitFunction visit, void* context)
{
    visit(m_class, context);
    for (const SSqValue& v : m_fields)
        visit(v, context);
}

SSqInstance* SSqInstance::Make(SSqShared* shared, SSqClass* cls)
{
    SSqInstance* i = SqNew<SSqInstance>(shared);
    i->m_class = SSqValue(cls);
    i->m_fields = cls->m_fields;
    cls->m_locked = true;
    return i;
}

SSqValue* SSqInstance::Member(const SSqValue& key)
{
    SQInteger code;
    if (!Class()->Find(key, code))
        return nullptr;
    // The pointer goes into a vector and lasts until that vector is resized. For a method it is
    // the class's own slot, so a write through it is seen by the other instances.
    return SSqClass::IsField(code) ? &m_fields[SSqClass::IndexOf(code)] : &Class()->m_methods[SSqClass::IndexOf(code)];
}
} // namespace NZyrEngine
