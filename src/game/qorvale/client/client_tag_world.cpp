/*
 * Gives the smart tags their per-frame data and answers their questions about single entities.
 * FillView derives an orthonormal camera frame from the player's look-at camera, stores it through
 * SetCamera, and fills in the eight slots and the ball. Project maps zone points to pixels with
 * that stored camera, and Probe runs a body's centre and head through it. A camera must therefore
 * be set before either gives a useful result, while the taggable and cloak tests read only the
 * client's current state.
 */
#include "game/qorvale/client/client_tag_world.h"

#include "game/qorvale/body_helpers.h"
#include "game/qorvale/client/hud_canvas.h"
#include "game/qorvale/client/look_at_camera.h"
#include "game/qorvale/client/player_state_bits.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/environment/qor_entity.h"
#include "json/json.h"
#include "numerics/matrix.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Both planes bound the depth along the forward axis, not the distance from the eye.
constexpr f32 kNearPlane = 0.1f;
constexpr f32 kFarPlane = 10000.0f;
// 60 degrees in radians.
constexpr f32 kDefaultFov = 1.0471976f;
// Squared lengths at or below these are no direction.
constexpr f32 kTinyGravity = 5.684342e-14f; // 2^-22 squared
// Compared with a squared length, so axes of length 1e-6 or less are refused.
constexpr f32 kTinyAxis = 1.0e-12f;

