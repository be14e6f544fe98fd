#pragma once

#include "audio/sound_emitter.h"
#include "audio/sound_listener.h"
#include "audio/sound_volume.h"

namespace NZyrEngine
{
// Type tests of the audio objects by their type pairs: the object as the class, or null.
template <class T, class TFrom> T* SoundObjectAs(TFrom* object)
{
    return object != nullptr && object->IsKindOf(CNode3D::kTypeSymbol, T::kTypeSymbol) ? static_cast<T*>(object)
                                                                                       : nullptr;
}

inline CSoundEmitter* AsEmitter(CSoundObject* object)
{
    return SoundObjectAs<CSoundEmitter>(object);
}

inline bool IsLocator(const CSoundObject* object)
{
    return SoundObjectAs<const CSoundListenerLocator>(object) != nullptr;
}

inline CSoundVolume* AsVolume(CSoundStructure* structure)
{
    return SoundObjectAs<CSoundVolume>(structure);
}

inline CSoundPortal* AsPortal(CSoundStructure* structure)
{
    return SoundObjectAs<CSoundPortal>(structure);
}
} // namespace NZyrEngine
