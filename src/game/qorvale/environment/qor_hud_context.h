// The HUD context an environment keeps for its smart tags: the HUD configuration, the tag tables, the view the
// smart-tag drawing reads, eight tag slots with their name buffers (most recently used first) and the tag camera.
// Slot numbers are the indexes of the name buffers, so a tag keeps its number while its slot moves in the order.
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "game/qorvale/environment/qor_entity.h"
#include "json/json.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CPhZone;

// One tag of a view: its name, its group key (the slot number in a HUD context's view), level and colour (ARGB).
struct SQorHudViewTag
{
    char name[32] = {};
    i64 groupKey = -1;
    i64 level = -1;
    i64 reserved = -1;
    u64 extra = 0;
    f32 scale = 1.0f;
    u32 colour = 0xFF000000u;
};

// A further tagged entity of a view.
struct SQorHudExtraTag
{
    i64 entityId = -1;
    i64 reserved = -1;
    u32 colour = 0xFF000000u;
    u8 flag = 0;
    u16 extra = 0;
    u8 spare = 0;
};

// What the smart-tag drawing reads: which entities, their tags, the camera they are seen from and the style.
struct SQorHudView
{
    // Flag bits: made by the constructor; draw the tags of ownKey; draw the others; big tags; the second style.
    static constexpr u32 kFlagConstructed = 1u << 0;
    static constexpr u32 kFlagDrawOwn = 1u << 1;
    static constexpr u32 kFlagDrawOthers = 1u << 2;
    static constexpr u32 kFlagBig = 1u << 4;
    static constexpr u32 kFlagStyleB = 1u << 5;

    const CQorEntityTable* entities = nullptr;
    SQorHudViewTag tags[8];
    const void* playerStates = nullptr;
    const void* localView = nullptr;
    SQorHudExtraTag extraTags[8];
    u64 extraTagCount = 0;
    CPhZone* zone = nullptr;
    CVector3 cameraPosition = {0.0f, 0.0f, 0.0f};
    CVector3 cameraRight = {0.0f, 0.0f, 0.0f};
    CVector3 cameraUp = {0.0f, 0.0f, 0.0f};
    CVector3 cameraLook = {0.0f, 0.0f, 0.0f};
    u32 flags = kFlagConstructed | kFlagDrawOwn | kFlagDrawOthers;
    f32 frameTime = 0.0f;
    i64 skipSlot = -1;
    i64 ownKey = -1;
    const CJson* config = nullptr;
    u32 colour = 0xFF4A204Du;
    u32 textColour = 0xFFFFFFFFu;
};

// The two tables of smart tags a view is drawn with; the HUD fills them while it draws.
struct SQorSmartTagTables
{
    CArray<u64> shown{8};
    CArray<u64> fading{8};
};

// Draws the smart tags of a view; keys[s] is the entity id tagged with slot number s (-1 none). The game installs
// its HUD's drawing; without one, refreshes draw nothing.
class IQorSmartTagDrawer
{
public:
    virtual ~IQorSmartTagDrawer() = default;
    virtual void Draw(SQorSmartTagTables& tables, const SQorHudView& view, const i64 keys[8]) = 0;
};
// The installed drawing (null: none).
IQorSmartTagDrawer*& QorSmartTagDrawer();

// Where the game keeps the players' colour records: fills the 4 bytes of slot's record, false when it has none.
using QorPlayerColourSource = bool (*)(u64 slot, u8 out[4]);
// The installed source (null: none).
QorPlayerColourSource& QorPlayerColours();
// The colour record of the player of slot as red, green, blue, alpha, each byte / 255; zeros without a record.
void GetPlayerColour(const SQorEnvironment* environment, u64 slot, f32 out[4]);

// One tag slot: the tagged entity's id (-1 free), its name buffer, colour bytes and level.
struct SQorTagSlot
{
    i64 key = -1;
    char* text = nullptr;
    u8 colour[4] = {0, 0, 0, 0xFF};
    u32 level = 255;
};

struct SQorHudContext
{
    static constexpr u64 kSlots = 8;

    // Loads "hud_config.json" from the game's JSON folder (a missing or bad file leaves the configuration empty);
    // styleA and styleB become the view's style bits 4 and 5.
    SQorHudContext(bool styleA, bool styleB);
    SQorHudContext(const SQorHudContext&) = delete;
    SQorHudContext& operator=(const SQorHudContext&) = delete;

    // The slot number (name buffer index) of the entry at index.
    i64 SlotNumber(u64 index) const;
    // Moves the slot key shall use to the front: its own entry (released first when it holds another buffer than
    // wanted 0..7), else the entry of buffer wanted, else the first free entry, else the last. True when the key
    // had no usable entry before.
    bool ChooseTagSlot(i64 key, u64 wanted);
    // Moves entry index (1..7) to the front, the entries before it back by one; false for 0 or above 7.
    bool MoveTagToFront(u64 index);
    // Moves entry to the end of the table, freed (key -1); false for an entry outside the table.
    bool ReleaseTagSlot(const SQorTagSlot* entry);
    // Releases the entry of key; nothing when no entry holds it.
    void ReleaseTagKey(i64 key);

    CJson hudConfig;
    SQorSmartTagTables smartTagTables;
    SQorHudView view;
    char tagText[kSlots][32] = {};
    SQorTagSlot tagSlots[kSlots];
    CVector3 tagCameraRight = {1.0f, 0.0f, 0.0f};
    CVector3 tagCameraUp = {0.0f, 1.0f, 0.0f};
    CVector3 tagCameraLook = {0.0f, 0.0f, 1.0f};
    CVector3 tagCameraPosition = {0.0f, 0.0f, 0.0f};
    f32 frameTime = 0.0f;
};
} // namespace NZyrEngine