f32 Dot3(const f32 (&a)[3], const f32 (&b)[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The order of the arguments sets the sign: x cross y gives z, y cross x gives -z.
void Cross3(const f32 (&a)[3], const f32 (&b)[3], f32 (&out)[3])
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Scales v to unit length, as (0, 3, 4) to (0, 0.6, 0.8). On false v is left as it was; the
// negated comparison also catches NaN.
bool Normalise3(f32 (&v)[3])
{
    const f32 length2 = Dot3(v, v);
    if (!(length2 > kTinyAxis) || !std::isfinite(length2))
        return false;
    const f32 inverse = 1.0f / std::sqrt(length2);
    for (f32& c : v)
        c *= inverse;
    return true;
}

CPhBody* RootBodyOf(SQorEntity* entity)
{
    return entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
}

// Red goes in the lowest byte and alpha in the highest, so opaque black is 0xFF000000, the same
// value FillView uses for the ball without a config.
u32 RgbaWord(SQorRgba8 c)
{
    return static_cast<u32>(c.r) | static_cast<u32>(c.g) << 8 | static_cast<u32>(c.b) << 16 |
           static_cast<u32>(c.a) << 24;
}
} // namespace

bool CQorClientTagWorld::FillView(SQorTagView& view, u64 (&slotEntities)[8], f32 width, f32 height)
{
    const SQorLookAtCamera* camera = m_player != nullptr ? m_player->lookAtCamera.get() : nullptr;
    if (camera == nullptr)
        return false;
    // The camera's frame: forward and the up reference from its orientation, side = normalise(up x forward),
    // up = forward x side.
    const CVector4 q = {camera->orientation[0], camera->orientation[1], camera->orientation[2], camera->orientation[3]};
    f32 rows[9];
    QuatToRows(q, rows, rows + 3, rows + 6);
    const f32 upReference[3] = {rows[3], rows[4], rows[5]};
    f32 forward[3] = {rows[6], rows[7], rows[8]};
    f32 side[3];
    // Forward need not be unit length yet, as side is normalised afterwards. If up and forward are
    // parallel the product is zero and the view is refused, with the view and the stored camera
    // still unchanged.
    Cross3(upReference, forward, side);
    if (!Normalise3(forward) || !Normalise3(side))
        return false;
    f32 up[3];
    // Both inputs are unit length and perpendicular, so the result needs no normalising.
    Cross3(forward, side, up);
    const f32 eye[3] = {camera->eye[0], camera->eye[1], camera->eye[2]};
    SetCamera(eye, side, up, forward, m_player->fovCurrent, width, height);
    for (u32 k = 0; k < 3; ++k)
    {
        view.eyePosition[k] = eye[k];
        view.sideAxis[k] = side[k];
        view.upAxis[k] = up[k];
        view.forwardAxis[k] = forward[k];
    }

    view.world = this;
    view.flags |= SQorTagView::kHealthPips;
    view.localTeam = static_cast<i64>((m_player->flags & SQorLocalPlayer::kAllianceMask) >>
                                      SQorLocalPlayer::kAllianceShift);
    for (u64 i = 0; i < 8; ++i)
    {
        SQorTagViewPlayer& entry = view.players[i];
        // The reset clears last frame's values; the name copy below leaves the final byte alone,
        // so a long name is cut and stays terminated.
        entry = SQorTagViewPlayer{};
        const bool occupied = (m_client.roundSlotWords[i] & 1u) != 0;
        const SQorEntity* entity = occupied ? m_client.GetPlayerEntity(i) : nullptr;
        // An empty slot, or one whose entity is not found, gets the all-ones id; its name, team
        // and health are still filled in.
        slotEntities[i] = entity != nullptr ? entity->id : ~0ull;
        const char* name = m_client.GetSlotName(i);
        std::strncpy(entry.name, name != nullptr ? name : "", sizeof(entry.name) - 1);
        entry.team = m_client.slotTeams[i];
        entry.pipKind = static_cast<i64>(m_client.GetPlayerClass(i));
        entry.platform = 0;
        entry.colour = 0xFFFFFFFFu;
        const SQorPlayerStateView state(m_client.currentState.players[i]);
        // The raw health is scaled by 63: 63 gives 1, 21 gives a third, and larger values are
        // clamped to 1.
        entry.health = std::clamp(static_cast<f32>(state.Health()) / 63.0f, 0.0f, 1.0f);
        // Stays 255 for an empty slot or one without a config. Otherwise the cell is column + 16 *
        // row, so column 3 of row 2 gives 35.
        entry.iconCell = 255;
        if (const CJson* config = m_client.playerConfigs[i]; config != nullptr && occupied)
            entry.iconCell = config->GetInt("form_icon_lg[0]", 0) + 16 * config->GetInt("form_icon_lg[1]", 0);
    }
    // The ball is the one extra target.
    view.extraTargetCount = 0;
    // The id alone is not enough: the ball is listed only while its entity can be found.
    if (m_client.ballId != ~0ull && m_client.FindEntity(m_client.ballId) != nullptr)
    {
        SQorTagViewExtra& ball = view.extraTargets[view.extraTargetCount++];
        ball.id = m_client.ballId;
        ball.iconCell = view.config != nullptr ? view.config->GetInt("smarttags|ball_tag_icon", 0) : 0;
        ball.colour = view.config != nullptr
                          ? RgbaWord(ReadJsonColour(*view.config, "smarttags|ball_tag_color", SQorRgba8{0, 0, 0, 255}))
                          : 0xFF000000u;
    }
    return true;
}

void CQorClientTagWorld::SetCamera(const f32 (&eye)[3], const f32 (&side)[3], const f32 (&up)[3],
                                   const f32 (&forward)[3], f32 fov, f32 width, f32 height)
{
    for (u32 k = 0; k < 3; ++k)
    {
        m_eye[k] = eye[k];
        m_side[k] = side[k];
        m_up[k] = up[k];
        m_forward[k] = forward[k];
    }
    // A NaN field of view fails the comparison as well and takes the default, whose half angle has
    // a tangent of about 0.577.
    m_tanHalfFov = std::tan(0.5f * (fov > 0.0f ? fov : kDefaultFov));
    // Negative and non-finite sizes become 0, which Project turns into a failure instead of a
    // pixel position.
    m_size[0] = std::isfinite(width) ? std::max(width, 0.0f) : 0.0f;
    m_size[1] = std::isfinite(height) ? std::max(height, 0.0f) : 0.0f;
}

bool CQorClientTagWorld::IsTaggable(u64 id) const
{
    const SQorEntity* entity = id != ~0ull ? m_client.FindEntity(id) : nullptr;
    return entity != nullptr && (entity->flags & SQorEntity::kFlagSmartTagHidden) == 0;
}

bool CQorClientTagWorld::IsCloaked(u64 slot) const
{
    if (slot >= 8)
        return false;
    const SQorPlayerStateView state(m_client.currentState.players[slot]);
    // The power is compared only while its active bit is set, so a cloak that is held but not
    // running does not count.
    return state.Has(kStatePowerActive) && state.Power() == ZYR_SYM("cloak");
}

// Divides the offsets by depth, then maps -1..1 to the viewport. At 60 degrees and 1920 x 1080, a
// point 10 ahead and 2.887 up has y = 0.5 and lands at (960, 270). Points beside the viewport
// still succeed, so callers test the bounds themselves.
bool CQorClientTagWorld::Project(const f32 (&point)[3], f32 out[2]) const
{
    const f32 d[3] = {point[0] - m_eye[0], point[1] - m_eye[1], point[2] - m_eye[2]};
    const f32 z = Dot3(d, m_forward);
    // Written as negated comparisons so that NaN fails too; past this test z is at least 0.1 and
    // safe to divide by.
    if (!(z >= kNearPlane) || z > kFarPlane || !(m_tanHalfFov > 0.0f) || !(m_size[1] > 0.0f))
        return false;
    const f32 aspect = m_size[0] / m_size[1];
    // Screen right is the negated side axis (side = up x forward).
    const f32 x = -Dot3(d, m_side) / (z * m_tanHalfFov * aspect);
    const f32 y = Dot3(d, m_up) / (z * m_tanHalfFov);
    out[0] = (x * 0.5f + 0.5f) * m_size[0];
    out[1] = (0.5f - y * 0.5f) * m_size[1];
    // A zero width makes the aspect 0 and the horizontal result non-finite, which is caught here.
    return std::isfinite(out[0]) && std::isfinite(out[1]);
}

bool CQorClientTagWorld::Probe(u64 id, SQorTagProbe* out) const
{
    SQorEntity* entity = id != ~0ull ? m_client.FindEntity(id) : nullptr;
    const CPhBody* body = RootBodyOf(entity);
    // On this exit the caller's probe is left untouched.
    if (body == nullptr || !body->IsSimulated())
        return false;
    *out = SQorTagProbe{};
    const f32 centre[3] = {body->centre.x, body->centre.y, body->centre.z};
    std::memcpy(out->bodyCentre, centre, sizeof(centre));
    out->motion[0] = entity->lastSignificantVelocity.x;
    out->motion[1] = entity->lastSignificantVelocity.y;
    out->motion[2] = entity->lastSignificantVelocity.z;
    // The head: the body's support point against gravity (straight up without gravity).
    CVector3 up = {0.0f, 1.0f, 0.0f};
    if (const CPhZone* zone = body->Zone(); zone != nullptr)
    {
        const CVector3 g = zone->gravity;
        // Gravity (0, -9.8, 0) has length 9.8 and gives up (0, 1, 0); a tiny or non-finite gravity
        // keeps the default.
        const f32 length2 = g.x * g.x + g.y * g.y + g.z * g.z;
        if (length2 > kTinyGravity && std::isfinite(length2))
            up = g * (-1.0f / std::sqrt(length2));
    }
    const CVector3 head = GetBodySupportPoint(*body, up);
    // Head and body are projected separately, and the probe succeeds even if both fail, so each
    // flag must be read before its pixels.
    out->headProjected = Project({head.x, head.y, head.z}, out->head);
    out->bodyProjected = Project(centre, out->body);
    // Without a player only the body's pixel decides, with the right and bottom edges outside: at
    // width 1920, x = 1920 is off screen. With a player the stored visibility record decides, cut
    // to the two known flags; having no record leaves the reset value.
    if (m_player == nullptr)
    {
        if (out->bodyProjected && out->body[0] >= 0.0f && out->body[0] < m_size[0] && out->body[1] >= 0.0f &&
            out->body[1] < m_size[1])
            out->visibility = SQorTagProbe::kOnScreen;
    }
    else if (const SQorVisibility* record = m_player->FindVisibility(id))
        out->visibility = record->flags & (SQorTagProbe::kOnScreen | SQorTagProbe::kOccluded);
    return true;
}
} // namespace NZyrEngine
