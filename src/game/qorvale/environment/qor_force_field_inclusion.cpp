// The inclusion toggle of an entity's force fields.
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_environment.h"
#include "physics/field_items.h"
#include "physics/ph_item.h"

namespace NZyrEngine
{
namespace
{
// The force field's general mask and its layer mask in its parameter words (offsets 76 and 84).
constexpr u32 kMaskWord = 1;
constexpr u32 kLayerMaskWord = 3;
} // namespace

void SQorEnvironment::ApplyForceFieldInclusion(SQorEntity* entity)
{
    if (entity == nullptr)
        return;
    const u64 type = static_cast<u64>(commonConfig.GetInt("collisiontypes|Inclusion", 0));
    const u32 inclusion = 1u << (type & 31u);
    const u32 character = characterCollisionMask;
    for (SQorBodyIterator it = entity->ForceFieldsBegin(); !it.AtEnd(); it.NextForceField())
    {
        CPhForceField* field = PhGetForceField(it.handles[it.index]);
        if (field == nullptr)
            continue;
        u32& mask = field->params.words72[kMaskWord];
        mask = (mask & inclusion) != 0 ? mask & ~character : mask | character;
        field->params.words72[kLayerMaskWord] = inclusion;
    }
}
} // namespace NZyrEngine
