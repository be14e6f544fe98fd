/*
 * Makes, resizes, drives and releases the canvas's five scene-wide graphics components, each
 * behind a ready flag that turns its frame steps into no-ops when creation failed. Create also
 * publishes two global hooks, the blend-shape set factory and the dynamic instance manager, and
 * Release withdraws them. Sets made by that factory register with whichever services are current,
 * so SetCurrentSceneServices has to come before meshes ask for one. In a frame, PrepareFrame hands
 * the cameras to lighting and exposure, and the pass steps then work through the raw interface
 * they are given.
 */
#include "gs/scene_services.h"

#include "containers/error.h"
#include "gs/canvas.h"
#include "gs/graphics_context.h"
#include "gs/mesh.h"
#include "gs/raw_interface.h"
#include "gs/render_settings.h"
#include "gs/renderer.h"
#include "gs/viewport_layout.h"
#include "io/render_params.h"

#include <algorithm>
#include <new>
#include <vector>

namespace NZyrEngine
{
namespace
{
// A plain pointer without a lock or ownership. Blend-shape sets compare their owner with it on
// destruction, so it must stop naming a services object before that object dies.
CGSceneServices* g_currentServices = nullptr;

// Eye index of the centre camera; 0 and 1 are the two stereo eyes.
constexpr u32 kCentreEye = 2;
constexpr f32 kMicrosecondsPerSecond = 1.0e6f;

// A mesh's blend shapes as the canvas deforms them: the mesh's morph buffer as the base vertices, its morph index
// buffer as the per-shape offsets, registered with the blend-shape pass while the set lives.
class CCanvasBlendShapeSet final : public IGBlendShapeSet
{
public:
    CCanvasBlendShapeSet(CGSceneServices* owner, u32 vertexCount, u32 shapeCount, const CGBuffer& base,
                         const CGBuffer& offsets)
        : m_owner(owner), m_shapes(shapeCount, 0.0f)
    {
        m_set.Init(vertexCount, shapeCount, &base, &offsets);
        m_owner->GetBlendShapes().Add(&m_set);
    }
    ~CCanvasBlendShapeSet() override
    {
        // A canvas released before the mesh has already emptied its list.
        if (GetCurrentSceneServices() == m_owner)
            m_owner->GetBlendShapes().Remove(&m_set);
    }
    // The owner's list is given the address of m_set, so the object must stay where it was built
    // until its destructor removes it.
    CCanvasBlendShapeSet(const CCanvasBlendShapeSet&) = delete;
    CCanvasBlendShapeSet& operator=(const CCanvasBlendShapeSet&) = delete;

