#pragma once

namespace NZyrEngine
{
// Installs the UI resource classes, CUICanvasResource then CFont2Resource: a factory installer of each, allocated
// from the current allocator, then the loose-asset folders of their asset types. A type already installed is left
// as it is; one whose installer cannot be allocated gets no factory. Main thread, while no thread loads resources.
void InstallUIResourceTypes();
// Removes what InstallUIResourceTypes made: the asset-type folders of both classes, then both installers (freed
// through the allocator that made them); factories go with their last installer.
void UninstallUIResourceTypes();
} // namespace NZyrEngine
