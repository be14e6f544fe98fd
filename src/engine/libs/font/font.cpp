/*
 * Keeps a font built in code in step with a material and a texture instance that it refers to but
 * does not own. Load begins with a full Unload, so it can be repeated, and it attempts the texture
 * even when the font could not be built. Unload and Deactivate treat the graphics first and stop
 * before the font's own state if that fails.
 */
#include "font/font.h"

#include "containers/error.h"
#include "containers/presence.h"

namespace NZyrEngine
{
namespace
{
// The first of two results; when both failed, the second record is released.
ErrCode FirstFailure(ErrCode first, ErrCode second)
{
    if (first == kOk)
        return second;
    // A caller can return one code only, so the other error record must be released here.
    ReleaseError(&second);
    return first;
}
} // namespace

CFont::CFont(CResourceInstance& material, CResourceInstance& texture) : m_material(material), m_texture(texture) {}

CFont::~CFont()
{
    // The qualified names say what a destructor does anyway: overrides in derived classes are not
    // reached.
    ReportError(CFont::Deactivate(), kLogError);
    ReportError(CFont::Unload(1), kLogError);
}

ErrCode CFont::Load(CSymbol64 asset, u32 flags)
{
    if (const ErrCode code = Unload(1); code != kOk)
        return code;
    ErrCode code = BuildDebugFont(&m_font);
    if (m_font != nullptr)
        m_font->SetAssetSymbol(asset);
    // A texture failure replaces the font's.
    const ErrCode textureCode = m_texture.Load(kDebugFontTexture, 1);
    if (textureCode != kOk)
        code = FirstFailure(textureCode, code);
    if (code != kOk)
        return code;
    if (flags != 0)
    {
        if (const ErrCode materialCode = m_material.Load(m_font->GetMaterial(), 1); materialCode != kOk)
            return materialCode;
    }
    return FinishLoad();
}

ErrCode CFont::Unload(u32 flags)
{
    if (flags != 0)
    {
        // Graphics loaded beside a font that could not be built are released too.
        const ErrCode code = m_material.IsLoaded() ? m_material.Unload(flags) : kOk;
        // The texture's unload is evaluated as an argument, so it is attempted even when the
        // material's failed.
        if (const ErrCode first = FirstFailure(code, m_texture.IsLoaded() ? m_texture.Unload(flags) : kOk);
            first != kOk)
            return first;
    }
    if (m_font == nullptr)
        return kOk;
    m_font->Unload();
    DestroyPresence(m_font);
    m_font = nullptr;
    return CResourceInstance::Unload(flags);
}

ErrCode CFont::Activate()
{
    if (!m_material.IsActivated())
    {
        if (const ErrCode code = m_material.Activate(); code != kOk)
            return code;
    }
    return CResourceInstance::Activate();
}

ErrCode CFont::Deactivate()
{
    const ErrCode code = m_material.IsActivated() ? m_material.Deactivate() : kOk;
    if (const ErrCode first = FirstFailure(code, m_texture.IsActivated() ? m_texture.Deactivate() : kOk); first != kOk)
        return first;
    if (IsLoaded() && IsActivated())
        return CResourceInstance::Deactivate();
    return kOk;
}
} // namespace NZyrEngine
