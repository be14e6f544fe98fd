#pragma once

#include "base/types.h"
#include "containers/presence_type.h"
#include "font/ui_canvas_data.h"
#include "resource/resource.h"

namespace NZyrEngine
{
// One UI canvas, mapped in place from its asset's primary data: the root
// record and its arrays point into the loader's memory, which outlives the
// resource; nothing is copied and nothing of the canvas is freed here.
class CUICanvasResource : public CResource
{
    ZYR_PRESENCE_TYPE(CUICanvasResource, CResource, false, "CUICanvasResource")
    ZYR_RESOURCE_ASSET_TYPES(4418786127ull, kAssetMaskPrimary)

public:
    // A resource without a canvas.
    explicit CUICanvasResource(const CPresenceInit& init = GetInit());
    ~CUICanvasResource() override;

    // Forgets the canvas; its bytes belong to the loader.
    void Unload() override;
    // Maps and repairs the canvas in the primary stream (AttachUICanvasData); 0 or an error code, and no canvas on
    // failure.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;

    // The canvas, null before a successful load and after Unload.
    const SUICanvasData* GetCanvas() const { return m_canvas; }

private:
    SUICanvasData* m_canvas = nullptr;
};
} // namespace NZyrEngine
