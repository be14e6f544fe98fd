#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Checks an attached clip record for everything the channel decoders read (see
// CAnimSetResource). 0, or a data error "Animation set <set>: clip <index> of
// <list>: <fault>".
ErrCode CheckAnimClip(const u8* clip, const char* setName, const char* listName, u64 clipIndex);
} // namespace NZyrEngine
