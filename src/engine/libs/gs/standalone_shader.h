#pragma once

#include "gs/raw_interface.h"
#include "gs/shader_set.h"
#include "resource/resource_instance.h"

namespace NZyrEngine
{
// A standalone shader asset and the device shader made from it, for passes and effects that bind shaders
// directly. Load releases what it held first; a failure leaves nothing held.
class CGStandaloneShader
{
public:
    CGStandaloneShader() = default;
    // Releases; a failure is reported at level 8.
    ~CGStandaloneShader();
    CGStandaloneShader(const CGStandaloneShader&) = delete;
    CGStandaloneShader& operator=(const CGStandaloneShader&) = delete;

    // Loads the asset of that symbol and makes its shader for the stage (vertex, hull, domain, pixel or compute);
    // 0 or the first error.
    ErrCode Load(CSymbol64 asset, EGsStage stage);
    // Loads the asset named by text.
    ErrCode Load(const char* name, EGsStage stage);
    // Releases the shader and unloads the asset; 0 or the unload's error.
    ErrCode Release();

    bool IsLoaded() const { return m_shader != nullptr || m_vertex.data != nullptr; }
    // The vertex form (vertex stage only; its data is null otherwise).
    const SGVertexShaderObject* GetVertex() const { return &m_vertex; }
    // The shader object of a hull, domain, pixel or compute stage.
    IGsShader* GetShader() const { return m_shader; }

private:
    CResourceInstanceT<CGStandaloneShaderResource> m_resource;
    SGVertexShaderObject m_vertex{};
    IGsShader* m_shader = nullptr;
};
} // namespace NZyrEngine
