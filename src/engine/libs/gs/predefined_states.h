#pragma once

#include "gs/raw_interface.h"
#include "gs/state_descs.h"

namespace NZyrEngine
{
// A rasterizer state with the description it was made from. The state is the device object cache's (this
// platform has no programmable sample positions): Release only forgets it.
class CGRasterizerState
{
public:
    IGsState* state = nullptr;
    SGRasterizerDesc desc;

    // Copies the description and takes the cache's state for it (null when there is no cache or it failed).
    void Create(const SGRasterizerDesc& description);
    // Sets the state on the raw interface's context.
    void Bind(CGRawInterface* raw) const;
    // Forgets the state.
    void Release() { state = nullptr; }
};
using SGRasterizerEntry = CGRasterizerState;

// A depth-stencil state with the key of its description, the stencil reference it binds with and the description
// (the back face replaced by the front face in stencil mode 1).
class CGDepthStencilState
{
public:
    IGsState* state = nullptr;
    u64 key = 0;
    u8 stencilReference = 0;
    SGDepthStencilDesc desc;

    // Converts and creates the state on gContext's device; a failure leaves it null.
    void Create(const SGDepthStencilDesc& description);
    // Sets the state with the stored stencil reference.
    void Bind(CGRawInterface* raw) const;
    // Releases the state.
    void Release() { SafeRelease(&state); }
};
using SGDepthStencilEntry = CGDepthStencilState;

// The forms the callers of the entries use.
inline void CreateRasterizerEntry(SGRasterizerEntry* entry, const SGRasterizerDesc& desc)
{
    entry->Create(desc);
}
inline void ReleaseRasterizerEntry(SGRasterizerEntry* entry)
{
    entry->Release();
}
inline void CreateDepthStencilEntry(SGDepthStencilEntry* entry, const SGDepthStencilDesc& desc)
{
    entry->Create(desc);
}
inline void ReleaseDepthStencilEntry(SGDepthStencilEntry* entry)
{
    entry->Release();
}

constexpr u32 kPredefinedRasterizerPairs = 4;
constexpr u32 kPredefinedDepthStencilStates = 13;

// The predefined tables, filled by CGRawInterface::CreatePredefinedStates.
extern IGsState* gBlendStates[kBlendModeCount];
extern SGRasterizerEntry gRasterizerStates[kPredefinedRasterizerPairs][2];
extern SGDepthStencilEntry gDepthStencilStates[kPredefinedDepthStencilStates];

// The six standard samplers.
extern IGsState* gSamplerLinearClamp;
extern IGsState* gSamplerPointClamp;
extern IGsState* gSamplerPointWrap;
extern IGsState* gSamplerLinearWrap;
extern IGsState* gSamplerLinearBorder;
extern IGsState* gSamplerShadow;
} // namespace NZyrEngine
