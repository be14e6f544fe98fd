#pragma once

#include "base/types.h"
#include "gs/light_fades.h"
#include "containers/symbol64.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"
#include "resource/quantizer_resource.h"
#include "resource/resource_instance.h"
#include "gs/light_effects.h"

#include <atomic>
#include <memory>

namespace NZyrEngine
{
// A scene light record: 344 bytes as stored in the scene data, then (in the scene's copy) two u32 of its own.
constexpr u64 kLightRecordBytes = 344;
constexpr u64 kLightRecordCopyBytes = 352;
// The GPU light record.
constexpr u64 kGpuLightBytes = 48;
// Fields of the light record (byte offsets).
constexpr u64 kLightFlags = 0;
constexpr u64 kLightType = 4;
constexpr u64 kLightPosition = 8;
constexpr u64 kLightColour = 20;
constexpr u64 kLightRange = 52;
constexpr u64 kLightFalloffBase = 56;
constexpr u64 kLightRotation = 60;
constexpr u64 kLightShadowFov = 76;
constexpr u64 kLightShadowNear = 80;
constexpr u64 kLightShadowFar = 84;
constexpr u64 kLightDirection = 92;
constexpr u64 kLightCone = 104;
constexpr u64 kLightSpotCosine = 108;
constexpr u64 kLightValue112 = 112;
constexpr u64 kLightFalloffExponent = 116;
constexpr u64 kLightShadowSize = 168;
constexpr u64 kLightGpuValues = 176;
constexpr u64 kLightGpuWord = 220;
constexpr u64 kLightQuantizer = 232;
constexpr u64 kLightSceneSets = 296;
constexpr u64 kLightSceneSetCount = 328;
constexpr u64 kLightShaftFlagCopy = 344;
// Light types.
constexpr u32 kLightPoint = 0;
constexpr u32 kLightSpot = 1;
constexpr u32 kLightDirectional = 2;
// Light flag bits named by the scene.
constexpr u32 kLightFlagShaft = 1u << 9;
constexpr u32 kLightFlagAirLight = 1u << 11;
constexpr u32 kLightFlagMainCandidate = 1u << 20;

// The 4 × 4 identity.
CMatrix44 IdentityMatrix44();

// Fills 344 bytes with the default light: a white point light (flags 0xFB), range 1, shadow far 40, shadow size
// 0.5, no quantizer, an empty scene-set mask (see the table in the source).
void InitDefaultLightRecord(u8* record);
// Writes the draw internals' light defaults over a light record: flags 0x15B and a shadow far distance of 21.
void ApplyLightRecordDefaults(u8* record);
// Writes the 48-byte GPU record of a light record: position; the flags (record bits 0, 1, 11, 6, 5, 7, 22, 2 as
// bits 0-7, the u16 at 220 in bits 16-31); colour × scale and the falloff exponent as halves; the halves of the
// values at 176 and 180; range and the falloff term; the negated direction and shadowFade; the value at 112 and
// shadowSlot; the cone values at 104 and 108.
void PackLight(u8* out, const u8* record, f32 scale, f32 shadowFade, i32 shadowSlot);
// Marks a GPU record as no light: its flags and its four colour halves become 0; the rest is kept.
void ResetLightRecord(u8* gpu);
// The shadow texture scale-bias: rows (s/2, 0, 0, 0), (0, ±s/2, 0, 0), (0, 0, 1, 0), (s/2, s/2, -bias, 1).
void MakeShadowScaleBias(CMatrix44* out, f32 bias, bool flip, f32 size);

// Record fields of the intensity animator: its start-phase range and its phase.
constexpr u64 kLightPhaseRange = 256;
constexpr u64 kLightPhase = 272;
constexpr u64 kLightShaftCounter = 348;
constexpr u32 kLightFlagShaftHeld = 1u << 8;

class CGDrawCollector;
class CGLightingManager;

// A light volume's local frame.
struct SGLightFrame
{
    CVector4 rotation;
    CVector3 position;
    CVector3 scale;
};

// The geometry of one scene light over its record copy: bounding sphere, spot shape, local frame and shadow
// matrix. Spot cosines outside [-1, 1] are clamped (they would give NaN radii), and a shadow projection whose near
// distance is not below its far distance keeps the previous matrix.
class CGLightInstance
{
public:
    CGLightInstance();

