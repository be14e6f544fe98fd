#pragma once

#include "containers/error_db.h"
#include "containers/symbol64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace NZyrEngine
{
// A fresh folder under the system's temporary folder, removed with its contents at the end.
class CScratchFolder
{
public:
    // make false gives an invalid folder that owns nothing.
    explicit CScratchFolder(bool make = true)
    {
        if (!make)
            return;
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

// The project and temporary folder of a death test's crash path: a scratch folder that the test and its child
// share. The test makes it and names it in the environment (ZYR_PROJECT_DIR, TEMP and a variable of its own, all
// restored afterwards); the child, forked or started again with that environment, finds it there and leaves it
// alone, so that the crash report and mail script it writes go with the test's folder.
class CDeathTestFolder
{
public:
    CDeathTestFolder()
    {
        const char* shared = std::getenv(kSharedVariable);
        if (shared != nullptr && shared[0] != '\0')
        {
            m_path = shared;
            return;
        }
        if (!m_owned.IsValid())
            return;
        m_path = m_owned.Path();
        m_shared = std::make_unique<CScopedEnvironment>(kSharedVariable, m_path.c_str());
        m_project = std::make_unique<CScopedEnvironment>("ZYR_PROJECT_DIR", m_path.c_str());
        m_temp = std::make_unique<CScopedEnvironment>("TEMP", m_path.c_str());
    }

    bool IsValid() const { return !m_path.empty(); }
    const std::string& Path() const { return m_path; }

private:
    static constexpr const char* kSharedVariable = "ZYR_TEST_DEATH_FOLDER";

    // Made only by the test itself; a child adopts the test's folder instead. Destroyed last, after the
    // environment is restored.
    CScratchFolder m_owned{!IsChildOfDeathTest()};
    std::unique_ptr<CScopedEnvironment> m_shared;
    std::unique_ptr<CScopedEnvironment> m_project;
    std::unique_ptr<CScopedEnvironment> m_temp;
    std::string m_path;

    static bool IsChildOfDeathTest()
    {
        const char* shared = std::getenv(kSharedVariable);
        return shared != nullptr && shared[0] != '\0';
    }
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

// Writes bytes as the file <folder>/<name>: the seed writers of the fuzz corpora use it.
inline void WriteCorpusSeed(const std::string& folder, const char* name, const std::vector<u8>& bytes)
{
    std::ofstream(folder + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
} // namespace NZyrEngine
