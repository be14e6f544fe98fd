/*
 * Builds the camera and name-tag view of a finished match and draws it frame by frame.
 * CreatePostMatchView reads a pose from the "game_data" screen and hands it to SetPose, which
 * turns it into an orthonormal set of axes shared by the camera and the tag view. Present then
 * rebuilds the eight tag entries from the client's wave bytes, slots and entities, and draws them
 * through that same eye. The view borrows the client by reference and pointer, so the client must
 * outlive it.
 */
#include "game/qorvale/client/post_match_view.h"

#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/round_handlers.h"
#include "game/qorvale/config_values.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/script_ui_display.h"
#include "numerics/matrix.h"
#include "script/squirrel_script.h"
#include "json/json.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Squared lengths at or below this are no direction.
constexpr f32 kNoDirection2 = 1.0e-12f;

// Returns false and leaves v untouched when it has no usable length, about 1e-6 or less, so
// callers can substitute another axis.
bool NormaliseAxis(CVector3* v)
{
    const f32 length2 = LengthSquared(*v);
    // The negated comparison also rejects NaN, which a plain "<=" test would let through; an
    // infinite length would scale the vector to zero or NaN.
    if (!(length2 > kNoDirection2) || !std::isfinite(length2))
        return false;
    *v = *v * (1.0f / std::sqrt(length2));
    return true;
}

void CopyAxis(const CVector3& v, f32 (&out)[3])
{
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
}

// The real at "<entry>|<key>" of the "game_data" screen, def when absent or not finite.
f32 GameDataEntryReal(CSquirrelScript* data, const char* entry, const char* key, f32 def)
{
    if (data == nullptr)
        return def;
    char path[192];
    std::snprintf(path, sizeof(path), "%s|%s", entry, key);
    const f32 value = data->GetFloat(path, def, false);
    // A NaN or infinity stored in the screen's data would otherwise spread into the camera's axes
    // and rotation.
    return std::isfinite(value) ? value : def;
}
} // namespace

// view.world points at this object's own member, so a copied or moved view would still refer to
// the old object; CreatePostMatchView keeps it on the heap at one address.
SQorPostMatchView::SQorPostMatchView(CQorClient& clientIn)
    : client(clientIn), camera(&clientIn, 0, clientIn.clientConfig), world(clientIn)
{
    camera.flags |= SQorCamera::kFreeCamera | SQorCamera::kFrozen;
    view.world = &world;
    view.flags &= ~SQorTagView::kMarkers;
    view.localSlot = -1;
    view.viewport = 0;
    view.config = &clientIn.postMatchTags;
    // Gives camera, tag axes and node a valid pose until the caller sets the real one.
    SetPose({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}, 1.0f);
}

// Builds side as up reference x forward, then up as forward x side. Forward (0, 0, 1) gives side
// (1, 0, 0) and up (0, 1, 0). Forward (0, 1, 0) makes the first product zero, so +z is used: side
// (-1, 0, 0), up (0, 0, 1).
void PoseFrozenCamera(SQorCamera& camera, const CVector3& position, const CVector3& forwardIn, f32 fov,
                      CVector3 (&axes)[3])
{
    CVector3 forward = forwardIn;
    if (!NormaliseAxis(&forward))
        forward = {0.0f, 0.0f, 1.0f};
    // Straight up or down there is no side from +y; +z serves as the up reference then.
    CVector3 side = Cross({0.0f, 1.0f, 0.0f}, forward);
    if (!NormaliseAxis(&side))
    {
        side = Cross({0.0f, 0.0f, 1.0f}, forward);
        (void)NormaliseAxis(&side);
    }
    CVector3 up = Cross(forward, side);
    (void)NormaliseAxis(&up);
    axes[0] = side;
    axes[1] = up;
    axes[2] = forward;
    CMatrix33 rows;
    // The axes go in as rows, not columns; transposing them would give the inverse rotation.
    for (u32 r = 0; r < 3; ++r)
    {
        rows.m[3 * r] = axes[r].x;
        rows.m[3 * r + 1] = axes[r].y;
        rows.m[3 * r + 2] = axes[r].z;
    }
    CVector4 q;
    (void)QuatFromMatrix33(&q, rows);
    QuatNormalize(&q);
    camera.flags |= SQorCamera::kFreeCamera | SQorCamera::kFrozen;
    camera.freePosition = position;
    camera.freeRotation = q;
    camera.fov = std::isfinite(fov) && fov > 0.0f ? fov : 1.0f;
}

