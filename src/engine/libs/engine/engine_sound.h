#pragma once

namespace NZyrEngine
{
// Gives the calling thread the shared sound-symbol environment with the engine's name-to-id conversion (the
// FNV-1 sound id); the environment's users (data readers, plug-in modules) convert names through it.
void InstallEngineSoundSymbols();
// Drops the calling thread's use of the environment.
void RemoveEngineSoundSymbols();
} // namespace NZyrEngine
