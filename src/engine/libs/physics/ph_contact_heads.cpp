#include "physics/ph_contact_heads.h"

#include <cstring>

namespace NZyrEngine
{
bool CPhContactHeads::Resize(u64 count)
{
    if (count >= m_storage.Count())
    {
        const u64 keep = m_count < count ? m_count : count;
        const u64 shift = Shift();
        if (m_storage.AppendUnwritten(count + 1 - m_storage.Count()) == nullptr)
            return false;
        // The storage moved to a start of another alignment: the kept heads move to the new boundary.
        const u64 moved = Shift();
        if (moved != shift && keep != 0)
        {
            u8* start = reinterpret_cast<u8*>(m_storage.Data());
            std::memmove(start + moved, start + shift, keep * sizeof(SPhContactHead));
        }
    }
    m_count = count;
    return true;
}
} // namespace NZyrEngine
