/*
 * Turns blend weights held on the CPU into deformed vertices on the GPU. A set's Init makes its
 * buffers, WriteWeights packs the active weights, copies them over and raises the dirty flag, and
 * the manager's Compute later runs one dispatch for that change and lowers the flag. The manager
 * holds bare pointers, so a set has to be taken off its list before it is destroyed.
 */
#include "gs/blend_shapes.h"

#include "containers/error.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u8 kBlendShapeConstantSlot = 3;
} // namespace

void CGBlendShapeSet::Init(u32 vertexCount, u32 shapeCount, const CGBuffer* data0, const CGBuffer* data1)
{
    Release();
    m_data[0] = data0;
    m_data[1] = data1;
    m_weights.assign(shapeCount, SGBlendShapeWeight{0.0f, 0});
    m_weightBuffer.CreateStructuredBuffer(sizeof(SGBlendShapeWeight), shapeCount, 1, 0, 0, 0, 0, nullptr,
                                          "Cached structured buffer");
    // The new weight buffer was made without initial data, so the first Upload must fill it even
    // if no weight is active.
    m_uploadNeeded = true;
    m_output.CreateStructuredBuffer(sizeof(SGBlendShapeVertex), vertexCount, 0, 1, 0, 0, 0, nullptr,
                                    "Blend shape output buffer");
    m_constants[0] = vertexCount;
    m_constants[1] = 0;
    m_constants[2] = shapeCount;
    m_constants[3] = 0;
    m_constantBuffer.CreateConstantBuffer(sizeof m_constants, 1, 0, kBlendShapeConstantSlot, m_constants,
                                          "Blend shape constants");
    // Rounds up so that a partly filled last group still runs: 64 vertices give 1 group, 65 give
    // (65 + 63) / 64 = 2.
    m_groups = (vertexCount + kBlendShapeGroupSize - 1) / kBlendShapeGroupSize;
}

void CGBlendShapeSet::WriteWeights(const f32* weights, u32 count)
{
    u32 active = 0;
    const u32 shapes = std::min<u32>(count, static_cast<u32>(m_weights.size()));
    for (u32 j = 0; j < shapes; ++j)
        if (std::fabs(weights[j]) > kBlendShapeWeightFloor)
        {
            // Packs to the front: weights {0, 0.5, 0, 1} become {0.5, 1}, {1, 3} with active = 2.
            // Entries past the active count keep older values. As active never exceeds j, the
            // write stays inside m_weights.
            m_weights[active++] = {weights[j], j};
            m_uploadNeeded = true;
        }
    m_constants[1] = active;
    // Set even when no weight passed the floor, so a set whose last shape faded out is dispatched
    // once more with a count of 0.
    m_dirty = true;
    Upload();
}

void CGBlendShapeSet::Upload()
{
    if (m_uploadNeeded && m_weightBuffer.buffer != nullptr)
    {
        if (void* mapped = m_weightBuffer.MapDiscard(); mapped != nullptr)
        {
            std::memcpy(mapped, m_weights.data(), m_weights.size() * sizeof(SGBlendShapeWeight));
            m_weightBuffer.Unmap();
        }
        m_uploadNeeded = false;
    }
    // Copied on each call, since the active count can drop to 0 without the weights being marked
    // for upload.
    if (m_constantBuffer.buffer != nullptr)
        if (void* mapped = m_constantBuffer.MapDiscard(); mapped != nullptr)
        {
            std::memcpy(mapped, m_constants, sizeof m_constants);
            m_constantBuffer.Unmap();
        }
}

bool CGBlendShapeSet::IsComplete() const
{
    // A set with no shapes may lack a weight view and still count as complete.
    return m_output.uav != nullptr && m_constantBuffer.buffer != nullptr && m_data[0] != nullptr &&
           m_data[0]->srv != nullptr && m_data[1] != nullptr && m_data[1]->srv != nullptr &&
           (m_weightBuffer.srv != nullptr || m_weights.empty());
}

void CGBlendShapeSet::Release()
{
    m_weights.clear();
    m_weights.shrink_to_fit();
    m_weightBuffer.Release();
    m_uploadNeeded = false;
    m_output.Release();
    m_constantBuffer.Release();
    // With these null IsComplete fails, so Compute skips a released set even if its dirty flag is
    // still up.
    m_data[0] = m_data[1] = nullptr;
}

ErrCode CGBlendShapeManager::CreateResources()
{
    const ErrCode code = m_shader.Load("blendshape", EGsStage::Compute);
    m_loaded = code == kOk;
    return code;
}

ErrCode CGBlendShapeManager::ReleaseResources()
{
    if (!m_loaded)
        return kOk;
    if (const ErrCode code = m_shader.Release(); code != kOk)
        ReportError(code, kLogError);
    // Drops the pointers only; the sets themselves live on with their owners.
    m_sets.clear();
    m_loaded = false;
    return kOk;
}

void CGBlendShapeManager::Add(CGBlendShapeSet* set)
{
    m_sets.push_back(set);
}

void CGBlendShapeManager::Remove(CGBlendShapeSet* set)
{
    if (const auto at = std::find(m_sets.begin(), m_sets.end(), set); at != m_sets.end())
        m_sets.erase(at);
}

void CGBlendShapeManager::Compute(CGRawInterface* raw)
{
    m_lastDispatches = 0;
    if (!m_loaded || raw == nullptr || raw->context == nullptr)
        return;
    bool bound = false;
    for (CGBlendShapeSet* set : m_sets)
    {
        // A set whose buffers could not be made has nothing to read or write: it is left for a later Init.
        if (!set->IsDirty() || !set->IsComplete())
            continue;
        // The shader is bound at the first set that needs work, so a call with nothing to do
        // leaves the compute state untouched.
        if (!bound)
        {
            raw->SetComputeShader(m_shader.GetShader());
            bound = true;
        }
        set->ClearDirty();
        raw->SetComputeShaderResources(0, set->GetData(0)->srv, set->GetData(1)->srv, set->GetWeightBuffer().srv);
        raw->SetComputeUAV(0, set->GetOutput().uav);
        set->GetConstantBuffer().BindComputeConstantBuffer(raw);
        raw->Dispatch(set->GetGroupCount(), 1, 1);
        // Unbinds the three views and the one output bound above, so that later draws can read the
        // output buffer while it is no longer bound for writing.
        raw->ClearComputeShaderResources(3);
        raw->ClearComputeUAVs(1);
        ++m_lastDispatches;
    }
}
} // namespace NZyrEngine
