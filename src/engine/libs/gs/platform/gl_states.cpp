/*
 * Turns device state descriptions into OpenGL state. Samplers become GL sampler objects and input
 * layouts become vertex array objects, both held by a CGlState that deletes them. Rasterizer,
 * blend and depth-stencil states have no GL object here: the Apply functions read the description
 * and set the context's global state on each call. Every Apply function falls back to built-in
 * defaults when the state is null or of another kind, so GL never keeps a previous state's
 * settings by accident of a missing one. The small translators at the top map device codes to GL
 * enums, with a fallback for codes they do not know.
 */
#include "gs/platform/gl_internal.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// The index comparison - 1 relies on the codes running from 1 in table order: a 4 gives
// kFunctions[3], GL_LEQUAL. A code outside the range, such as the 0 of a zeroed description,
// passes every test through GL_ALWAYS.
GLenum GlComparison(u32 comparison)
{
    constexpr GLenum kFunctions[8] = {GL_NEVER,   GL_LESS,     GL_EQUAL,  GL_LEQUAL,
                                      GL_GREATER, GL_NOTEQUAL, GL_GEQUAL, GL_ALWAYS};
    return comparison >= kGsComparisonNever && comparison <= kGsComparisonAlways ? kFunctions[comparison - 1]
                                                                                  : GL_ALWAYS;
}

// Plain repeat has no case of its own: it shares the default with unknown codes.
GLenum GlAddress(u32 address)
{
    switch (address)
    {
    case kGsAddressMirror:
        return GL_MIRRORED_REPEAT;
    case kGsAddressClamp:
        return GL_CLAMP_TO_EDGE;
    case kGsAddressBorder:
        return GL_CLAMP_TO_BORDER;
    case kGsAddressMirrorOnce:
        return GL_MIRROR_CLAMP_TO_EDGE;
    default:
        return GL_REPEAT;
    }
}

// Serves colour and alpha factors alike. The SRC1 factors read the fragment shader's second output
// (dual-source blending). A code without a case becomes GL_ONE, which is also how the device's own
// "one" factor is reached.
GLenum GlBlendFactor(u32 factor)
{
    switch (factor)
    {
    case kGsBlendZero:
        return GL_ZERO;
    case kGsBlendSrcColour:
        return GL_SRC_COLOR;
    case kGsBlendInvSrcColour:
        return GL_ONE_MINUS_SRC_COLOR;
    case kGsBlendSrcAlpha:
        return GL_SRC_ALPHA;
    case kGsBlendInvSrcAlpha:
        return GL_ONE_MINUS_SRC_ALPHA;
    case kGsBlendDestAlpha:
        return GL_DST_ALPHA;
    case kGsBlendInvDestAlpha:
        return GL_ONE_MINUS_DST_ALPHA;
    case kGsBlendDestColour:
        return GL_DST_COLOR;
    case kGsBlendInvDestColour:
        return GL_ONE_MINUS_DST_COLOR;
    case kGsBlendSrcAlphaSaturate:
        return GL_SRC_ALPHA_SATURATE;
    case kGsBlendFactor:
        return GL_CONSTANT_COLOR;
    case kGsBlendInvFactor:
        return GL_ONE_MINUS_CONSTANT_COLOR;
    case kGsBlendSrc1Colour:
        return GL_SRC1_COLOR;
    case kGsBlendInvSrc1Colour:
        return GL_ONE_MINUS_SRC1_COLOR;
    case kGsBlendSrc1Alpha:
        return GL_SRC1_ALPHA;
    case kGsBlendInvSrc1Alpha:
        return GL_ONE_MINUS_SRC1_ALPHA;
    default:
        return GL_ONE;
    }
}

// Addition is the default, so an unset operation blends as source plus destination.
GLenum GlBlendOp(u32 op)
{
    switch (op)
    {
    case kGsBlendOpSubtract:
        return GL_FUNC_SUBTRACT;
    case kGsBlendOpRevSubtract:
        return GL_FUNC_REVERSE_SUBTRACT;
    case kGsBlendOpMin:
        return GL_MIN;
    case kGsBlendOpMax:
        return GL_MAX;
    default:
        return GL_FUNC_ADD;
    }
}

