#include "gs/gpu_particle_manager.h"

namespace NZyrEngine
{
// The GPU objects of the manager.
struct SGPUParticleGpu
{
};

ErrCode CGGPUParticleManager::CreateResources()
{
    return kOk;
}

i32 CGGPUParticleManager::ReleaseResources()
{
    m_gpu.reset();
    return 0;
}

void CGGPUParticleManager::GpuUpload(const SGParticleCamera*, u32) {}

void CGGPUParticleManager::GpuDispatch(const SGParticleDispatch&) {}
} // namespace NZyrEngine
