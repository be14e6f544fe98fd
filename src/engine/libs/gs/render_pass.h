#pragma once

#include "containers/symbol64.h"
#include "gs/render_target_set.h"

namespace NZyrEngine
{
class CGRawInterface;
class CGRenderer;

// When a render pass runs: once per frame before the viewports, once per viewport, once after all viewports.
constexpr u32 kPassPhaseBeforeViews = 0;
constexpr u32 kPassPhasePerView = 1;
constexpr u32 kPassPhaseAfterViews = 2;

// Flags of a pass.
constexpr u32 kPassResourcesCreated = 0x1;
constexpr u32 kPassBindsInBegin = 0x2;
constexpr u32 kPassUsesAsyncContext = 0x4;

// Bytes of a pass name with its terminating zero.
constexpr u32 kPassNameBytes = 256;

// A pass of the renderer: its name, stage (phase), the targets it binds and the per-frame calls the renderer makes
// (Begin, Render, End for each pass of the running stage). A pass is known by its class symbol; its phase orders
// the pass list.
class CGRenderPass
{
public:
    u32 phase = kPassPhasePerView;
    u32 flags = kPassBindsInBegin;
    char name[kPassNameBytes] = "NAMEME!";
    SGRenderTargetDesc targetDescription;
    CGRenderTargetSet binding;

    CGRenderPass() = default;
    virtual ~CGRenderPass() = default;

    // The symbol of the pass's class name ("CGRenderPass" for the base).
    virtual CSymbol64 GetClassSymbol() const { return ZYR_SYM("CGRenderPass"); }
    // True for (CGRenderPass, own class), (CGRenderPass, CGRenderPass) and (CPresence, CPresence).
    bool IsKindOf(CSymbol64 base, CSymbol64 cls) const;
    // Copies a name, cut to 255 characters and zero-padded; null clears it.
    void SetName(const char* text);

    // Sets the created flag, then looks the targets up in the current render-target pool; the binding's code.
    virtual ErrCode CreateResources();
    // Clears the created flag and lets the targets go.
    virtual ErrCode ReleaseResources();
    // Binds the targets for a viewport when the pass binds in Begin.
    virtual void Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport);
    // Resolves and unbinds.
    virtual void End(CGRenderer* renderer, CGRawInterface* raw, u32 viewport);
    // Draws the pass's lists (the async context only for passes that ask for it).
    virtual void Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface* async, u32 viewport);
    // Called for every pass after the output size changed; an error code.
    virtual ErrCode OnOutputResized() { return kOk; }
};
} // namespace NZyrEngine
