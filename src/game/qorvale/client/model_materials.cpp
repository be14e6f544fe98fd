/*
 * Carries damage over to the material parameters of a compound's or a player's model instance.
 * Both damage functions fetch the materials through one installed function pointer, empty the
 * entity's override list, then turn each entry of a configuration list into a value for
 * OverrideMaterialParameter, which writes and records it. The record is a flat run of words, so
 * its writer and its two readers must agree on the layout.
 */
#include "game/qorvale/client/model_materials.h"

#include "game/qorvale/client/player_state_bits.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/config_values.h"
#include "physics/ph_body.h"
#include "game/qorvale/environment/qor_entity.h"
#include "json/json.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
// One pointer for the process, read without a lock, also by the task workers that update player
// damage, so install it while none of them runs.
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
    // Counts whole entries only: 6 words give 2, and 7 would still give 2.
    return entity.materialOverrides.Count() / kOverrideWords;
}

SQorMaterialOverride GetMaterialOverride(const SQorEntity& entity, u64 index)
{
    SQorMaterialOverride entry;
    if (index >= GetMaterialOverrideCount(entity))
        return entry;
    // Entry 2 starts at word 6, with the parameter at 7 and the value's bits at 8. An index past
    // the end has already returned the default entry.
    const u64 at = index * kOverrideWords;
    entry.material = CSymbol64(entity.materialOverrides[at]);
    entry.parameter = CSymbol64(entity.materialOverrides[at + 1]);
    // The low 32 bits hold the float's bit pattern and are copied as they are; a numeric cast
    // would turn the word for 1.0 into 1065353216.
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
        // Recorded whatever SetRealParameter returned, in the order GetMaterialOverride reads
        // back. Returning after it leaves later materials with the same symbol untouched.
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
    // Emptied only once materials are known to exist, so the early return keeps the earlier
    // entries. Without this each call would append the whole list again.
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
        // Writes into the shared path buffer and returns it, so each result must be used up before
        // the next call. It also overwrites the list's own path, which is why the count is taken
        // first.
        const auto entry = [&](u32 field) {
            std::snprintf(path, sizeof(path), "%s|damage|materials[%llu][%u]", object, static_cast<unsigned long long>(i),
                          field);
            return path;
        };
        const CSymbol64 material = config.GetSymbol(entry(0), CSymbol64());
        const CSymbol64 parameter = config.GetSymbol(entry(1), CSymbol64());
        // With low 0.2, high 1.0 and fraction 0.25 the value is 0.2 × 0.75 + 1.0 × 0.25 = 0.4.
        const f32 low = ReadJsonNumber(&config, entry(2), 0.0f);
        const f32 high = ReadJsonNumber(&config, entry(3), 0.0f);
        (void)OverrideMaterialParameter(compound, materials, material, parameter,
                                        low * (1.0f - fraction) + high * fraction);
    }
}

void UpdatePlayerDamageMaterials(CQorClient* client, u32 slot)
{
    SQorEntity* entity = slot < 8 ? client->GetPlayerEntity(slot) : nullptr;
    const CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    const CJson* config = slot < 8 ? client->playerConfigs[slot] : nullptr;
    const SQorPlayerState* state = slot < 8 ? client->GetPlayerState(slot) : nullptr;
    if (body == nullptr || !body->IsSimulated() || config == nullptr || state == nullptr)
        return;
    IQorModelMaterials* materials = GetQorModelMaterials(entity);
    if (materials == nullptr)
        return;
    const i32 health = SQorPlayerStateView(*state).Health();
    // Health 63 gives damage 0, and health 21 gives 1 − 21/63, about 0.67.
    const f32 damage = 1.0f - static_cast<f32>(health < 0 ? 0 : (health > 63 ? 63 : health)) / 63.0f;
    entity->materialOverrides.Clear();
    const u64 entries = config->GetCount("resource|damage|materials");
    char base[64];
    char path[128];
    for (u64 i = 0; i < entries; ++i)
    {
        std::snprintf(base, sizeof(base), "resource|damage|materials[%llu]", static_cast<unsigned long long>(i));
        const auto at = [&](const char* tail) {
            std::snprintf(path, sizeof(path), "%s%s", base, tail);
            return path;
        };
        const CSymbol64 material = config->GetSymbol(at("[0]"), CSymbol64());
        const CSymbol64 parameter = config->GetSymbol(at("[1]"), CSymbol64());
        f32 value = 0.0f;
        if (config->GetType(at("[2]")) == kJsonArray)
        {
            // The pair with the largest threshold not above the damage.
            const u64 pairs = config->GetCount(at("[2]"));
            f32 best = -std::numeric_limits<f32>::infinity();
            char pair[160];
            for (u64 k = 0; k < pairs; ++k)
            {
                std::snprintf(pair, sizeof(pair), "%s[2][%llu][0]", base, static_cast<unsigned long long>(k));
                const f32 threshold = ReadJsonNumber(config, pair, 0.0f);
                // The pairs need no order: at damage 0.67 the thresholds 0.9, 0.5 and 0 select
                // 0.5. Of equal thresholds the later pair wins, since only a smaller one is
                // skipped.
                if (threshold > damage || threshold < best)
                    continue;
                best = threshold;
                std::snprintf(pair, sizeof(pair), "%s[2][%llu][1]", base, static_cast<unsigned long long>(k));
                value = ReadJsonNumber(config, pair, 0.0f);
            }
        }
        else
        {
            // The first number belongs to the undamaged player: 0 and 0.9 at damage 2/3 give 0.6.
            // ApplyCompoundDamageMaterials weights the other way round.
            const f32 low = ReadJsonNumber(config, at("[2]"), 0.0f);
            const f32 high = ReadJsonNumber(config, at("[3]"), 0.0f);
            value = (1.0f - damage) * low + damage * high;
        }
        (void)OverrideMaterialParameter(entity, materials, material, parameter, value);
    }
}
} // namespace NZyrEngine
