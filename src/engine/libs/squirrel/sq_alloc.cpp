/*
 * Sends each script memory request through a replaceable pair of hooks, malloc and free by
 * default.
 */
#include "squirrel/sq_alloc.h"

#include <cstdlib>
#include <cstring>

namespace
{
// malloc(0) may return null, which callers would take for running out of memory.
void* DefaultAllocate(SQUnsignedInteger size) { return std::malloc(size ? size : 1); }
void DefaultFree(void* p, SQUnsignedInteger) { std::free(p); }

SQALLOCATEFUNC g_allocate = DefaultAllocate;
SQFREEFUNC g_free = DefaultFree;
} // namespace

void sq_setmemoryhooks(SQALLOCATEFUNC allocate, SQFREEFUNC free)
{
    g_allocate = allocate ? allocate : DefaultAllocate;
    g_free = free ? free : DefaultFree;
}

void* sq_vm_malloc(SQUnsignedInteger size) { return g_allocate(size); }

void* sq_vm_realloc(void* p, SQUnsignedInteger oldsize, SQUnsignedInteger size)
{
    // If this fails, p stays allocated and unchanged, still the caller's to free.
    void* fresh = g_allocate(size);
    if (!fresh)
        return nullptr;
    if (p)
    {
        std::memcpy(fresh, p, oldsize < size ? oldsize : size);
        g_free(p, oldsize);
    }
    return fresh;
}

void sq_vm_free(void* p, SQUnsignedInteger size)
{
    if (p)
        g_free(p, size);
}
