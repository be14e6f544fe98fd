#pragma once

#include "base/types.h"

#include <string>

namespace NZyrEngine
{
// The help text of the archive tool, which also documents the description format.
const char* ArchiveScriptHelp();

// Runs an archive description: text is the description, baseFolder the folder that relative data files are read
// from, and root, when not empty, the data root that replaces the description's own. Every archive and loose
// asset it names is written under the data root; summary receives one line per file written.
ErrCode RunArchiveScript(const std::string& text, const std::string& baseFolder, const std::string& root,
                         std::string* summary);
} // namespace NZyrEngine
