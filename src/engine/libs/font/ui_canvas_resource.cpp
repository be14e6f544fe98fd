/*
 * Hands the primary stream to AttachUICanvasData and keeps only the resulting pointer, so
 * unloading just clears it and the destructor has nothing to free.
 */
#include "font/ui_canvas_resource.h"

#include "io/mem_stream.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CUICanvasResource)

CUICanvasResource::CUICanvasResource(const CPresenceInit& init) : CResource(init) {}

CUICanvasResource::~CUICanvasResource() = default;

void CUICanvasResource::Unload()
{
    m_canvas = nullptr;
}

ErrCode CUICanvasResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    return AttachUICanvasData(streams[kAssetVariantPrimary], &m_canvas);
}
} // namespace NZyrEngine
