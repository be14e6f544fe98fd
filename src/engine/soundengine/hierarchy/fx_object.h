#pragma once

#include "base/types.h"
#include "engine/soundengine/banks/bank_reader.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/core/game_param_key.h"
#include "engine/soundengine/core/game_parameter_manager.h"
#include "engine/soundengine/core/object_index.h"

namespace NZyrEngine
{
// What FX objects need of the parameter objects the plug-in registry makes: the side that knows their type (the
// voice pipeline, or a test) installs these. Without them no parameter object is made.
struct AuFxParamHooks
{
    void* allocator; // handed to the registry's parameter creators
    // Initialises a new parameter object from a bank block: 1 or the failure.
    AuResult (*init)(void* allocator, void* params, const void* block, u32 size);
    // Destroys a parameter object.
    void (*term)(void* allocator, void* params);
};
// Installs the hooks (null removes them).
void AuSetFxParamHooks(const AuFxParamHooks* hooks);

// One game-parameter curve driving a plug-in parameter.
struct AuFxCurve
{
    u32 gameParameterId;
    u32 firstType;
    u32 secondType;
    u32 curveId;
    u32 targetParameter;
    CAuCurve* curve; // owned; empty when the entry has no points
};

// An effect plug-in's settings: which plug-in, its parameter object, its media per slot, the curves driving its
// parameters and its property values. Share sets (referenced by id from many nodes) and custom effects (owned by one
// node) hold the same data in two tables of the object index, so one id may name one of each.
class CAuFxBase : public CAuIndexable
{
public:
    static constexpr u32 kNoPlugin = 0xFFFFFFFFu;

    ~CAuFxBase() override;
    virtual bool IsShareSet() const = 0;
    // Reads {id; plug-in id; block size; block; u8 media count, {u8 slot; u32 media}; u16 curve count, curves; u16
    // property count, {u8 id; f32 value}}: the result of making the parameter object (1 for plug-in -1 or a plug-in
    // not registered); 7 for a record that ends early. Curves and properties that can't be stored are dropped.
    AuResult ReadBankRecord(const u8* payload, u32 size);
    // Makes and initialises a parameter object of the plug-in from block: 1 (also when the plug-in has none, which
    // changes nothing), or the initialisation's failure (the new object is destroyed and the old one kept).
    AuResult SetPlugin(u32 pluginId, const void* block, u32 size);
    // Replaces the parameter object by one made elsewhere.
    void SetPluginObject(u32 pluginId, void* params);
    // Sets the media of a slot index, replacing the slot's earlier media.
    void SetMedia(u32 slot, u32 mediaId);
    // Sets a property value; dropped when the array can't grow.
    void SetPropertyValue(u32 property, f32 value);
    // Removes every curve with that target parameter and curve id.
    void RemoveCurve(u32 targetParameter, u32 curveId);
    // Subscribes a running effect's parameters to every curve (as an effect parameter, type 0) for key: each
    // curve's target parameter takes the curve's output from now on, its first value at once. A curve without
    // points or one the game-parameter manager refuses drives nothing.
    void SubscribeCurves(IAuGameParamSubscriber* parameters, const AuGameParamKey& key) const;
    // Drops the subscriptions SubscribeCurves made for parameters.
    void UnsubscribeCurves(IAuGameParamSubscriber* parameters) const;

    u32 PluginId() const { return m_pluginId; }
    void* ParameterObject() const { return m_params; }
    u32 MediaCount() const { return m_media.Count(); }
    // The media id of a slot index, 0 when none.
    u32 Media(u32 slot) const;
    u32 CurveCount() const { return m_curves.Count(); }
    const AuFxCurve& Curve(u32 index) const { return m_curves[index]; }
    // The value of a property, when set.
    bool PropertyValue(u32 property, f32* value) const;

protected:
    CAuFxBase(u32 id, EAuIndexKind kind) : CAuIndexable(id, kind) {}

private:
    struct SMedia
    {
        u32 slot;
        u32 mediaId;
    };
    struct SProperty
    {
        u32 id;
        f32 value;
    };
    void TermParams();
    AuResult ReadCurve(CAuItemCursor& cursor);

    u32 m_pluginId = kNoPlugin;
    void* m_params = nullptr;
    CAuArray<SMedia> m_media{1};
    CAuArray<AuFxCurve> m_curves{2};
    CAuArray<SProperty> m_properties{2};
};

class CAuFxShareSet final : public CAuFxBase
{
public:
    // A share set in table 10 of the object index, or null when memory runs out.
    static CAuFxShareSet* Create(u32 id);
    bool IsShareSet() const override { return true; }

private:
    explicit CAuFxShareSet(u32 id) : CAuFxBase(id, EAuIndexKind::FxShareSet) {}
};

class CAuFxCustom final : public CAuFxBase
{
public:
    // A custom effect in table 11 of the object index, or null when memory runs out.
    static CAuFxCustom* Create(u32 id);
    bool IsShareSet() const override { return false; }

private:
    explicit CAuFxCustom(u32 id) : CAuFxBase(id, EAuIndexKind::CustomFx) {}
};
} // namespace NZyrEngine
