#pragma once

#include "containers/testing/test_support.h"
#include "containers/text_string.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace NZyrEngine
{
// An error database for the test's thread, with helpers that fill a database
// from text and show it as compact text.
class CJsonTest : public CErrorDbTest
{
protected:
    // Replaces db's document with text; the test fails when it does not parse.
    static void Load(CJson& db, const char* text) { ASSERT_EQ(db.ParseText(text, std::strlen(text)), kOk) << text; }
    // The compact, unsorted dump of db.
    static std::string Text(const CJson& db, i32 sortKeys = 0)
    {
        CString out;
        EXPECT_EQ(db.Dump(&out, sortKeys, 0, 0), kOk);
        return out.CStr();
    }
    // Releases the record of a code the test has checked.
    static void Release(ErrCode code) { ReleaseError(&code); }
    // Records still held in the thread's error database.
    u32 OpenRecords() const { return m_db->GetUsedCount(); }
};
} // namespace NZyrEngine
