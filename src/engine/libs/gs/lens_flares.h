#pragma once

#include "gs/gpu_buffer.h"
#include "gs/standalone_shader.h"

namespace NZyrEngine
{
class CGRawInterface;
class CGRenderTexture;

// Normalised Gaussian weights of taps −⌊n/2⌋ .. ⌊n/2⌋ for sigma (n at most 256, odd): exp(−i²/2σ²)/sqrt(2πσ²),
// divided by their sum. Writes n weights.
void GaussianWeights(f32 sigma, u32 taps, f32* out);

// Constant-buffer slots of the flare shaders (pixel stage).
constexpr u8 kFlareWeightSlot = 3;
constexpr u8 kFlareSplatSlot = 4;
constexpr u8 kFlareSizeSlot = 5;

// Builds the flare map from the thresholded, downscaled bright parts of the image: three glows (separable
// Gaussian gathers of fixed widths into the temporary and splat targets, each splatted with its tint times its
// intensity; the first replaces the flare map, the others add) and four ghosts (a pentagon gather and a flood
// fill, splatted at four positions along the axis through the centre). All numbers are fixed at creation.
class CGLensFlares
{
public:
    // One splat entry as the constants hold it: colour and axis position (1 without one).
    struct SSplat
    {
        f32 colour[4];
    };
    // One recorded gather: its sigma and tap count (for checking the weights it wrote).
    struct SGather
    {
        f32 sigma;
        u32 taps;
    };

    CGLensFlares() = default;
    ~CGLensFlares();
    CGLensFlares(const CGLensFlares&) = delete;
    CGLensFlares& operator=(const CGLensFlares&) = delete;

    // Loads the shaders, looks the four targets up in the current pool and makes the constant buffers; 0 or
    // the first error.
    ErrCode Create(const char* input, const char* temporary, const char* splat, const char* flareMap);
    // Unloads and releases (unload errors are reported at level 8).
    void Release();
    // The sequence for a view.
    void Render(CGRawInterface* raw);

    bool IsCreated() const { return m_created != 0; }
    // The splat constants last written (count entries) and the blend state of that splat.
    const SSplat* GetLastSplat(u32* count, u32* blend) const
    {
        *count = m_lastSplatCount;
        *blend = m_lastSplatBlend;
        return m_lastSplat;
    }
    // The weights of the last gather (taps of them).
    const f32* GetLastWeights(u32* taps) const
    {
        *taps = m_lastTaps;
        return m_lastWeights;
    }
    // The flare map it builds.
    const CGRenderTexture* GetFlareMap() const { return m_flareMap; }
    IGsShader* GetSplatShader(u32 entries) const
    {
        return entries >= 1 && entries <= 4 ? m_pixel[entries - 1].GetShader() : nullptr;
    }

private:
    void SetTargetSize(CGRawInterface* raw, const CGRenderTexture* target);
    void Gather(CGRawInterface* raw, u32 shader, const CGRenderTexture* source, const CGRenderTexture* destination,
                f32 sigma, u32 taps);
    void Splat(CGRawInterface* raw, const SSplat* entries, u32 count, u32 blend);
    static void BindTarget(CGRawInterface* raw, const CGRenderTexture* target);

    static constexpr u32 kPixelSlots = 22;
    CGRenderTexture* m_input = nullptr;
    CGRenderTexture* m_temporary = nullptr;
    CGRenderTexture* m_splat = nullptr;
    CGRenderTexture* m_flareMap = nullptr;
    CGStandaloneShader m_vertex;
    CGStandaloneShader m_pentagon;
    CGStandaloneShader m_floodFill;
    CGStandaloneShader m_pixel[kPixelSlots];
    CGBuffer m_weights;
    CGBuffer m_splatConstants;
    CGBuffer m_size;
    u32 m_created = 0;
    SSplat m_lastSplat[4] = {};
    u32 m_lastSplatCount = 0;
    u32 m_lastSplatBlend = 0;
    f32 m_lastWeights[256] = {};
    u32 m_lastTaps = 0;
};
} // namespace NZyrEngine
