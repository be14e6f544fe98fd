// A script graph asset: its code is a compiled module beside the program,
// named by the asset's symbol as 16 lower-case hex digits with the extension
// ".so". Load loads that module and hands its "setup_bindings" export the
// bindings table; the asset's own bytes are not read. Load fails with
// "Failed to find script bindings setup" when the path does not fit, the
// module does not load or the export is missing; a module that loaded
// without the export stays loaded until Unload.
#pragma once

#include "base/types.h"
#include "containers/presence_type.h"
#include "resource/resource.h"
#include "script/resource/script_bindings.h"
#include "script/script_context.h"

namespace NZyrEngine
{
// Characters (with the NUL) of a module path.
constexpr u64 kScriptModulePathCapacity = 512;
// The data version of script assets.
constexpr u64 kScriptResourceVersion = 0xB0A7B477;
// Message of every module load failure.
inline constexpr const char* kNoScriptBindingsMessage = "Failed to find script bindings setup";

class CScriptResource : public CResource
{
    ZYR_PRESENCE_TYPE(CScriptResource, CResource, false, "CScriptResource")
    ZYR_RESOURCE_ASSET_TYPES(kScriptResourceVersion, kAssetMaskPrimary)

public:
    // No module; a cleared table; the default context.
    explicit CScriptResource(const CPresenceInit& init = GetInit());
    // Releases the module when one is still loaded.
    ~CScriptResource() override;

    // Releases the module (no plug-in shutdown call) and forgets it and the bindings it filled.
    void Unload() override;
    // Loads the module of the asset symbol from the program's directory and binds it; the streams are not read.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
    // Loads the module of the asset symbol from directory and binds it; a failed load leaves the table cleared.
    ErrCode LoadFrom(const char* directory);

    // The loaded module's handle, null when none.
    void* GetModule() const { return m_module; }
    // The bindings table as the module left it.
    const SScriptBindings& GetBindings() const { return m_bindings; }

private:
    void* m_module = nullptr;
    SScriptBindings m_bindings;
    SScriptContext m_defaultContext;
};

// Writes "<directory>/<asset as %016llx>.so" into out; false (out empty) when it does not fit.
bool BuildScriptModulePath(char (&out)[kScriptModulePathCapacity], const char* directory, u64 asset);

// Creates the script registries, installs the factory of CScriptResource and registers its asset type; run by
// the engine's initialisation before the built-in nodes are registered. False when memory runs out.
bool InstallScriptResourceFactory();
// Destroys the registries, gives back the asset type and deletes the factory installer.
void RemoveScriptResourceFactory();
} // namespace NZyrEngine
