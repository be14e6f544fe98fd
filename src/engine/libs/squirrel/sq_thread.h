#pragma once
// A thread: a VM of its own (stack, frames, foreign pointer) over the shared state of the VM that
// made it. The object owns that VM; the thread's stack counts as values the object holds.

#include "squirrel/sq_object.h"

namespace NZyrEngine
{
class CSqVm;

struct SSqThread : SSqCollectable
{
    CSqVm* m_vm;
    SSqValue m_function; // what a script's thread.call runs (null for host-made threads)

    SSqThread(SSqShared* shared, CSqVm* vm) : SSqCollectable(OT_THREAD, shared), m_vm(vm) {}
    void Delete() override; // frees the thread's VM too
    void ClearReferences() override;
    void Traverse(SqVisitFunction visit, void* context) override;
};
} // namespace NZyrEngine
