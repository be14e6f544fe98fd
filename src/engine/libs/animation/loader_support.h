#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
class CStream;

// Maps count elements of elementBytes bytes in place from stream (CStream::Map) into *out. A count whose bytes
// exceed what is left is asked for as one byte more than is left, so that it fails as the stream fails for an
// overlong map ("Offset is past the end of the stream"), without forming an overflowing byte count. A count of 0
// maps nothing and sets *out to null.
ErrCode MapElements(CStream* stream, u64 count, u64 elementBytes, u8** out);
// The name of an asset for messages: the symbol's text, else its 16 hexadecimal digits.
void FormatAssetName(CSymbol64 asset, char (&out)[40]);
} // namespace NZyrEngine
