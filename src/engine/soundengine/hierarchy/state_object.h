#pragma once

#include "base/types.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/property_bundle.h"

namespace NZyrEngine
{
class CAuHierarchyNode;

// The property values a node applies while one state of a group is current, shared by id (table 2 of the object
// index); the node that binds it to one of its states is its user.
class CAuState final : public CAuIndexable
{
public:
    // A state object in its table, or null when memory runs out.
    static CAuState* Create(u32 id);
    ~CAuState() override;
    // Reads {u32 id; u8 count; ids; values} (no properties leave the bundle empty): 1, 7 or 52.
    AuResult ReadBankRecord(const u8* payload, u32 size);
    // The float value of a property, when the state sets it.
    bool Value(u8 property, f32* value) const;
    const CAuPropertyBundle& Properties() const { return m_properties; }
    void SetUser(CAuHierarchyNode* node) { m_user = node; }
    void ClearUser() { m_user = nullptr; }
    CAuHierarchyNode* User() const { return m_user; }

private:
    explicit CAuState(u32 id) : CAuIndexable(id, EAuIndexKind::State) {}

    CAuPropertyBundle m_properties;
    CAuHierarchyNode* m_user = nullptr;
};
} // namespace NZyrEngine
