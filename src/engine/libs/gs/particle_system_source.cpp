/*
 * Loads a particle definition with its curves and answers lookups on them for a bound system.
 * Curves load eagerly in Load, while a child source waits for the first GetChildSource call,
 * guarded by a mutex.
 */
#include "gs/particle_system_source.h"

#include "containers/error.h"
#include "gs/symbol_text.h"

namespace NZyrEngine
{
CParticleSystemSource::~CParticleSystemSource()
{
    Unload();
}

ErrCode CParticleSystemSource::Load(CSymbol64 asset)
{
    Unload();
    m_asset = asset;
    if (const ErrCode code = m_definition.Load(asset, 0); code != kOk)
        return code;
    const CParticleDef def(GetDefinition());
    // Stops at the first empty slot, so positions in m_curves match the record's slots. If slot 3
    // is empty, three curves load and GetCurve(3) gives null.
    for (u32 i = 0; i < kParticleCurveSlots && def.Curve(i) != CSymbol64::kEmpty; ++i)
    {
        auto curve = std::make_unique<CResourceInstanceT<CQuantizerResource>>();
        const CSymbol64 name(def.Curve(i));
        if (ErrCode code = curve->Load(name, 0); code != kOk)
        {
            // Drops the definition and the curves loaded so far; the loader's error is then
            // replaced by one naming the curve.
            Unload();
            ReleaseError(&code);
            char text[24];
            return ZYR_RAISE(kCodeError, "Failed to load quantizer '%s'", SymbolText(name, text));
        }
        m_curves.push_back(std::move(curve));
    }
    return kOk;
}

void CParticleSystemSource::Unload()
{
    {
        std::lock_guard<std::mutex> hold(m_childLock);
        m_child.reset();
        m_childTried = false;
    }
    for (auto& curve : m_curves)
        (void)curve->Unload(0);
    m_curves.clear();
    if (m_definition.GetResource() != nullptr)
        (void)m_definition.Unload(0);
}

const u8* CParticleSystemSource::GetDefinition() const
{
    const CParticleSystemResource* resource = m_definition.Get();
    return resource != nullptr ? resource->GetDefinition() : nullptr;
}

const CQuantizer* CParticleSystemSource::GetCurve(u32 index) const
{
    return index < m_curves.size() && m_curves[index]->Get() != nullptr ? m_curves[index]->Get()->GetQuantizer()
                                                                        : nullptr;
}

IParticleSystemSource* CParticleSystemSource::GetChildSource()
{
    const u8* definition = GetDefinition();
    if (definition == nullptr)
        return nullptr;
    const u64 childAsset = CParticleDef(definition).U64(NParticleDef::kChildSystem);
    if (childAsset == 0)
        return nullptr;
    // A self-reference returns this source, which avoids loading a second copy of the same asset.
    if (childAsset == m_asset.Value())
        return this;
    std::lock_guard<std::mutex> hold(m_childLock);
    if (!m_childTried)
    {
        // Marked before the attempt, so a failed child is not retried on each call; Unload clears
        // the mark.
        m_childTried = true;
        auto child = std::make_unique<CParticleSystemSource>();
        ErrCode code = child->Load(CSymbol64(childAsset));
        if (code == kOk)
            m_child = std::move(child);
        else
            ReleaseError(&code);
    }
    return m_child.get();
}
} // namespace NZyrEngine
