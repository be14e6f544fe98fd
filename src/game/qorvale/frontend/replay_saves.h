// Where the lobby keeps saved replays and how the replay browser finds them. A saved replay lives at
// "<replays>\<online name>\<month>_<day>_<year>_<hh>_<mm>_<ss>.qrpl"; the folder is the online name with every
// character that a path would read as a separator or a drive (',', '/', '\', '|', '~', ':') turned into '_', and
// the account id in decimal when the name is missing, empty or only dots. The browser's list is a JSON document:
// per folder i "dir[i]|name" (the folder's base name) and per file j "dir[i]|file[j]|path"; folders without files
// are not listed.
#pragma once

#include "base/types.h"

#include <string>

namespace NZyrEngine
{
class CJson;

// "%hu/%hu/%hu" of month, day, year and "%02hu:%02hu:%02hu" of hour, minute, second.
std::string FormatMatchDate(u16 month, u16 day, u16 year);
std::string FormatMatchTime(u16 hour, u16 minute, u16 second);
// The file name of a saved replay from the match's date and time texts: date (at most 31 characters), '_', time,
// ".qrpl", each step cut to 64 characters, then '/' and ':' become '_'.
std::string MakeReplayFileName(const char* date, const char* time);
// The folder of a user's saved replays (see the file comment).
std::string MakeReplayFolderName(const char* onlineName, i64 accountId);
// "<replays>\<folder>\<file>" with its separators normalised.
std::string MakeReplayDestination(const char* replaysFolder, const char* folder, const char* file);
// Rebuilds the list of saved replays under replaysFolder (see the file comment); listing errors are reported and
// released, and the list holds what was found. Returns the number of files listed.
u64 RefreshReplayList(const char* replaysFolder, CJson* list);
// Walks the list in order; the entry whose running index equals view (-1: none) gives its file path. False when no
// entry has that index.
bool FindReplayListEntry(const CJson& list, i64 view, std::string* path);
} // namespace NZyrEngine
