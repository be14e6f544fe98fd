// Generators: state names and release of the saved frame.
#include "squirrel/sq_generator.h"

namespace NZyrEngine
{
void SSqGenerator::Delete() { SqDelete(this); }

// Swapping with an empty vector frees the slots' storage along with the values, which clear()
// would not have to do. Marking the generator dead matches its now missing frame.
void SSqGenerator::ClearReferences()
{
    m_closure.SetNull();
    SqVec<SSqValue>().swap(m_slots);
    m_state = ESqGeneratorState::Dead;
}

void SSqGenerator::Traverse(SqVisitFunction visit, void* context)
{
    visit(m_closure, context);
    for (const SSqValue& v : m_slots)
        visit(v, context);
}

const char* SSqGenerator::StateName() const
{
    switch (m_state)
    {
    case ESqGeneratorState::Suspended: return "suspended";
    case ESqGeneratorState::Running: return "running";
    case ESqGeneratorState::Dead: return "dead";
    }
    // Reached only by a value outside the enum.
    return "dead";
}
} // namespace NZyrEngine
