/*
 * Keeps one install slot for each UI resource class and takes it through making the factory
 * installer, registering the asset types, and undoing both. Each step looks at its slot first, so
 * a second install or uninstall changes nothing, and an installer that could not be allocated is
 * tried again at the next install.
 */
#include "font/ui_resource_types.h"

#include "font/font2_resource.h"
#include "font/ui_canvas_resource.h"
#include "memory/allocator_set.h"
#include "resource/asset_types.h"
#include "resource/factory_installer.h"

#include <new>

namespace NZyrEngine
{
namespace
{
// What the installation of one class holds.
template <class T> struct SInstallSlot
{
    CFactoryInstaller<T>* installer = nullptr;
    CAllocator* allocator = nullptr;
    // Kept apart from installer because the asset types are registered even when no installer
    // could be allocated.
    bool registered = false;
};

SInstallSlot<CUICanvasResource> g_canvasSlot;
SInstallSlot<CFont2Resource> g_font2Slot;

template <class T> void MakeInstaller(SInstallSlot<T>& slot)
{
    if (slot.installer != nullptr)
        return;
    CAllocator* allocator = GetCurrentAllocator();
    void* memory = allocator != nullptr ? allocator->Allocate(sizeof(CFactoryInstaller<T>)) : nullptr;
    if (memory == nullptr)
        return;
    slot.installer = new (memory) CFactoryInstaller<T>();
    // Remembered because another allocator may be current by the time DestroyInstaller frees the
    // memory.
    slot.allocator = allocator;
}

template <class T> void RegisterTypes(SInstallSlot<T>& slot)
{
    if (slot.registered)
        return;
    RegisterResourceAssetTypes<T>();
    slot.registered = true;
}

template <class T> void UnregisterTypes(SInstallSlot<T>& slot)
{
    if (!slot.registered)
        return;
    UnregisterResourceAssetTypes<T>();
    slot.registered = false;
}

template <class T> void DestroyInstaller(SInstallSlot<T>& slot)
{
    if (slot.installer == nullptr)
        return;
    // The object was made by placement new, so its destructor is called by hand before the memory
    // goes back.
    slot.installer->~CFactoryInstaller<T>();
    slot.allocator->Free(slot.installer);
    slot.installer = nullptr;
    slot.allocator = nullptr;
}
} // namespace

void InstallUIResourceTypes()
{
    MakeInstaller(g_canvasSlot);
    MakeInstaller(g_font2Slot);
    RegisterTypes(g_canvasSlot);
    RegisterTypes(g_font2Slot);
}

void UninstallUIResourceTypes()
{
    UnregisterTypes(g_canvasSlot);
    UnregisterTypes(g_font2Slot);
    DestroyInstaller(g_canvasSlot);
    DestroyInstaller(g_font2Slot);
}
} // namespace NZyrEngine
