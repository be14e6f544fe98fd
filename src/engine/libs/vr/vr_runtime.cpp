#include "vr/vr_runtime_api.h"

#include "os/sys_module.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Entry names in the order of the table's members.
constexpr const char* kEntryNames[kVrRuntimeEntryCount] = {
    "ovr_Initialize",
    "ovr_Create",
    "ovr_GetHmdDesc",
    "ovr_GetLastErrorInfo",
    "ovr_GetFovTextureSize",
    "ovr_CreateTextureSwapChainDX",
    "ovr_GetTextureSwapChainLength",
    "ovr_GetTextureSwapChainBufferDX",
    "ovr_GetRenderDesc",
    "ovr_GetTextureSwapChainCurrentIndex",
    "ovr_CommitTextureSwapChain",
    "ovr_SubmitFrame",
    "ovr_SetBool",
    "ovr_GetAudioDeviceOutGuidStr",
    "ovr_DestroyTextureSwapChain",
    "ovr_Destroy",
    "ovr_Shutdown",
};
// A module that was already loaded when the runtime was looked up belongs to whoever loaded it: it is not
// unloaded with the runtime (CSysModule hands such a module out without a reference of its own).
void* g_borrowedModule = nullptr;
} // namespace

void* LoadVrRuntime(const char* module, SVrRuntimeTable* table)
{
    std::memset(table, 0, sizeof(*table));
    if (module == nullptr || module[0] == '\0')
        return nullptr;
    void* borrowed = CSysModule::GetModuleHandle(module);
    void* handle = CSysModule::Load(module, nullptr, false);
    if (handle == nullptr)
        return nullptr;
    g_borrowedModule = handle == borrowed ? handle : nullptr;
    void* entries[kVrRuntimeEntryCount];
    for (u32 i = 0; i < kVrRuntimeEntryCount; ++i)
    {
        entries[i] = CSysModule::GetProcAddress(handle, kEntryNames[i]);
        if (entries[i] == nullptr)
        {
            UnloadVrRuntime(handle);
            return nullptr;
        }
    }
    // The table is a row of function pointers in entry order (checked by its static_assert).
    std::memcpy(table, entries, sizeof(entries));
    return handle;
}

void UnloadVrRuntime(void* module)
{
    if (module != nullptr && module != g_borrowedModule)
        CSysModule::Unload(module, false);
    if (module == g_borrowedModule)
        g_borrowedModule = nullptr;
}
} // namespace NZyrEngine
