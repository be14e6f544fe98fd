#pragma once

#include "tools/gfx_writer/engine_pass_assets.h"

#include <string>
#include <vector>

namespace NZyrEngine
{
// The dynamic instance manager's seven compute shaders, one GLSL source with the step as a define:
// "dyninstancevis_cs" and "dyninstancevis_depth_cs" (cull each instance's sphere against the view's six planes and
// append its index by an atomic add on the slot-view counter; the depth variant also stores its view depth),
// "sortdyninstances_firstpass_a_cs" / "_b_cs" (sort blocks of 512 visible entries by depth, far first, into the
// other buffers or in place) and "sortdyninstances_iteration_cs" (merge sorted blocks of the given size pairwise),
// "meshparticledrawargs_cs" and "meshparticledrawargs_stereo_cs" (indexed indirect draws from the counts).
// Bindings: constants at slot 3 (GL 3), shader resources 0-1 (GL 0-1), unordered-access views 0-3 (GL 0-3).
std::string DynInstanceGlsl(u32 step, bool variant);
void AddDynInstanceAssets(std::vector<SGfxAssetFiles>* assets);
void AddDynInstanceGlsl(std::vector<SGfxGlslSource>* sources);
} // namespace NZyrEngine