    // Links the record copy (352 bytes): position, direction and shadow size from it, the shape, the light-shaft
    // flag copy at 344 and the saved colour.
    void Attach(u8* record);
    // Unlinks the record after putting the saved colour back.
    void Detach();
    // Attach, then the light-shaft (flag bit 9) and air-light (bit 11) objects, a random animator phase and the
    // intensity quantizer the record names (its load errors reported, not returned). 0 or an object's error (the
    // objects made so far stay until Release).
    ErrCode Create(u8* record);
    // RestoreColour, the objects released (a light-shaft failure returned before anything is freed), Detach.
    ErrCode Release();
    // A new animator phase; then, unless q is empty or is the loaded quantizer, the colour restored and q loaded.
    void SetQuantizer(CSymbol64 q);
    // With a quantizer loaded: unloads it, empties the record's symbol and puts the saved colour back.
    void RestoreColour();
    const CResourceInstanceT<CQuantizerResource>& GetQuantizer() const { return m_quantizer; }
    const CGLightShaft* GetLightShaft() const { return m_shaft.get(); }
    const CGAirLight* GetAirLight() const { return m_airLight.get(); }
    // Local bounding sphere (directional: the largest f32 radius) and, for spots, their cone.
    void RefreshShape();
    // Position, rotation and scale of the light volume (point: range; spot: range × tan(angle) across, range
    // along; directional: 1).
    void ComputeLocalFrame(SGLightFrame* out);
    // view-projection := inverse(local × world) × perspective(fov, 1, near + the value at 176, far).
    void UpdateShadowMatrix(const CMatrix44& world);
    // PackLight with this light's shadow fade (when submitted, fading and slotted) and slot; directional lights
    // carry their light slot in the word at 44.
    void PackLightRecord(u8* out, f32 scale) const;
    // The light's work of a frame, after its placement, for the viewports of mask (bit v: viewport v). Nothing but
    // a cleared shadow fade when skip is set or the light is not visible (instance flag bit 2; a light that is not
    // directional also needs a viewport of mask among its viewport bits, and keeps only those). A shadow fade
    // without a shadow slot is cleared. Other lights whose record asks for lighting (bits 0, 1), and directional
    // lights with record bit 7 but not bits 5 and 6, go to the manager with the mask; any other directional light is
    // packed into element max(slot, 0) of constants (7 × 48 bytes; nothing without them or with a slot outside
    // −1 … 6) and, when it is the frame's main light, also goes to the manager. With volumetrics on, the light
    // shaft (record bit 9) and the air light (bit 11) queue their draws into collector for views. A light whose
    // record has bit 14 joins the manager's frame light list. The light is then marked submitted (instance flag
    // bit 1). A null manager or collector skips what needs it.
    void SubmitFrame(CGDrawCollector* collector, const SGEffectViews* views, u8* constants, bool main, u32 mask,
                     bool skip, CGLightingManager* manager);

    u8* record = nullptr;
    CMatrix44 viewProjection;
    i32 shadowSlot = -1;
    u32 flags = 0x40;
    f32 shadowFade = 0.0f;
    CVector3 localPosition{0.0f, 0.0f, 0.0f};
    CVector3 localDirection{0.0f, 0.0f, 0.0f};
    // Bounding sphere: centre and radius.
    CVector4 localSphere{0.0f, 0.0f, 0.0f, 0.0f};
    CVector3 spotPoint{0.0f, 0.0f, 0.0f};
    CVector3 spotDirection{0.0f, 0.0f, 1.0f};
    f32 spotRange = 0.0f;
    f32 spotEndRadius = 0.0f;
    f32 shadowSize = 1.0f;
    f32 cachedCosine = -1.0f;
    f32 cachedAngle = 0.0f;
    f32 cachedTangent = 0.0f;
    CVector3 savedColour{0.0f, 0.0f, 0.0f};
    i32 lightSlot = 7;
    // The graphics frame number of the light's last shadow-map render (the shadow system writes it).
    u64 lastShadowFrame = 0;
    // The camera distance fade of the light, measured to the segment between its two fade points.
    CVector3 fadeStart{0.0f, 0.0f, 0.0f};
    CVector3 fadeEnd{0.0f, 0.0f, 0.0f};
    SGDistanceFade distanceFade{};
    // The scene whose light this is (null: a light of no scene).
    const void* owner = nullptr;
    // The frame's intensity (colour scale) and the viewports whose cameras its distance fade reaches (bit v).
    f32 intensity = 1.0f;
    u32 viewportBits = 0;

private:
    void RandomisePhase();

    std::unique_ptr<CGLightShaft> m_shaft;
    std::unique_ptr<CGAirLight> m_airLight;
    CResourceInstanceT<CQuantizerResource> m_quantizer;
};
} // namespace NZyrEngine
