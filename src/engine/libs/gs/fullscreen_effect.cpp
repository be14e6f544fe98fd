/*
 * Draws a three-vertex full-screen pass with one material, choosing among shader permutations by
 * key. Keys and inputs are collected first; Create then loads the material and prepares one draw
 * binding per key with the input textures bound by slot name. Render looks up the key's binding
 * and applies it, inside the effect's own target binding if it has one. Keys or inputs added after
 * Create take effect at the next Create, while SetTexture changes the prepared draws directly.
 * Release drops the draws but keeps the keys and inputs, so the effect can be created again.
 */
#include "gs/fullscreen_effect.h"

#include "gs/raw_interface.h"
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
    // Hashes with the top bit set compare as negative and so come first.
    return static_cast<i64>(a.Value()) < static_cast<i64>(b.Value());
}
} // namespace

// Fills in the common setup of a chain step: fixed states, one colour target and drawing limited
// to the view's rectangle. The name is kept as a pointer until Create copies its text, so the
// string must live that long.
SFullScreenEffectDesc SFullScreenEffectDesc::Step(const char* name, const char* shader, const char* target)
{
    SFullScreenEffectDesc desc;
    desc.name = name;
    desc.shader = CSymbol64(CSymbol64::HashString(shader));
    desc.state.rasterizerState = 2;
    desc.state.depthStencilState = 0;
    desc.state.blendState = 0;
    desc.targets.colour[0] = CSymbol64(CSymbol64::HashString(target));
    desc.targets.flags |= kTargetViewRect;
    return desc;
}

CSymbol64 CGFullScreenEffect::GetInputSlotName(u32 slot)
{
    static const CSymbol64 kSlots[4] = {ZYR_SYM("k_fsfx_texture_0"), ZYR_SYM("k_fsfx_texture_1"),
                                        ZYR_SYM("k_fsfx_texture_2"), ZYR_SYM("k_fsfx_texture_3")};
    // The slot number wraps at four, so slot 5 means slot 1.
    return kSlots[slot & 3];
}

CGFullScreenEffect::~CGFullScreenEffect()
{
    // A destructor cannot return the error, so it is logged.
    if (const ErrCode code = Release(); code != kOk)
        ReportError(code, kLogError);
}

// Keeps the keys unique, since Create prepares a draw for each entry.
void CGFullScreenEffect::AddPermutation(u32 key)
{
    for (u32 existing : m_keys)
        if (existing == key)
            return;
    m_keys.Add(key);
}

// Registers the tone-mapping keys for each combination of the optional flags. The operator table
// holds five distinct values and 0x1008 makes six, so eight combinations give at most 48 keys, and
// at most 24 when alternate effects and VR are both off, because j then adds nothing. Those two
// settings are read now, so turning one on later needs the keys added again and a new Create.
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

// Keeps the inputs sorted by slot name with one entry per slot; setting a slot again replaces its
// target. If a new name belongs between two existing entries, it is appended at index 2 and
// swapped down once to index 1.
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
    // A slot that was never set yields a default symbol.
    return CSymbol64();
}

ErrCode CGFullScreenEffect::Create(const SFullScreenEffectDesc& desc)
{
    if (const ErrCode code = Release(); code != kOk)
        return code;
    std::snprintf(m_name, sizeof m_name, "%s", desc.name != nullptr ? desc.name : "");
    m_alternateGeometry = desc.alternateGeometry;
    m_ownBinding = desc.ownBinding;
    m_state = desc.state;
    CGRenderTargetPool* pool = GetCurrentRenderTargetPool();
    if (m_ownBinding != 0)
    {
        if (const ErrCode code = m_binding.Create(desc.targets, pool, m_name); code != kOk)
            return code;
        // Has to come before the packet below copies m_state, so that the draws are prepared with
        // the state as it stands after this call.
        m_binding.DescribePipeline(m_state);
    }
    if (const ErrCode code = m_material.LoadAndActivate(desc.shader); code != kOk)
        return code;
    // A material of another type is unloaded again before failing. If the unload fails too, its
    // error is the one returned.
    if (const ErrCode code = CheckMaterialType(m_material, 1u << kMaterialTypeFullScreenEffect); code != kOk)
    {
        const ErrCode unload = m_material.DeactivateAndUnload();
        if (unload != kOk)
            return unload;
        return code;
    }
    CGDrawPacket packet;
    packet.inputs[0].layout.Clear();
    packet.inputs[0].counts[0] = 3;
    packet.topology = 4;
    packet.material = &m_material;
    packet.pipeline = m_state;
    for (u32 key : m_keys)
    {
        // A registered key that the material lacks makes the whole Create fail, so the mismatch
        // shows up at creation and not at the first draw.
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
        draw.draw = std::make_unique<CGDrawBinding>();
        packet.shaderSet = shaders;
        packet.flags = key;
        const ErrCode code = draw.draw->Prepare(packet);
        // Stored before the result is checked, so that Release also reaches a binding whose
        // preparation failed.
        m_draws.push_back(std::move(draw));
        if (code != kOk)
            return code;
        for (const SInput& input : m_inputs)
            m_draws.back().draw->OverrideTextureByName(pool != nullptr ? pool->FindTextureSlot(input.target) : nullptr,
                                                       input.slot, kBindingStagePixel);
    }
    // Set last: Render draws nothing after a Create that failed part way.
    m_created = 1;
    return kOk;
}

ErrCode CGFullScreenEffect::Release()
{
    // Cleared first, so that Render stays off even if a release below fails and returns early.
    m_created = 0;
    if (const ErrCode code = m_material.DeactivateAndUnload(); code != kOk)
        return code;
    for (SPermutation& draw : m_draws)
        if (draw.draw != nullptr)
            if (const ErrCode code = draw.draw->Release(); code != kOk)
                return code;
    m_draws.clear();
    return m_binding.Release();
}

// Overrides the slot in all prepared draws, so the caller need not know which key will be
// rendered. It has no effect before Create, and a new Create goes back to the textures named by
// SetInput.
void CGFullScreenEffect::SetTexture(CSymbol64 slotName, IGsView* const* view)
{
    for (SPermutation& draw : m_draws)
        draw.draw->OverrideTextureByName(view, slotName, kBindingStagePixel);
}

void CGFullScreenEffect::Render(u32 view, CGRawInterface* raw, u32 key)
{
    if (raw == nullptr || m_created == 0)
        return;
    // An unregistered key is logged and nothing is drawn, leaving the target as it was.
    const SPermutation* draw = FindPermutation(key);
    if (draw == nullptr)
        return;
    // An effect without its own binding leaves the choice of targets to the caller. Begin and End
    // must stay paired around the draw.
    if (m_ownBinding != 0)
    {
        const CGRenderTargetPool* pool = GetCurrentRenderTargetPool();
        m_binding.Begin(raw, view, pool != nullptr ? pool->GetOutputWidth() : 1,
                        pool != nullptr ? pool->GetOutputHeight() : 1);
    }
    raw->SetRasterizerState(m_state.rasterizerState, 0);
    raw->SetDepthStencilState(m_state.depthStencilState);
    raw->SetBlendState(m_state.blendState);
    raw->ForgetPixelShaderResources();
    draw->draw->Apply(raw, view, -1);
    if (m_ownBinding != 0)
        m_binding.End(raw);
}

// The returned pointer refers into m_draws and is valid until the next Create or Release.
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
