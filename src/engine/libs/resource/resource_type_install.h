#pragma once

#include "memory/allocator_set.h"
#include "os/path_db.h"
#include "resource/asset_types.h"
#include "resource/factory_installer.h"

#include <memory>
#include <new>

namespace NZyrEngine
{
// The installation state of one resource class: its factory installer, the
// allocator that made it, and whether its asset types are registered in the
// process's path database. One per class, shared by every installing library.
template <class T> struct SResourceTypeSlot
{
    static inline CFactoryInstaller<T>* installer = nullptr;
    static inline CAllocator* allocator = nullptr;
    static inline bool registered = false;
};

// Puts a factory installer of T, allocated from the thread's current allocator, into T's slot (the slot stays
// empty when memory runs out). Nothing when T is installed already.
template <class T> void InstallFactoryOf()
{
    using TSlot = SResourceTypeSlot<T>;
    if (TSlot::installer != nullptr)
        return;
    CAllocator* allocator = GetCurrentAllocator();
    void* memory = allocator != nullptr ? allocator->Allocate(sizeof(CFactoryInstaller<T>)) : nullptr;
    if (memory == nullptr)
        return;
    TSlot::installer = new (memory) CFactoryInstaller<T>();
    TSlot::allocator = allocator;
}

// Registers T's asset types once, when a path database is published.
template <class T> void RegisterTypesOf()
{
    using TSlot = SResourceTypeSlot<T>;
    if (TSlot::registered || GetPathDb() == nullptr)
        return;
    RegisterResourceAssetTypes<T>();
    TSlot::registered = true;
}

// Gives back what RegisterTypesOf<T> registered.
template <class T> void UnregisterTypesOf()
{
    using TSlot = SResourceTypeSlot<T>;
    if (!TSlot::registered)
        return;
    UnregisterResourceAssetTypes<T>();
    TSlot::registered = false;
}

// Destroys T's installer and frees it through the allocator it came from; the slot ends empty.
template <class T> void UninstallFactoryOf()
{
    using TSlot = SResourceTypeSlot<T>;
    if (TSlot::installer == nullptr)
        return;
    std::destroy_at(TSlot::installer);
    TSlot::allocator->Free(TSlot::installer);
    TSlot::installer = nullptr;
    TSlot::allocator = nullptr;
}
} // namespace NZyrEngine
