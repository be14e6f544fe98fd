#pragma once

namespace NZyrEngine
{
// Installs the engine's own data resource classes, in this order:
// CQuantizerResource, CLensResource, CLensConfigResource, CHitFXResource,
// CPOIConfigResource, CVOResource, CPassthroughResource. First one factory
// installer per class, allocated from the thread's current allocator, is put
// in the class's slot (the slot stays empty when memory runs out, and the class
// then has no factory); then each class's asset type is registered in the
// process's path database. A class already installed is left as it is. Reports
// nothing. Run on the main thread while no resource is being loaded.
void InstallEngineResourceTypes();
// Removes what InstallEngineResourceTypes made: the asset types it registered
// (their folder aliases and "_cache" twins lose the reference it took), then
// each installer, freed through the allocator it came from (the last reference
// of a factory takes it out of the registry); all slots end empty. Resources
// still alive keep working while another reference holds their factory.
void UninstallEngineResourceTypes();
} // namespace NZyrEngine
