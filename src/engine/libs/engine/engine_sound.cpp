/*
 * Lends MakeSoundSymbol to the sound-symbol environment as its name converter, and withdraws it
 * again.
 */
#include "engine/engine_sound.h"

#include "audio/sound_symbols/sound_id.h"
#include "containers/sound_symbol.h"

namespace NZyrEngine
{
namespace
{
u32 SoundIdOfName(const char* name)
{
    return MakeSoundSymbol(name);
}
} // namespace

void InstallEngineSoundSymbols()
{
    if (SSoundSymbolEnv* env = AttachSoundSymbolEnv())
    {
        if (env->convert == nullptr)
            env->convert = &SoundIdOfName;
    }
}

void RemoveEngineSoundSymbols()
{
    // A converter that someone else installed stays; ours is cleared before the detach, while env
    // is still held.
    if (SSoundSymbolEnv* env = GetSoundSymbolEnv(); env != nullptr && env->convert == &SoundIdOfName)
        env->convert = nullptr;
    DetachSoundSymbolEnv();
}
} // namespace NZyrEngine
