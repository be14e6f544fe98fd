#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
// A self-relative block of elements that asset data embeds and that is read
// in place. All distances are in bytes:
//   root + 0    i64  distance from the root to the header; 0 = empty root
//   header + 0  u16  element count
//   header + 2  u16  distance from the root to the offset table
//   table + 8i  i64  distance from slot i to element i's record; 0 = absent
// Element i's payload starts 8 bytes into its record. Data from outside is
// checked with CheckBounds before the other operations read it.
class CDynDataRoot
{
public:
    // Distance from the root to its header; 0 for an empty root.
    i64 headerDistance;

    // Makes an empty root (distance 0), or one whose header at distance holds count 0 and the same distance to
    // its table; a root with a header is recorded in the selector environment's recorder when one is installed.
    // The first argument is not used.
    void Init(void* unused, i64 distance);
    // The payload of element index; null when the root is empty, index is not below the count or the slot
    // is 0. The element type is not used.
    void* GetElement(u64 index, CSymbol64 elementType);
    // 1 when the root has a header, index is below the count and the slot is not 0; else 0.
    int HasElement(u64 index) const;
    // 0 when the root, its header, its offset table and the first 8 bytes of every present element's record lie
    // within the size bytes at data; otherwise raises a "ZYR:DATA ERROR" and returns its code.
    ErrCode CheckBounds(const void* data, u64 size) const;
};
} // namespace NZyrEngine