// Uses the same code - 1 indexing as GlComparison. Entries 4 and 5 clamp at the ends of the
// stencil range while 7 and 8 wrap: on an 8-bit stencil of 255, GL_INCR stays at 255 and
// GL_INCR_WRAP gives 0. Codes out of range keep the stored value.
GLenum GlStencilOp(u32 op)
{
    constexpr GLenum kOps[8] = {GL_KEEP,      GL_ZERO,   GL_REPLACE, GL_INCR,
                                GL_DECR,      GL_INVERT, GL_INCR_WRAP, GL_DECR_WRAP};
    return op >= kGsStencilKeep && op <= kGsStencilDecrement ? kOps[op - 1] : GL_KEEP;
}

// How GL reads a vertex attribute of a device format; false for formats a vertex cannot have.
struct SGlAttribFormat
{
    GLint size;
    GLenum type;
    // Integer data only: true scales to 0..1 or -1..1, so an unsigned byte of 255 reads as 1.0.
    GLboolean normalized;
    // True sends the attribute through GL's integer path, for shader inputs declared as int or
    // uint. The normalized flag is then not used.
    bool integer;
};

// Looks the format up by a linear scan and writes *out only on a match. Formats 28 and 30 show why
// both flags exist: each is four unsigned bytes, but 28 reaches the shader as floats in 0..1 and
// 30 as integers in 0..255.
bool GlAttribFormat(u32 format, SGlAttribFormat* out)
{
    struct SEntry
    {
        u32 format;
        SGlAttribFormat gl;
    };
    static constexpr SEntry kFormats[] = {
        {28, {4, GL_UNSIGNED_BYTE, GL_TRUE, false}},  {30, {4, GL_UNSIGNED_BYTE, GL_FALSE, true}},
        {57, {1, GL_UNSIGNED_SHORT, GL_FALSE, true}}, {36, {2, GL_UNSIGNED_SHORT, GL_FALSE, true}},
        {12, {4, GL_UNSIGNED_SHORT, GL_FALSE, true}}, {56, {1, GL_UNSIGNED_SHORT, GL_TRUE, false}},
        {35, {2, GL_UNSIGNED_SHORT, GL_TRUE, false}}, {11, {4, GL_UNSIGNED_SHORT, GL_TRUE, false}},
        {59, {1, GL_SHORT, GL_FALSE, true}},          {38, {2, GL_SHORT, GL_FALSE, true}},
        {14, {4, GL_SHORT, GL_FALSE, true}},          {58, {1, GL_SHORT, GL_TRUE, false}},
        {37, {2, GL_SHORT, GL_TRUE, false}},          {13, {4, GL_SHORT, GL_TRUE, false}},
        {54, {1, GL_HALF_FLOAT, GL_FALSE, false}},    {34, {2, GL_HALF_FLOAT, GL_FALSE, false}},
        {10, {4, GL_HALF_FLOAT, GL_FALSE, false}},    {24, {4, GL_UNSIGNED_INT_2_10_10_10_REV, GL_TRUE, false}},
        {41, {1, GL_FLOAT, GL_FALSE, false}},         {16, {2, GL_FLOAT, GL_FALSE, false}},
        {6, {3, GL_FLOAT, GL_FALSE, false}},          {2, {4, GL_FLOAT, GL_FALSE, false}},
    };
    for (const SEntry& entry : kFormats)
        if (entry.format == format)
        {
            *out = entry.gl;
            return true;
        }
    return false;
}
} // namespace

CGlState::~CGlState()
{
    // Declared before the deletes so that it lives until both GL calls have run.
    CGlThreadScope scope;
    if (m_sampler != 0)
        glDeleteSamplers(1, &m_sampler);
    if (m_vertexArray != 0)
        glDeleteVertexArrays(1, &m_vertexArray);
}

