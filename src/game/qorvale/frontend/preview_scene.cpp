/*
 * Builds the preview scene of a platform as entities and sets up the camera that orbits it.
 * LoadPlatform makes the level, then the extra parts, then the instances of the level's scene, all
 * through MakePart, and configures the camera last. It yields between these steps and checks the
 * abort flag, so a load spreads over many frames and can stop midway. ClearScene disables the
 * physics node before a load and ShowScene enables it afterwards. Entity pointers are looked up
 * again by id after parts are made, because the records can move.
 */
#include "game/qorvale/frontend/preview_scene.h"

#include "archive/archive.h"
#include "containers/error.h"
#include "containers/fixed_string.h"
#include "game/qorvale/config_values.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_scene_link.h"
#include "game/qorvale/script_ui.h"
#include "game/qorvale/server/qor_server.h"
#include "nodes/physics_node.h"
#include "os/asset_selection.h"
#include "os/fiber.h"

#include <cstdio>
#include <string>

namespace NZyrEngine
{
namespace
{
// The default for symbol reads; LoadPlatform compares with it to tell a platform without a preview
// from one that names a level.
constexpr CSymbol64 kNoPreviewSymbol(~0ull);
// The fader's default time and its first viewport.
constexpr f32 kPreviewFadeTime = 0.0f;
constexpr i64 kPreviewFadeViewports = 1;
// Nesting of a copied table below which values are still copied.
constexpr u32 kCopyDepth = 32;
// Room for a copied value's path.
constexpr u64 kCopyPathRoom = 512;

// Copies the value at fromPath of from to toPath of to (objects and arrays member by member); false when a path
// grew past its room, the nesting past kCopyDepth or a write was refused.
bool CopyJsonValue(const CJson& from, const std::string& fromPath, CJson* to, const std::string& toPath, u32 depth)
{
    // Depths 0 to 32 are copied. A failure ends the copy, but values already written stay in the
    // target.
    if (depth > kCopyDepth || fromPath.size() >= kCopyPathRoom || toPath.size() >= kCopyPathRoom)
        return false;
    const char* source = fromPath.c_str();
    const char* target = toPath.c_str();
    switch (from.GetType(source))
    {
    case kJsonString:
        return to->SetString(target, from.GetString(source, "")) == kOk;
    case kJsonInteger:
        return to->SetInt(target, from.GetInt(source, 0)) == kOk;
    case kJsonReal:
        return to->SetReal(target, from.GetReal(source, 0.0)) == kOk;
    case kJsonBool:
        return to->SetBool(target, from.GetBool(source, 0)) == kOk;
    case kJsonArray:
    {
        const u64 count = from.GetCount(source);
        bool copied = true;
        for (u64 i = 0; i < count && copied; ++i)
        {
            std::string element = "[";
            element += std::to_string(i);
            element += ']';
            // Both paths grow by the same suffix: copying "platforms|#12|preview_camera" to
            // "camera" reaches its pivot array as "camera|pivot", whose first element goes to
            // "camera|pivot[0]".
            copied = CopyJsonValue(from, fromPath + element, to, toPath + element, depth + 1);
        }
        return copied;
    }
    case kJsonObject:
    {
        bool copied = true;
        for (void* member = from.IterateMembers(source, nullptr); member != nullptr && copied;
             member = from.IterateMembers(source, member))
        {
            const std::string key = std::string("|") + CJson::GetMemberKey(member);
            copied = CopyJsonValue(from, fromPath + key, to, toPath + key, depth + 1);
        }
        return copied;
    }
    default:
        return to->SetNull(target) == kOk;
    }
}
} // namespace

CQorPreviewScene::CQorPreviewScene(CQorvale* engine, const CJson* gameData, const CJson& previewConfig, u64 userIndex)
    : SQorEnvironment(engine, 1, CSymbol64(CSymbol64::HashString("qor_platform_preview")), ~0u, nullptr),
      m_gameData(gameData), m_userIndex(userIndex)
{
    // Falls back to an empty object when the copy fails. This comes before the camera is made,
    // which takes m_config.
    if (m_config.CopyFrom(previewConfig) != kOk)
        (void)m_config.ParseText("{}", 2);
    m_camera = std::make_unique<SQorCamera>(nullptr, userIndex, m_config);
    m_camera->flags |= SQorCamera::kOrbitAnimation;
    // Scene records carry an asset only as a symbol, while IsPreviewInstanceActive needs its text
    // name, so this maps hashes back to names.
    for (void* member = commonConfig.IterateMembers("assets", nullptr); member != nullptr;
         member = commonConfig.IterateMembers("assets", member))
    {
        const char* name = CJson::GetMemberKey(member);
        m_assetNames[CSymbol64::HashString(name)] = name;
    }
}

const char* CQorPreviewScene::FindAssetName(CSymbol64 asset) const
{
    const auto found = m_assetNames.find(asset.Value());
    return found != m_assetNames.end() ? found->second.c_str() : "";
}

// Clears the scene here, while the members and the base environment that hold the entities still
// exist.
CQorPreviewScene::~CQorPreviewScene()
{
    ClearScene();
}

void CQorPreviewScene::FadeOut()
{
    (void)UiFaderFadeOut(kPreviewFadeTime, false, kPreviewFadeViewports);
}

void CQorPreviewScene::FadeIn()
{
    (void)UiFaderSetReady(1.0f);
    (void)UiFaderFadeIn(kPreviewFadeTime, false, kPreviewFadeViewports);
}

bool CQorPreviewScene::IsFadingOut()
{
    return UiFaderIsFadingOut();
}

void CQorPreviewScene::ClearScene()
{
    if (CPhysicsNode* node = GetPhysicsNode())
        node->SetEnabled(0);
    // Ids are collected first so that the table is not changed while ForEach walks it. Walking the
    // table instead of m_loaded also catches entities that a failed MakePart left behind.
    std::vector<u64> ids;
    GetRootEntityTable().ForEach([&](u64 id, SQorEntity&) { ids.push_back(id); });
    for (const u64 id : ids)
        (void)RemoveEntity(id);
    m_loaded.clear();
}

void CQorPreviewScene::ShowScene()
{
    if (CPhysicsNode* node = GetPhysicsNode())
        node->SetEnabled(1);
    ApplyLevelSettings();
}

// Makes one entity, either as a level at the origin or as a model at the given place, and returns
// its id, or ~0 on failure. In the level case name, position and rotation are not used. Callers
// have to test for ~0 before they look the entity up.
u64 CQorPreviewScene::MakePart(CSymbol64 asset, bool level, const char* name, const CVector3& position,
                               const CVector4& rotation, bool active)
{
    ErrCode error = kOk;
    SQorEntity* entity = CreateEntity(~0ull, &error);
    if (entity == nullptr)
    {
        ReportError(error, kLogError);
        return ~0ull;
    }
    // Kept because the id still finds the entity after its record has moved, when the pointer no
    // longer does.
    const u64 id = entity->id;
    entity->SetEnvironment(this);
    if (level)
    {
        ErrCode made = entity->CreateLevel(id, asset, "", {0.0f, 0.0f, 0.0f}, kQuatIdentity);
        if (made != kOk)
        {
            ReportError(made, kLogError);
            return ~0ull;
        }
    }
    else
    {
        LoadArchiveForAsset(asset);
        entity->CreateModel(id, asset, name, kNoPreviewSymbol, position, rotation, false);
    }
    // Making the part may have moved the table's records.
    entity = FindEntity(id);
    if (entity == nullptr)
        return ~0ull;
    // One mask bit per user: user 2 gives 1 << 2 = 4. The & 31 keeps the shift within 32 bits.
    if (IQorSceneLink* link = GetQorSceneLink())
        link->SetViewportMask(entity, 1u << (m_userIndex & 31u));
    if (!level)
        CopyString64(entity->name, name);
    entity->SetActive(active);
    m_loaded.push_back(id);
    return id;
}

// Makes the entities listed in the level's scene. Returns false only when the load was aborted;
// without a scene link, or when the read fails, it returns true and the load goes on to the camera
// without instances.
bool CQorPreviewScene::MakeSceneInstances(CSymbol64 level, const SQorEntity* levelEntity, const volatile bool* abort)
{
    IQorSceneLink* link = GetQorSceneLink();
    if (link == nullptr)
        return true;
    std::vector<SQorSceneInstanceRecord> records;
    // The level's scene comes from the level's own archive; the thread's selection is restored after the read.
    const SAssetSelection previous = GetCurrentAssetSelection();
    if (levelEntity != nullptr && levelEntity->resourceOwner != nullptr)
        SetCurrentArchive(&levelEntity->resourceOwner->archive);
    CFiber::Yield(false);
    const ErrCode read = link->ReadSceneInstances(level, &records);
    SetCurrentAssetSelection(previous);
    if (read != kOk)
    {
        ReportError(read, kLogError);
        return !*abort;
    }
    CFiber::Yield(false);
    for (const SQorSceneInstanceRecord& record : records)
    {
        if (*abort)
            return false;
        // A player-power compound is created even when powers are hidden, but inactive.
        const char* name = FindAssetName(record.asset);
        (void)MakePart(record.asset, false, name, record.position, record.rotation,
                       IsPreviewInstanceActive(&commonConfig, name, m_showPlayerPower));
        CFiber::Yield(false);
    }
    return !*abort;
}

// Leaves the camera as it was when there is no game data, no preview level or an abort. A level
// that could not be made does not end the load: the pivot then falls back to the origin unless the
// platform names its own.
void CQorPreviewScene::LoadPlatform(CSymbol64 platform, const volatile bool* abort)
{
    m_loaded.clear();
    if (m_gameData == nullptr)
        return;
    char key[64];
    // The symbol is written as a decimal number. With at most 20 digits the key takes 31
    // characters, well within its 64.
    std::snprintf(key, sizeof(key), "platforms|#%llu", static_cast<unsigned long long>(platform.Value()));
    char path[320];
    std::snprintf(path, sizeof(path), "%s|preview", key);
    const CSymbol64 level = m_gameData->GetSymbol(path, kNoPreviewSymbol);
    if (*abort || level == kNoPreviewSymbol)
        return;
    const u64 levelId = MakePart(level, true);
    const SQorEntity* levelEntity = levelId != ~0ull ? FindEntity(levelId) : nullptr;
    const CVector3 centre =
        levelEntity != nullptr ? levelEntity->ComputeMassProperties(nullptr).centre : CVector3{0.0f, 0.0f, 0.0f};
    const CVector3 pivot = SelectPreviewPivot(m_gameData, key, centre);
    std::snprintf(path, sizeof(path), "%s|height", key);
    // The platform's own height wins, then the default in the common configuration, then 0.
    const f32 height =
        ReadJsonNumber(m_gameData, path, ReadJsonNumber(&commonConfig, "kill_volume_defaults|height", 0.0f));
    // Turns the collision type into a one-bit mask: type 3 gives 8, and a missing entry counts as
    // type 0 and gives 1.
    const u32 ground = 1u << (static_cast<u64>(commonConfig.GetInt("collisiontypes|Ground", 0)) & 31u);
    // Handed by address to the WidenGroundExtent call for the level and for each part, and used as
    // the camera's orbit radius at the end.
    f32 radius = 0.0f;
    WidenGroundExtent(levelEntity, pivot, ground, &radius);
    CFiber::Yield(false);

    static const CSymbol64 kFixedKind(CSymbol64::HashString("fixed"));
    static const CSymbol64 kCosmeticTag(CSymbol64::HashString("cosmetic"));
    std::snprintf(path, sizeof(path), "%s|preview_parts", key);
    const u64 parts = m_gameData->GetType(path) == kJsonArray ? m_gameData->GetCount(path) : 0;
    for (u64 n = 0; n < parts && !*abort; ++n)
    {
        // Each entry holds an asset, a kind and a tag. Only an entry that is both "fixed" and
        // "cosmetic" is made as a level; others, including those with missing fields, are made as
        // models.
        CSymbol64 fields[3];
        for (u64 i = 0; i < 3; ++i)
        {
            std::snprintf(path, sizeof(path), "%s|preview_parts[%llu][%llu]", key, static_cast<unsigned long long>(n),
                          static_cast<unsigned long long>(i));
            fields[i] = m_gameData->GetSymbol(path, kNoPreviewSymbol);
        }
        const u64 id = MakePart(fields[0], fields[1] == kFixedKind && fields[2] == kCosmeticTag);
        WidenGroundExtent(id != ~0ull ? FindEntity(id) : nullptr, pivot, ground, &radius);
        CFiber::Yield(false);
    }
    // Making the parts may have moved the level's record.
    if (*abort || !MakeSceneInstances(level, levelId != ~0ull ? FindEntity(levelId) : nullptr, abort))
        return;
    // The camera's settings: the preview's configuration with the platform's own camera table as "camera".
    CJson cameraConfig;
    if (cameraConfig.CopyFrom(m_config) != kOk)
        (void)cameraConfig.ParseText("{}", 2);
    std::snprintf(path, sizeof(path), "%s|preview_camera", key);
    // The old "camera" goes first, so settings the platform's table lacks do not linger from the
    // preview's configuration. Without such a table that configuration's "camera" stays in use.
    if (m_gameData->GetType(path) == kJsonObject)
    {
        (void)cameraConfig.Remove("camera");
        if (!CopyJsonValue(*m_gameData, path, &cameraConfig, "camera", 0))
            ReportError(ZYR_RAISE(kCodeError, "The preview camera table of %s could not be copied", key), kLogError);
    }
    // The orbit's base values are set before LoadOrbitAnimation runs, and only once the whole
    // scene has been made.
    m_camera->orbitPivot = pivot;
    m_camera->orbitRadiusBase = radius;
    m_camera->orbitHeightBase = height;
    m_camera->LoadOrbitAnimation(cameraConfig);
}

void CQorPreviewScene::PollCamera(f32 seconds)
{
    // Converts seconds to microseconds, so 0.5 s becomes 500000; a negative time counts as 0,
    // since it could not be converted to an unsigned value.
    m_camera->Update(static_cast<u64>(seconds > 0.0f ? seconds * 1.0e6f : 0.0f), 0.0f);
}

void CQorPreviewScene::UpdateCamera(f32 seconds)
{
    // The configuration gives degrees and the view takes radians: 90 becomes about 1.571.
    const f32 fov = ReadJsonNumber(&m_config, "camera|fov", 0.0f) * (3.14159265f / 180.0f);
    m_camera->ApplyView(seconds, fov, ReadJsonNumber(&m_config, "camera|lookat_lag", 0.0f), &m_view);
}
} // namespace NZyrEngine