    IGsView* const* GetOutputView() const override { return &m_set.GetOutput().srv; }
    void UploadWeights(const f32* weights, const u32* indices, u32 count) override
    {
        // The input is sparse, and shapes it does not name fall back to 0. With 4 shapes, indices
        // 2 and 7 and weights 0.5 and 1, the upload is 0, 0, 0.5, 0, since index 7 is out of
        // range. A repeated index keeps its last weight.
        std::fill(m_shapes.begin(), m_shapes.end(), 0.0f);
        for (u32 i = 0; i < count; ++i)
            if (indices[i] < m_shapes.size())
                m_shapes[indices[i]] = weights[i];
        m_set.WriteWeights(m_shapes.data(), static_cast<u32>(m_shapes.size()));
    }

private:
    CGSceneServices* m_owner;
    CGBlendShapeSet m_set;
    std::vector<f32> m_shapes;
};

IGBlendShapeSet* MakeCanvasBlendShapeSet(u32 vertexCount, u32 shapeCount, const CGBuffer& morphBuffer,
                                         const CGBuffer& morphIndexBuffer)
{
    CGSceneServices* services = GetCurrentSceneServices();
    if (services == nullptr || !services->HasBlendShapes() || shapeCount == 0)
        return nullptr;
    // Nothing here keeps the pointer, so ownership passes to the caller. A failed allocation of
    // the object gives null, like the refusals above.
    return new (std::nothrow) CCanvasBlendShapeSet(services, vertexCount, shapeCount, morphBuffer, morphIndexBuffer);
}

// Reports a component's creation error; true when it was made.
bool Made(ErrCode code)
{
    if (code == kOk)
        return true;
    ReportError(code, kLogError);
    return false;
}

// Lets a release or resize run to its end and still return the earliest error: the codes kOk, E1,
// kOk, E2 leave E1.
void KeepFirst(ErrCode* first, ErrCode code)
{
    if (code != kOk && *first == kOk)
        *first = code;
}
} // namespace

CGSceneServices* GetCurrentSceneServices()
{
    return g_currentServices;
}

void SetCurrentSceneServices(CGSceneServices* services)
{
    g_currentServices = services;
}

CGSceneServices::~CGSceneServices()
{
    if (const ErrCode code = Release(); code != kOk)
        ReportError(code);
}

void CGSceneServices::Create(u32 width, u32 height)
{
    // At least one slot is kept even if the layout reports none. Resize reuses this number, and
    // PrepareFrame never goes past it.
    m_viewportSlots = std::max(1u, GetMaxViewportCount());
    m_lighting.SetStereo(IsVREnabled() != 0);
    m_lighting.SetAOVolumes(IsAmbientOcclusionEnabled(), AreAOVolumesEnabled(), kAOVolumesPerViewport);
    m_lightingReady = Made(m_lighting.CreateResources(m_viewportSlots, width, height));
    // Gives back whatever a failed creation had already made; the components after it are still
    // attempted.
    if (!m_lightingReady)
        (void)Made(m_lighting.ReleaseResources());
    m_masksReady = Made(m_masks.CreateResources());
    if (!m_masksReady)
        m_masks.ReleaseResources();
    m_blendShapesReady = Made(m_blendShapes.CreateResources());
    if (m_blendShapesReady)
        SetBlendShapeSetFactory(&MakeCanvasBlendShapeSet);
    m_exposureReady = Made(m_exposure.CreateResources(width, height, IsVREnabled() != 0));
    if (!m_exposureReady)
        m_exposure.ReleaseResources();
    // A failure here, as with the blend shapes, is not cleaned up at once: Release frees every
    // component whatever its flag says.
    m_dynInstancesReady =
        Made(m_dynInstances.Create(kCanvasDynInstanceCapacity, kCanvasDynInstanceSlots, kCanvasDynInstanceDrawsPerSlot));
    if (m_dynInstancesReady)
        SetDynInstanceManager(&m_dynInstances);
}

ErrCode CGSceneServices::Release()
{
    ErrCode first = kOk;
    m_dynInstancesReady = false;
    // Withdrawn before Destroy so that lookups no longer find the manager, and only if the
    // published one is ours. The namespace qualifier is needed because the member function of the
    // same name hides the free one.
    if (NZyrEngine::GetDynInstanceManager() == &m_dynInstances)
        SetDynInstanceManager(nullptr);
    KeepFirst(&first, m_dynInstances.Destroy());
    m_exposureReady = false;
    m_exposure.ReleaseResources();
    // The flag also records that the factory was installed by this object, so it has to be tested
    // before it is cleared.
    if (m_blendShapesReady)
        SetBlendShapeSetFactory(nullptr);
    m_blendShapesReady = false;
    KeepFirst(&first, m_blendShapes.ReleaseResources());
    m_masksReady = false;
    m_masks.ReleaseResources();
    m_lightingReady = false;
    KeepFirst(&first, m_lighting.ReleaseResources());
    return first;
}

ErrCode CGSceneServices::Resize(u32 width, u32 height)
{
    ErrCode first = kOk;
    if (m_lightingReady)
    {
        // The slot count stays as Create fixed it; only the width and height change.
        m_lighting.ReleaseSizeDependentResources();
        KeepFirst(&first, m_lighting.CreateSizeDependentResources(m_viewportSlots, width, height));
    }
    if (m_exposureReady)
    {
        m_exposure.ReleaseTargets();
        KeepFirst(&first, m_exposure.CreateTargets(width, height, IsVREnabled() != 0));
    }
    return first;
}

void CGSceneServices::BeginFrame()
{
    if (m_lightingReady)
        m_lighting.ResetFrame();
}

void CGSceneServices::PrepareFrame(CGRenderer* renderer, u32 outputWidth, u32 outputHeight)
{
    if (renderer == nullptr)
        return;
    const bool stereo = IsVREnabled() != 0;
    // The smallest of the three wins: 4 viewports in the layout, 2 views in the renderer and 4
    // slots prepare 2.
    const u32 viewports = std::min({GetViewportCount(), renderer->GetViewCount(), m_viewportSlots});
    // Capped before the cast, so a huge unsigned side cannot turn negative: 20000 × 1080 becomes
    // 16384 × 1080.
    const SGSize output{static_cast<i32>(std::min<u32>(outputWidth, 16384)),
                        static_cast<i32>(std::min<u32>(outputHeight, 16384))};
    for (u32 v = 0; v < viewports; ++v)
    {
        SGLightingView view;
        // A matrix the renderer does not have leaves the default of the fresh view in place.
        if (const CMatrix44* m = renderer->GetViewMatrix(v, kCentreEye); m != nullptr)
            view.view = *m;
        if (const CMatrix44* m = renderer->GetInverseProjectionMatrix(v, kCentreEye); m != nullptr)
            view.inverseProjection = *m;
        // Elements 12 to 14 hold the matrix's translation, which is the camera position.
        if (const CMatrix44* m = renderer->GetCameraMatrix(v, kCentreEye); m != nullptr)
            view.camera = {m->m[12], m->m[13], m->m[14]};
        view.nearDistance = renderer->GetNearPlane(v);
        view.farDistance = renderer->GetFarPlane(v);
        const SGSize size = GetViewportRenderSize(v, output);
        // An empty viewport counts as 1 × 1, so no zero size reaches the lighting manager.
        view.width = static_cast<u32>(std::max(size.width, 1));
        view.height = static_cast<u32>(std::max(size.height, 1));
        // Without stereo both entries receive the centre eye's matrix, so either index can be
        // read.
        for (u32 eye = 0; eye < 2; ++eye)
            if (const CMatrix44* m = renderer->GetViewProjectionMatrix(v, stereo ? eye : kCentreEye); m != nullptr)
                view.viewProjection[eye] = *m;
        if (m_lightingReady)
            m_lighting.SetView(v, view);
        // Exposure takes a single view, that of the first viewport.
        if (v == 0 && m_exposureReady)
            m_exposure.SetSphereView(view.view);
    }
}

void CGSceneServices::UploadDynamicInstances()
{
    if (m_dynInstancesReady)
        m_dynInstances.Upload();
}

void CGSceneServices::EndFrame()
{
    if (m_lightingReady)
        m_lighting.UpdateAOVolumesState();
}

void CGSceneServices::ComputeBlendShapes(CGRawInterface* raw)
{
    if (m_blendShapesReady)
        m_blendShapes.Compute(raw);
}

void CGSceneServices::BeginPrepass(CGRawInterface* raw, u32 viewport)
{
    // Frame-wide work hangs on viewport 0, so its prepass has to come before the others for their
    // clusters to follow this frame's light upload.
    if (viewport == 0)
    {
        if (m_lightingReady)
            m_lighting.UploadFrameData(raw);
        if (m_masksReady)
            m_masks.Flatten(raw);
    }
    if (m_lightingReady && viewport < m_lighting.GetViewportSlots())
        (void)m_lighting.GenerateLightClusters(raw, viewport);
}

void CGSceneServices::EndPrepass(CGRawInterface* raw, u32 viewport)
{
    // A sample argument of 0 stands for MSAA being off.
    if (m_lightingReady && viewport < m_lighting.GetViewportSlots())
        (void)m_lighting.RenderAOVolumes(raw, viewport, IsMsaaEnabled() ? GetMsaa() : 0);
}

void CGSceneServices::CullDynamicInstances(CGRawInterface* raw, u32 count, const u32* views, const CMatrix44* matrices)
{
    if (m_dynInstancesReady)
        m_dynInstances.Render(raw, count, views, matrices);
}

void CGSceneServices::RenderExposure(CGRenderer* renderer, CGRawInterface* raw, u32 viewport)
{
    if (!m_exposureReady || renderer == nullptr)
        return;
    const SRenderParams* params = GetCurrentRenderParams();
    if (params == nullptr)
        return;
    // Without a matrix for this viewport, the one set by an earlier call stays in use.
    if (const CMatrix44* m = renderer->GetInverseProjectionMatrix(viewport, kCentreEye); m != nullptr)
        m_exposure.SetInverseProjection(*m);
    // The context counts microseconds: 16667 becomes about 0.0167 seconds.
    const f32 frameTime = static_cast<f32>(gContext.frametime) / kMicrosecondsPerSecond;
    m_exposure.Render(viewport, raw, params->exposure, frameTime, renderer->GetViewHistoryReset(viewport),
                      IsMsaaEnabled());
}
} // namespace NZyrEngine
