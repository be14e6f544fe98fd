// The io library against real files: a stream written and read back, and scripts run from files.
#include "squirrel/sqstdlib.h"
#include "squirrel/tests/test_hooks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{
using namespace NZyrEngine::NSqTest;

// A fresh empty file in the temporary folder, removed at the end of the test.
class STempFile
{
  public:
    STempFile()
    {
        // mkstemp overwrites the X characters in place, so the name must be a writable array, and
        // m_path can take it only afterwards.
        char name[] = "/tmp/zyr_sq_io_XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        // Only the path is needed: Write and the scripts open the file again by name, so the
        // descriptor is closed at once.
        if (fd >= 0)
            close(fd);
        m_path = name;
    }
    ~STempFile() { std::remove(m_path.c_str()); }
    // Replaces the whole content, since "wb" truncates. A failed ASSERT here returns from Write
    // alone, and the calling test goes on.
    void Write(const std::string& text) const
    {
        std::FILE* f = std::fopen(m_path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    std::string m_path;
};

// Folds every outcome into one string, so a test needs a single comparison: the printed text on
// success, "compile error", or "error: " followed by the captured error text.
std::string RunScript(HSQUIRRELVM v, const std::string& source)
{
    g_printed.clear();
    g_errorPrinted.clear();
    if (SQ_FAILED(sq_compilebuffer(v, source.data(), static_cast<SQInteger>(source.size()), "io", SQTrue)))
        return "compile error";
    sq_pushroottable(v);
    SQRESULT r = sq_call(v, 1, SQFalse, SQTrue);
    // Pops the closure that sq_call leaves behind, so repeated runs on the same VM do not grow its
    // stack.
    sq_poptop(v);
    return SQ_SUCCEEDED(r) ? g_printed : "error: " + g_errorPrinted;
}

class SquirrelIo : public testing::Test
{
  protected:
    // Gives each test its own VM, so globals set by one test do not reach another. The library's
    // "error" function becomes the handler, which lets an uncaught script error reach the error
    // print hook and, through it, the result of RunScript.
    void SetUp() override
    {
        m_vm = sq_open(1024);
        sq_setprintfunc(m_vm, CapturePrint, CaptureErrorPrint);
        sq_pushroottable(m_vm);
        ASSERT_EQ(sqstd_register_bloblib(m_vm), SQ_OK);
        ASSERT_EQ(sqstd_register_iolib(m_vm), SQ_OK);
        sq_pushstring(m_vm, "error", -1);
        ASSERT_EQ(sq_get(m_vm, -2), SQ_OK);
        sq_seterrorhandler(m_vm);
        sq_poptop(m_vm);
    }
    void TearDown() override { sq_close(m_vm); }
    HSQUIRRELVM m_vm = nullptr;
};

TEST_F(SquirrelIo, StreamWrittenThenReadBack)
{
    STempFile temp;
    // The quotes turn the path into a string literal inside the script source.
    std::string path = "\"" + temp.m_path + "\"";
    // The sizes add up to 11: 4 bytes for 'i', 4 for 'f', 1 for 'b' and 2 for the blob's 'w'. The
    // blob is written whole although its own position is already at its end.
    EXPECT_EQ(RunScript(m_vm, "local f = file(" + path + ", \"wb\")\n"
                        "f.writen(-7, 'i'); f.writen(2.5, 'f'); f.writen(65, 'b')\n"
                        "local b = blob(); b.writen(0x0102, 'w'); f.writeblob(b)\n"
                        "print(f.tell() + \" \" + f.len()); f.close()"),
              "11 11");
    // readblob(100) asks for more than is left and gets the last 2 bytes, which read as 0x0102, or
    // 258. Seeking 2 back from the end lands on 11 - 2 = 9, where 'l' needs 8 bytes and finds 2,
    // so readn raises an error.
    EXPECT_EQ(RunScript(m_vm, "local f = file(" + path + ", \"rb\")\n"
                        "print(f.readn('i') + \" \" + f.readn('f') + \" \" + f.readn('b'))\n"
                        "local rest = f.readblob(100)\n"
                        "print(\" \" + rest.len() + \" \" + rest.readn('w') + \" \" + f.eos())\n"
                        "f.seek(-2, 'e'); print(\" \" + f.tell())\n"
                        "try { f.readn('l') } catch (e) { print(\" \" + e) }"),
              "-7 2.5 65 2 258 true 9 io error, read past the end of the file");
}

// Buffered writes that the device refuses fail when the file is flushed or closed: both are errors,
// and the file counts as closed after a failed close.
TEST_F(SquirrelIo, WritesRefusedAtCloseAreErrors)
{
    // The device opens normally but refuses written data for lack of space. Systems without it
    // skip the test.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    // The 4 bytes fit in the file's buffer, so writen itself raises nothing and the refusal first
    // shows in close. The later tell then fails with a different message, which tells the two
    // errors apart.
    EXPECT_EQ(RunScript(m_vm, "local f = file(\"/dev/full\", \"wb\"); f.writen(1, 'i')\n"
                        "try { f.close(); print(\"closed\") } catch (e) { print(e) }\n"
                        "try { f.tell() } catch (e) { print(\" \" + e) }"),
              "io error the file is closed");
    EXPECT_EQ(RunScript(m_vm, "local f = file(\"/dev/full\", \"wb\"); f.writen(1, 'i')\n"
                        "try { f.flush(); print(\"flushed\") } catch (e) { print(e) }"),
              "io error");
}

TEST_F(SquirrelIo, ScriptFilesLoadAndRun)
{
    STempFile script;
    // The script counts its own runs in a root slot, created only when absent, so the count
    // carries over between RunScript calls on the same VM.
    script.Write("if (!(\"ranFromFile\" in getroottable())) ::ranFromFile <- 0\n::ranFromFile++\nreturn 40 + 2");
    std::string path = "\"" + script.m_path + "\"";
    EXPECT_EQ(RunScript(m_vm, "print(dofile(" + path + ") + \" \" + ::ranFromFile)"), "42 1");
    // loadfile only compiles: the count is still 1 after it and becomes 2 once f.call runs the
    // function with the root as `this`.
    EXPECT_EQ(RunScript(m_vm, "local f = loadfile(" + path + "); print(typeof f + \" \" + ::ranFromFile)\n"
                        "f.call(this); print(\" \" + ::ranFromFile)"),
              "function 1 2");

    STempFile broken;
    // This source does not compile. The outer script does, so dofile has to turn the failure into
    // an error that a script can catch.
    broken.Write("local x = ;");
    EXPECT_EQ(RunScript(m_vm, "try { dofile(\"" + broken.m_path + "\") } catch (e) { print(\"caught\") }"), "caught");
}
} // namespace
