/*
 * Loads and owns the settings of effect plug-ins: parameter object, media, curves and property
 * values. ReadBankRecord walks the record in that order and feeds the same setters that other code
 * can call. Parameter objects are opaque here, so they are initialised and destroyed through the
 * installed hooks, which therefore have to be in place before records are read if parameters are
 * wanted. A running effect is tied to the stored curves by SubscribeCurves and released by
 * UnsubscribeCurves.
 */
#include "engine/soundengine/hierarchy/fx_object.h"

#include "engine/soundengine/banks/curve_points.h"
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/global_managers.h"
#include "engine/soundengine/core/plugin_registry.h"

#include <atomic>
#include <new>

namespace NZyrEngine
{
namespace
{
// Holds the caller's pointer, not a copy, so the hooks must outlive their use. The release store
// pairs with the acquire loads, so a thread that sees the pointer also sees the filled-in struct.
std::atomic<const AuFxParamHooks*> g_hooks{nullptr};

// Enters a newly built FX object into its table.
template <typename T> T* Indexed(T* fx)
{
    if (fx)
        fx->AddToIndex();
    return fx;
}
} // namespace

void AuSetFxParamHooks(const AuFxParamHooks* hooks) { g_hooks.store(hooks, std::memory_order_release); }

CAuFxShareSet* CAuFxShareSet::Create(u32 id)
{
    void* memory = AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(CAuFxShareSet));
    return Indexed(memory ? new (memory) CAuFxShareSet(id) : nullptr);
}

CAuFxCustom* CAuFxCustom::Create(u32 id)
{
    void* memory = AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(CAuFxCustom));
    return Indexed(memory ? new (memory) CAuFxCustom(id) : nullptr);
}

CAuFxBase::~CAuFxBase()
{
    for (AuFxCurve& entry : m_curves)
        AuDelete(entry.curve);
    m_curves.Term();
    m_media.Term();
    m_properties.Term();
    TermParams();
}

void CAuFxBase::TermParams()
{
    const AuFxParamHooks* hooks = g_hooks.load(std::memory_order_acquire);
    if (m_params && hooks)
        hooks->term(hooks->allocator, m_params);
    m_params = nullptr;
}

// Builds and initialises the new parameter object before the old one is destroyed, so a failure
// leaves the previous plug-in id and object as a matching pair. Without hooks, or when the
// registry makes no object, the plug-in id is left unchanged too.
AuResult CAuFxBase::SetPlugin(u32 pluginId, const void* block, u32 size)
{
    const AuFxParamHooks* hooks = g_hooks.load(std::memory_order_acquire);
    if (!hooks)
        return kAuSuccess;
    void* params = nullptr;
    if (AuPluginRegistry::CreatePluginParams(hooks->allocator, pluginId, &params) != kAuSuccess || !params)
        return kAuSuccess;
    const AuResult result = hooks->init(hooks->allocator, params, block, size);
    if (result != kAuSuccess)
    {
        hooks->term(hooks->allocator, params);
        return result;
    }
    TermParams();
    m_pluginId = pluginId;
    m_params = params;
    return kAuSuccess;
}

// Takes ownership of params: the object is later destroyed through the term hook, so it must be of
// a kind that hook can handle.
void CAuFxBase::SetPluginObject(u32 pluginId, void* params)
{
    TermParams();
    m_pluginId = pluginId;
    m_params = params;
}

void CAuFxBase::SetMedia(u32 slot, u32 mediaId)
{
    for (SMedia& media : m_media)
    {
        if (media.slot == slot)
        {
            media.mediaId = mediaId;
            return;
        }
    }
    // A slot not seen before gets a new entry; if the array can't grow, the media is dropped
    // without an error.
    if (SMedia* added = m_media.AddLast())
        *added = {slot, mediaId};
}

u32 CAuFxBase::Media(u32 slot) const
{
    for (const SMedia& media : m_media)
        if (media.slot == slot)
            return media.mediaId;
    return 0;
}

void CAuFxBase::SetPropertyValue(u32 property, f32 value)
{
    for (SProperty& entry : m_properties)
    {
        if (entry.id == property)
        {
            entry.value = value;
            return;
        }
    }
    if (SProperty* added = m_properties.AddLast())
        *added = {property, value};
}

// On false, *value is left untouched, so a caller can preset a default.
bool CAuFxBase::PropertyValue(u32 property, f32* value) const
{
    for (const SProperty& entry : m_properties)
    {
        if (entry.id == property)
        {
            *value = entry.value;
            return true;
        }
    }
    return false;
}

void CAuFxBase::RemoveCurve(u32 targetParameter, u32 curveId)
{
    // Runs from the end so that a removal can't move an entry not yet visited past the index.
    for (u32 i = m_curves.Count(); i-- > 0;)
    {
        if (m_curves[i].targetParameter == targetParameter && m_curves[i].curveId == curveId)
        {
            AuDelete(m_curves[i].curve);
            m_curves.RemoveAt(i);
        }
    }
}

