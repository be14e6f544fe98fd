// The per-view lists of static instances, built by the scene's culling jobs one (row, view) pair per call. Each call
// writes only its row's range of its view's list and its row's counts; the row bits are the one shared word, set
// with an atomic OR.
#include "gs/render_settings.h"
#include "gs/render_views.h"
#include "gs/static_instance_set.h"
#include "memory/allocator_set.h"
#include "memory/stack_allocator.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Slack for rounding in the fade ramps. In the main list, a fade within it of 0 drops the instance
// and a fade within it of 1 makes the instance opaque; anything between is fading.
constexpr f32 kFadeEpsilon = 4.76837158e-7f; // 2^-21

// The word is bit / 32 and the position within it bit % 32, so bit 70 is bit 6 of word 2. Nothing
// is bounds-checked here: callers must have passed Covers for the same words and offset first.
inline bool TestInstanceBit(const SGVisibilityWords& bits, u64 bit)
{
    return ((bits.words[bit >> 5] >> (bit & 31)) & 1u) != 0;
}

// One-sided, so values above 1 pass too, while a NaN fails the comparison and counts as not faded
// in.
inline bool FullyFadedIn(f32 fade)
{
    return fade + kFadeEpsilon >= 1.0f;
}
} // namespace

// Checking the highest bit that the instances use covers every smaller one, so the loops need no
// check per instance. With offset 64 and maxVisBit 40 the last word read is 104 / 32 = 3, and at
// least four words are needed.
bool CGStaticInstanceSet::Covers(const SGVisibilityWords& bits, u64 offset) const
{
    return bits.words != nullptr && (offset + m_data.maxVisBit) / 32 < bits.count;
}

// FromResource has rejected fade indices at or past fadeValueCount, so this one count makes every
// later lookup by fade index fall inside the array.
bool CGStaticInstanceSet::FadesCover(const SGLodFadeOutput& fades) const
{
    return fades.values != nullptr && fades.count >= m_data.fadeValueCount;
}

// The buffer holds one block of instanceCount entries per view, and a row uses the same range in
// every block. With 1,000 instances, view 2 and a row starting at 300, the list begins at element
// 2,300. Null while the buffer is unmapped, which callers turn into a count of zero.
u16* CGStaticInstanceSet::ListAt(u64 row, u32 view) const
{
    return m_visibleMapped != nullptr
               ? m_visibleMapped + static_cast<u64>(view) * m_data.instanceCount + m_data.RowFirst(row)
               : nullptr;
}

void CGStaticInstanceSet::FinishList(u64 row, u32 view, u32 count)
{
    // 32 rows share a word and their jobs may run at once, so a plain store could lose a
    // neighbour's bit. The bit is only ever set here; MapBuffers clears it.
    if (count != 0)
        m_rowVisible[row / 32].fetch_or(1u << (row % 32), std::memory_order_relaxed);
    // Written for zero as well, so that a count from an earlier build does not survive.
    m_visibleCount[row * m_views + view] = count;
}

// An instance must have its bit in both sets, at bitOffset in offsetBits. The list holds opaque
// instances first and fading ones after them, so the two stored counts are enough to split it.
void CGStaticInstanceSet::BuildMainViewList(u32 viewport, u64 row, const SGVisibilityWords& offsetBits,
                                            const SGVisibilityWords& visible, const SGLodFadeOutput& fades,
                                            u32 bitOffset)
{
    if (m_state != kStateReady || row >= m_data.rowCount || viewport >= m_viewports)
        return;
    const u32 view = GetMainViewIndex(viewport);
    if (view >= m_views)
        return;
    u32 opaque = 0;
    u32 fading = 0;
    u16* list = ListAt(row, view);
    if (Covers(visible, 0) && Covers(offsetBits, bitOffset) && FadesCover(fades) && list != nullptr)
    {
        // Built in scratch memory, never read back from the mapped list: the fully faded-in from the front, the
        // fading from the back (reversed), then both copied out in order.
        const u32 first = m_data.RowFirst(row);
        const u32 count = m_data.RowCount(row);
        // Rows of up to 1,024 instances stay on the stack; larger ones, up to the 65,536
        // FromResource admits, allocate. If that allocation fails, both counts stay zero and the
        // row is empty in this view.
        u16 local[1024];
        CAllocator* allocator = count > 1024 ? GetInstanceScratchAllocator() : nullptr;
        u16* scratch = allocator != nullptr ? static_cast<u16*>(allocator->AllocateAligned(2, 2ull * count)) : local;
        if (scratch != nullptr)
        {
            for (u32 k = 0; k < count; ++k)
            {
                const u64 j = static_cast<u64>(first) + k;
                const u32 bit = LoadInstanceField<u16>(m_data.visBits, j);
                if (!TestInstanceBit(visible, bit) || !TestInstanceBit(offsetBits, static_cast<u64>(bitOffset) + bit))
                    continue;
                const f32 x = fades.values[LoadInstanceField<u32>(m_data.fadeIndices, j)];
                // Negated so that a NaN fade is dropped along with those near zero.
                if (!(std::fabs(x) > kFadeEpsilon))
                    continue;
                // Both ends grow towards each other and cannot meet, since each instance takes one
                // slot at most. With five instances where 1 and 3 fade, scratch becomes 0, 2, 4,
                // 3, 1 and the list 0, 2, 4, 1, 3.
                if (std::fabs(x - 1.0f) <= kFadeEpsilon)
                    scratch[opaque++] = static_cast<u16>(k);
                else
                    scratch[count - 1 - fading++] = static_cast<u16>(k);
            }
            std::memcpy(list, scratch, opaque * sizeof(u16));
            for (u32 i = 0; i < fading; ++i)
                list[opaque + i] = scratch[count - 1 - i];
            if (allocator != nullptr)
                allocator->FreeAligned(scratch);
        }
    }
    FinishList(row, view, opaque + fading);
    m_fadingCount[row * m_viewports + viewport] = fading;
    if (m_opaqueMapped != nullptr)
        m_opaqueMapped[row * m_viewports + viewport] = static_cast<u16>(opaque);
}

