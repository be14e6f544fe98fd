/*
 * Lights point sprites for one view slot with an indirect compute dispatch.
 * RenderPointSpriteLighting makes a view over the slot's particle lights, fills the constant
 * buffer through FillLightingConstants, binds inputs, volume textures and output, dispatches, then
 * unbinds again. The particle counts in the constants must agree with the bound light view, so
 * they are zeroed when that view is missing.
 */
#include "gs/lighting_manager.h"
#include "gs/volume_light_slots.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u64 kVolumeTransformBytes = 64;
constexpr u64 kVolumeExtentBytes = 16;
// Shader-resource slots the pass binds: up to the last volume light's texture B.
constexpr u32 kPointSpriteSlots = kVolumeTextureSlotEnd;
// The primary light's 48-byte record.
constexpr u32 kPrimaryLightSlot = 9;
} // namespace

// Clears the whole block first, so unused volume entries and the counts of an out-of-range slot
// read as zero. out must have room for kLightingConstantBytes.
void CGLightingManager::FillLightingConstants(u32 slot, const CVector3& sceneLightColour, u8* out) const
{
    std::memset(out, 0, kLightingConstantBytes);
    u32 maskA = 0;
    u32 maskB = 0;
    for (u32 k = 0; k < m_volumeCount; ++k)
    {
        const SGVolumeDirLight& light = m_volumeLights[k];
        std::memcpy(out + kVolumeTransformBytes * k, light.transform.m, kVolumeTransformBytes);
        const f32 extent[4] = {light.extent[0], light.extent[1], light.extent[2], 0.0f};
        std::memcpy(out + kLightingVolumeExtents + kVolumeExtentBytes * k, extent, sizeof extent);
        // One bit per volume light: flagA set on lights 0 and 2 gives maskA 5. The shift needs k
        // below 32.
        maskA |= light.flagA != 0 ? 1u << k : 0u;
        maskB |= light.flagB != 0 ? 1u << k : 0u;
    }
    const f32 colour[3] = {sceneLightColour.x, sceneLightColour.y, sceneLightColour.z};
    std::memcpy(out + kLightingSceneColour, colour, sizeof colour);
    std::memcpy(out + kLightingFlagBMask, &maskB, 4);
    std::memcpy(out + kLightingFlagAMask, &maskA, 4);
    std::memcpy(out + kLightingVolumeCount, &m_volumeCount, 4);
    if (slot < m_views.size())
    {
        const u32* counts = m_views[slot].particleCount;
        // The constants hold the second and third counts swapped: {10, 20, 30} is written as {10,
        // 30, 20}.
        const u32 ordered[3] = {counts[0], counts[2], counts[1]};
        std::memcpy(out + kLightingParticleCounts, ordered, sizeof ordered);
    }
}

bool CGLightingManager::RenderPointSpriteLighting(CGRawInterface* raw, u32 slot, const SGPointSpriteInputs& inputs,
                                                  const CVector3& sceneLightColour)
{
    // Checked before any state is set, so a false return leaves the context as it was.
    if (raw == nullptr || raw->context == nullptr || slot >= m_views.size() || !m_pointSpriteShader.IsLoaded() ||
        m_lightingConstants.buffer == nullptr || inputs.arguments == nullptr)
        return false;
    raw->SetComputeShader(m_pointSpriteShader.GetShader());
    // The slot's region of the particle lights: its own view over records 64 · slot on. Without one the pass
    // counts no particle lights.
    IGsView* lights = nullptr;
    // The whole region must exist: slot 1 needs at least 128 records, and its view starts at
    // record 64.
    if (m_particleLights.count >= kParticleLightsPerViewport * (slot + 1))
        m_particleLights.CreateRangeView(&lights, kParticleLightsPerViewport * slot, kParticleLightsPerViewport);
    if (void* mapped = m_lightingConstants.MapDiscard(); mapped != nullptr)
    {
        FillLightingConstants(slot, sceneLightColour, static_cast<u8*>(mapped));
        // FillLightingConstants has just written the view's real counts; left in place, they would
        // announce lights the shader cannot read.
        if (lights == nullptr)
            std::memset(static_cast<u8*>(mapped) + kLightingParticleCounts, 0, 12);
        m_lightingConstants.Unmap();
    }
    raw->SetComputeShaderResources(0, inputs.particles[0], inputs.particles[1], inputs.particles[2], lights,
                                   m_volumeLightBuffer.srv, inputs.extra);
    BindVolumeLightTextures(raw, EGsStage::Compute);
    raw->SetComputeShaderResource(kPrimaryLightSlot, m_primaryLightBuffer.srv);
    raw->SetComputeUAV(0, inputs.output);
    m_lightingConstants.BindComputeConstantBuffer(raw);
    raw->DispatchIndirect(inputs.arguments, inputs.argumentOffset);
    // Inputs and output are unbound so that later passes can use them the other way round; a
    // resource cannot stay bound for reading and writing at once.
    raw->ClearComputeShaderResources(kPointSpriteSlots);
    raw->ClearComputeUAVs(2);
    raw->SetComputeShader(nullptr);
    SafeRelease(&lights);
    return true;
}

// Fills both texture ranges completely on each call: a light without a texture, or an index at or
// past m_volumeCount, gets the white texture, so no view from an earlier bind remains. Volume
// lights past kVolumeTexturedLights get no texture here.
void CGLightingManager::BindVolumeLightTextures(CGRawInterface* raw, EGsStage stage) const
{
    IGsView* views[2][kVolumeTexturedLights];
    for (u32 k = 0; k < kVolumeTexturedLights; ++k)
    {
        const SGVolumeDirLight* light = k < m_volumeCount ? &m_volumeLights[k] : nullptr;
        views[0][k] = light != nullptr && light->textureA != nullptr ? light->textureA : m_volumeTextureWhite;
        views[1][k] = light != nullptr && light->textureB != nullptr ? light->textureB : m_volumeTextureWhite;
    }
    raw->SetShaderResourceArray(stage, kVolumeTextureSlotA, kVolumeTexturedLights, views[0]);
    raw->SetShaderResourceArray(stage, kVolumeTextureSlotB, kVolumeTexturedLights, views[1]);
}
} // namespace NZyrEngine
