/*
 * Appends fixed-size records to a growable array, and frees that array when the list is closed.
 */
#include "engine/record_list.h"

#include "containers/text.h"

namespace NZyrEngine
{
CEngineRecordList::CEngineRecordList() = default;

bool CEngineRecordList::Add(u32 kind, const CVector3 (&vectors)[4], const SEngineRecordValue& first,
                            const SEngineRecordValue& second, const char* text)
{
    SEngineRecord* record = m_records.Add(nullptr);
    if (record == nullptr)
        return false;
    // Gives defined contents to padding and to the text bytes that the copy leaves alone.
    MemFill(record, 0, sizeof(SEngineRecord));
    record->kind = kind;
    for (u32 i = 0; i < 4; ++i)
        record->vectors[i] = vectors[i];
    record->values[0] = first;
    record->values[1] = second;
    StrCopyN(record->text, text, sizeof(record->text));
    return true;
}

void CEngineRecordList::Close()
{
    m_closing[0] = 1;
    // Only this word changes, as the list starts with {1, 0}.
    m_closing[1] = 1;
    m_records.Free();
}
} // namespace NZyrEngine
