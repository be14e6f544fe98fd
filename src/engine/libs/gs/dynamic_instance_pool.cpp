/*
 * Take and Free update the free stack and the used bits together, so each index is in exactly one
 * of them.
 */
#include "gs/dynamic_instance_pool.h"

namespace NZyrEngine
{
void CGDynInstancePool::Init(u64 capacity)
{
    m_capacity = capacity;
    m_highest = 0;
    m_free.resize(capacity);
    for (u64 i = 0; i < capacity; ++i)
        m_free[i] = capacity - 1 - i;
    m_used.assign((capacity + 63) / 64, 0);
}

u64 CGDynInstancePool::Take()
{
    if (m_free.empty())
        return ~0ull;
    const u64 index = m_free.back();
    m_free.pop_back();
    m_used[index >> 6] |= 1ull << (index & 63);
    if (index > m_highest)
        m_highest = index;
    return index;
}

bool CGDynInstancePool::Free(u64 index)
{
    if (!IsUsed(index))
        return false;
    m_free.push_back(index);
    m_used[index >> 6] &= ~(1ull << (index & 63));
    if (index == m_highest)
    {
        // Only freeing the highest index lowers the bound: with 2, 5 and 9 used, freeing 9 scans
        // down from 8 and stops at 5.
        m_highest = 0;
        for (u64 i = index; i-- > 0;)
            if (IsUsed(i))
            {
                m_highest = i;
                break;
            }
    }
    return true;
}
} // namespace NZyrEngine
