/*
 * Checks how errno values and resolver failures become Winsock numbers, and which names and texts
 * those numbers get, without opening a socket. Tables pair inputs with expected results, and the
 * last test covers the conversion of handles to descriptors.
 */
#include "os/network/socket_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <string>

using namespace NZyrEngine;

namespace
{
TEST(SocketErrorTest, NamesComeFromTheWinsockTable)
{
    struct SCase
    {
        int error;
        const char* name;
    };
    // Gaps within the range also count as outside the table: 10056 lies between two named numbers,
    // 10055 and 10057, yet gets the fallback text. The sign matters too, as -10061 has no name.
    const SCase cases[] = {
        {6, "WSA_INVALID_HANDLE"},
        {997, "WSA_IO_PENDING"},
        {10004, "WSAEINTR"},
        {10035, "WSAEWOULDBLOCK"},
        {10055, "WSAENOBUFS"},
        {10057, "WSAENOTCONN"},
        {10061, "WSAECONNREFUSED"},
        {10093, "WSANOTINITIALISED"},
        {10112, "WSAEREFUSED"},
        {11001, "WSAHOST_NOT_FOUND"},
        {11005, "WSA_QOS_RECEIVERS"},
        {11024, "WSA_QOS_EUNKOWNPSOBJ"},
        {11031, "WSA_QOS_RESERVED_PETYPE"},
        // Numbers outside the table.
        {0, "<untranslated error>"},
        {5, "<untranslated error>"},
        {10056, "<untranslated error>"},
        {11032, "<untranslated error>"},
        {-10061, "<untranslated error>"},
    };
    // The number is added to the failure message, since the line alone would not tell which row
    // failed.
    for (const SCase& c : cases)
        EXPECT_STREQ(GetWinsockErrorName(c.error), c.name) << c.error;
}

TEST(SocketErrorTest, ErrnoValuesBecomeWinsockNumbers)
{
    struct SCase
    {
        int errnoValue;
        int error;
    };
    // The mapping cannot be reversed, because ECONNRESET and EPIPE share one number. The custom
    // flag keeps an errno value apart from real Winsock numbers while leaving it recoverable for
    // the text lookup.
    const SCase cases[] = {
        {0, 0},
        {EINTR, kWsaEIntr},
        {EAGAIN, kWsaEWouldBlock},
        {EINPROGRESS, kWsaEInProgress},
        {EACCES, kWsaEAcces},
        {EADDRINUSE, kWsaEAddrInUse},
        {EADDRNOTAVAIL, kWsaEAddrNotAvail},
        {ENETUNREACH, kWsaENetUnreach},
        {ECONNABORTED, kWsaEConnAborted},
        {ECONNRESET, kWsaEConnReset},
        // A broken pipe means the peer reset the connection.
        {EPIPE, kWsaEConnReset},
        {ENOBUFS, kWsaENoBufs},
        {ETIMEDOUT, kWsaETimedOut},
        {ECONNREFUSED, kWsaEConnRefused},
        {EHOSTUNREACH, kWsaEHostUnreach},
        {EMSGSIZE, kWsaEMsgSize},
        // No Winsock equivalent: kept, flagged.
        {ENOKEY, kSocketErrorCustomFlag | ENOKEY},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(SocketErrorFromErrno(c.errnoValue), c.error) << c.errnoValue;
}

TEST(SocketErrorTest, LookupFailuresBecomeHostErrors)
{
    EXPECT_EQ(SocketErrorFromLookup(0), 0);
    EXPECT_EQ(SocketErrorFromLookup(EAI_NONAME), kWsaHostNotFound);
    EXPECT_EQ(SocketErrorFromLookup(EAI_AGAIN), kWsaTryAgain);
    EXPECT_EQ(SocketErrorFromLookup(EAI_FAIL), kWsaNoRecovery);
    // EAI_SYSTEM means that the reason is in errno, so errno is set directly before the call that
    // reads it.
    errno = ENOBUFS;
    EXPECT_EQ(SocketErrorFromLookup(EAI_SYSTEM), kWsaENoBufs);
}

TEST(SocketErrorTest, TextsAreTheSystemsOwn)
{
    char text[kSocketErrorTextCapacity];
    GetSocketErrorText(kWsaEConnRefused, text);
    // The expected text comes from the C library at run time, because its wording varies between
    // systems.
    EXPECT_STREQ(text, std::strerror(ECONNREFUSED));
    GetSocketErrorText(kWsaEConnReset, text);
    EXPECT_STREQ(text, std::strerror(ECONNRESET));
    GetSocketErrorText(kSocketErrorCustomFlag | ENOKEY, text);
    EXPECT_STREQ(text, std::strerror(ENOKEY));
    GetSocketErrorText(kWsaHostNotFound, text);
    EXPECT_STREQ(text, gai_strerror(EAI_NONAME));
    // For this number any non-empty text will do.
    GetSocketErrorText(11020, text);
    EXPECT_STRNE(text, "");
}

TEST(SocketErrorTest, OnlyHandlesThatFitADescriptorNameOne)
{
    EXPECT_EQ(SocketDescriptor(0), 0);
    EXPECT_EQ(SocketDescriptor(1234), 1234);
    EXPECT_EQ(SocketDescriptor(kInvalidSocket), -1);
    // 0x80000000 is 2147483648, one more than the largest int, so a plain cast would give a
    // negative descriptor.
    EXPECT_EQ(SocketDescriptor(0x80000000ull), -1);
}
} // namespace
