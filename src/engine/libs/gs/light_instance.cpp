/*
 * Connects a light's byte record, read and written at fixed offsets, to its per-frame state:
 * bounds, shadow matrix, packed GPU data and volumetric effects. Create attaches the record,
 * builds the shaft and air light its flags ask for and loads its quantizer; SubmitFrame then
 * routes the light to the manager or the constants and draws the effects; Release undoes this. The
 * record belongs to the caller and is not freed here. Attach has to come before the methods that
 * read through it, as only Release and Detach check for null. The colour saved at attachment is
 * written back when a quantizer is dropped or the light detached.
 */
#include "gs/light_instance.h"

#include "containers/error.h"
#include "gs/half_vectors.h"
#include "gs/lighting_manager.h"
#include "gs/render_settings.h"
#include "gs/scene_culling.h"
#include "gs/shadow_system.h"
#include "gs/stored_fields.h"
#include "numerics/random.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>

namespace NZyrEngine
{
namespace
{
// Record bit, in GPU bit order 0-7.
constexpr u32 kGpuFlagSources[8] = {0, 1, 11, 6, 5, 7, 22, 2};
// ComputeLocalFrame keeps its cached angle and tangent while the cosine moves by no more than
// this.
constexpr f32 kCosineEpsilon = 1.1920929e-7f; // 2^-23

CVector3 LoadVector(const u8* record, u64 offset)
{
    return {LoadStored<f32>(record, offset), LoadStored<f32>(record, offset + 4), LoadStored<f32>(record, offset + 8)};
}

void StoreFloats(u8* record, u64 offset, std::initializer_list<f32> values)
{
    for (f32 v : values)
    {
        StoreStored<f32>(record, offset, v);
        offset += 4;
    }
}

void StoreHalves(u8* out, u64 offset, std::initializer_list<f32> values)
{
    for (f32 v : values)
    {
        StoreStored<u16>(out, offset, FloatToHalf(v));
        offset += 2;
    }
}

// Rounding can leave a stored cosine slightly outside [-1, 1], where acos gives NaN. A NaN input
// fails both comparisons and passes through unchanged.
f32 ClampCosine(f32 c)
{
    return c > 1.0f ? 1.0f : (c < -1.0f ? -1.0f : c);
}
} // namespace

CMatrix44 IdentityMatrix44()
{
    CMatrix44 m{};
    m.m[0] = m.m[5] = m.m[10] = m.m[15] = 1.0f;
    return m;
}

// Clears the whole record first, so a field not written below starts at zero. Symbols and handles
// that mean "none" have to be set explicitly, because their empty value is all ones; Create and
// RestoreColour rely on that for kLightQuantizer.
void InitDefaultLightRecord(u8* record)
{
    std::memset(record, 0, kLightRecordBytes);
    // 251 sets bits 0, 1 and 3 to 7. Through kGpuFlagSources, PackLight turns that into GPU flags
    // 0x3B. Bits 9 and 11, which SubmitFrame tests for the shaft and the air light, start clear.
    StoreStored<u32>(record, kLightFlags, 251);
    StoreStored<u32>(record, kLightType, kLightPoint);
    StoreFloats(record, kLightColour, {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f});
    StoreFloats(record, kLightRotation, {0.0f, 0.0f, 0.0f, 1.0f});
    StoreFloats(record, kLightShadowFov, {1.5707964f, 1.0f, 40.0f, 7.0f});
    StoreFloats(record, kLightDirection, {0.0f, 0.0f, 1.0f});
    StoreFloats(record, kLightCone, {0.3f, 0.5f});
    StoreFloats(record, kLightFalloffExponent, {1.0f, 0.004f, 10000.0f, 10001.0f, 5.0f});
    StoreFloats(record, 148, {1000.0f, 1000.0f});
    StoreFloats(record, kLightShadowSize, {0.5f, 100.0f});
    StoreFloats(record, 184, {1.0f, 1.0f, 0.5f});
    StoreStored<u32>(record, 200, 17);
    StoreStored<u64>(record, 208, ~0ull);
    StoreStored<u32>(record, kLightGpuWord, 0x0000FFFFu);
    StoreStored<u32>(record, 224, 0xFFFFFFFFu);
    StoreStored<u64>(record, kLightQuantizer, ~0ull);
    // The intensity animator at 240 rests at zero; its two rates at 280 and 284 are 1.
    StoreFloats(record, 280, {1.0f, 1.0f});
    StoreStored<u64>(record, 288, ~0ull);
    StoreStored<u64>(record, 336, ~0ull);
}

void ApplyLightRecordDefaults(u8* record)
{
    // Replaces the whole flag word instead of merging: compared with the 251 of
    // InitDefaultLightRecord, bits 5 and 7 are cleared and bit 8 is set.
    StoreStored<u32>(record, kLightFlags, 0x15B);
    StoreStored<f32>(record, kLightShadowFar, 21.0f);
}

// Writes one 48-byte GPU record: position and flags in the first 16 bytes, then half floats, with
// the shadow slot as an integer at 42. The layout and size must match the 48-byte stride in
// SubmitFrame.
void PackLight(u8* out, const u8* record, f32 scale, f32 shadowFade, i32 shadowSlot)
{
    std::memcpy(out, record + kLightPosition, 12);
    const u32 source = LoadStored<u32>(record, kLightFlags);
    // The upper 16 bits come from the record's GPU word; the lower eight are gathered from
    // scattered record bits, so source bit 11 lands in bit 2, for instance.
    u32 flags = static_cast<u32>(LoadStored<u16>(record, kLightGpuWord)) << 16;
    for (u32 bit = 0; bit < 8; ++bit)
        flags |= ((source >> kGpuFlagSources[bit]) & 1u) << bit;
    StoreStored<u32>(out, 12, flags);
    const CVector3 colour = LoadVector(record, kLightColour);
    const f32 exponent = LoadStored<f32>(record, kLightFalloffExponent);
    StoreHalves(out, 16, {colour.x * scale, colour.y * scale, colour.z * scale, exponent});
    StoreHalves(out, 24, {LoadStored<f32>(record, kLightGpuValues), LoadStored<f32>(record, kLightGpuValues + 4)});
    const f32 base = LoadStored<f32>(record, kLightFalloffBase);
    // The power is computed here once per pack: base 4 with exponent 0.5 stores 0.5. With a zero
    // exponent the power would be 1 whatever the base, so the base itself is stored.
    StoreHalves(out, 28,
                {LoadStored<f32>(record, kLightRange), exponent != 0.0f ? 1.0f / std::pow(base, exponent) : base});
    const CVector3 direction = LoadVector(record, kLightDirection);
    // The record's direction points away from the light, as the spot sphere in RefreshShape shows;
    // the packed one points back towards it.
    StoreHalves(out, 32, {-direction.x, -direction.y, -direction.z, shadowFade});
    StoreHalves(out, 40, {LoadStored<f32>(record, kLightValue112)});
    // A slot of -1 is stored as 0xFFFF.
    StoreStored<u16>(out, 42, static_cast<u16>(shadowSlot));
    StoreHalves(out, 44, {LoadStored<f32>(record, kLightCone), LoadStored<f32>(record, kLightSpotCosine)});
}

// Clears only the flags and the half floats for colour and falloff exponent; position, range, cone
// and shadow fields keep their old contents.
void ResetLightRecord(u8* gpu)
{
    StoreStored<u32>(gpu, 12, 0);
    std::memset(gpu + 16, 0, 8);
}

// Maps clip-space x and y from [-1, 1] to [0, size]: with size 0.5, x = -1 goes to 0 and x = 1 to
// 0.5. Flip mirrors y within the same span. The translation row is multiplied by w, so the bias is
// subtracted from depth after the perspective divide.
void MakeShadowScaleBias(CMatrix44* out, f32 bias, bool flip, f32 size)
{
    *out = CMatrix44{};
    out->m[0] = size / 2.0f;
    out->m[5] = (flip ? -0.5f : 0.5f) * size;
    out->m[10] = 1.0f;
    out->m[12] = size / 2.0f;
    out->m[13] = size / 2.0f;
    out->m[14] = -bias;
    out->m[15] = 1.0f;
}

// The matrix stays identity until UpdateShadowMatrix first sees a near distance below the far one.
CGLightInstance::CGLightInstance() : viewProjection(IdentityMatrix44()) {}

void CGLightInstance::Attach(u8* r)
{
    record = r;
    localPosition = LoadVector(r, kLightPosition);
    localDirection = LoadVector(r, kLightDirection);
    shadowSize = LoadStored<f32>(r, kLightShadowSize);
    // Starting values for the cache in ComputeLocalFrame; a spot cosine that differs from -1 by
    // more than the epsilon replaces them on first use.
    cachedCosine = -1.0f;
    cachedAngle = 0.0f;
    cachedTangent = 0.0f;
    RefreshShape();
    // Taken before Create runs its counter, so the copy still tells whether the shaft was
    // requested after Create has cleared the flag itself.
    StoreStored<u32>(r, kLightShaftFlagCopy, (LoadStored<u32>(r, kLightFlags) & kLightFlagShaft) != 0 ? 1u : 0u);
    savedColour = LoadVector(r, kLightColour);
}

// Puts the saved colour back before letting go of the record, so changes made to it while attached
// don't outlive the instance. Without a record it does nothing.
void CGLightInstance::Detach()
{
    if (record != nullptr)
        StoreFloats(record, kLightColour, {savedColour.x, savedColour.y, savedColour.z});
    record = nullptr;
}

// Derives the local bounding sphere from the record, and for spots the cone's values too. It must
// run again after position, direction, range or cosine change in the record. A directional light
// gets the largest float as radius, and any type other than spot or directional is bounded by its
// range.
void CGLightInstance::RefreshShape()
{
    const u32 type = LoadStored<u32>(record, kLightType);
    const CVector3 position = LoadVector(record, kLightPosition);
    const f32 range = LoadStored<f32>(record, kLightRange);
    if (type == kLightDirectional)
    {
        localSphere = {position.x, position.y, position.z, std::numeric_limits<f32>::max()};
        return;
    }
    if (type != kLightSpot)
    {
        localSphere = {position.x, position.y, position.z, range};
        return;
    }
    const CVector3 direction = LoadVector(record, kLightDirection);
    const f32 tangent = std::tan(std::acos(ClampCosine(LoadStored<f32>(record, kLightSpotCosine))));
    const f32 half = range / 2.0f;
    // The sphere sits halfway down the cone and reaches the rim of its end. Range 10 and cosine
    // 0.8 give tangent 0.75, end radius 7.5 and a sphere radius of sqrt(25 + 56.25), about 9.01.
    // This expects a direction of unit length.
    localSphere = {position.x + direction.x * half, position.y + direction.y * half, position.z + direction.z * half,
                   std::sqrt(half * half + (range * tangent) * (range * tangent))};
    spotPoint = position;
    spotDirection = direction;
    spotRange = range;
    spotEndRadius = range * tangent;
}

void CGLightInstance::ComputeLocalFrame(SGLightFrame* out)
{
    out->position = localPosition;
    out->rotation = {LoadStored<f32>(record, kLightRotation), LoadStored<f32>(record, kLightRotation + 4),
                     LoadStored<f32>(record, kLightRotation + 8), LoadStored<f32>(record, kLightRotation + 12)};
    const f32 range = LoadStored<f32>(record, kLightRange);
    switch (LoadStored<u32>(record, kLightType))
    {
    case kLightPoint:
        out->scale = {range, range, range};
        break;
    case kLightSpot:
    {
        const f32 cosine = ClampCosine(LoadStored<f32>(record, kLightSpotCosine));
        // Avoids acos and tan on each call. A NaN cosine fails the comparison, so the last good
        // tangent stays in use.
        if (std::fabs(cosine - cachedCosine) > kCosineEpsilon)
        {
            cachedCosine = cosine;
            cachedAngle = std::acos(cosine);
            cachedTangent = std::tan(cachedAngle);
        }
        out->scale = {range * cachedTangent, range * cachedTangent, range};
        break;
    }
    case kLightDirectional:
        out->scale = {1.0f, 1.0f, 1.0f};
        break;
    default:
        break;
    }
}

void CGLightInstance::UpdateShadowMatrix(const CMatrix44& world)
{
    const f32 nearDistance = LoadStored<f32>(record, kLightShadowNear) + LoadStored<f32>(record, kLightGpuValues);
    const f32 farDistance = LoadStored<f32>(record, kLightShadowFar);
    // Written so that NaN distances keep the previous matrix as well.
    if (!(nearDistance < farDistance))
        return;
    CMatrix44 local = IdentityMatrix44();
    const CVector4 q{LoadStored<f32>(record, kLightRotation), LoadStored<f32>(record, kLightRotation + 4),
                     LoadStored<f32>(record, kLightRotation + 8), LoadStored<f32>(record, kLightRotation + 12)};
    QuatToRotationRows(&local, q);
    local.m[12] = localPosition.x;
    local.m[13] = localPosition.y;
    local.m[14] = localPosition.z;
    CMatrix44 placed;
    // Translation sits in elements 12 to 14, so transforms compose left to right: light to world,
    // inverted to world to light, then the projection.
    CMatrix44::Multiply(&placed, local, world);
    CMatrix44 inverse;
    CMatrix44::Inverse(placed, &inverse);
    CMatrix44 projection;
    MakePerspectiveFov(&projection, LoadStored<f32>(record, kLightShadowFov), 1.0f, nearDistance, farDistance);
    CMatrix44::Multiply(&viewProjection, inverse, projection);
}

// Submits the light for one frame, in an order that matters: visibility and shadow state are
// settled first, because the packed record and the shaft both read shadowFade. Null collector,
// views, constants or manager simply skip the steps that need them.
void CGLightInstance::SubmitFrame(CGDrawCollector* collector, const SGEffectViews* views, u8* constants, bool main,
                                  u32 mask, bool skip, CGLightingManager* manager)
{
    const u32 recordFlags = LoadStored<u32>(record, kLightFlags);
    const bool directional = LoadStored<u32>(record, kLightType) == kLightDirectional;
    bool visible = (flags & kLightInstanceVisible) != 0;
    if (visible && !directional)
    {
        // Local lights are narrowed to the viewports in viewportBits; a directional light keeps
        // the caller's whole mask.
        mask &= viewportBits;
        visible = mask != 0;
    }
    if (skip || !visible)
    {
        // A light that isn't submitted loses its shadow fade and returns before the submitted flag
        // is set.
        shadowFade = 0.0f;
        return;
    }
    // A fade without a shadow map slot would make later steps sample a map that was not assigned.
    if (shadowFade > 0.0f && shadowSlot == -1)
        shadowFade = 0.0f;
    if (!directional)
    {
        if ((recordFlags & 3u) != 0 && manager != nullptr)
            manager->AddLight(this, mask);
    }
    else if ((recordFlags & (1u << 7)) != 0 && (recordFlags & (3u << 5)) == 0)
    {
        if (manager != nullptr)
            manager->AddLight(this, mask);
    }
    else if (constants != nullptr && lightSlot >= -1 && lightSlot <= 6)
    {
        // Slots 0 to 6 fill seven records, so the buffer needs at least 336 bytes. Slot -1 shares
        // the first place with slot 0, and the packed slot number tells them apart. The record is
        // written on each such call, but the manager gets the light only when main is set.
        PackLightRecord(constants + static_cast<u64>(std::max(lightSlot, 0)) * 48, 1.0f);
        if (main && manager != nullptr)
            manager->AddLight(this, mask);
    }
    if (GetRenderSettings().volumetrics != 0 && collector != nullptr && views != nullptr)
    {
        SGLightFrame frame;
        ComputeLocalFrame(&frame);
        CMatrix44 local{};
        QuatToRotationRows(&local, frame.rotation);
        const f32 scale[3] = {frame.scale.x, frame.scale.y, frame.scale.z};
        // Scaling rows stretches the mesh along the light's own axes before the rotation turns it;
        // scaling columns would shear a rotated cone.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                local.m[r * 4 + c] *= scale[r];
        local.m[12] = frame.position.x;
        local.m[13] = frame.position.y;
        local.m[14] = frame.position.z;
        local.m[15] = 1.0f;
        // The shaft gets the matrix from the last successful UpdateShadowMatrix, so that call
        // should precede this one in a frame where the light moved.
        if ((recordFlags & (1u << 9)) != 0 && m_shaft != nullptr)
            m_shaft->Render(*collector, *views, fadeStart, fadeEnd, shadowFade, shadowSlot, viewProjection, shadowSize,
                            local, mask);
        if ((recordFlags & (1u << 11)) != 0 && m_airLight != nullptr)
            m_airLight->Render(*collector, *views, local, mask);
    }
    if ((recordFlags & (1u << 14)) != 0 && manager != nullptr)
        manager->AppendFrameLight(this);
    flags |= kLightInstanceSubmitted;
}

// Passes the fade on only when flag bit 1 is set, the fade is positive and a slot exists;
// otherwise it packs 0. For a directional light the last four bytes carry lightSlot, overwriting
// the cone cosines that PackLight put there.
void CGLightInstance::PackLightRecord(u8* out, f32 scale) const
{
    const f32 fade = (flags & 2u) != 0 && shadowFade > 0.0f && shadowSlot != -1 ? shadowFade : 0.0f;
    PackLight(out, record, scale, fade, shadowSlot);
    if (LoadStored<u32>(record, kLightType) == kLightDirectional)
        StoreStored<u32>(out, 44, static_cast<u32>(lightSlot));
}
} // namespace NZyrEngine

