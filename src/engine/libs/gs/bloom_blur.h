#pragma once

#include "gs/gpu_buffer.h"
#include "gs/standalone_shader.h"

namespace NZyrEngine
{
class CGRawInterface;
class CGRenderTexture;

// The bloom blur's constants (280 bytes, compute stage): 17 Gaussian weights, each in all four components of
// its float4, then the width and height of the area to blur.
struct SGBloomBlurConstants
{
    f32 weights[17][4];
    u32 width;
    u32 height;
};
static_assert(sizeof(SGBloomBlurConstants) == 280);
constexpr u8 kBloomBlurConstantSlot = 3;

// The compute form of the bloom blur: per pass a horizontal dispatch (ceil(W / 128), H) from the source into the
// temporary target, then a vertical one (W, ceil(H / 128)) from the temporary into the destination, with 17
// normalised Gaussian weights of the bloom sigma. Source and destination are one texture (aliased names), so
// every pass blurs the bloom image in place through the temporary.
class CGBloomBlur
{
public:
    CGBloomBlur() = default;
    ~CGBloomBlur();
    CGBloomBlur(const CGBloomBlur&) = delete;
    CGBloomBlur& operator=(const CGBloomBlur&) = delete;

    // Loads "gaussianblur_h" and "gaussianblur_v", looks the three targets up in the current pool and makes the
    // constant buffer; 0 or the first error.
    ErrCode Create(const char* source, const char* temporary, const char* destination);
    // Unloads the shaders (errors reported at level 8) and releases the buffer.
    void Release();
    // Blurs an area of width × height texels of the temporary target's scale, passes times; nothing for 0 passes.
    void Render(CGRawInterface* raw, u32 passes, f32 sigma, u32 width, u32 height);

    bool IsCreated() const { return m_created; }
    const SGBloomBlurConstants& GetConstants() const { return m_values; }
    const CGRenderTexture* GetTemporary() const { return m_temporary; }

private:
    CGStandaloneShader m_horizontal;
    CGStandaloneShader m_vertical;
    CGRenderTexture* m_source = nullptr;
    CGRenderTexture* m_temporary = nullptr;
    CGRenderTexture* m_destination = nullptr;
    CGBuffer m_constants;
    SGBloomBlurConstants m_values{};
    bool m_created = false;
};
} // namespace NZyrEngine
