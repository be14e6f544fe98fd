/*
 * Maps errno values and getaddrinfo results to Winsock error numbers, and maps those numbers back
 * to constant names and system texts. kErrorNames is binary-searched by number for the name, while
 * kErrnoPairs is scanned from the top in both directions, so row order decides which of several
 * matches wins. An errno that has no pair travels as kSocketErrorCustomFlag combined with the
 * errno, and GetSocketErrorText strips the flag to recover it. Nothing is stored between calls;
 * the thread's errno is the only outside input, so it must be read before another library call
 * overwrites it.
 */
#include "os/network/socket_error.h"

#include "containers/fixed_string.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <netdb.h>

namespace NZyrEngine
{
namespace
{
// One row of the name table. Rows must stay in ascending order of error, because
// GetWinsockErrorName finds them by binary search.
struct SErrorName
{
    int error;
    const char* name;
};

// The names of the Winsock error constants, ordered by number.
constexpr SErrorName kErrorNames[] = {
    {6, "WSA_INVALID_HANDLE"},
    {8, "WSA_NOT_ENOUGH_MEMORY"},
    {87, "WSA_INVALID_PARAMETER"},
    {995, "WSA_OPERATION_ABORTED"},
    {996, "WSA_IO_INCOMPLETE"},
    {997, "WSA_IO_PENDING"},
    {10004, "WSAEINTR"},
    {10009, "WSAEBADF"},
    {10013, "WSAEACCES"},
    {10014, "WSAEFAULT"},
    {10022, "WSAEINVAL"},
    {10024, "WSAEMFILE"},
    {10035, "WSAEWOULDBLOCK"},
    {10036, "WSAEINPROGRESS"},
    {10037, "WSAEALREADY"},
    {10038, "WSAENOTSOCK"},
    {10039, "WSAEDESTADDRREQ"},
    {10040, "WSAEMSGSIZE"},
    {10041, "WSAEPROTOTYPE"},
    {10042, "WSAENOPROTOOPT"},
    {10043, "WSAEPROTONOSUPPORT"},
    {10044, "WSAESOCKTNOSUPPORT"},
    {10045, "WSAEOPNOTSUPP"},
    {10046, "WSAEPFNOSUPPORT"},
    {10047, "WSAEAFNOSUPPORT"},
    {10048, "WSAEADDRINUSE"},
    {10049, "WSAEADDRNOTAVAIL"},
    {10050, "WSAENETDOWN"},
    {10051, "WSAENETUNREACH"},
    {10052, "WSAENETRESET"},
    {10053, "WSAECONNABORTED"},
    {10054, "WSAECONNRESET"},
    {10055, "WSAENOBUFS"},
    {10057, "WSAENOTCONN"},
    {10058, "WSAESHUTDOWN"},
    {10059, "WSAETOOMANYREFS"},
    {10060, "WSAETIMEDOUT"},
    {10061, "WSAECONNREFUSED"},
    {10062, "WSAELOOP"},
    {10063, "WSAENAMETOOLONG"},
    {10064, "WSAEHOSTDOWN"},
    {10065, "WSAEHOSTUNREACH"},
    {10066, "WSAENOTEMPTY"},
    {10067, "WSAEPROCLIM"},
    {10068, "WSAEUSERS"},
    {10069, "WSAEDQUOT"},
    {10070, "WSAESTALE"},
    {10071, "WSAEREMOTE"},
    {10091, "WSASYSNOTREADY"},
    {10092, "WSAVERNOTSUPPORTED"},
    {10093, "WSANOTINITIALISED"},
    {10101, "WSAEDISCON"},
    {10102, "WSAENOMORE"},
    {10103, "WSAECANCELLED"},
    {10104, "WSAEINVALIDPROCTABLE"},
    {10105, "WSAEINVALIDPROVIDER"},
    {10106, "WSAEPROVIDERFAILEDINIT"},
    {10107, "WSASYSCALLFAILURE"},
    {10108, "WSASERVICE_NOT_FOUND"},
    {10109, "WSATYPE_NOT_FOUND"},
    {10110, "WSA_E_NO_MORE"},
    {10111, "WSA_E_CANCELLED"},
    {10112, "WSAEREFUSED"},
    {11001, "WSAHOST_NOT_FOUND"},
    {11002, "WSATRY_AGAIN"},
    {11003, "WSANO_RECOVERY"},
    {11004, "WSANO_DATA"},
    {11005, "WSA_QOS_RECEIVERS"},
    {11006, "WSA_QOS_SENDERS"},
    {11007, "WSA_QOS_NO_SENDERS"},
    {11008, "WSA_QOS_NO_RECEIVERS"},
    {11009, "WSA_QOS_REQUEST_CONFIRMED"},
    {11010, "WSA_QOS_ADMISSION_FAILURE"},
    {11011, "WSA_QOS_POLICY_FAILURE"},
    {11012, "WSA_QOS_BAD_STYLE"},
    {11013, "WSA_QOS_BAD_OBJECT"},
    {11014, "WSA_QOS_TRAFFIC_CTRL_ERROR"},
    {11015, "WSA_QOS_GENERIC_ERROR"},
    {11016, "WSA_QOS_ESERVICETYPE"},
    {11017, "WSA_QOS_EFLOWSPEC"},
    {11018, "WSA_QOS_EPROVSPECBUF"},
    {11019, "WSA_QOS_EFILTERSTYLE"},
    {11020, "WSA_QOS_EFILTERTYPE"},
    {11021, "WSA_QOS_EFILTERCOUNT"},
    {11022, "WSA_QOS_EOBJLENGTH"},
    {11023, "WSA_QOS_EFLOWCOUNT"},
    {11024, "WSA_QOS_EUNKOWNPSOBJ"},
    {11025, "WSA_QOS_EPOLICYOBJ"},
    {11026, "WSA_QOS_EFLOWDESC"},
    {11027, "WSA_QOS_EPSFLOWSPEC"},
    {11028, "WSA_QOS_EPSFILTERSPEC"},
    {11029, "WSA_QOS_ESDMODEOBJ"},
    {11030, "WSA_QOS_ESHAPERATEOBJ"},
    {11031, "WSA_QOS_RESERVED_PETYPE"},
};
// Stops the build when a row is added or lost without this count being updated. The ascending
// order is not checked here.
static_assert(sizeof(kErrorNames) / sizeof(kErrorNames[0]) == 94);

// One row of the two-way errno table. SocketErrorFromErrno matches on errnoValue and
// GetSocketErrorText on error, each taking the first hit: EACCES and EPERM both become 10013, but
// 10013 gets the text of EACCES.
struct SErrnoPair
{
    int errnoValue;
    int error;
};

// errno values and their Winsock numbers. Where several errno values share a
// number, the first one listed gives that number its system text. A broken
// pipe on a socket means the peer reset the connection, since the layers never
// shut a direction down themselves.
constexpr SErrnoPair kErrnoPairs[] = {
    {EINTR, kWsaEIntr},
    {EBADF, kWsaEBadF},
    {EACCES, kWsaEAcces},
    {EPERM, kWsaEAcces},
    {EFAULT, kWsaEFault},
    {EINVAL, kWsaEInval},
    {EMFILE, kWsaEMFile},
    {ENFILE, kWsaEMFile},
    {EWOULDBLOCK, kWsaEWouldBlock},
    {EAGAIN, kWsaEWouldBlock},
    {EINPROGRESS, kWsaEInProgress},
    {EALREADY, kWsaEAlready},
    {ENOTSOCK, kWsaENotSock},
    {EDESTADDRREQ, 10039},
    {EMSGSIZE, kWsaEMsgSize},
    {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},
    {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, kWsaEAfNoSupport},
    {EADDRINUSE, kWsaEAddrInUse},
    {EADDRNOTAVAIL, kWsaEAddrNotAvail},
    {ENETDOWN, kWsaENetDown},
    {ENETUNREACH, kWsaENetUnreach},
    {ENETRESET, kWsaENetReset},
    {ECONNABORTED, kWsaEConnAborted},
    {ECONNRESET, kWsaEConnReset},
    {EPIPE, kWsaEConnReset},
    {ENOBUFS, kWsaENoBufs},
    {ENOMEM, kWsaENoBufs},
    {ENOTCONN, kWsaENotConn},
    {ESHUTDOWN, 10058},
    {ETOOMANYREFS, 10059},
    {ETIMEDOUT, kWsaETimedOut},
    {ECONNREFUSED, kWsaEConnRefused},
    {ELOOP, 10062},
    {ENAMETOOLONG, 10063},
    {EHOSTDOWN, kWsaEHostDown},
    {EHOSTUNREACH, kWsaEHostUnreach},
    {ENOTEMPTY, 10066},
    {EUSERS, 10068},
    {EDQUOT, 10069},
    {ESTALE, 10070},
    {EREMOTE, 10071},
    {ECANCELED, 10103},
};

// Texts of the lookup errors, which have no errno value.
const char* LookupErrorText(int error)
{
    // These texts come from the resolver's own messages, since strerror knows nothing of lookup
    // failures. Null tells GetSocketErrorText to go on to the errno route.
    switch (error)
    {
    case kWsaHostNotFound:
        return ::gai_strerror(EAI_NONAME);
    case kWsaTryAgain:
        return ::gai_strerror(EAI_AGAIN);
    case kWsaNoRecovery:
        return ::gai_strerror(EAI_FAIL);
    case kWsaNoData:
        return ::gai_strerror(EAI_NODATA);
    default:
        return nullptr;
    }
}
} // namespace

int SocketErrorFromErrno(int errnoValue)
{
    // Zero has no row in the table, so without this test success would come back as the bare
    // custom flag, a nonzero error.
    if (errnoValue == 0)
        return 0;
    for (const SErrnoPair& pair : kErrnoPairs)
        if (pair.errnoValue == errnoValue)
            return pair.error;
    // The flag keeps raw errno values apart from Winsock numbers. ENOENT (2), for example, becomes
    // 0x20000002, and GetSocketErrorText can still find its text.
    return kSocketErrorCustomFlag | errnoValue;
}

int SocketErrorFromLookup(int lookupResult)
{
    switch (lookupResult)
    {
    case 0:
        return 0;
    case EAI_AGAIN:
        return kWsaTryAgain;
    case EAI_FAIL:
        return kWsaNoRecovery;
    case EAI_NODATA:
        return kWsaNoData;
    // Gives the same number that ENOMEM gets in kErrnoPairs, so running out of memory looks alike
    // in lookups and in socket calls.
    case EAI_MEMORY:
        return kWsaENoBufs;
    case EAI_FAMILY:
        return kWsaEAfNoSupport;
    case EAI_SOCKTYPE:
        return 10044;
    case EAI_SERVICE:
        return 10109;
    case EAI_BADFLAGS:
        return kWsaEInval;
    // The resolver leaves the real cause in errno here. If errno is 0, EINVAL stands in and yields
    // 10022, because passing 0 on would report the failed lookup as a success.
    case EAI_SYSTEM:
        return SocketErrorFromErrno(errno != 0 ? errno : EINVAL);
    // EAI_NONAME lands here together with the results not listed above, so a nonzero lookup result
    // without a case still yields an error.
    default:
        return kWsaHostNotFound;
    }
}

// Must be called directly after the failed call: errno is kept per thread, and a later library
// call on the same thread may change it.
int GetLastSocketError()
{
    return SocketErrorFromErrno(errno);
}

const char* GetWinsockErrorName(int error)
{
    // Searches the half-open range [low, high) for the first row whose number is not below error.
    // For 10009 it ends with low at row 7, which matches; for 10005 it also ends at row 7, whose
    // 10009 differs, so the name is untranslated.
    u64 low = 0;
    u64 high = sizeof(kErrorNames) / sizeof(kErrorNames[0]);
    while (low < high)
    {
        u64 middle = (low + high) / 2;
        if (kErrorNames[middle].error < error)
            low = middle + 1;
        else
            high = middle;
    }
    // The bound is tested before the row is read, since a number above the last row, such as a
    // flagged errno, leaves low one past the end.
    if (low < sizeof(kErrorNames) / sizeof(kErrorNames[0]) && kErrorNames[low].error == error)
        return kErrorNames[low].name;
    return "<untranslated error>";
}

// Tries the sources in order: lookup text, errno carried under the custom flag, then the pair
// table. A number that none of them knows, such as 997, gets the fixed text at the end.
void GetSocketErrorText(int error, char (&out)[kSocketErrorTextCapacity])
{
    const char* fixed = LookupErrorText(error);
    int errnoValue = 0;
    if (fixed == nullptr && (error & kSocketErrorCustomFlag) != 0)
        errnoValue = error & ~kSocketErrorCustomFlag;
    for (const SErrnoPair& pair : kErrnoPairs)
    {
        // Ends the scan at once when a text or errno is already known, and otherwise one step
        // after the first match. That is why 10054 yields ECONNRESET and not the later EPIPE row.
        if (fixed != nullptr || errnoValue != 0)
            break;
        if (pair.error == error)
            errnoValue = pair.errnoValue;
    }
    // The strerror_r used here returns a pointer that may refer to a constant string instead of
    // scratch, so the returned pointer is what gets copied. When it does point into scratch, the
    // buffer has to live until that copy.
    char scratch[kSocketErrorTextCapacity] = {};
    if (fixed == nullptr && errnoValue != 0)
        fixed = ::strerror_r(errnoValue, scratch, sizeof(scratch));
    CopyFixedString(out, sizeof(out), fixed != nullptr ? fixed : "Unknown error.");
}

int SocketDescriptor(SocketHandle socket)
{
    // The range is checked before narrowing, because a plain cast would turn a handle such as
    // 0x100000003 into descriptor 3. kInvalidSocket lies above INT_MAX and so gives -1.
    return socket <= static_cast<SocketHandle>(INT_MAX) ? static_cast<int>(socket) : -1;
}
} // namespace NZyrEngine