bool ReadGameDataCamera(const CQorClient& client, const char* kind, CVector3* position, CVector3* forward, f32* scale,
                        CVector3* player)
{
    CSquirrelScript* data = FindSquirrelScript("game_data");
    const CSymbol64 platform(ReadMessageValue<u64>(client.matchInfo, 0));
    char entry[128];
    std::snprintf(entry, sizeof(entry), "platforms|#%llu|%s", static_cast<unsigned long long>(platform.Value()), kind);
    // A string here redirects to another entry, so its text replaces the path; otherwise the path
    // built above already leads to the camera values.
    if (data != nullptr && data->GetType(entry) == CSquirrelScript::kTypeString)
    {
        char named[64];
        std::strncpy(named, data->GetString(entry, "", false), sizeof(named) - 1);
        // strncpy adds no terminator when the name fills the 63 characters it may copy.
        named[sizeof(named) - 1] = '\0';
        std::memcpy(entry, named, sizeof(named));
    }
    *position = {GameDataEntryReal(data, entry, "camera|position[0]", 0.0f),
                 GameDataEntryReal(data, entry, "camera|position[1]", 0.0f),
                 GameDataEntryReal(data, entry, "camera|position[2]", 0.0f)};
    *forward = {GameDataEntryReal(data, entry, "camera|forward[0]", 0.0f),
                GameDataEntryReal(data, entry, "camera|forward[1]", 0.0f),
                GameDataEntryReal(data, entry, "camera|forward[2]", 1.0f)};
    *scale = GameDataEntryReal(data, entry, "camera|scale", 1.0f);
    if (player != nullptr)
        *player = {GameDataEntryReal(data, entry, "player|position[0]", 0.0f),
                   GameDataEntryReal(data, entry, "player|position[1]", 0.0f),
                   GameDataEntryReal(data, entry, "player|position[2]", 0.0f)};
    return data != nullptr;
}

void SQorPostMatchView::SetPose(const CVector3& position, const CVector3& forward, f32 fov)
{
    CVector3 axes[3];
    PoseFrozenCamera(camera, position, forward, fov, axes);
    CopyAxis(position, view.eyePosition);
    CopyAxis(axes[0], view.sideAxis);
    CopyAxis(axes[1], view.upAxis);
    CopyAxis(axes[2], view.forwardAxis);
    // Zero seconds brings the node to the new pose at once, without waiting for the first Present.
    camera.ApplyView(0.0f, 0.0f, 0.0f, &node);
}

