#pragma once

#include "containers/array.h"
#include "containers/symbol64.h"
#include "gs/draw_binding.h"
#include "gs/draw_records.h"
#include "gs/material.h"
#include "gs/platform/gs_api.h"
#include "gs/render_target_set.h"

#include <memory>
#include <vector>

namespace NZyrEngine
{
class CGShaderSetInstance;

// Permutation key bits of the full-screen steps.
constexpr u32 kFsKeyPlainToneMap = 0x2000;
constexpr u32 kFsKeyMsaaSource = 0x200000;
constexpr u32 kFsKeyAltFx = 0x800000;
constexpr u32 kFsKeyVr = 0x2000000;
constexpr u32 kFsKeyDefault = 0x8;
constexpr u32 kFsKeyVariant = 0x10;
constexpr u32 kFsKeyCopy = 0x100000;
// The material type a full-screen effect's material must have.
constexpr u32 kMaterialTypeFullScreenEffect = 5;

// What a full-screen effect is made from: its label, its material, whether it draws the full-screen quad
// instead of the triangle and binds render targets of its own, the state preset of its draws (the formats come
// from its binding) and, with its own binding, the targets it draws into.
struct SFullScreenEffectDesc
{
    const char* name = "";
    CSymbol64 shader;
    u8 alternateGeometry = 0;
    u8 ownBinding = 1;
    SGPipelineState state;
    SGRenderTargetDesc targets;

    // The usual description of a step: no culling, no depth, opaque, drawing into one pool target over the
    // view's render rectangle.
    static SFullScreenEffectDesc Step(const char* name, const char* shader, const char* target);
};

// One full-screen material step in the permutations a pass registers before creation. Inputs are named by a
// slot index 0-3 (the material's "k_fsfx_texture_<i>") and a render-target name, resolved to the pool's view
// slots at creation so they survive resizes. Create loads the material, checks its type and that it has every
// registered permutation ("Material %s being used for full screen effect %s does not have permutation %08X"
// otherwise), and prepares one draw binding per permutation with its inputs resolved. The draw is three vertices
// without a vertex buffer (the vertex stage makes the triangle from the vertex number). Render binds the effect's
// own targets for the view, draws the key's permutation and ends the binding. Release keeps the registrations, so
// Create can run again.
class CGFullScreenEffect
{
public:
    // One prepared permutation: its key, the material's shader-set instance and its draw binding.
    struct SPermutation
    {
        u32 key = 0;
        CGShaderSetInstance* shaders = nullptr;
        std::unique_ptr<CGDrawBinding> draw;
    };

    CGFullScreenEffect() = default;
    // Releases; a failure is reported at level 8.
    ~CGFullScreenEffect();
    CGFullScreenEffect(const CGFullScreenEffect&) = delete;
    CGFullScreenEffect& operator=(const CGFullScreenEffect&) = delete;

    // Registers a key once (later repeats are skipped).
    void AddPermutation(u32 key);
    // The tone-mapping family: for plain (0x2000) off and on, MSAA source (0x200000) off and on, and a third
    // switch that adds the alternate-effects bit (or the VR bit in VR, or nothing), the operator keys 0x8, 0x18,
    // 0x28, 0x408, 0x808 and the key 0x1008.
    void AddStandardPermutations();
    // Names the render target read through input slot 0-3; a later call for the same slot replaces it.
    void SetInput(u32 slot, CSymbol64 target);
    // Releases, then loads the material and prepares every registered permutation; 0 or the first error.
    ErrCode Create(const SFullScreenEffectDesc& desc);
    // Unloads the material and drops the prepared permutations (the registrations stay).
    ErrCode Release();
    // Points the pixel-stage texture slot of that name at view on every prepared permutation.
    void SetTexture(CSymbol64 slotName, IGsView* const* view);
    // Draws the key's permutation for a view: binds the own targets (sized by the pool's output), the state
    // preset and the draw, then ends the binding. A key never registered draws nothing (reported at level 8).
    void Render(u32 view, CGRawInterface* raw, u32 key);
    // The prepared permutation of a key; null (reported at level 8, naming the effect) for one never registered.
    const SPermutation* FindPermutation(u32 key) const;

    const CArray<u32>& GetKeys() const { return m_keys; }
    // The render target named for a slot name, the empty symbol when none.
    CSymbol64 GetInput(CSymbol64 slotName) const;
    bool IsCreated() const { return m_created != 0; }
    const char* GetName() const { return m_name; }
    const CGRenderTargetSet& GetBinding() const { return m_binding; }
    u16 UsesAlternateGeometry() const { return m_alternateGeometry; }
    u16 OwnsBinding() const { return m_ownBinding; }
    // The symbol of "k_fsfx_texture_<slot>" (slot 0-3).
    static CSymbol64 GetInputSlotName(u32 slot);

private:
    struct SInput
    {
        CSymbol64 slot;
        CSymbol64 target;
    };

    CGRenderTargetSet m_binding;
    SGPipelineState m_state;
    CGMaterial m_material;
    CArray<SInput> m_inputs{32};
    CArray<u32> m_keys{32};
    std::vector<SPermutation> m_draws;
    u32 m_created = 0;
    u16 m_alternateGeometry = 0;
    u16 m_ownBinding = 0;
    char m_name[64] = {};
};
} // namespace NZyrEngine
