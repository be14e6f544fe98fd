/*
 * Shares one pair of sound-name callbacks between threads through a singleton. A thread attaches,
 * which makes the environment if there is none yet, converts names through it and detaches at the
 * end. Both callbacks start out null, so each lookup checks the environment and then the callback
 * before calling.
 */
#include "audio/sound_symbols/sound_id.h"

#include "containers/shared_singleton.h"
#include "memory/allocator_set.h"

#include <new>

namespace NZyrEngine
{
namespace
{
// The name is the one the audio layer publishes its environment under.
constinit CSharedThreadSingleton<SSoundSymbolEnv> g_soundSymbolEnv(ZYR_SYM("CSoundSymbolEnvirnoment"));

CAllocator* EnvAllocator()
{
    return GetAllocatorSet() != nullptr ? GetStandardAllocator(0) : GetCurrentAllocator();
}

SSoundSymbolEnv* NewSoundSymbolEnv()
{
    CAllocator* allocator = EnvAllocator();
    void* memory = allocator != nullptr ? allocator->Allocate(sizeof(SSoundSymbolEnv)) : nullptr;
    return memory != nullptr ? new (memory) SSoundSymbolEnv() : nullptr;
}

void DeleteSoundSymbolEnv(SSoundSymbolEnv* env)
{
    // The destructor is called by hand because the object was built with placement new in
    // allocator memory; EnvAllocator must pick the same allocator here as it did then.
    env->~SSoundSymbolEnv();
    EnvAllocator()->Free(env);
}
} // namespace

SSoundSymbolEnv* AttachSoundSymbolEnv()
{
    return g_soundSymbolEnv.Attach(CSharedThreadSingleton<SSoundSymbolEnv>::kAttachShared, &NewSoundSymbolEnv);
}

void DetachSoundSymbolEnv()
{
    g_soundSymbolEnv.Detach(&DeleteSoundSymbolEnv);
}

SSoundSymbolEnv* GetSoundSymbolEnv()
{
    return g_soundSymbolEnv.Get();
}

u32 SoundIdFromName(const char* name)
{
    // Tested before the environment, so null or empty text gives 0 even where a missing conversion
    // would give 1.
    if (name == nullptr || *name == '\0')
        return 0;
    const SSoundSymbolEnv* env = GetSoundSymbolEnv();
    if (env == nullptr || env->convert == nullptr)
        return 1;
    return env->convert(name);
}

void DescribeSoundSymbol(u32 id)
{
    const SSoundSymbolEnv* env = GetSoundSymbolEnv();
    if (env != nullptr && env->symbolToName != nullptr)
        static_cast<void>(env->symbolToName(id));
}
} // namespace NZyrEngine
