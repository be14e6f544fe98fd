#pragma once

#include "gs/shader_set.h"
#include "gs/texture_resource.h"
#include "resource/resource_instance.h"

#include <memory>
#include <vector>

namespace NZyrEngine
{
// A texture a shader stage reads: the texture and the input entry of the record that names it.
struct SGTextureBinding
{
    CGTexture texture;
    const u8* input = nullptr;
};

// Binds a texture input: the binding keeps the entry, and its texture is loaded and activated with the entry's
// textureassetid. 0 or the texture's error.
ErrCode BindTextureInput(SGTextureBinding* binding, const u8* inputEntry);
// Deactivates and unloads the binding's texture; on success the input is forgotten. 0 or the first error.
ErrCode UnbindTextureInput(SGTextureBinding* binding);

// A user's handle on a shader set. Activating it loads the textures its stages name, from the archive (and
// table) that holds the shader set whatever the caller has selected; deactivating gives them back.
class CGShaderSetInstance : public CResourceInstanceT<CGShaderSetResource>
{
public:
    CGShaderSetInstance() = default;
    ~CGShaderSetInstance() override = default;

    // Acquires the shader set and keeps its data. 0 or the acquisition's error.
    ErrCode Load(CSymbol64 asset, u32 flags) override;
    // Forgets the data, then the common unload.
    ErrCode Unload(u32 flags) override;
    // Loads and activates one texture per input of every stage; the first error ends it (textures loaded before
    // stay until Deactivate).
    ErrCode Activate() override;
    // Gives every binding's texture back, stage by stage; the first error ends it.
    ErrCode Deactivate() override;

    // The shader set's data, null when not loaded.
    CGShaderSetData* GetData() const { return m_data; }
    // The texture bindings of stage k.
    const std::vector<std::unique_ptr<SGTextureBinding>>& GetBindings(u32 k) const { return m_bindings[k]; }

private:
    CGShaderSetData* m_data = nullptr;
    std::vector<std::unique_ptr<SGTextureBinding>> m_bindings[kShaderSetStageCount];
};
} // namespace NZyrEngine
