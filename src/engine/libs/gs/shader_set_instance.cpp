/*
 * Ties a shader set to the textures its stages name. Load keeps a pointer to the shared data,
 * Activate makes one binding per stored input, Deactivate gives them back and Unload forgets the
 * data. Bindings point into the set's attached record, so deactivation has to come before
 * unloading.
 */
#include "gs/shader_set_instance.h"

#include "os/asset_selection.h"

namespace NZyrEngine
{
namespace
{
// Selects the archive and table a resource came from on the calling thread (each when it has one) and puts the
// thread's own selection back at the end of the scope.
class CResourceOriginSelect
{
public:
    explicit CResourceOriginSelect(const CResource* resource) : m_saved(GetCurrentAssetSelection())
    {
        // Starts from the caller's selection, so a resource without an archive or table leaves
        // that half as it was.
        SAssetSelection selection = m_saved;
        if (resource != nullptr && resource->GetArchive() != nullptr)
            selection.archive = resource->GetArchive();
        if (resource != nullptr && resource->GetTable() != nullptr)
            selection.resourceTable = resource->GetTable();
        SetCurrentAssetSelection(selection);
    }
    ~CResourceOriginSelect() { SetCurrentAssetSelection(m_saved); }
    CResourceOriginSelect(const CResourceOriginSelect&) = delete;
    CResourceOriginSelect& operator=(const CResourceOriginSelect&) = delete;

private:
    SAssetSelection m_saved;
};
} // namespace

ErrCode BindTextureInput(SGTextureBinding* binding, const u8* inputEntry)
{
    binding->input = inputEntry;
    const u64 asset = LoadStored<u64>(inputEntry, offsetof(SGShaderInputEntry, textureAssetId));
    return binding->texture.LoadAndActivate(CSymbol64(asset));
}

ErrCode UnbindTextureInput(SGTextureBinding* binding)
{
    const ErrCode code = binding->texture.DeactivateAndUnload();
    // A failed unload keeps the input, so the binding still names its entry.
    if (code == kOk)
        binding->input = nullptr;
    return code;
}

ErrCode CGShaderSetInstance::Load(CSymbol64 asset, u32 flags)
{
    const ErrCode code = CResourceInstanceT<CGShaderSetResource>::Load(asset, flags);
    if (code == kOk)
        m_data = &Get()->GetData();
    return code;
}

ErrCode CGShaderSetInstance::Unload(u32 flags)
{
    // Cleared first, so GetData never outlives the base class's hold on the resource.
    m_data = nullptr;
    return CResourceInstance::Unload(flags);
}

ErrCode CGShaderSetInstance::Activate()
{
    if (m_data != nullptr)
    {
        CResourceOriginSelect select(GetResource());
        for (u32 k = 0; k < kShaderSetStageCount; ++k)
        {
            const SStoredArray inputs = m_data->GetInputs(k);
            for (u64 j = 0; j < inputs.count; ++j)
            {
                // Stored before binding, so Deactivate also reaches a binding whose load failed.
                // Bindings are appended, so every activation needs a Deactivate before the next.
                m_bindings[k].push_back(std::make_unique<SGTextureBinding>());
                if (const ErrCode code = BindTextureInput(m_bindings[k].back().get(), inputs.At(j, 32)); code != kOk)
                    return code;
            }
        }
    }
    return CResourceInstance::Activate();
}

ErrCode CGShaderSetInstance::Deactivate()
{
    for (auto& stage : m_bindings)
    {
        for (auto& binding : stage)
            if (const ErrCode code = UnbindTextureInput(binding.get()); code != kOk)
                return code;
        stage.clear();
        stage.shrink_to_fit();
    }
    return CResourceInstance::Deactivate();
}
} // namespace NZyrEngine