void SQorPostMatchView::Present(IQorHudCanvas* canvas, f32 seconds)
{
    camera.ApplyView(seconds, ReadJsonNumber(&client.clientConfig, "camera|fov", 0.0f),
                     ReadJsonNumber(&client.clientConfig, "camera|lookat_lag", 0.0f), &node);
    view.frameTime = seconds;
    // Bits 8-15 hold the landed slots and bits 16-23 the kicked ones. With 0x040C00, slots 2 and 3
    // have landed and slot 2 was kicked, so only slot 3 gets a tag.
    const u32 word = static_cast<u32>(client.postMatchWave[8]) | static_cast<u32>(client.postMatchWave[9]) << 8 |
                     static_cast<u32>(client.postMatchWave[10]) << 16;
    for (u64 i = 0; i < 8; ++i)
    {
        SQorTagViewPlayer& entry = view.players[i];
        // Entries are reset every frame so that a slot kicked or without an entity keeps no name
        // or colour from an earlier frame.
        entry = SQorTagViewPlayer{};
        const bool landed = ((word >> (8 + i)) & 1u) != 0 && ((word >> (16 + i)) & 1u) == 0;
        const SQorEntity* entity = landed ? client.GetPlayerEntity(i) : nullptr;
        targets[i] = entity != nullptr ? entity->id : ~0ull;
        if (entity == nullptr)
            continue;
        const char* name = client.GetSlotName(i);
        std::strncpy(entry.name, name != nullptr ? name : "", sizeof(entry.name) - 1);
        entry.platform = 0;
        entry.team = client.slotTeams[i];
        const i32 team = client.slotTeams[i];
        // Teams outside 0-7, such as -1 for none, skip the colour lookup and get 0xFFFFFFFF.
        entry.colour = team >= 0 && team < 8 ? static_cast<u32>(GetAllianceColour(static_cast<u64>(team))) : 0xFFFFFFFFu;
        // 255 remains when bit 0 of the slot's round word is clear. With the bit set, the cell is
        // the first index plus 16 times the second, so 3 and 2 give 35; a slot without a
        // configuration gets 0.
        entry.iconCell = 255;
        if (const CJson* config = client.playerConfigs[i]; config != nullptr && (client.roundSlotWords[i] & 1u) != 0)
            entry.iconCell = config->GetInt("form_icon_lg[0]", 0) + 16 * config->GetInt("form_icon_lg[1]", 0);
        else if ((client.roundSlotWords[i] & 1u) != 0)
            entry.iconCell = 0;
    }
    ++frames;
    // Targets and the frame count are already updated here, so they advance even without a canvas.
    if (canvas == nullptr)
        return;
    f32 size[2] = {0.0f, 0.0f};
    // The size is that of the pushed viewport, so it must be read before the pop; the tag world
    // needs it before the tags are drawn.
    canvas->PushViewport(view.viewport);
    canvas->GetViewportSize(size);
    canvas->PopViewport();
    world.SetCamera(view.eyePosition, view.sideAxis, view.upAxis, view.forwardAxis, camera.fov, size[0], size[1]);
    tags.Draw(*canvas, view, targets);
}

// Takes atan2(x, -z) of the rotated forward axis: facing -z gives 0, +x gives pi/2 and +z gives
// pi.
f32 PostMatchFaceCameraAngle(const CVector4& q)
{
    return std::atan2(2.0f * (q.w * q.y + q.z * q.x), -(1.0f - 2.0f * (q.y * q.y + q.x * q.x)));
}

// Replaces any view the client already had. A missing screen is no failure, because the defaults
// read in its place still form a valid pose.
void CreatePostMatchView(CQorClient* client)
{
    client->postMatchView = std::make_unique<SQorPostMatchView>(*client);
    SQorPostMatchView& pm = *client->postMatchView;
    CVector3 position;
    CVector3 forward;
    f32 scale = 1.0f;
    (void)ReadGameDataCamera(*client, "postmatch", &position, &forward, &scale);
    pm.SetPose(position, forward, scale);
    // Must follow SetPose, since the angle comes from the rotation it stored.
    if (SQorEntity* level = client->levelEntity != ~0ull ? client->FindEntity(client->levelEntity) : nullptr)
        level->SetParmByName("events|platform|parms|post_match|face_camera_angle",
                             PostMatchFaceCameraAngle(pm.camera.freeRotation));
    pm.tags.Clear();
}

// Null while no view exists; the pointer is borrowed and dies with the view, so callers should not
// keep it.
const SQorCamera* CQorClient::GetPostMatchCamera() const
{
    return postMatchView != nullptr ? &postMatchView->camera : nullptr;
}
} // namespace NZyrEngine