namespace NZyrEngine
{
void CGLightInstance::RandomisePhase()
{
    const SFloatRange range{LoadStored<f32>(record, kLightPhaseRange), LoadStored<f32>(record, kLightPhaseRange + 4)};
    // A thread without a random generator (a loader or worker thread) starts every light at the range's start.
    StoreStored<f32>(record, kLightPhase, GetThreadRandom() != nullptr ? RandomInRange(range) : range.min);
}

// On an error the record stays attached and objects built so far are kept, so Release is still
// needed after a failed Create.
ErrCode CGLightInstance::Create(u8* r)
{
    Attach(r);
    u32 recordFlags = LoadStored<u32>(r, kLightFlags);
    if ((recordFlags & kLightFlagShaft) != 0)
    {
        m_shaft.reset(new (std::nothrow) CGLightShaft);
        if (m_shaft == nullptr)
            return ZYR_RAISE(kDataError, "No memory for a light shaft");
        if (const ErrCode code = m_shaft->Create(r); code != kOk)
            return code;
        // Unless held, each Create uses up one count in the record: 2 becomes 1 and the flag
        // stays, 1 becomes 0 and the flag is cleared, so a later Create from that record builds no
        // shaft. A count of 0 goes to -1 and keeps the flag.
        if ((recordFlags & kLightFlagShaftHeld) == 0)
        {
            const i32 counter = LoadStored<i32>(r, kLightShaftCounter) - 1;
            StoreStored<i32>(r, kLightShaftCounter, counter);
            recordFlags = counter != 0 ? recordFlags | kLightFlagShaft : recordFlags & ~kLightFlagShaft;
            StoreStored<u32>(r, kLightFlags, recordFlags);
        }
    }
    if ((recordFlags & kLightFlagAirLight) != 0)
    {
        m_airLight.reset(new (std::nothrow) CGAirLight);
        if (m_airLight == nullptr)
            return ZYR_RAISE(kDataError, "No memory for an air light");
        if (const ErrCode code = m_airLight->Create(r); code != kOk)
            return code;
    }
    savedColour = LoadVector(r, kLightColour);
    RandomisePhase();
    const u64 symbol = LoadStored<u64>(r, kLightQuantizer);
    if (symbol != ~0ull && !m_quantizer.IsLoaded())
    {
        RestoreColour();
        // A quantizer that fails to load is reported, but Create still succeeds.
        if (const ErrCode code = m_quantizer.LoadAndActivate(CSymbol64(symbol)); code != kOk)
            ReportError(code);
        StoreStored<u64>(r, kLightQuantizer, symbol);
    }
    return kOk;
}

ErrCode CGLightInstance::Release()
{
    // Must come before Detach, since RestoreColour writes to the record.
    if (record != nullptr)
        RestoreColour();
    if (m_shaft != nullptr)
    {
        // An error here ends Release early, with the shaft, the air light and the record still
        // held.
        if (const ErrCode code = m_shaft->Release(); code != kOk)
            return code;
        m_shaft.reset();
    }
    if (m_airLight != nullptr)
    {
        (void)m_airLight->Release();
        m_airLight.reset();
    }
    Detach();
    return kOk;
}

// Passing all ones does not remove the current quantizer; that value and the symbol already loaded
// both return early, after the phase has been drawn anew.
void CGLightInstance::SetQuantizer(CSymbol64 q)
{
    RandomisePhase();
    if (q.Value() == ~0ull || (m_quantizer.IsLoaded() && q.Value() == LoadStored<u64>(record, kLightQuantizer)))
        return;
    // Has to precede the store below, because dropping a loaded quantizer resets the record's
    // symbol to all ones.
    RestoreColour();
    if (const ErrCode code = m_quantizer.LoadAndActivate(q); code != kOk)
        ReportError(code);
    StoreStored<u64>(record, kLightQuantizer, q.Value());
}

// Drops the loaded quantizer and puts the saved colour back; with none loaded it leaves the record
// alone. A failed unload is only reported, so symbol and colour are reset regardless.
void CGLightInstance::RestoreColour()
{
    if (!m_quantizer.IsLoaded())
        return;
    if (m_quantizer.GetResource() != nullptr)
        if (const ErrCode code = m_quantizer.DeactivateAndUnload(); code != kOk)
            ReportError(code);
    StoreStored<u64>(record, kLightQuantizer, ~0ull);
    StoreFloats(record, kLightColour, {savedColour.x, savedColour.y, savedColour.z});
}
} // namespace NZyrEngine
