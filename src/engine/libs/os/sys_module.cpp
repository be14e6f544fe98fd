/*
 * Loads, starts, stops and queries shared objects through the dynamic linker. Load and
 * GetModuleHandle turn the engine name into its system form and ask the linker whether that module
 * is already mapped; CModuleMethod wraps the plug-in entry points so that a missing one can be
 * skipped. The path queries all start from GetModulePath. No module list is kept here, so the
 * linker's reference counts decide how long a handle stays valid.
 */
#include "os/sys_module.h"

#include "containers/error.h"
#include "containers/text.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

namespace NZyrEngine
{
namespace
{
using NoArgumentFn = int (*)();
using OneArgumentFn = int (*)(void*);

// Handle of a module already mapped into the process, without adding a reference to it.
void* FindLoaded(const char* systemName)
{
    void* handle = ::dlopen(systemName, RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD still takes a reference on a hit; it is given back at once, so the handle lives
    // only as long as references held elsewhere.
    if (handle != nullptr)
        ::dlclose(handle);
    return handle;
}

// The full path of a module; the executable for null.
bool GetModulePath(void* module, char (&out)[kSysPathCapacity])
{
    MemFill(out, 0, sizeof(out));
    if (module != nullptr)
    {
        link_map* map = nullptr;
        if (::dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
            map->l_name[0] != '\0')
        {
            CopyFixedString(out, sizeof(out), map->l_name);
            return true;
        }
        // The linker lists the main program under an empty name, so a nameless handle is accepted
        // only when it is the program's own.
        if (module != ::dlopen(nullptr, RTLD_NOW | RTLD_NOLOAD))
            return false;
    }
    const ssize_t length = ::readlink("/proc/self/exe", out, sizeof(out) - 1);
    if (length <= 0)
    {
        MemFill(out, 0, sizeof(out));
        return false;
    }
    // readlink writes no terminator; clearing the rest supplies it, and the reduced size leaves
    // room for at least one zero.
    MemFill(out + length, 0, sizeof(out) - static_cast<u64>(length));
    return true;
}
} // namespace

int CModuleMethod::Call() const
{
    // The error code shares the int with the function's own result; IsValid tells the two cases
    // apart beforehand.
    if (m_function == nullptr)
        return ZYR_RAISE_BASIC(kModuleMethodError);
    return reinterpret_cast<NoArgumentFn>(m_function)();
}

int CModuleMethod::Call(void* argument) const
{
    if (m_function == nullptr)
        return ZYR_RAISE_BASIC(kModuleMethodError);
    return reinterpret_cast<OneArgumentFn>(m_function)(argument);
}

void* CSysModule::Load(const char* name, void* argument, bool isPlugin)
{
    char systemName[kSysPathCapacity];
    if (name == nullptr || !CSysFile::MakeSystemPath(name, systemName, sizeof(systemName)) || systemName[0] == '\0')
        return nullptr;
    // A repeated load neither adds a reference nor runs the plug-in's main again, so loads and
    // unloads do not pair up by count.
    if (void* loaded = FindLoaded(systemName))
        return loaded;
    void* module = ::dlopen(systemName, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr || !isPlugin)
        return module;
    CModuleMethod main(GetProcAddress(module, kPluginMainName));
    if (main.IsValid())
    {
        // A failing main does not fail the load: its error is released and the module stays
        // mapped.
        ErrCode result = main.Call(argument);
        if (result != kOk)
            ReleaseError(&result);
    }
    return module;
}

void CSysModule::Unload(void* module, bool isPlugin)
{
    if (module == nullptr)
        return;
    if (isPlugin)
    {
        // Shutdown has to run before dlclose, which may unmap its code.
        CModuleMethod shutdown(GetProcAddress(module, kPluginShutdownName));
        if (shutdown.IsValid())
            shutdown.Call();
    }
    ::dlclose(module);
}

void* CSysModule::GetProcAddress(void* module, const char* name)
{
    if (module == nullptr || name == nullptr)
        return nullptr;
    return ::dlsym(module, name);
}

void* CSysModule::GetModuleHandle(const char* name)
{
    char systemName[kSysPathCapacity];
    if (name == nullptr || !CSysFile::MakeSystemPath(name, systemName, sizeof(systemName)) || systemName[0] == '\0')
        return nullptr;
    return FindLoaded(systemName);
}

void CSysModule::GetExecutableDirectory(char (&out)[kSysPathCapacity])
{
    GetModuleDirectory(nullptr, out);
}

void CSysModule::GetExecutableFileName(char (&out)[kSysPathCapacity])
{
    GetModulePath(nullptr, out);
}

i64 CSysModule::GetModuleDirectory(void* module, char (&out)[kSysPathCapacity])
{
    GetModulePath(module, out);
    const i64 last = StrFindLastChar(out, '/', 0, kSysPathCapacity);
    if (last < 0)
        return -1;
    // "/opt/app/bin/tool" gives 12 and "/opt/app/bin"; "/tool" gives 0 and an empty text.
    MemFill(out + last, 0, kSysPathCapacity - static_cast<u64>(last));
    return last;
}

void CSysModule::GetModuleFileName(void* module, char (&out)[kSysPathCapacity])
{
    char path[kSysPathCapacity];
    GetModulePath(module, path);
    const i64 last = StrFindLastChar(path, '/', 0, kSysPathCapacity);
    // Without a separator last is -1, so the copy starts at 0 and takes the whole path.
    CopyFixedString(out, sizeof(out), path + (last + 1));
}
} // namespace NZyrEngine