// Builds the GL sampler and hands its name to a new CGlState, whose destructor deletes it. Returns
// null when GL gives no name.
CGlState* MakeGlSampler(const SGsSamplerDesc& desc)
{
    GLuint sampler = 0;
    glCreateSamplers(1, &sampler);
    if (sampler == 0)
        return nullptr;
    // Anisotropic is matched as a whole value, not as a bit, and forces linear filtering for
    // minification, magnification and mips.
    const bool anisotropic = desc.filter == kGsFilterAnisotropic;
    const bool minLinear = anisotropic || (desc.filter & kGsFilterMinLinear) != 0;
    const bool magLinear = anisotropic || (desc.filter & kGsFilterMagLinear) != 0;
    const bool mipLinear = anisotropic || (desc.filter & kGsFilterMipLinear) != 0;
    // GL folds the minification and mip choices into one enum: the first word is the filter within
    // a mip, the last the filter between mips. Linear minification with nearest mips is
    // GL_LINEAR_MIPMAP_NEAREST.
    const GLenum minFilter = minLinear ? (mipLinear ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR_MIPMAP_NEAREST)
                                       : (mipLinear ? GL_NEAREST_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST);
    glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(minFilter));
    glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, magLinear ? GL_LINEAR : GL_NEAREST);
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, static_cast<GLint>(GlAddress(desc.addressU)));
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, static_cast<GLint>(GlAddress(desc.addressV)));
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_R, static_cast<GLint>(GlAddress(desc.addressW)));
    glSamplerParameterf(sampler, GL_TEXTURE_LOD_BIAS, desc.mipLodBias);
    glSamplerParameterf(sampler, GL_TEXTURE_MIN_LOD, desc.minLod);
    glSamplerParameterf(sampler, GL_TEXTURE_MAX_LOD, desc.maxLod);
    glSamplerParameterfv(sampler, GL_TEXTURE_BORDER_COLOR, desc.borderColour);
    // Other filters leave GL's default of 1, which means no anisotropy.
    if (anisotropic)
        glSamplerParameterf(sampler, GL_TEXTURE_MAX_ANISOTROPY, static_cast<f32>(desc.maxAnisotropy));
    // Without the comparison bit the compare mode stays at GL's default, GL_NONE, and the sampler
    // returns texels rather than test results.
    if ((desc.filter & kGsFilterComparison) != 0)
    {
        glSamplerParameteri(sampler, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
        glSamplerParameteri(sampler, GL_TEXTURE_COMPARE_FUNC, static_cast<GLint>(GlComparison(desc.comparison)));
    }
    auto* state = new CGlState(EGsStateKind::Sampler);
    state->m_sampler = sampler;
    return state;
}

// The shader's inputs drive the match: each one must find an element with its semantic name and
// index, while elements that no input reads are ignored. One missing, misplaced or unreadable
// element fails the whole layout. No GL object is made here; VertexArray does that from
// m_attributes.
CGlState* MakeGlInputLayout(const SGsInputElementDesc* elements, u32 count, const SGsShaderBlob& shader)
{
    auto* state = new CGlState(EGsStateKind::InputLayout);
    for (u32 i = 0; i < shader.inputCount; ++i)
    {
        const SGsBlobInput& input = shader.inputs[i];
        const SGsInputElementDesc* fed = nullptr;
        // Stops at the first match, so with duplicate elements the earliest one wins.
        for (u32 e = 0; e < count && fed == nullptr; ++e)
            if (elements[e].semanticName != nullptr && input.semantic == elements[e].semanticName &&
                input.semanticIndex == elements[e].semanticIndex)
                fed = &elements[e];
        SGlAttribFormat format{};
        // The order matters: fed is tested for null before its slot and format are read. The slot
        // limit keeps the binding index within the device's vertex streams.
        if (fed == nullptr || fed->inputSlot >= kGsMaxVertexStreams || !GlAttribFormat(fed->format, &format))
        {
            // Releases the half-filled layout, so a failure leaves nothing for the caller to free.
            state->Release();
            return nullptr;
        }
        // The last value is the divisor: 0 advances per vertex, 1 per instance, and 3 moves on
        // after every third instance.
        state->m_attributes.push_back({input.location, format.size, format.type, format.normalized, format.integer,
                                       fed->alignedByteOffset, fed->inputSlot,
                                       fed->perInstance ? fed->instanceStepRate : 0});
    }
    return state;
}

