// Threads: the object that owns a thread VM.
#include "squirrel/sq_thread.h"

#include "squirrel/sq_vm.h"

namespace NZyrEngine
{
void SSqThread::Delete()
{
    // A thread dropped while suspended may leave closures over its locals alive elsewhere: they keep
    // the values. (A thread freed as garbage has had its values dropped already.)
    m_vm->CloseAllOuters();
    m_vm->CloseThread();
    SqDelete(this);
}

void SSqThread::ClearReferences()
{
    m_function.SetNull();
    m_vm->ClearValues();
}

void SSqThread::Traverse(SqVisitFunction visit, void* context)
{
    visit(m_function, context);
    for (const SSqValue& v : m_vm->m_stack)
        visit(v, context);
    visit(m_vm->m_errorHandler, context);
    visit(m_vm->m_lastError, context);
}
} // namespace NZyrEngine
