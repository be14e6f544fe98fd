#include "gs/fullscreen_effect.h"

#include "gs/render_settings.h"
#include "gs/render_target_pool.h"
#include "gs/symbol_text.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Signed order of slot names.
bool SlotBefore(CSymbol64 a, CSymbol64 b)
{
    return static_cast<i64>(a.Value()) < static_cast<i64>(b.Value());
}
} // namespace

CSymbol64 CGFullScreenEffect::GetInputSlotName(u32 slot)
{
    static const CSymbol64 kSlots[4] = {ZYR_SYM("k_fsfx_texture_0"), ZYR_SYM("k_fsfx_texture_1"),
                                        ZYR_SYM("k_fsfx_texture_2"), ZYR_SYM("k_fsfx_texture_3")};
    return kSlots[slot & 3];
}

CGFullScreenEffect::~CGFullScreenEffect()
{
    if (const ErrCode code = Release(); code != kOk)
        ReportError(code, kLogError);
}

void CGFullScreenEffect::AddPermutation(u32 key)
{
    for (u32 existing : m_keys)
        if (existing == key)
            return;
    m_keys.Add(key);
}

void CGFullScreenEffect::AddStandardPermutations()
{
    constexpr u32 kOperatorKeys[8] = {0x8, 0x18, 0x18, 0x18, 0x28, 0x408, 0x808, 0x808};
    for (u32 k = 0; k < 2; ++k)
        for (u32 i = 0; i < 2; ++i)
            for (u32 j = 0; j < 2; ++j)
            {
                u32 base = (i != 0 ? kFsKeyMsaaSource : 0) | (k != 0 ? kFsKeyPlainToneMap : 0);
                if (j != 0)
                    base |= IsAltFXEnabled() ? kFsKeyAltFx : (IsVREnabled() != 0 ? kFsKeyVr : 0);
                for (u32 c : kOperatorKeys)
                    AddPermutation(base | c);
                AddPermutation(base | 0x1008);
            }
}

void CGFullScreenEffect::SetInput(u32 slot, CSymbol64 target)
{
    const CSymbol64 name = GetInputSlotName(slot);
    u64 at = 0;
    while (at < m_inputs.Count() && SlotBefore(m_inputs[at].slot, name))
        ++at;
    if (at < m_inputs.Count() && m_inputs[at].slot == name)
    {
        m_inputs[at].target = target;
        return;
    }
    m_inputs.Add(SInput{name, target});
    // Moves the new pair down to its sorted place.
    for (u64 i = m_inputs.Count() - 1; i > at; --i)
        std::swap(m_inputs[i], m_inputs[i - 1]);
}

CSymbol64 CGFullScreenEffect::GetInput(CSymbol64 slotName) const
{
    for (const SInput& input : m_inputs)
        if (input.slot == slotName)
            return input.target;
    return CSymbol64();
}

ErrCode CGFullScreenEffect::Create(const SFullScreenEffectDesc& desc)
{
    if (const ErrCode code = Release(); code != kOk)
        return code;
    std::snprintf(m_name, sizeof m_name, "%s", desc.name != nullptr ? desc.name : "");
    m_alternateGeometry = desc.alternateGeometry;
    m_ownBinding = desc.ownBinding;
    if (const ErrCode code = m_material.LoadAndActivate(desc.shader); code != kOk)
        return code;
    if (const ErrCode code = CheckMaterialType(m_material, 1u << kMaterialTypeFullScreenEffect); code != kOk)
    {
        const ErrCode unload = m_material.DeactivateAndUnload();
        if (unload != kOk)
            return unload;
        return code;
    }
    const CGRenderTargetPool* pool = GetCurrentRenderTargetPool();
    for (u32 key : m_keys)
    {
        CGShaderSetInstance* shaders = m_material.FindPermutation(key);
        if (shaders == nullptr)
        {
            char text[24];
            return ZYR_RAISE(kCodeError, "Material %s being used for full screen effect %s does not have permutation %08X",
                             SymbolText(desc.shader, text), m_name, key);
        }
        SPermutation draw;
        draw.key = key;
        draw.shaders = shaders;
        for (const SInput& input : m_inputs)
            draw.textures.emplace_back(input.slot, pool != nullptr ? pool->FindTextureSlot(input.target) : nullptr);
        m_draws.push_back(std::move(draw));
    }
    m_created = 1;
    return kOk;
}

ErrCode CGFullScreenEffect::Release()
{
    m_created = 0;
    if (const ErrCode code = m_material.DeactivateAndUnload(); code != kOk)
        return code;
    m_draws.clear();
    return kOk;
}

void CGFullScreenEffect::SetTexture(CSymbol64 slotName, IGsView* const* view)
{
    for (SPermutation& draw : m_draws)
    {
        bool found = false;
        for (auto& [slot, bound] : draw.textures)
            if (slot == slotName)
            {
                bound = view;
                found = true;
            }
        if (!found)
            draw.textures.emplace_back(slotName, view);
    }
}

const CGFullScreenEffect::SPermutation* CGFullScreenEffect::FindPermutation(u32 key) const
{
    for (const SPermutation& draw : m_draws)
        if (draw.key == key)
            return &draw;
    const ErrCode code = ZYR_RAISE(kCodeError, "Full screen effect %s has no permutation %08X", m_name, key);
    ReportError(code, kLogError);
    return nullptr;
}
} // namespace NZyrEngine