// Creates the vertex array on the first call and returns the cached name afterwards. Only the
// format side is recorded here, not buffers or strides, so one layout serves any set of vertex
// buffers. States of other kinds return m_vertexArray as it stands.
GLuint CGlState::VertexArray()
{
    if (m_kind != EGsStateKind::InputLayout || m_vertexArray != 0)
        return m_vertexArray;
    glCreateVertexArrays(1, &m_vertexArray);
    for (const SAttribute& a : m_attributes)
    {
        glEnableVertexArrayAttrib(m_vertexArray, a.location);
        if (a.integer)
            glVertexArrayAttribIFormat(m_vertexArray, a.location, a.size, a.type, a.offset);
        else
            glVertexArrayAttribFormat(m_vertexArray, a.location, a.size, a.type, a.normalized, a.offset);
        glVertexArrayAttribBinding(m_vertexArray, a.location, a.slot);
        // In GL the divisor belongs to the binding slot, not to the attribute, so attributes that
        // share a slot share one divisor and the last one written holds.
        glVertexArrayBindingDivisor(m_vertexArray, a.slot, a.divisor);
    }
    return m_vertexArray;
}

void ApplyGlRasterizer(const CGlState* state)
{
    // The defaults for a missing state: solid fill with back faces culled, no depth bias and no
    // scissor.
    SGsRasterizerDesc desc{kGsFillSolid, kGsCullBack, 0, 0, 0.0f, 0.0f, 1, 0, 0, 0};
    if (state != nullptr && state->GetStateKind() == EGsStateKind::Rasterizer)
        std::memcpy(&desc, &state->m_rasterizer, sizeof(desc));
    glPolygonMode(GL_FRONT_AND_BACK, desc.fillMode == kGsFillWireframe ? GL_LINE : GL_FILL);
    if (desc.cullMode == kGsCullNone)
        glDisable(GL_CULL_FACE);
    else
    {
        glEnable(GL_CULL_FACE);
        glCullFace(desc.cullMode == kGsCullFront ? GL_FRONT : GL_BACK);
    }
    // Our clip space keeps the upper-left origin, which mirrors GL's winding: a clockwise front is GL's CCW.
    glFrontFace(desc.frontCounterClockwise != 0 ? GL_CW : GL_CCW);
    // The senses are opposite: clamping depth in GL turns off near and far clipping, so a state
    // that clips must disable it.
    if (desc.depthClip != 0)
        glDisable(GL_DEPTH_CLAMP);
    else
        glEnable(GL_DEPTH_CLAMP);
    if (desc.scissor != 0)
        glEnable(GL_SCISSOR_TEST);
    else
        glDisable(GL_SCISSOR_TEST);
    // Either term alone is enough to need the offset. GL takes the slope factor first and the
    // constant units second.
    if (desc.depthBias != 0 || desc.slopeScaledDepthBias != 0.0f)
    {
        glEnable(GL_POLYGON_OFFSET_FILL);
        glPolygonOffset(desc.slopeScaledDepthBias, static_cast<f32>(desc.depthBias));
    }
    else
        glDisable(GL_POLYGON_OFFSET_FILL);
}

