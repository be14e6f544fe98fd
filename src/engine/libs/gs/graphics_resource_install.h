#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Data versions of the texture packfile file types, which the texture streaming reads without a class.
constexpr u64 kTexturePackfileVersion = 1386209474;
constexpr u64 kRawTexturePackfileVersion = 4440421228ull;

// Makes the seventeen graphics resource classes creatable by symbol (one factory installer each, from the thread's
// current allocator; a class whose installer cannot be allocated stays uninstalled), registers their asset types in
// the path database and adds the primary types of "TexturePackfile" and "RawTexturePackfile" without a class.
// Nothing while installed. Runs on the main thread before the graphics device is made.
void InstallGraphicsResourceClasses();
// Undoes InstallGraphicsResourceClasses: asset types and file types given back, installers destroyed (a factory
// goes with its last installer). Nothing when not installed.
void UninstallGraphicsResourceClasses();
// In a run without a device: unless the classes are installed, adds their primary asset types to the archive
// reader's ignored types, so that archives holding graphics assets still read.
void AddGraphicsIgnoredAssetTypes();
// True while the classes are installed (the texture class's installer exists).
bool AreGraphicsResourceClassesInstalled();
} // namespace NZyrEngine
