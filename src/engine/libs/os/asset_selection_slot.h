#pragma once

// The thread's asset selection itself, for the fiber switch, which saves and restores it on every resume.
// Reach it only in functions that end before a fiber switch or begin after one (and are never inlined into a
// frame that spans one): a fiber may continue on another thread, and a thread-local address kept across a switch
// would be the previous thread's. Everyone else uses the functions of os/asset_selection.h.
#include "os/asset_selection.h"

namespace NZyrEngine::AssetSelectionDetail
{
// Constant-initialised, so reaching it needs no per-access initialisation check.
extern constinit thread_local SAssetSelection t_assetSelection;
} // namespace NZyrEngine::AssetSelectionDetail
