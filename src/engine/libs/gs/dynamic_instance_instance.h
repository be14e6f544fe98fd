#pragma once

#include "base/types.h"
#include "gs/instance_resources.h"
#include "gs/material.h"
#include "gs/shader_set_instance.h"
#include "resource/resource_instance.h"

#include <memory>

namespace NZyrEngine
{
// The run-time instance of a movable object's mesh asset: the resource and one material and one shader-set
// instance per asset symbol it names, in its order. A load that fails part-way gives back everything it took
// (elements and resource), so nothing is left loaded that no unload would reach.
class CGDynamicInstanceInstance : public CResourceInstanceT<CGDynamicInstanceResource>
{
public:
    CGDynamicInstanceInstance() = default;
    ~CGDynamicInstanceInstance() override = default;

    // Resolves the asset, then loads every material and shader set (flags 1); the first error.
    ErrCode Load(CSymbol64 asset, u32 flags) override;
    // Unloads the materials, then the shader sets (the first error stops it), then the resource.
    ErrCode Unload(u32 flags) override;
    // Activates the materials, then the shader sets; the first error.
    ErrCode Activate() override;
    // Deactivates them likewise.
    ErrCode Deactivate() override;

    u64 GetMaterialCount() const { return m_materialCount; }
    CGMaterial& GetMaterial(u64 i) const { return m_materials[i]; }
    u64 GetShaderSetCount() const { return m_shaderSetCount; }
    CGShaderSetInstance& GetShaderSet(u64 i) const { return m_shaderSets[i]; }

private:
    ErrCode LoadElements();
    ErrCode UnloadElements();

    std::unique_ptr<CGMaterial[]> m_materials;
    u64 m_materialCount = 0;
    std::unique_ptr<CGShaderSetInstance[]> m_shaderSets;
    u64 m_shaderSetCount = 0;
};
} // namespace NZyrEngine