// The predicate gets the instance's number in the whole set, but the list stores its number within
// the row, which fits a u16. Entries go straight to mapped memory in ascending order and are never
// read back.
template <class Keep> void CGStaticInstanceSet::BuildFilteredList(u64 row, u32 view, Keep keep)
{
    u16* list = ListAt(row, view);
    u32 n = 0;
    if (list != nullptr)
    {
        const u32 first = m_data.RowFirst(row);
        const u32 count = m_data.RowCount(row);
        for (u32 k = 0; k < count; ++k)
            if (keep(static_cast<u64>(first) + k))
                list[n++] = static_cast<u16>(k);
    }
    FinishList(row, view, n);
}

void CGStaticInstanceSet::BuildCascadeListMasked(u32 viewport, u64 row, const SGVisibilityWords& extraBits,
                                                 const SGVisibilityWords& visible, const SGLodFadeOutput& fades,
                                                 u32 extraOffset, u32 shift, u32 split)
{
    if (m_state != kStateReady || row >= m_data.rowCount || viewport >= m_viewports || split > 3)
        return;
    const u32 view = GetCascadeViewIndex(viewport, 0, split);
    if (view >= m_views)
        return;
    const bool masked = extraBits.words != nullptr;
    // Unusable input still finishes the list with zero, unlike the index checks above, which leave
    // the counts untouched.
    if (!Covers(visible, 0) || (masked && !Covers(extraBits, extraOffset)) || !FadesCover(fades) || shift > 7)
        return FinishList(row, view, 0);
    BuildFilteredList(row, view, [&](u64 j) {
        // A byte with bit 7 set belongs to no cascade: 0x05 passes for shifts 0 and 2, 0x85 for
        // none.
        u32 cascade = m_data.cascadeBytes[j];
        cascade = (cascade & 0x80u) != 0 ? 0 : cascade;
        const u32 bit = LoadInstanceField<u16>(m_data.visBits, j);
        return ((cascade >> shift) & 1u) != 0 && TestInstanceBit(visible, bit) &&
               (!masked || TestInstanceBit(extraBits, static_cast<u64>(extraOffset) + bit)) &&
               FullyFadedIn(fades.values[LoadInstanceField<u32>(m_data.fadeIndices, j)]);
    });
}

// The empty word set has a null pointer, which switches the extra mask off.
void CGStaticInstanceSet::BuildCascadeList(u32 viewport, u64 row, const SGVisibilityWords& visible,
                                           const SGLodFadeOutput& fades, u32 shift, u32 split)
{
    BuildCascadeListMasked(viewport, row, SGVisibilityWords{}, visible, fades, 0, shift, split);
}

void CGStaticInstanceSet::BuildViewListAnyViewport(u64 row, const SGVisibilityWords& extraBits,
                                                   const SGLodFadeOutput* perViewportFades, u32 extraOffset, u32 view)
{
    if (m_state != kStateReady || row >= m_data.rowCount || view >= m_views)
        return;
    // perViewportFades must hold an entry for each of these viewports, as all are checked before
    // the list is built.
    const u32 viewports = GetViewportCount() < m_viewports ? GetViewportCount() : m_viewports;
    bool fadesCover = perViewportFades != nullptr;
    for (u32 v = 0; v < viewports && fadesCover; ++v)
        fadesCover = FadesCover(perViewportFades[v]);
    if (!fadesCover || !Covers(extraBits, extraOffset))
        return FinishList(row, view, 0);
    // One viewport with the instance fully faded in is enough to keep it; instances still fading
    // in every viewport are left out.
    BuildFilteredList(row, view, [&](u64 j) {
        if (!TestInstanceBit(extraBits, static_cast<u64>(extraOffset) + LoadInstanceField<u16>(m_data.visBits, j)))
            return false;
        const u32 fadeIndex = LoadInstanceField<u32>(m_data.fadeIndices, j);
        for (u32 v = 0; v < viewports; ++v)
            if (FullyFadedIn(perViewportFades[v].values[fadeIndex]))
                return true;
        return false;
    });
}

void CGStaticInstanceSet::BuildViewListAnyViewportUnmasked(u64 row, const SGVisibilityWords& visible,
                                                           const SGLodFadeOutput* perViewportFades, u32 view)
{
    BuildViewListAnyViewport(row, visible, perViewportFades, 0, view);
}
} // namespace NZyrEngine