void CAuFxBase::SubscribeCurves(IAuGameParamSubscriber* parameters, const AuGameParamKey& key) const
{
    if (!g_auGameParameterManager)
        return;
    // Entries without points are skipped. A secondType above 2 falls back to combine mode 0, so 3
    // is subscribed as 0 while the stored entry keeps 3.
    for (const AuFxCurve& entry : m_curves)
        if (entry.curve && entry.curve->Count() != 0)
            g_auGameParameterManager->Subscribe(parameters, entry.gameParameterId, entry.firstType,
                                                static_cast<EAuCombineMode>(entry.secondType <= 2 ? entry.secondType : 0), entry.targetParameter,
                                                entry.curveId, entry.curve->Scaling(), entry.curve->Points(),
                                                entry.curve->Count(), key, EAuSubscriberType::EffectParam, true);
}

void CAuFxBase::UnsubscribeCurves(IAuGameParamSubscriber* parameters) const
{
    if (!g_auGameParameterManager)
        return;
    // Unsubscribes by target parameter, so curves that share a target repeat a call, and entries
    // skipped when subscribing are included.
    for (const AuFxCurve& entry : m_curves)
        g_auGameParameterManager->Unsubscribe(parameters, entry.targetParameter);
}

AuResult CAuFxBase::ReadCurve(CAuItemCursor& cursor)
{
    const u32 gameParameter = cursor.U32();
    const u8 firstType = cursor.U8();
    const u8 secondType = cursor.U8();
    const u8 target = cursor.U8();
    const u32 curveId = cursor.U32();
    const u8 scaling = cursor.U8();
    const u16 count = cursor.U16();
    if (cursor.Failed())
        return kAuInvalidFile;
    AuResult result = kAuSuccess;
    AuCurvePoint* points = nullptr;
    if (count != 0)
    {
        points = AuReadCurvePoints<AuCurvePoint>(cursor, count, &result);
        // Stops on a malformed block alone. After another failure points may be null, and the
        // curve is then still listed, but without points.
        if (result == kAuInvalidFile)
            return result;
    }
    // Replaces rather than adds: a curve with the same target and id from an earlier read goes
    // first, so reloading a record doesn't double it.
    RemoveCurve(target, curveId);
    // An entry that can't be stored is dropped; reading goes on.
    auto* curve = AuNew<CAuCurve>();
    AuFxCurve* entry = curve ? m_curves.AddLast() : nullptr;
    if (entry)
    {
        *entry = {gameParameter, firstType, secondType, curveId, target, curve};
        if (points)
            curve->SetPoints(points, count, scaling);
    }
    else if (curve)
    {
        AuDelete(curve);
    }
    // The temporary points are freed whether or not the entry was stored.
    if (points)
        AU::MemoryMgr::Free(AuDefaultPool(), points);
    return kAuSuccess;
}

AuResult CAuFxBase::ReadBankRecord(const u8* payload, u32 size)
{
    CAuItemCursor cursor(payload, size);
    cursor.U32();
    const u32 pluginId = cursor.U32();
    const u32 blockSize = cursor.U32();
    const u8* block = cursor.Bytes(blockSize);
    if (!block)
        return kAuInvalidFile;
    AuResult pluginResult = kAuSuccess;
    // With kNoPlugin the block has been stepped over by the cursor but no parameter object is
    // made, and any earlier one stays.
    if (pluginId != kNoPlugin)
    {
        pluginResult = SetPlugin(pluginId, block, blockSize);
        if (pluginResult != kAuSuccess)
            return pluginResult;
    }
    const u8 media = cursor.U8();
    // Five bytes per media entry, a u8 slot and a u32 id: 4 entries need 20 bytes left in the
    // record.
    if (!cursor.Fits(media, 5))
        return kAuInvalidFile;
    // Adds to the present count because a record may be read into an object that already has
    // media; slots that repeat are overwritten in place.
    m_media.Reserve(m_media.Count() + media);
    for (u32 i = 0; i < media; ++i)
    {
        const u8 slot = cursor.U8();
        SetMedia(slot, cursor.U32());
    }
    const u16 curves = cursor.U16();
    if (cursor.Failed())
        return kAuInvalidFile;
    for (u32 i = 0; i < curves; ++i)
    {
        const AuResult result = ReadCurve(cursor);
        if (result != kAuSuccess)
            return result;
    }
    const u16 properties = cursor.U16();
    if (!cursor.Fits(properties, 5))
        return kAuInvalidFile;
    for (u32 i = 0; i < properties; ++i)
    {
        const u8 property = cursor.U8();
        SetPropertyValue(property, cursor.F32());
    }
    return cursor.Failed() ? kAuInvalidFile : pluginResult;
}
} // namespace NZyrEngine