// Sets the blend state of every render target, then the constant colour and the sample mask.
// Without a blend state each target writes all four channels unblended.
void ApplyGlBlend(const CGlState* state, const f32 factor[4], u32 sampleMask)
{
    const bool has = state != nullptr && state->GetStateKind() == EGsStateKind::Blend;
    const SGsBlendDesc* desc = has ? &state->m_blend : nullptr;
    if (desc != nullptr && desc->alphaToCoverage != 0)
        glEnable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    else
        glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    for (GLuint target = 0; target < kGsMaxRenderTargets; ++target)
    {
        // Without independent blending, target 0's settings apply to all targets.
        const u32 index = desc != nullptr && desc->independentBlend != 0 ? target : 0;
        const SGsTargetBlendDesc* blend = desc != nullptr ? &desc->targets[index] : nullptr;
        const u32 mask = blend != nullptr ? blend->writeMask : 0xF;
        // Bits 0 to 3 are red, green, blue and alpha: a mask of 0x7 writes colour and leaves alpha
        // alone. It is set before the early continue below because it also applies to targets that
        // do not blend.
        glColorMaski(target, (mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0, (mask & 8) != 0);
        if (blend == nullptr || blend->enable == 0)
        {
            glDisablei(GL_BLEND, target);
            continue;
        }
        glEnablei(GL_BLEND, target);
        glBlendFuncSeparatei(target, GlBlendFactor(blend->srcBlend), GlBlendFactor(blend->destBlend),
                             GlBlendFactor(blend->srcBlendAlpha), GlBlendFactor(blend->destBlendAlpha));
        glBlendEquationSeparatei(target, GlBlendOp(blend->blendOp), GlBlendOp(blend->blendOpAlpha));
    }
    const f32 white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    // A null factor means white, which makes the constant-colour factors act as one.
    const f32* colour = factor != nullptr ? factor : white;
    glBlendColor(colour[0], colour[1], colour[2], colour[3]);
    // The sample mask test stays enabled whatever the state; a mask with all bits set lets every
    // sample through. Word 0 covers samples 0 to 31.
    glEnable(GL_SAMPLE_MASK);
    glSampleMaski(0, sampleMask);
}

// Sets the depth test and write mask, then the stencil state for each face. The reference value
// comes from the caller because it is not part of the state object.
void ApplyGlDepthStencil(const CGlState* state, u32 stencilReference)
{
    // The defaults test with "less", write depth and leave the stencil off, so the zeroed face
    // descriptions are never translated.
    SGsDepthStencilDesc desc{1, 1, kGsComparisonLess, 0, 0xFF, 0xFF, {}, {}};
    if (state != nullptr && state->GetStateKind() == EGsStateKind::DepthStencil)
        desc = state->m_depthStencil;
    if (desc.depthEnable != 0)
    {
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GlComparison(desc.depthComparison));
    }
    else
        glDisable(GL_DEPTH_TEST);
    // Depth writes need both flags, so disabling the depth test also closes the write mask.
    glDepthMask(desc.depthEnable != 0 && desc.depthWrite != 0 ? GL_TRUE : GL_FALSE);
    if (desc.stencilEnable == 0)
    {
        glDisable(GL_STENCIL_TEST);
        // The stencil functions, operations and write masks keep their last values here; they have
        // no effect on drawing while the test is off.
        return;
    }
    glEnable(GL_STENCIL_TEST);
    // The upper-left origin mirrors the winding, so the device's front face is GL's back face and the reverse.
    const SGsStencilFaceDesc* faces[2] = {&desc.front, &desc.back};
    const GLenum glFaces[2] = {GL_BACK, GL_FRONT};
    for (u32 i = 0; i < 2; ++i)
    {
        glStencilFuncSeparate(glFaces[i], GlComparison(faces[i]->comparison), static_cast<GLint>(stencilReference),
                              desc.stencilReadMask);
        glStencilOpSeparate(glFaces[i], GlStencilOp(faces[i]->failOp), GlStencilOp(faces[i]->depthFailOp),
                            GlStencilOp(faces[i]->passOp));
        glStencilMaskSeparate(glFaces[i], desc.stencilWriteMask);
    }
}
} // namespace NZyrEngine
