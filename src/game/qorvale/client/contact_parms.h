// The contact-parameter table of the client: named entries of script parameters (symbol, value) and sound
// parameters (id, value) that an entity takes while in contact, each entry optionally built on a base entry whose
// parameters are applied first (so the entry's own values win). "default" and "no_contact" are the fallbacks.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "containers/symbol_hash_table.h"

#include <vector>

namespace NZyrEngine
{
struct SQorEntity;

struct SQorContactParms
{
    CSymbol64 base;
    u16 firstEffect;
    u16 effectCount;
    u16 firstSound;
    u16 soundCount;
};

class CQorContactParmTable
{
public:
    struct SEffectParm
    {
        CSymbol64 parameter;
        f32 value;
    };
    struct SSoundParm
    {
        u32 id;
        f32 value;
    };

    CQorContactParmTable();
    CQorContactParmTable(const CQorContactParmTable&) = delete;
    CQorContactParmTable& operator=(const CQorContactParmTable&) = delete;

    // Adds (or replaces) the entry name with its base (the empty symbol: none) and parameters; false when out of
    // room (65,535 parameters of a kind at most).
    bool AddEntry(CSymbol64 name, CSymbol64 base, const std::vector<SEffectParm>& effects,
                  const std::vector<SSoundParm>& sounds);
    // The entry of name, null when absent.
    const SQorContactParms* Find(CSymbol64 name) const;
    // Applies the entry of symbol to entity: the empty symbol means "default" for an entity in contact (flag
    // 0x200), else "no_contact"; an absent symbol falls back to "default" (nothing for "no_contact"). Bases are
    // applied before their entries; each entry is applied at most once per call, so a chain that comes back to
    // an entry (A on B on A) ends there.
    void Apply(SQorEntity* entity, CSymbol64 symbol) const;
    // Forgets every entry and parameter.
    void Clear();

private:
    void ApplyEntry(SQorEntity* entity, CSymbol64 symbol, std::vector<CSymbol64>* applied) const;

    mutable CSymbolHashTable<SQorContactParms> m_entries;
    std::vector<SEffectParm> m_effects;
    std::vector<SSoundParm> m_sounds;
};
} // namespace NZyrEngine
