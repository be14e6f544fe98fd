// The materials of an entity's model instance as the client's damage presentation sees them: found by symbol, a
// real parameter written by its symbol. The graphics side installs the lookup that gives an entity's materials;
// without one (no graphics) an entity has none and damage sets no material parameter. Each parameter set is also
// kept in the entity's material-parameter override list as a triple (material, parameter, value).
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
class CJson;
class CQorClient;
struct SQorEntity;

class IQorModelMaterials
{
public:
    virtual ~IQorModelMaterials() = default;
    // Materials of the model instance.
    virtual u64 GetMaterialCount() const = 0;
    // The symbol of material index (index below the count).
    virtual CSymbol64 GetMaterialSymbol(u64 index) const = 0;
    // Writes value to the real parameter of material index; false when the material has no such parameter.
    virtual bool SetRealParameter(u64 index, CSymbol64 parameter, f32 value) = 0;
};

// Gives the materials of an entity's model instance (its own or its level's); null when it has none.
using QorModelMaterialsLookup = IQorModelMaterials* (*)(SQorEntity* entity);

// Installs the lookup (null: no entity has materials).
void SetQorModelMaterialsLookup(QorModelMaterialsLookup lookup);
// The materials of entity through the installed lookup; null without a lookup or materials.
IQorModelMaterials* GetQorModelMaterials(SQorEntity* entity);

// One override entry of an entity's list: material, parameter and the value set.
struct SQorMaterialOverride
{
    CSymbol64 material;
    CSymbol64 parameter;
    f32 value = 0.0f;
};

// The entries of the entity's override list, in the order they were made.
u64 GetMaterialOverrideCount(const SQorEntity& entity);
SQorMaterialOverride GetMaterialOverride(const SQorEntity& entity, u64 index);

// Sets parameter to value on the first material of materials whose symbol is material and appends the entry to
// the entity's override list; nothing when no material has that symbol. True when an entry was appended.
bool OverrideMaterialParameter(SQorEntity* entity, IQorModelMaterials* materials, CSymbol64 material,
                               CSymbol64 parameter, f32 value);

// A compound's damage materials: the override list is emptied; for each entry i of the list
// "assets|<asset>|compound|damage|materials" of config the material "…|damage|materials[i][0]" gets "…[i][1]" set to lo × (1 − fraction) + hi × fraction, lo
// and hi being "…[i][2]" and "…[i][3]" (fraction 1: undamaged). Nothing without materials.
void ApplyCompoundDamageMaterials(SQorEntity* compound, const CJson& config, f32 fraction);

// A player's damage materials, for slot (0-7) of client: with o = 1 − clamp(health, 0, 63) / 63 from the slot's
// player state, each entry i of "resource|damage|materials" of the slot's class configuration sets "…[i][1]" on
// the first material "…[i][0]" to the value of the [threshold, value] pair of "…[i][2]" with the largest
// threshold not above o (0 when none), or, when "…[i][2]" is a number, to (1 − o) × "…[i][2]" + o × "…[i][3]".
// Nothing without the player's simulated root body, a class configuration or materials. Runs on task workers,
// one slot each.
void UpdatePlayerDamageMaterials(CQorClient* client, u32 slot);
} // namespace NZyrEngine
