/*
 * Supplies the default behaviour that concrete passes inherit: targets are looked up by
 * description, bound in Begin, unbound in End, and nothing is drawn. CreateResources has to run
 * before Begin so that the binding has its targets.
 */
#include "gs/render_pass.h"

#include "gs/render_target_pool.h"
#include "gs/renderer.h"

#include <cstring>

namespace NZyrEngine
{
bool CGRenderPass::IsKindOf(CSymbol64 base, CSymbol64 cls) const
{
    if (base == ZYR_SYM("CPresence"))
        return cls == ZYR_SYM("CPresence");
    return base == ZYR_SYM("CGRenderPass") && (cls == GetClassSymbol() || cls == ZYR_SYM("CGRenderPass"));
}

void CGRenderPass::SetName(const char* text)
{
    std::memset(name, 0, sizeof name);
    if (text != nullptr)
        std::memcpy(name, text, strnlen(text, kPassNameBytes - 1));
}

ErrCode CGRenderPass::CreateResources()
{
    // Set before the lookup, so the flag stays set even when the binding returns an error.
    flags |= kPassResourcesCreated;
    return binding.Create(targetDescription, GetCurrentRenderTargetPool(), name);
}

ErrCode CGRenderPass::ReleaseResources()
{
    flags &= ~kPassResourcesCreated;
    return binding.Release();
}

void CGRenderPass::Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport)
{
    // A pass without this flag has to bind its targets itself, while End below still ends the
    // binding unconditionally.
    if ((flags & kPassBindsInBegin) == 0)
        return;
    u64 width = 0;
    u64 height = 0;
    if (renderer != nullptr)
        renderer->GetOutputSize(&width, &height);
    binding.Begin(raw, viewport, width, height);
}

void CGRenderPass::End(CGRenderer*, CGRawInterface* raw, u32)
{
    binding.End(raw);
}

void CGRenderPass::Render(CGRenderer*, CGRawInterface*, CGRawInterface*, u32) {}
} // namespace NZyrEngine
