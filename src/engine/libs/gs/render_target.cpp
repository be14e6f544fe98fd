/*
 * Ties the arenas to the two memory blocks under them: SetBlocks first releases what the set held,
 * and Release lets the arenas go before it frees the blocks, using a null block A as the sign that
 * nothing is held.
 */
#include "gs/render_target.h"

namespace NZyrEngine
{
void RenderTargetArenas::ResetAll()
{
    for (CLinearAllocator& arena : m_arenas)
        arena.Reset();
}

void RenderTargetArenas::Release()
{
    if (m_blockA == nullptr)
        return;
    for (CLinearAllocator& arena : m_arenas)
        arena.Release();
    if (m_allocatorA != nullptr)
        m_allocatorA->Free(m_blockA);
    if (m_blockB != nullptr && m_allocatorB != nullptr)
        m_allocatorB->Free(m_blockB);
    m_blockA = nullptr;
    m_blockB = nullptr;
    m_allocatorA = nullptr;
    m_allocatorB = nullptr;
}

void RenderTargetArenas::SetBlocks(void* blockA, CAllocator* allocatorA, void* blockB, CAllocator* allocatorB)
{
    Release();
    m_blockA = blockA;
    m_allocatorA = allocatorA;
    m_blockB = blockB;
    m_allocatorB = allocatorB;
}
} // namespace NZyrEngine
