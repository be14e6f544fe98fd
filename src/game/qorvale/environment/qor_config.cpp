// Loading the environment's configuration databases and the settings copied out of them.
#include "containers/error.h"
#include "containers/fixed_string.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/qorvale.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"

#include <cmath>
#include <new>

namespace NZyrEngine
{
namespace
{
// Empties a database (tree and cache) and loads a game JSON file into it with comments allowed.
ErrCode LoadGameDatabase(CJson* db, const char* file)
{
    // Destroying and rebuilding in place keeps the database at the same address, so pointers to it
    // still hold. The old contents are gone even when the load then fails.
    db->~CJson();
    new (db) CJson();
    char path[512];
    return db->LoadFile(MakeGameJsonPath(path, file), 1);
}

// Looks the value up in the cache by the path's symbol, so BuildCache must have run on db first.
// An absent path yields def.
f32 Real(const CJson& db, const char* path, f32 def)
{
    return db.GetCachedFloat(CJson::PathSymbol(path), def);
}

// The zone's gravity in its own axes: the world's base gravity plus the zone's, through the zone's inverse rotation.
CVector3 ZoneGravity(const CPhZone& zone)
{
    const CPhWorld* world = GetCurrentPhWorld();
    // Without a current world only the zone's own gravity counts.
    const CVector3 base = world != nullptr ? world->GetGravity() : CVector3{0.0f, 0.0f, 0.0f};
    CVector3 out;
    // The conjugate equals the inverse only for a unit quaternion, so the zone's rotation has to
    // be normalised.
    QuatRotateVector(&out, base + zone.gravity, QuatConjugate(zone.transform.transform.rotation));
    return out;
}

// Fills the table with one spline per top-level member, keyed by the symbol of the member's name.
// Each point is an [x, y] pair, and a missing coordinate or tension reads as 0.
void LoadCurves(SQorCurveTable* curves, const CJson& db)
{
    curves->Reset(db.GetCount(""));
    for (void* it = db.IterateMembers("", nullptr); it != nullptr; it = db.IterateMembers("", it))
    {
        const char* member = CJson::GetMemberKey(it);
        const CSymbol64 key(CSymbol64::HashString(member, CSymbol64().Value(), 1));
        // Keys that differ only in letter case hash alike: the first one stays.
        if (curves->Insert(key) != 1)
            continue;
        // Find cannot miss here, because Insert has just added the key.
        SQorKeySpline& spline = curves->At(static_cast<u64>(curves->Find(key))).spline;
        spline.keys.Free();
        char path[512];
        FormatString512(path, "%s|points", member);
        const u64 n = db.GetCount(path);
        spline.keys.Reserve(n);
        for (u64 j = 0; j < n; ++j)
        {
            char xPath[512];
            char yPath[512];
            FormatString512(xPath, "%s|points[%llu][0]", member, static_cast<unsigned long long>(j));
            FormatString512(yPath, "%s|points[%llu][1]", member, static_cast<unsigned long long>(j));
            const f32 y = db.GetFloat(yPath, 0.0f);
            // The curve is scalar but a spline key holds three components, so y fills them all:
            // the point [0.5, 2] becomes 0.5 with {2, 2, 2}.
            spline.keys.Add(SQorSplineKey{db.GetFloat(xPath, 0.0f), {y, y, y}});
        }
        FormatString512(path, "%s|tension", member);
        spline.SetTension(db.GetFloat(path, 0.0f));
    }
}
} // namespace

// Loads the six databases, builds their caches, then copies settings out of them. The first error
// is returned at once, so databases loaded before it keep their new contents while settings not
// yet reached keep their earlier values.
ErrCode SQorEnvironment::LoadConfig()
{
    static constexpr const char* kFiles[6] = {"common_config.json", "client_config.json", "powers.json",
                                              "objects.json",       "weapons_definition.json", "classes.json"};
    CJson* databases[6] = {&commonConfig, &clientConfig, &powersConfig, &objectsConfig, &weaponsConfig, &classesConfig};
    for (u32 i = 0; i < 6; ++i)
        if (const ErrCode code = LoadGameDatabase(databases[i], kFiles[i]); code != kOk)
            return code;
    // Every cache is built before the first setting is read, since the reads below go through the
    // caches.
    for (CJson* db : databases)
        if (const ErrCode code = db->BuildCache(); code != kOk)
            return code;

    if (CPhZone* zone = GetZone())
    {
        // Only the y component has a non-zero default, so a config without gravity gives (0,
        // -9.80665, 0).
        zone->gravity = {Real(commonConfig, "gravity[0]", 0.0f), Real(commonConfig, "gravity[1]", -9.80665f),
                         Real(commonConfig, "gravity[2]", 0.0f)};
        // gravityDir is derived from the zone's gravity and must be refreshed after it changes.
        // Without a zone it stays as it was.
        UpdateGravityDirection();
    }
    lodPlayer = Real(commonConfig, "lod|player", 0.0f);
    lodFront = Real(commonConfig, "lod|front", 0.0f);
    lodSide = Real(commonConfig, "lod|side", 0.0f);
    lodBack = Real(commonConfig, "lod|back", 0.0f);
    contactBlendSpeed[0] = Real(commonConfig, "contact|blendspeed[0]", 0.0f);
    contactBlendSpeed[1] = Real(commonConfig, "contact|blendspeed[1]", 0.0f);
    contactMinSpeed = Real(commonConfig, "contact|minspeed", 0.0f);
    contactLookahead = Real(commonConfig, "contact|lookahead", 0.0f);
    contactFadeout = Real(commonConfig, "contact|fadeout", 0.0f);
    contactUpBlend = Real(commonConfig, "contact|contactupblend", 0.0f);
    contactAttachRadMul = Real(commonConfig, "contact|attach_radmul", 0.0f);
    contactAttachDist = Real(commonConfig, "contact|attach_dist", 0.0f);
    const i64 character = commonConfig.GetCachedInt(CJson::PathSymbol("collisiontypes|Character"), 0);
    // Masking with 31 keeps the shift within the 32-bit word: type 3 gives mask 8, and an absent
    // type counts as 0 and gives mask 1.
    characterCollisionMask = 1u << (static_cast<u64>(character) & 31u);

    // This database is local, as the curves are needed only as the splines copied out of it.
    CJson curveDb;
    char path[512];
    if (const ErrCode code = curveDb.LoadFile(MakeGameJsonPath(path, "curves_config.json"), 1); code != kOk)
        return code;
    if (const ErrCode code = curveDb.BuildCache(); code != kOk)
        return code;
    LoadCurves(&curves, curveDb);

    ReadNetworkQuanta(&networkQuanta, commonConfig, CJson::PathSymbol("entity_network_updates|quantum"));
    return kOk;
}

void SQorEnvironment::ReloadConfig()
{
    // A load error is released here and does not reach the caller; the event cache is cleared
    // either way.
    ErrCode loaded = LoadConfig();
    ReleaseError(&loaded);
    eventCache.Clear();
}

void SQorEnvironment::ResetForReload()
{
    // The fiber is finished before the reload empties the databases. A failed Create is only
    // reported, and the reload still goes ahead.
    entityLoadFiber.Finish();
    if (ErrCode started = entityLoadFiber.Create(); started != kOk)
        ReportError(started, kLogError);
    ReloadConfig();
    bodyWakeQueue.Clear();
    // The queue restarts with a single entry holding the null handle rather than empty.
    bodyWakeQueue.Add(SBodyWake{kPhNullHandle, 0});
}

void SQorEnvironment::Reset()
{
    ResetForReload();
    entities.Clear();
    sceneSetTables.clear();
    symbolNames.Clear();
    // Names come last: they are read from the databases reloaded above, and clearing symbolNames
    // afterwards would lose them.
    RegisterConfigNames();
}

void SQorEnvironment::UpdateGravityDirection()
{
    // Zero stands for no usable direction, whether the zone is missing or its gravity is too short
    // to normalise. The fallback below then picks straight down, so gravityDir never ends up zero.
    CVector3 g = {0.0f, 0.0f, 0.0f};
    if (const CPhZone* zone = GetZone())
    {
        const CVector3 raw = ZoneGravity(*zone);
        const f32 length = Length(raw);
        if (length > kEps23)
            g = raw * (1.0f / length);
    }
    if (g.x == 0.0f && g.y == 0.0f && g.z == 0.0f)
        g = {0.0f, -1.0f, 0.0f};
    gravityDir = g;
}

void SQorEnvironment::RegisterConfigNames()
{
    auto registerMembers = [this](const CJson& db, const char* path)
    {
        for (void* it = db.IterateMembers(path, nullptr); it != nullptr; it = db.IterateMembers(path, it))
        {
            const char* key = CJson::GetMemberKey(it);
            // Hashed the same way as the curve keys, so names differing only in letter case share
            // one symbol.
            SetSymbolName(CSymbol64(CSymbol64::HashString(key, CSymbol64().Value(), 1)), key);
        }
    };
    registerMembers(commonConfig, "assets");
    registerMembers(commonConfig, "ripple_animations");
    const u64 count = commonConfig.GetCount("symbols");
    for (u64 i = 0; i < count; ++i)
    {
        char path[512];
        FormatString512(path, "symbols[%llu]", static_cast<unsigned long long>(i));
        const char* text = commonConfig.GetString(path, "");
        SetSymbolName(CSymbol64(CSymbol64::HashString(text, CSymbol64().Value(), 1)), text);
    }
    registerMembers(powersConfig, "");
    registerMembers(objectsConfig, "");
    registerMembers(weaponsConfig, "");
}

f32 SQorEnvironment::GetWeaponParam(const char* weapon, const char* key)
{
    char path[512];
    FormatString512(path, "%s|%s", weapon, key);
    // Weapon "a" with key "b" reads "a|b". A missing entry returns 0 and cannot be told from a
    // stored 0.
    return weaponsConfig.GetFloat(path, 0.0f);
}

void SQorEnvironment::ReadNetworkQuanta(SQorNetworkQuanta* quanta, const CJson& config, CSymbol64 prefix)
{
    static constexpr const char* kGroups[4] = {"|pos", "|ori", "|vel", "|avl"};
    f32* groups[4] = {quanta->pos, quanta->ori, quanta->vel, quanta->avl};
    for (u32 i = 0; i < 4; ++i)
        for (u32 g = 0; g < 4; ++g)
        {
            // The path's symbol is extended piece by piece instead of formatting text. With i = 2
            // and g = 1 it stands for prefix|ori[2], which lands in quanta->ori[2].
            const CSymbol64 group = CSymbol64::Extend(CSymbol64::Extend(prefix, kGroups[g]), "[");
            groups[g][i] = config.GetCachedFloat(CSymbol64::Extend(AppendDecimalToSymbol(group, i), "]"), 0.0f);
        }
    // Names and target pointers are matched by position, so both arrays must keep the same order.
    static constexpr const char* kContact[6] = {"fullmag", "debrismag", "pos", "nrmy", "nrmx[0]", "nrmx[1]"};
    f32* contact[6] = {&quanta->contactFullMag, &quanta->contactDebrisMag, &quanta->contactPos,
                       &quanta->contactNormalY, &quanta->contactNormalAzimuth[0], &quanta->contactNormalAzimuth[1]};
    const CSymbol64 base = CSymbol64::Extend(prefix, "|contact|");
    for (u32 k = 0; k < 6; ++k)
        *contact[k] = config.GetCachedFloat(CSymbol64::Extend(base, kContact[k]), 0.0f);
}
} // namespace NZyrEngine
