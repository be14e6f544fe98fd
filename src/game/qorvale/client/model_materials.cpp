#include "game/qorvale/client/model_materials.h"

#include "game/qorvale/config_values.h"
#include "game/qorvale/environment/qor_entity.h"
#include "json/json.h"

#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
QorModelMaterialsLookup g_lookup = nullptr;

// Words per entry of the override list: material, parameter and the value's bits.
constexpr u64 kOverrideWords = 3;
} // namespace

void SetQorModelMaterialsLookup(QorModelMaterialsLookup lookup)
{
    g_lookup = lookup;
}

IQorModelMaterials* GetQorModelMaterials(SQorEntity* entity)
{
    return g_lookup != nullptr && entity != nullptr ? g_lookup(entity) : nullptr;
}

u64 GetMaterialOverrideCount(const SQorEntity& entity)
{
    return entity.materialOverrides.Count() / kOverrideWords;
}

SQorMaterialOverride GetMaterialOverride(const SQorEntity& entity, u64 index)
{
    SQorMaterialOverride entry;
    if (index >= GetMaterialOverrideCount(entity))
        return entry;
    const u64 at = index * kOverrideWords;
    entry.material = CSymbol64(entity.materialOverrides[at]);
    entry.parameter = CSymbol64(entity.materialOverrides[at + 1]);
    const u32 bits = static_cast<u32>(entity.materialOverrides[at + 2]);
    std::memcpy(&entry.value, &bits, sizeof(bits));
    return entry;
}

bool OverrideMaterialParameter(SQorEntity* entity, IQorModelMaterials* materials, CSymbol64 material,
                               CSymbol64 parameter, f32 value)
{
    if (entity == nullptr || materials == nullptr)
        return false;
    const u64 count = materials->GetMaterialCount();
    for (u64 i = 0; i < count; ++i)
    {
        if (materials->GetMaterialSymbol(i) != material)
            continue;
        (void)materials->SetRealParameter(i, parameter, value);
        u32 bits = 0;
        std::memcpy(&bits, &value, sizeof(bits));
        entity->materialOverrides.Add(material.Value());
        entity->materialOverrides.Add(parameter.Value());
        entity->materialOverrides.Add(bits);
        return true;
    }
    return false;
}

void ApplyCompoundDamageMaterials(SQorEntity* compound, const CJson& config, f32 fraction)
{
    IQorModelMaterials* materials = GetQorModelMaterials(compound);
    if (materials == nullptr)
        return;
    compound->materialOverrides.Clear();
    char object[128];
    std::snprintf(object, sizeof(object), "assets|%s|compound", compound->assetName);
    char path[192];
    std::snprintf(path, sizeof(path), "%s|damage|materials", object);
    // Every entry of the list (not as many as the compound object has members, which would cut a longer list
    // short and read missing entries).
    const u64 entries = config.GetCount(path);
    for (u64 i = 0; i < entries; ++i)
    {
        const auto entry = [&](u32 field) {
            std::snprintf(path, sizeof(path), "%s|damage|materials[%llu][%u]", object, static_cast<unsigned long long>(i),
                          field);
            return path;
        };
        const CSymbol64 material = config.GetSymbol(entry(0), CSymbol64());
        const CSymbol64 parameter = config.GetSymbol(entry(1), CSymbol64());
        const f32 low = ReadJsonNumber(&config, entry(2), 0.0f);
        const f32 high = ReadJsonNumber(&config, entry(3), 0.0f);
        (void)OverrideMaterialParameter(compound, materials, material, parameter,
                                        low * (1.0f - fraction) + high * fraction);
    }
}
} // namespace NZyrEngine
