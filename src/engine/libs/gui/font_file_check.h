#pragma once

#include "base/types.h"

// Check of a TrueType font file before the GUI library's atlas packs it. The library reads fonts only when it
// builds the atlas, trusting every offset and count in the file; a damaged font stops the program or loses every
// font of the atlas. The check accepts a file only when everything the packer reads lies inside it and is
// consistent: the table directory and every table (none at offset 0), the head, maxp, hhea, hmtx and loca tables;
// the character map the packer chooses (formats 0, 4, 6, 12 and 13; its binary-search fields must match its segment
// count and every glyph it gives must exist); and every glyph outline: simple glyphs' contours, flags and
// coordinates, every point inside the glyph's box (at most 4 times the font's line height), and composite glyphs'
// components, which must name existing glyphs, be placed by offsets, land inside the composite's box and nest at
// most 8 deep. Collections and CFF outlines are refused.
namespace NZyrGui
{
// True when the packer can read the font in data (size bytes) safely.
bool CheckFontFile(const NZyrEngine::u8* data, NZyrEngine::u64 size);
} // namespace NZyrGui
