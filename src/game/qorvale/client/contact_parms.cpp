/*
 * Stores named sets of script and sound parameters and writes a chosen set, together with the sets
 * it builds on, onto an entity. An entry holds index ranges into two shared arrays, so AddEntry
 * appends the values and records where they landed. Apply starts an empty list of visited names,
 * and ApplyEntry recurses through the bases with it, writing a base before the entry that names
 * it. The ranges stay valid because the arrays only grow until Clear empties them along with the
 * entries.
 */
#include "game/qorvale/client/contact_parms.h"

#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/game_links.h"

#include <algorithm>

namespace NZyrEngine
{
namespace
{
constexpr CSymbol64 kDefault = ZYR_SYM("default");
constexpr CSymbol64 kNoContact = ZYR_SYM("no_contact");
constexpr u64 kMaxParms = 0xFFFF;
} // namespace

CQorContactParmTable::CQorContactParmTable() : m_entries(SSymbolHashTableSettings{0, 256}) {}

bool CQorContactParmTable::AddEntry(CSymbol64 name, CSymbol64 base, const std::vector<SEffectParm>& effects,
                                    const std::vector<SSoundParm>& sounds)
{
    // Checked before the table is touched, so this refusal changes nothing. With 65,000 effects
    // stored, 535 more fit the 16-bit ranges and 536 do not. The values of a replaced entry keep
    // counting until Clear.
    if (m_effects.size() + effects.size() > kMaxParms || m_sounds.size() + sounds.size() > kMaxParms)
        return false;
    SQorContactParms* entry = m_entries.FindOrAdd(name);
    if (entry == nullptr)
        return false;
    *entry = {base, static_cast<u16>(m_effects.size()), static_cast<u16>(effects.size()),
              static_cast<u16>(m_sounds.size()), static_cast<u16>(sounds.size())};
    m_effects.insert(m_effects.end(), effects.begin(), effects.end());
    m_sounds.insert(m_sounds.end(), sounds.begin(), sounds.end());
    return true;
}

const SQorContactParms* CQorContactParmTable::Find(CSymbol64 name) const
{
    return m_entries.FindEntry(name.Value());
}

void CQorContactParmTable::Clear()
{
    m_entries.Clear();
    m_effects.clear();
    m_sounds.clear();
}

void CQorContactParmTable::Apply(SQorEntity* entity, CSymbol64 symbol) const
{
    if (entity == nullptr)
        return;
    std::vector<CSymbol64> applied;
    ApplyEntry(entity, symbol, &applied);
}

void CQorContactParmTable::ApplyEntry(SQorEntity* entity, CSymbol64 symbol, std::vector<CSymbol64>* applied) const
{
    // An empty base arrives here too, so an entry without a base still gets "default" or
    // "no_contact" underneath it, by the entity's contact flag.
    if (symbol.IsEmpty())
        symbol = (entity->flags & SQorEntity::kFlagInContact) != 0 ? kDefault : kNoContact;
    const SQorContactParms* entry = Find(symbol);
    if (entry == nullptr)
    {
        if (symbol == kNoContact)
            return;
        symbol = kDefault;
        entry = Find(symbol);
        if (entry == nullptr)
            return;
    }
    // Tested after the fallback, so several absent names in one chain count as a single "default".
    if (std::find(applied->begin(), applied->end(), symbol) != applied->end())
        return;
    applied->push_back(symbol);
    const SQorContactParms parms = *entry;
    // The two fallback entries end the chain: a base given to them is not followed.
    if (symbol != kNoContact && symbol != kDefault)
        ApplyEntry(entity, parms.base, applied);
    for (u32 i = 0; i < parms.effectCount; ++i)
    {
        const SEffectParm& effect = m_effects[parms.firstEffect + i];
        entity->SetScriptParm(effect.parameter, effect.value);
    }
    for (u32 i = 0; i < parms.soundCount; ++i)
    {
        const SSoundParm& sound = m_sounds[parms.firstSound + i];
        // An id of 0 is skipped before the emitter is touched, so an entity gets an emitter only
        // when there is a sound value to set.
        if (sound.id == 0)
            continue;
        if (entity->soundEmitter == nullptr)
            entity->CreateSoundEmitter(nullptr);
        if (entity->soundEmitter != nullptr)
            entity->soundEmitter->SetParameter(sound.id, sound.value);
    }
}
} // namespace NZyrEngine
