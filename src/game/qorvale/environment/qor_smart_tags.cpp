// The environment's smart tags: scripts bind name tags to entities and place the tag camera; every frame the
// tagged slots and the camera go to the HUD context's view, which the installed smart-tag drawing draws.
#include "containers/symbol64.h"
#include "game/qorvale/environment/qor_archives.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/environment/qor_form_args.h"
#include "game/qorvale/environment/qor_hud_context.h"
#include "memory/object_new.h"
#include "script/squirrel_script.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Copies at most 31 characters of text into a 32-byte buffer, zero-terminated.
void CopyTagName(char (&out)[32], const char* text)
{
    std::memset(out, 0, sizeof(out));
    std::strncpy(out, text != nullptr ? text : "", sizeof(out) - 1);
}

// A colour byte as the drawing takes it: byte / 255 scaled back to 0..255 with rounding, capped at 255.
u32 DrawByte(u8 byte)
{
    // The byte 128 gives 128.75 and stays 128, while 255 reaches 256 and needs the cap; uncapped,
    // it would spill into the next colour byte when packed.
    const f32 scaled = static_cast<f32>(byte) * (1.0f / 255.0f) * 255.5f + 0.5f;
    return std::min<u32>(static_cast<u32>(scaled), 255u);
}
} // namespace

// Creates the context on first use. The pointer can still be null afterwards, which is why callers
// test it again.
void SQorEnvironment::EnsureHudContext()
{
    if (hudContext == nullptr)
        hudContext = NewWith<SQorHudContext>(QorDefaultAllocator(), true, false);
}

// Returns the number of the slot the tag went to, or -1 when nothing was bound.
i64 SQorEnvironment::BindSmartTag(const SQorEntity* entity, const char* name, i64 colour, i64 level, i64 slot)
{
    EnsureHudContext();
    // An id of all ones would turn into key -1, the mark of an empty slot.
    if (hudContext == nullptr || entity == nullptr || entity->id == ~0ull)
        return -1;
    const i64 key = static_cast<i64>(entity->id);
    // A negative slot is passed as kSlots, one past the last index. The call leaves the chosen
    // slot at the front, where the lines below fill it in.
    hudContext->ChooseTagSlot(key, slot < 0 ? SQorHudContext::kSlots : static_cast<u64>(slot));
    SQorTagSlot& front = hudContext->tagSlots[0];
    front.key = key;
    const u32 packed = static_cast<u32>(colour);
    // Lowest byte first: 0x11223344 stores 0x44 in colour[0] and 0x11 in colour[3].
    for (u32 i = 0; i < 4; ++i)
        front.colour[i] = static_cast<u8>(packed >> (8 * i));
    // Clamped before narrowing, so 300 becomes 255 and -5 becomes 0 instead of a huge unsigned
    // value.
    front.level = static_cast<u32>(std::clamp<i64>(level, 0, 255));
    // Text buffers go by the slot's number, not by its position in tagSlots.
    char(&text)[32] = hudContext->tagText[hudContext->SlotNumber(0)];
    CopyTagName(text, name);
    return hudContext->SlotNumber(0);
}

// Builds three perpendicular unit axes from a look direction: +z gives right +x and up +y.
void SQorEnvironment::SetSmartTagLook(const CVector3& v)
{
    EnsureHudContext();
    if (hudContext == nullptr)
        return;
    CVector3 look = QorUnitOr(v, CVector3{0.0f, 0.0f, 0.0f});
    CVector3 right = QorUnitOr(Cross(CVector3{0.0f, 1.0f, 0.0f}, look), CVector3{0.0f, 0.0f, 0.0f});
    CVector3 up = Cross(look, right);
    // A zero or vertical look leaves no sideways axis, so the cross products vanish. All three
    // axes, look included, then fall back to the default set.
    if (Length(up) <= kQorDirectionEpsilon)
    {
        right = {1.0f, 0.0f, 0.0f};
        up = {0.0f, 1.0f, 0.0f};
        look = {0.0f, 0.0f, 1.0f};
    }
    else
        up = QorUnitOr(up, CVector3{0.0f, 0.0f, 0.0f});
    hudContext->tagCameraRight = right;
    hudContext->tagCameraUp = up;
    hudContext->tagCameraLook = look;
}

