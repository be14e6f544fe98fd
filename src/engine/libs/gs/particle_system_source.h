#pragma once

#include "gs/particle_system.h"
#include "gs/particle_system_resource.h"
#include "resource/quantizer_resource.h"
#include "resource/resource_instance.h"

#include <memory>
#include <mutex>
#include <vector>

namespace NZyrEngine
{
// A definition asset with its curves, loaded through the resource loader, as a bound system's source. The
// particle-system instance of a scene holds the definition this way; children spawned by particles bind to the
// source of the definition's child asset, loaded the first time a child is spawned (a definition naming itself
// as its child answers itself).
class CParticleSystemSource : public IParticleSystemSource
{
public:
    CParticleSystemSource() = default;
    ~CParticleSystemSource() override;
    CParticleSystemSource(const CParticleSystemSource&) = delete;
    CParticleSystemSource& operator=(const CParticleSystemSource&) = delete;

    // Loads the definition and every curve it names (up to 16, until the first empty symbol); the first error,
    // with everything taken given back.
    ErrCode Load(CSymbol64 asset);
    // Gives everything back (the child source first).
    void Unload();

    const u8* GetDefinition() const override;
    const CQuantizer* GetCurve(u32 index) const override;
    IParticleSystemSource* GetChildSource() override;

    u32 GetCurveCount() const { return static_cast<u32>(m_curves.size()); }
    CSymbol64 GetAsset() const { return m_asset; }

private:
    CSymbol64 m_asset;
    CResourceInstanceT<CParticleSystemResource> m_definition;
    std::vector<std::unique_ptr<CResourceInstanceT<CQuantizerResource>>> m_curves;
    std::mutex m_childLock;
    std::unique_ptr<CParticleSystemSource> m_child;
    bool m_childTried = false;
};
} // namespace NZyrEngine
