/*
 * Walks a renderer draw list and applies its entries as bindings, with one entry point for each
 * way a pass picks the count index or filters entries. The public functions share the
 * ForEachBinding template, which follows the list's current order and hands each binding and its
 * key to a lambda. That lambda decides whether Apply runs and with which arguments.
 */
#include "gs/draw_list_loops.h"

#include "gs/draw_binding.h"
#include "gs/renderer.h"
#include "gs/render_views.h"

namespace NZyrEngine
{
namespace
{
// Calls apply(binding, key) for each entry of a list in its current order.
template <typename TApply> void ForEachBinding(CGDrawList* list, TApply apply)
{
    if (list == nullptr)
        return;
    const CArray<u32>& order = *list->currentOrder;
    for (u64 i = 0; i < order.Count(); ++i)
    {
        // Order entries are indices into items and keys. One past the items is skipped, and an
        // item without a key entry is passed key 0.
        const u32 item = order[i];
        if (item >= list->items.Count())
            continue;
        auto* binding = static_cast<CGDrawBinding*>(list->items[item]);
        if (binding != nullptr)
            apply(*binding, item < list->keys.Count() ? list->keys[item] : 0u);
    }
}
} // namespace

void RenderDrawData(CGRenderer* renderer, CGRawInterface* raw, u32 list, u32 viewport)
{
    if (renderer == nullptr)
        return;
    // Sorting switches which order array is current, so the wait must come before currentOrder is
    // read.
    if (IsSortedDrawList(list))
        renderer->WaitForDrawListSort(list);
    const i32 countIndex = static_cast<i32>(GetViewportMainViewIndex(viewport));
    ForEachBinding(renderer->GetDrawList(list, viewport),
                   [&](CGDrawBinding& binding, u32) { binding.Apply(raw, viewport, countIndex); });
}

void RenderCascadeInstances(CGRenderer* renderer, CGRawInterface* raw, u32 list, u32 viewport, u32 cascade,
                            u32 subView)
{
    if (renderer == nullptr)
        return;
    const i32 countIndex = static_cast<i32>(GetCascadeViewIndex(viewport, cascade, subView));
    ForEachBinding(renderer->GetDrawList(list, viewport),
                   [&](CGDrawBinding& binding, u32) { binding.Apply(raw, viewport, countIndex); });
}

void RenderCascadeDrawData(CGRenderer* renderer, CGRawInterface* raw, u32 list, u32 viewport, const u64* visibility,
                           u64 wordCount)
{
    if (renderer == nullptr)
        return;
    ForEachBinding(renderer->GetDrawList(list, viewport), [&](CGDrawBinding& binding, u32) {
        const i32 index = binding.cascadeVisibility;
        // A negative index passes before any shift or lookup. Index 70 tests bit 6 of word 1, so
        // it needs a wordCount of at least 2.
        const bool visible = index < 0 || (static_cast<u64>(index) / 64 < wordCount && visibility != nullptr &&
                                           ((visibility[index / 64] >> (index % 64)) & 1) != 0);
        if (visible)
            binding.Apply(raw, 0, -1);
    });
}

void RenderShadowDrawData(CGRenderer* renderer, CGRawInterface* raw, u32 list, u32 key)
{
    if (renderer == nullptr)
        return;
    ForEachBinding(renderer->GetDrawList(list, 0), [&](CGDrawBinding& binding, u32 itemKey) {
        // Only the low 16 bits of the item key are compared, so a key argument above 0xFFFF
        // matches nothing.
        if ((itemKey & 0xFFFFu) == key)
            binding.Apply(raw, 0, static_cast<i32>(key));
    });
}
} // namespace NZyrEngine
