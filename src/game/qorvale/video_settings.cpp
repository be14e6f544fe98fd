/*
 * Moves one record of display and graphics choices between a JSON database, the renderer and the
 * engine. Tables of key, kind and byte offset describe the stored fields, so one reading loop and
 * one writing loop serve the main record, the nested resolution and both quality records. A cursor
 * carries the current path, and stack scopes lengthen and shorten it as the code enters and leaves
 * objects. Reading and writing both clamp the record. Applying it or copying it to the engine
 * start-up settings leaves the record unchanged and limits some values again for the renderer.
 */
#include "game/qorvale/video_settings.h"

#include "containers/error.h"
#include "containers/text_string.h"
#include "game/qorvale/json_store.h"
#include "json/json.h"
#include "json/json_inspector_read.h"

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <utility>

namespace NZyrEngine
{
namespace
{
// The renderer keeps its resolution-scale values within these bounds.
constexpr f32 kRendererMinResolutionScale = 0.01f;
constexpr f32 kRendererMaxResolutionScale = 1.0f;
// Highest shadow multisample level and vsync interval the renderer takes.
constexpr u32 kRendererMaxShadowMsaa = 2;
// Lower than the 4 that Clamp allows in the settings record, so a stored vsync of 3 or 4 survives
// there and is cut to 2 only when Apply hands it to the renderer.
constexpr u32 kRendererMaxVsync = 2;
// Depth-of-field strength of each quality level 0 to 3; level 0 switches it off.
constexpr f32 kDepthOfFieldStrength[4] = {1.0f, 0.29f, 0.6f, 1.0f};

// How a stored field is read and written.
enum class EFieldKind
{
    Unsigned, // u32, stored as a JSON integer; -1 in the file means all bits set
    Signed,   // i32, stored as a JSON integer
    Real,     // f32, stored as a JSON real
};

// One keyed field of a settings record: its key and where it lies in the record.
struct SFieldDesc
{
    const char* key;
    EFieldKind kind;
    // Byte offset from the start of the record. It is only meaningful with the record type named
    // in the table entry, so a table must be passed together with a pointer to that same type.
    u64 offset;
};

// The kind must match the member's real type (Unsigned u32, Signed i32, Real f32): the loops
// reinterpret the bytes at the offset by kind alone, and the compiler cannot catch a mismatch.
#define ZYR_QOR_FIELD(type, member, key, kind)                                                                         \
    {                                                                                                                  \
        key, EFieldKind::kind, offsetof(type, member)                                                                  \
    }

// The keyed fields of the video settings before "resolution", then those after it, in file order.
constexpr SFieldDesc kVideoFieldsHead[] = {
    ZYR_QOR_FIELD(SQorVideoSettings, dynamicResTargetFps, "dynamicrestargetfps", Unsigned),
    ZYR_QOR_FIELD(SQorVideoSettings, dynamicResolution, "dynamicresolution", Unsigned),
    ZYR_QOR_FIELD(SQorVideoSettings, dynamicSimulation, "dynamicsimulation", Unsigned),
    ZYR_QOR_FIELD(SQorVideoSettings, frameCap, "framecap", Unsigned),
    ZYR_QOR_FIELD(SQorVideoSettings, windowMode, "windowmode", Unsigned),
    ZYR_QOR_FIELD(SQorVideoSettings, windowModeDebug, "windowmodedebug", Unsigned),
    ZYR_QOR_FIELD(SQorVideoSettings, resolutionScale, "resolutionscale", Real),
};
// Kept apart from the main tables because these offsets count from the start of SQorResolution and
// the keys sit one level deeper, under "resolution".
constexpr SFieldDesc kResolutionFields[] = {
    ZYR_QOR_FIELD(SQorResolution, x, "x", Signed),
    ZYR_QOR_FIELD(SQorResolution, y, "y", Signed),
};
constexpr SFieldDesc kVideoFieldsTail[] = {
    ZYR_QOR_FIELD(SQorVideoSettings, refreshNum, "refreshnum", Unsigned),
    ZYR_QOR_FIELD(SQorVideoSettings, refreshDenom, "refreshdenom", Unsigned),
    ZYR_QOR_FIELD(SQorVideoSettings, videoCard, "videocard", Unsigned),
    ZYR_QOR_FIELD(SQorVideoSettings, display, "display", Unsigned),
    ZYR_QOR_FIELD(SQorVideoSettings, vsync, "vsync", Unsigned),
    ZYR_QOR_FIELD(SQorVideoSettings, qualityLevel, "qualitylevel", Unsigned),
};
// The twelve stored fields of a quality record; temporal antialiasing is not stored.
constexpr SFieldDesc kQualityFields[] = {
    ZYR_QOR_FIELD(SQorGraphicsQuality, msaa, "msaa", Unsigned),
    ZYR_QOR_FIELD(SQorGraphicsQuality, shadowResolution, "shadowresolution", Unsigned),
    ZYR_QOR_FIELD(SQorGraphicsQuality, cascadeResolution, "cascaderesolution", Unsigned),
    ZYR_QOR_FIELD(SQorGraphicsQuality, cascadeDistance, "cascadedistance", Real),
    ZYR_QOR_FIELD(SQorGraphicsQuality, shadowMsaa, "shadowmsaa", Unsigned),
    ZYR_QOR_FIELD(SQorGraphicsQuality, shadowFilterScale, "shadowfilterscale", Real),
    ZYR_QOR_FIELD(SQorGraphicsQuality, volumetrics, "volumetrics", Unsigned),
    ZYR_QOR_FIELD(SQorGraphicsQuality, dof, "dof", Unsigned),
    ZYR_QOR_FIELD(SQorGraphicsQuality, lensFlares, "lensflares", Unsigned),
    ZYR_QOR_FIELD(SQorGraphicsQuality, motionBlur, "motionblur", Unsigned),
    ZYR_QOR_FIELD(SQorGraphicsQuality, bloom, "bloom", Unsigned),
    ZYR_QOR_FIELD(SQorGraphicsQuality, aoVolumes, "aovolumes", Unsigned),
};

#undef ZYR_QOR_FIELD

// The presets of quality levels 1 to 3.
const SQorGraphicsQuality kQualityPresets[3] = {
    {0, 0, 384, 512, 0.5f, 0, 0.0f, 0, 0, 0, 0, 0, 0},
    {0, 1, 512, 1024, 0.5f, 1, 0.5f, 1, 2, 1, 1, 1, 1},
    {2, 1, 768, 2048, 1.0f, 2, 1.0f, 1, 3, 1, 1, 1, 1},
};

// Stack scope that appends one key to a settings path and cuts the path back when it ends. The key follows a
// '|' unless it is an array index ("[n]") or the path is empty; a '.' inside the key becomes '|'.
class CJsonKeyScope
{
public:
    // The length is taken before anything is appended, so it marks the parent path. With the path
    // "gfx|resolution", the key "x" gives "gfx|resolution|x", and the end of the scope cuts it
    // back to 14 characters.
    CJsonKeyScope(CString* path, const char* key) : m_path(path), m_length(path->GetLength())
    {
        if (m_length != 0 && key[0] != '[')
            path->AppendChar('|');
        for (const char* c = key; *c != '\0'; ++c)
            path->AppendChar(*c == '.' ? '|' : *c);
    }
    // Scopes on one path must end in the reverse order of their making, which stack nesting gives.
    // A longer-lived inner scope would cut at a length that no longer fits the path.
    ~CJsonKeyScope() { m_path->Truncate(static_cast<i64>(m_length)); }
    CJsonKeyScope(const CJsonKeyScope&) = delete;
    CJsonKeyScope& operator=(const CJsonKeyScope&) = delete;

private:
    CString* m_path;
    u64 m_length;
};

// Gives typed access to a member by its offset. T must be the type that belongs to the field's
// kind.
template <class T> T& FieldAt(void* record, const SFieldDesc& field)
{
    return *reinterpret_cast<T*>(static_cast<unsigned char*>(record) + field.offset);
}

// Reads the fields of one record under the cursor's path; stops with the code of the first out-of-range integer.
template <u64 N> ErrCode ReadFields(CJsonInspectorRead* cursor, void* record, const SFieldDesc (&fields)[N])
{
    for (const SFieldDesc& field : fields)
    {
        // Lives for one pass of the loop, so the continue and return paths below also restore the
        // parent path before the next key.
        CJsonKeyScope scope(&cursor->path, field.key);
        const char* path = cursor->path.CStr();
        const CJson* db = cursor->json;
        if (!db->HasPath(path))
            continue;
        if (field.kind == EFieldKind::Real)
        {
            // Only a JSON real counts; an integer such as 1 keeps the current value.
            if (db->IsReal(path))
                FieldAt<f32>(record, field) = db->GetFloat(path, FieldAt<f32>(record, field));
            continue;
        }
        const bool isSigned = field.kind == EFieldKind::Signed;
        const i64 current = isSigned ? FieldAt<i32>(record, field) : FieldAt<u32>(record, field);
        // A JSON boolean is also accepted for an integer field, so on/off settings may be stored
        // either way.
        i64 value = db->IsBool(path) ? db->GetBool(path, 0) : db->GetInt(path, current);
        // Must come before the range check, which would otherwise refuse -1 for an unsigned field.
        // The field ends up as 4294967295.
        if (!isSigned && value == -1)
            value = std::numeric_limits<u32>::max();
        const i64 low = isSigned ? std::numeric_limits<i32>::min() : 0;
        const i64 high = isSigned ? std::numeric_limits<i32>::max() : std::numeric_limits<u32>::max();
        // The check is made in 64 bits, before the narrowing casts. An unsigned field given
        // 4294967296 is reported here instead of wrapping to 0. Fields read earlier in the loop
        // keep their new values, so a failed read leaves the record partly updated.
        if (value < low || value > high)
            return cursor->ReportError("Integer is out of the range supported by its storage type");
        if (isSigned)
            FieldAt<i32>(record, field) = static_cast<i32>(value);
        else
            FieldAt<u32>(record, field) = static_cast<u32>(value);
    }
    return kOk;
}

// Writes the fields of one record under the cursor's path, creating missing keys; the first failure is kept.
template <u64 N>
void WriteFields(CJsonInspectorRead* cursor, void* record, const SFieldDesc (&fields)[N], ErrCode* first)
{
    for (const SFieldDesc& field : fields)
    {
        CJsonKeyScope scope(&cursor->path, field.key);
        const char* path = cursor->path.CStr();
        ErrCode code = kOk;
        switch (field.kind)
        {
        case EFieldKind::Unsigned:
            code = StoreJsonInt(cursor->json, path, FieldAt<u32>(record, field));
            break;
        case EFieldKind::Signed:
            code = StoreJsonInt(cursor->json, path, FieldAt<i32>(record, field));
            break;
        case EFieldKind::Real:
            code = StoreJsonReal(cursor->json, path, FieldAt<f32>(record, field));
            break;
        }
        // The loop goes on after a failure, so one key that cannot be stored does not hold back
        // the rest.
        KeepFirstError(first, code);
    }
}

// Writes one nested object (its key already entered) with its fields.
template <u64 N>
void WriteObject(CJsonInspectorRead* cursor, void* record, const SFieldDesc (&fields)[N], ErrCode* first)
{
    // The object is prepared before its fields are stored. If that fails, its fields are skipped,
    // but the caller still goes on to the objects that follow.
    if (const ErrCode code = PrepareJsonObject(cursor->json, cursor->path.CStr()); code != kOk)
    {
        KeepFirstError(first, code);
        return;
    }
    WriteFields(cursor, record, fields, first);
}

u32 MinU32(u32 value, u32 high)
{
    return value < high ? value : high;
}

// value within [low, high]; a value that is not a number becomes low.
f32 ClampF32(f32 value, f32 low, f32 high)
{
    // Written as a negated comparison on purpose: every comparison with NaN is false, so NaN lands
    // here and becomes low. A plain value < low would let it through.
    if (!(value >= low))
        return low;
    return value > high ? high : value;
}

// An unsigned field compared as signed: values of 2^31 and above count as negative and stay.
u32 CapSigned(u32 value, i32 high)
{
    // With high 1, a value of 5 becomes 1, while 4294967295 is -1 as signed and stays as it is.
    // MinU32 would cut both.
    return static_cast<i32>(value) > high ? static_cast<u32>(high) : value;
}

// The renderer's resolution scale and its dynamic-resolution bounds from one scale.
void SetRendererResolutionScale(SQorRendererVideoSettings* renderer, f32 scale)
{
    // A scale of 0.7 gives 0.7 for the scale and the upper bound, and 0.35 for the lower bound.
    // The half is clamped separately, so a scale of 0.01 gives a lower bound of 0.01, not 0.005.
    renderer->resolutionScale = ClampF32(scale, kRendererMinResolutionScale, kRendererMaxResolutionScale);
    renderer->dynamicResolutionMaxScale = renderer->resolutionScale;
    renderer->dynamicResolutionMinScale =
        ClampF32(scale * 0.5f, kRendererMinResolutionScale, kRendererMaxResolutionScale);
}
} // namespace

void SQorGraphicsQuality::SetPreset(u32 level, SQorGraphicsQuality* quality)
{
    // Levels count from 1 and the table from 0, so level 2 takes entry 1. Level 0, the custom
    // choice, has no entry and must leave the record alone.
    if (level >= 1 && level <= 3)
        *quality = kQualityPresets[level - 1];
}

// The other fields get their defaults from the member initialisers in the class. Only the two
// quality records need filling here, since their own initialisers are all zero.
SQorVideoSettings::SQorVideoSettings()
{
    SQorGraphicsQuality::SetPreset(kDefaultQualityLevel, &quality);
    SQorGraphicsQuality::SetPreset(kDefaultQualityLevel, &user);
}

void SQorVideoSettings::SetDefaults()
{
    *this = SQorVideoSettings();
}

ErrCode SQorVideoSettings::Read(CJson* db, const char* objectName, SQorVideoSettings* settings)
{
    CJsonInspectorRead cursor(db);
    ErrCode code = kOk;
    {
        CJsonKeyScope object(&cursor.path, objectName);
        code = ReadFields(&cursor, settings, kVideoFieldsHead);
        // After an error no later group is read. The inner scope ends with this block, so the tail
        // fields are looked up beside "resolution" and not inside it.
        if (code == kOk)
        {
            CJsonKeyScope resolution(&cursor.path, "resolution");
            code = ReadFields(&cursor, &settings->resolution, kResolutionFields);
        }
        if (code == kOk)
            code = ReadFields(&cursor, settings, kVideoFieldsTail);
        for (auto [key, record] : {std::pair{"quality", &settings->quality}, std::pair{"user", &settings->user}})
        {
            if (code != kOk)
                break;
            CJsonKeyScope scope(&cursor.path, key);
            // Anything but an object under this key leaves the whole quality record as the caller
            // passed it. Temporal antialiasing is not in the field table, so it keeps the caller's
            // value even when the object is there.
            if (db->GetType(cursor.path.CStr()) == kJsonObject)
                code = ReadFields(&cursor, record, kQualityFields);
        }
    }
    // Runs after a failed read too, so the fields taken before the error are also brought into
    // range.
    settings->Clamp();
    return code;
}

ErrCode SQorVideoSettings::Write(CJson* db, const char* objectName, SQorVideoSettings* settings)
{
    // Changes the caller's record, so what is written and what stays in memory agree.
    settings->Clamp();
    db->DropCache();
    CJsonInspectorRead cursor(db);
    CJsonKeyScope object(&cursor.path, objectName);
    ErrCode first = kOk;
    // Without the enclosing object no key has a place to go, so this failure returns at once,
    // unlike later ones, which are only remembered.
    if (const ErrCode code = PrepareJsonObject(db, cursor.path.CStr()); code != kOk)
        return code;
    WriteFields(&cursor, settings, kVideoFieldsHead, &first);
    {
        // The braces end the scope before the tail is written; otherwise "refreshnum" and its
        // neighbours would be stored under "resolution".
        CJsonKeyScope resolution(&cursor.path, "resolution");
        WriteObject(&cursor, &settings->resolution, kResolutionFields, &first);
    }
    WriteFields(&cursor, settings, kVideoFieldsTail, &first);
    {
        CJsonKeyScope quality(&cursor.path, "quality");
        WriteObject(&cursor, &settings->quality, kQualityFields, &first);
    }
    {
        CJsonKeyScope user(&cursor.path, "user");
        WriteObject(&cursor, &settings->user, kQualityFields, &first);
    }
    return first;
}

// Limits the main fields and the quality record that the renderer gets. The user record, the
// resolution scale and the frame-rate fields are not touched here.
void SQorVideoSettings::Clamp()
{
    dynamicResolution = CapSigned(dynamicResolution, 1);
    windowMode = MinU32(windowMode, 2);
    windowModeDebug = MinU32(windowModeDebug, 2);
    // Each axis is treated on its own: -5 becomes 0, which means not chosen, and positive sizes
    // have no upper limit.
    if (resolution.x < 1)
        resolution.x = 0;
    if (resolution.y < 1)
        resolution.y = 0;
    vsync = CapSigned(vsync, 4);
    qualityLevel = MinU32(qualityLevel, 3);

    quality.msaa = MinU32(quality.msaa, 2);
    quality.shadowMsaa = MinU32(quality.shadowMsaa, 2);
    quality.dof = MinU32(quality.dof, 3);
    for (u32* flag : {&quality.temporalAntialiasing, &quality.volumetrics, &quality.lensFlares, &quality.motionBlur,
                      &quality.bloom, &quality.aoVolumes})
        *flag = CapSigned(*flag, 1);
    // Both sizes are forced into 256 to 4096 texels, so 0 becomes 256 and 8192 becomes 4096. Sizes
    // between need not be powers of two; preset 1 uses 384.
    for (u32* size : {&quality.shadowResolution, &quality.cascadeResolution})
    {
        if (*size < kRendererMinShadowResolution)
            *size = kRendererMinShadowResolution;
        *size = MinU32(*size, kRendererMaxShadowResolution);
    }
    quality.cascadeDistance = ClampF32(quality.cascadeDistance, 0.0f, 1.0f);
    quality.shadowFilterScale = ClampF32(quality.shadowFilterScale, 0.0f, 1.0f);
}

ErrCode SQorVideoSettings::Apply(SQorRendererVideoSettings* renderer, SQorEngineWindowState* engine,
                                 CJson* usersettings) const
{
    const SQorGraphicsQuality& q = quality;
    renderer->msaa = q.msaa;
    // Either method alone turns the general switch on: preset 1 has neither and gives 0, preset 2
    // has only the temporal one and gives 1.
    renderer->antialiasing = (q.msaa != 0 || q.temporalAntialiasing != 0) ? 1 : 0;
    renderer->temporalAntialiasing = q.temporalAntialiasing;

    // The limits are applied again because this method is const and does not call Clamp, so the
    // record may hold sizes set since the last clamp.
    for (auto [target, size] : {std::pair{&renderer->cascadeResolution, q.cascadeResolution},
                                std::pair{&renderer->shadowResolution, q.shadowResolution}})
        *target = size < kRendererMinShadowResolution ? kRendererMinShadowResolution
                                                      : MinU32(size, kRendererMaxShadowResolution);
    renderer->shadowMsaa = MinU32(q.shadowMsaa, kRendererMaxShadowMsaa);
    // Only the lower bound matters in practice here; the upper limit of 1 comes from Clamp.
    renderer->shadowFilterScale = ClampF32(q.shadowFilterScale, 0.0f, std::numeric_limits<f32>::max());
    renderer->cascadeDistance = q.cascadeDistance;

    renderer->dynamicResolution = dynamicResolution;
    // A target of 0 is raised to 1, which keeps the renderer's rule of at least one frame per
    // second.
    renderer->dynamicResolutionTargetFps = dynamicResTargetFps != 0 ? dynamicResTargetFps : 1;

    renderer->lensFlares = q.lensFlares;
    renderer->volumetrics = q.volumetrics;
    renderer->motionBlur = q.motionBlur;
    renderer->aoVolumes = q.aoVolumes;
    renderer->bloom = q.bloom;

    // The level indexes a table of four strengths, so it must be cut to 3 first. Level 1 gives
    // 0.29; level 0 reads 1.0, but the effect is switched off.
    const u32 dofLevel = MinU32(q.dof, 3);
    renderer->depthOfField = dofLevel != 0 ? 1 : 0;
    renderer->depthOfFieldStrength = kDepthOfFieldStrength[dofLevel];

    engine->windowMode = windowMode;
    // Window mode 0 matches neither branch, so the flag keeps the value it had before.
    if (windowMode == 1)
        engine->windowMode1Flag = 1;
    else if (windowMode == 2)
        engine->windowMode1Flag = 0;

    SetRendererResolutionScale(renderer, resolutionScale);
    engine->requestedDisplayMode = {resolution.x, resolution.y, refreshNum, refreshDenom};

    renderer->displayIndex = display;
    renderer->vsync = MinU32(vsync, kRendererMaxVsync);

    ErrCode first = kOk;
    if (usersettings != nullptr)
    {
        // A cap of 60 stores 2 and 60; a cap of 0 stores 0 under both keys. The second key is
        // tried even when the first fails.
        KeepFirstError(&first, StoreJsonInt(usersettings, "fpslockmode", frameCap != 0 ? 2 : 0));
        KeepFirstError(&first, StoreJsonInt(usersettings, "max_fps", frameCap));
    }
    return first;
}

// Unlike Apply, this passes vsync on without the renderer's limit of 2 and stores nothing in a
// database.
void SQorVideoSettings::CopyToEngineSettings(SQorEngineVideoSettings* engine, SQorRendererVideoSettings* renderer) const
{
    engine->msaaLevel = quality.msaa;
    engine->vsync = vsync;
    engine->videoCardIndex = videoCard;
    engine->displayIndex = display;
    engine->windowMode = windowMode;
    // The rectangle is the fixed default size at the origin, whatever resolution was chosen; the
    // chosen one travels in the display mode.
    engine->windowRect = {0, 0, kDefaultWindowWidth, kDefaultWindowHeight};
    engine->displayMode = {resolution.x, resolution.y, refreshNum, refreshDenom};
    SetRendererResolutionScale(renderer, resolutionScale);
}

u32 SQorVideoSettings::ShadowQualityIndex() const
{
    // Presets 1, 2 and 3 have shadow maps of 384, 512 and 768 texels and so give 0, 1 and 2. The
    // index follows the size, not qualityLevel, so custom settings get one as well.
    if (quality.shadowResolution < 512)
        return 0;
    return quality.shadowResolution < 768 ? 1 : 2;
}
} // namespace NZyrEngine
