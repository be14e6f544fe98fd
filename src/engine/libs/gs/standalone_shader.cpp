/*
 * Makes one device shader from a shader asset and owns both. Each load first goes through Release,
 * then activates the asset and creates the object for the requested stage; an error at that last
 * step goes through Release again before it is returned.
 */
#include "gs/standalone_shader.h"

namespace NZyrEngine
{
CGStandaloneShader::~CGStandaloneShader()
{
    if (const ErrCode code = Release(); code != kOk)
        ReportError(code, kLogError);
}

ErrCode CGStandaloneShader::Load(const char* name, EGsStage stage)
{
    return Load(CSymbol64(CSymbol64::HashString(name)), stage);
}

ErrCode CGStandaloneShader::Load(CSymbol64 asset, EGsStage stage)
{
    if (const ErrCode code = Release(); code != kOk)
        return code;
    if (const ErrCode code = m_resource.LoadAndActivate(asset); code != kOk)
        return code;
    const CGStandaloneShaderResource* resource = m_resource.Get();
    ErrCode code = kOk;
    // A vertex shader goes to m_vertex and the other stages share m_shader; a stage not tested
    // here is created as a pixel shader.
    if (stage == EGsStage::Vertex)
        code = CreateStandaloneVertexShader(*resource, "", &m_vertex);
    else if (stage == EGsStage::Compute)
        code = CreateStandaloneComputeShader(*resource, "", &m_shader);
    else if (stage == EGsStage::Hull)
        code = CreateStandaloneHullShader(*resource, "", &m_shader);
    else if (stage == EGsStage::Domain)
        code = CreateStandaloneDomainShader(*resource, "", &m_shader);
    else
        code = CreateStandalonePixelShader(*resource, "", &m_shader);
    if (code != kOk)
    {
        // The caller gets the creation error; one from this clean-up is only reported.
        if (const ErrCode release = Release(); release != kOk)
            ReportError(release, kLogError);
        return code;
    }
    return kOk;
}

ErrCode CGStandaloneShader::Release()
{
    SafeRelease(&m_vertex.data);
    m_vertex = SGVertexShaderObject{};
    SafeRelease(&m_shader);
    return m_resource.DeactivateAndUnload();
}
} // namespace NZyrEngine
