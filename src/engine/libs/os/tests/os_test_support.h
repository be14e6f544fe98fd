#pragma once

#include "containers/error_db.h"
#include "containers/symbol64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ftw.h>
#include <string>
#include <unistd.h>

namespace NZyrEngine
{
// A fresh folder under the system's temporary folder, removed with its contents at the end.
class CScratchFolder
{
public:
    CScratchFolder()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/zyr_os_XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
    }
    ~CScratchFolder()
    {
        if (!m_path.empty())
            ::nftw(m_path.c_str(), &RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    CScratchFolder(const CScratchFolder&) = delete;
    CScratchFolder& operator=(const CScratchFolder&) = delete;

    bool IsValid() const { return !m_path.empty(); }
    const std::string& Path() const { return m_path; }
    // The path of name inside the folder.
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
    {
        ::remove(path);
        return 0;
    }

    std::string m_path;
};

// Sets (or, with null, unsets) an environment variable for the object's life and restores the old value.
class CScopedEnvironment
{
public:
    CScopedEnvironment(const char* name, const char* value) : m_name(name)
    {
        const char* old = std::getenv(name);
        m_hadValue = old != nullptr;
        if (m_hadValue)
            m_oldValue = old;
        Set(value);
    }
    ~CScopedEnvironment() { Set(m_hadValue ? m_oldValue.c_str() : nullptr); }
    CScopedEnvironment(const CScopedEnvironment&) = delete;
    CScopedEnvironment& operator=(const CScopedEnvironment&) = delete;

    // Changes the value (null unsets the variable).
    void Set(const char* value)
    {
        if (value != nullptr)
            ::setenv(m_name.c_str(), value, 1);
        else
            ::unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::string m_oldValue;
    bool m_hadValue = false;
};

// Gives the test's thread an error database and checks the records of the codes that calls return.
class CErrorDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(GetThreadErrorDb(), nullptr) << "an earlier test left an error database on this thread";
        m_db = CreateThreadErrorDb();
        ASSERT_NE(m_db, nullptr);
    }
    void TearDown() override
    {
        ReleaseThreadErrorDb();
        EXPECT_EQ(GetThreadErrorDb(), nullptr);
    }

    // The record of a code, or null.
    CBaseErr* Record(ErrCode code) { return m_db->GetRecord(code); }

    // Asserts that code names a stored record of category whose message holds every given fragment.
    ::testing::AssertionResult IsError(ErrCode code, const char* category, const char* fragment = nullptr,
                                       const char* fragment2 = nullptr)
    {
        if (code <= 0)
            return ::testing::AssertionFailure() << "code " << code << " is not an error record";
        CBaseErr* record = Record(code);
        if (record == nullptr)
            return ::testing::AssertionFailure() << "code " << code << " has no stored record";
        if (record->errorcode.Value() != CSymbol64::HashString(category))
            return ::testing::AssertionFailure()
                   << "the record is not of category '" << category << "'; message: " << record->GetMessage();
        const std::string message = record->GetMessage();
        for (const char* wanted : {fragment, fragment2})
            if (wanted != nullptr && message.find(wanted) == std::string::npos)
                return ::testing::AssertionFailure() << "message '" << message << "' lacks '" << wanted << "'";
        return ::testing::AssertionSuccess();
    }

    CErrorDb* m_db = nullptr;
};
} // namespace NZyrEngine
