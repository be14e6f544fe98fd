/*
 * Hands out eight tag slots by rotating an array, so the most recently used entry stands first and
 * freed ones gather at the end. Entries move but keep their pointer into tagText, set once by the
 * constructor, and slot numbers are worked out from it. ChooseTagSlot builds on the move and
 * release methods. Player colours come from a function the game installs.
 */
#include "game/qorvale/environment/qor_hud_context.h"

#include "containers/error.h"
#include "game/qorvale/qorvale.h"

#include <algorithm>

namespace NZyrEngine
{
IQorSmartTagDrawer*& QorSmartTagDrawer()
{
    static IQorSmartTagDrawer* drawer = nullptr;
    return drawer;
}

QorPlayerColourSource& QorPlayerColours()
{
    static QorPlayerColourSource source = nullptr;
    return source;
}

void GetPlayerColour(const SQorEnvironment*, u64 slot, f32 out[4])
{
    u8 bytes[4] = {0, 0, 0, 0};
    if (QorPlayerColours() == nullptr || !QorPlayerColours()(slot, bytes))
        std::fill(bytes, bytes + 4, u8{0});
    // Maps 0..255 to 0..1: a byte of 51 gives 0.2.
    for (u32 i = 0; i < 4; ++i)
        out[i] = static_cast<f32>(bytes[i]) * (1.0f / 255.0f);
}

SQorHudContext::SQorHudContext(bool styleA, bool styleB)
{
    for (u64 i = 0; i < kSlots; ++i)
        tagSlots[i].text = tagText[i];
    char path[512];
    ErrCode code = hudConfig.LoadFile(MakeGameJsonPath(path, "hud_config.json"), 1);
    ReleaseError(&code);
    ErrCode cached = hudConfig.BuildCache();
    ReleaseError(&cached);
    view.config = &hudConfig;
    view.flags = (view.flags & ~(SQorHudView::kFlagConstructed | SQorHudView::kFlagBig | SQorHudView::kFlagStyleB |
                                 (1u << 3))) |
                 SQorHudView::kFlagDrawOwn | SQorHudView::kFlagDrawOthers | (styleA ? SQorHudView::kFlagBig : 0u) |
                 (styleB ? SQorHudView::kFlagStyleB : 0u);
}

i64 SQorHudContext::SlotNumber(u64 index) const
{
    // Buffers are 32 bytes apart, so a text pointer 96 bytes past the first gives number 3.
    return index < kSlots ? static_cast<i64>((tagSlots[index].text - tagText[0]) / 32) : -1;
}

bool SQorHudContext::MoveTagToFront(u64 index)
{
    if (index == 0 || index >= kSlots)
        return false;
    // For index 2, entries A B C D become C A B D.
    std::rotate(tagSlots, tagSlots + index, tagSlots + index + 1);
    return true;
}

bool SQorHudContext::ReleaseTagSlot(const SQorTagSlot* entry)
{
    if (entry < tagSlots || entry >= tagSlots + kSlots)
        return false;
    const u64 index = static_cast<u64>(entry - tagSlots);
    std::rotate(tagSlots + index, tagSlots + index + 1, tagSlots + kSlots);
    tagSlots[kSlots - 1].key = -1;
    return true;
}

void SQorHudContext::ReleaseTagKey(i64 key)
{
    for (const SQorTagSlot& slot : tagSlots)
        if (slot.key == key)
        {
            ReleaseTagSlot(&slot);
            // Must return here: the release has shifted the entries this loop walks over.
            return;
        }
}

bool SQorHudContext::ChooseTagSlot(i64 key, u64 wanted)
{
    const bool anySlot = wanted >= kSlots;
    for (u64 i = 0; i < kSlots; ++i)
    {
        if (tagSlots[i].key != key)
            continue;
        if (anySlot || SlotNumber(i) == static_cast<i64>(wanted))
        {
            MoveTagToFront(i);
            return false;
        }
        // The key holds another buffer than the wanted one, say 5 instead of 2, so it gives that
        // up before taking the other.
        ReleaseTagSlot(&tagSlots[i]);
        break;
    }
    u64 chosen = kSlots - 1;
    for (u64 i = 0; i < kSlots; ++i)
        if (anySlot ? tagSlots[i].key == -1 : SlotNumber(i) == static_cast<i64>(wanted))
        {
            chosen = i;
            break;
        }
    // The key is not stored here; the caller finds its slot at tagSlots[0].
    MoveTagToFront(chosen);
    return true;
}
} // namespace NZyrEngine