// Copies the tag state into the view and hands it to the drawer. Without a context there is
// nothing to show, and none is created for it.
void SQorEnvironment::RefreshSmartTagView()
{
    SQorHudContext* context = hudContext;
    if (context == nullptr)
        return;
    SQorHudView& view = context->view;
    view.cameraRight = context->tagCameraRight;
    view.cameraUp = context->tagCameraUp;
    view.cameraLook = context->tagCameraLook;
    view.cameraPosition = context->tagCameraPosition;
    view.entities = &GetRootEntityTable();
    view.zone = GetZone();
    view.frameTime = context->frameTime;
    view.extraTagCount = 0;
    i64 keys[SQorHudContext::kSlots];
    std::fill(keys, keys + SQorHudContext::kSlots, -1);
    for (u64 i = 0; i < SQorHudContext::kSlots; ++i)
    {
        const SQorTagSlot& slot = context->tagSlots[i];
        const i64 number = context->SlotNumber(i);
        // Keys and view tags are indexed by slot number, so a tag keeps its place in the view
        // whatever its position in tagSlots.
        keys[number] = slot.key;
        SQorHudViewTag& tag = view.tags[number];
        CopyTagName(tag.name, slot.text);
        tag.groupKey = number;
        u32 colour = 0;
        for (u32 b = 0; b < 4; ++b)
            colour |= DrawByte(slot.colour[b]) << (8 * b);
        tag.colour = colour;
        tag.level = slot.level;
    }
    // Without an installed drawer the view is still filled in.
    if (IQorSmartTagDrawer* drawer = QorSmartTagDrawer())
        drawer->Draw(context->smartTagTables, view, keys);
}

// Returns whether the action was recognised, not whether it had an effect: a bind or clear that
// finds no entity still gives true.
bool SQorEnvironment::FormSmartTags(CSquirrelScript* script)
{
    if (script == nullptr)
        return false;
    const u64 action = script->GetSymbol("$2", CSymbol64(), false).Value();
    if (action == QorActionSymbol("bind"))
    {
        if (const SQorEntity* entity = GetFormEntity(script))
            BindSmartTag(entity, script->GetString("$3", "", false), script->GetInteger("$4", -1, false),
                         script->GetInteger("$5", 255, false), script->GetInteger("$6", -1, false));
    }
    else if (action == QorActionSymbol("clear"))
    {
        const SQorEntity* entity = GetFormEntity(script);
        if (hudContext != nullptr && entity != nullptr)
            hudContext->ReleaseTagKey(static_cast<i64>(entity->id));
    }
    else if (action == QorActionSymbol("clear_all"))
    {
        // Only the keys are reset; text and colours stay until the slot is bound again.
        if (hudContext != nullptr)
            for (SQorTagSlot& slot : hudContext->tagSlots)
                slot.key = -1;
    }
    else
        return false;
    return true;
}

bool SQorEnvironment::ConfigureSmartTags(CSquirrelScript* script)
{
    if (script == nullptr)
        return false;
    const u64 action = script->GetSymbol("$1", CSymbol64(), false).Value();
    // Read for every action, though only the two camera actions use it; for style, $3 is read
    // again below as a symbol.
    const CVector3 v = {script->GetFloat("$2", 0.0f, false), script->GetFloat("$3", 0.0f, false),
                        script->GetFloat("$4", 0.0f, false)};
    if (action == QorActionSymbol("style"))
    {
        EnsureHudContext();
        // An unknown style leaves the size flag unchanged and still counts as handled.
        const u64 style = script->GetSymbol("$3", CSymbol64(), false).Value();
        if (hudContext != nullptr && style == QorActionSymbol("normal"))
            hudContext->view.flags &= ~SQorHudView::kFlagBig;
        else if (hudContext != nullptr && style == QorActionSymbol("big"))
            hudContext->view.flags |= SQorHudView::kFlagBig;
    }
    else if (action == QorActionSymbol("cam_pos"))
    {
        EnsureHudContext();
        if (hudContext != nullptr)
            hudContext->tagCameraPosition = v;
    }
    else if (action == QorActionSymbol("cam_look"))
        SetSmartTagLook(v);
    else
        return false;
    return true;
}
} // namespace NZyrEngine
