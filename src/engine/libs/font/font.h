#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "font/font_resource.h"
#include "resource/resource_instance.h"

namespace NZyrEngine
{
// The instance of the built-in debug font: it owns one CFontResource, built
// in code rather than read from disk, together with the instances of the
// font's material and of its glyph atlas texture ("font_default"). The two
// graphics instances belong to the graphics layer; the font only drives their
// life cycle through the CResourceInstance operations, and they must outlive
// the font (CFontT keeps them in the right order). Used by one thread at a
// time.
class CFont : public CResourceInstance
{
public:
    // An unloaded font over the given material and texture instances.
    CFont(CResourceInstance& material, CResourceInstance& texture);
    // Deactivates and unloads (with 1), reporting failures at the error level.
    ~CFont() override;

    // Unloads, builds the font, names it asset, loads the atlas texture and, with non-zero flags, the font's
    // material. A failure to build the font or load the texture is returned after both were tried (the half-built
    // font stays until the next Unload); then a material failure. 0 or an error code.
    ErrCode Load(CSymbol64 asset, u32 flags) override;
    // With non-zero flags unloads the material and texture where loaded (the first failure is returned and the font
    // kept); then destroys the font, when there is one, and clears the loaded bit. 0 or an error code.
    ErrCode Unload(u32 flags) override;
    // Activates the material when it is not yet active, then sets the activated bit; the material's error.
    ErrCode Activate() override;
    // Deactivates the material and texture where active (the first failure is returned), then clears the activated
    // bit when the font is loaded and activated.
    ErrCode Deactivate() override;

    // The font resource, null when unloaded.
    CFontResource* GetFont() const { return m_font; }
    // The material instance.
    CResourceInstance& GetMaterialInstance() const { return m_material; }
    // The atlas texture instance.
    CResourceInstance& GetTextureInstance() const { return m_texture; }

private:
    CFontResource* m_font = nullptr;
    CResourceInstance& m_material;
    CResourceInstance& m_texture;
};

// Holds the graphics instances of a CFontT ahead of the font, so that they are
// built before it and destroyed after it.
template <class TMaterial, class TTexture> struct SFontInstances
{
    TMaterial material;
    TTexture texture;
};

// A CFont with its own material and texture instances embedded, e.g.
// CFontT<CGMaterial, CGTexture> in the graphics layer.
template <class TMaterial, class TTexture> class CFontT : private SFontInstances<TMaterial, TTexture>, public CFont
{
public:
    CFontT() : SFontInstances<TMaterial, TTexture>(), CFont(this->material, this->texture) {}
};
} // namespace NZyrEngine
