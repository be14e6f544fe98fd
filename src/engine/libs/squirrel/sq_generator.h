#pragma once
// A generator: the suspended frame of a function that yields. Between resumes it holds the
// frame's stack slots, its next instruction and its open try blocks; while it runs they live on
// the VM stack again.

#include "squirrel/sq_object.h"

namespace NZyrEngine
{
enum class ESqGeneratorState
{
    Suspended,
    Running,
    Dead,
};

struct SSqGenerator : SSqCollectable
{
    struct STrap
    {
        SQInteger m_top; // stack depth above the frame base
        std::int32_t m_handler; // instruction index
    };
    SSqValue m_closure;
    SqVec<SSqValue> m_slots; // the frame's stack from its base
    std::int32_t m_pc = 0;
    SqVec<STrap> m_traps;
    ESqGeneratorState m_state = ESqGeneratorState::Suspended;

    explicit SSqGenerator(SSqShared* shared) : SSqCollectable(OT_GENERATOR, shared) {}
    void Delete() override;
    void ClearReferences() override;
    void Traverse(SqVisitFunction visit, void* context) override;
    const char* StateName() const; // "suspended", "running" or "dead"
};
} // namespace NZyrEngine
