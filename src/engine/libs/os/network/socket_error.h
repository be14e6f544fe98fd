#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Raw OS socket handle; all bits set means no socket.
using SocketHandle = u64;
constexpr SocketHandle kInvalidSocket = ~0ull;

// Category of the socket layers' error records.
inline constexpr const char* kWinsockError = "Winsock Error";

// Winsock error numbers that the socket layers report. The Linux layer turns
// errno values into these numbers, so that callers and logs see the same
// codes on every platform.
constexpr int kWsaIoPending = 997;
constexpr int kWsaEIntr = 10004;
constexpr int kWsaEBadF = 10009;
constexpr int kWsaEAcces = 10013;
constexpr int kWsaEFault = 10014;
constexpr int kWsaEInval = 10022;
constexpr int kWsaEMFile = 10024;
constexpr int kWsaEWouldBlock = 10035;
constexpr int kWsaEInProgress = 10036;
constexpr int kWsaEAlready = 10037;
constexpr int kWsaENotSock = 10038;
constexpr int kWsaEMsgSize = 10040;
constexpr int kWsaEAfNoSupport = 10047;
constexpr int kWsaEAddrInUse = 10048;
constexpr int kWsaEAddrNotAvail = 10049;
constexpr int kWsaENetDown = 10050;
constexpr int kWsaENetUnreach = 10051;
constexpr int kWsaENetReset = 10052;
constexpr int kWsaEConnAborted = 10053;
constexpr int kWsaEConnReset = 10054;
constexpr int kWsaENoBufs = 10055;
constexpr int kWsaENotConn = 10057;
constexpr int kWsaETimedOut = 10060;
constexpr int kWsaEConnRefused = 10061;
constexpr int kWsaEHostDown = 10064;
constexpr int kWsaEHostUnreach = 10065;
constexpr int kWsaHostNotFound = 11001;
constexpr int kWsaTryAgain = 11002;
constexpr int kWsaNoRecovery = 11003;
constexpr int kWsaNoData = 11004;
// An errno value without a Winsock equivalent becomes kSocketErrorCustomFlag | errno.
constexpr int kSocketErrorCustomFlag = 0x20000000;

// Capacity in bytes of a socket error's system text, terminator included.
constexpr u64 kSocketErrorTextCapacity = 1024;

// The Winsock error number of an errno value (0 stays 0).
int SocketErrorFromErrno(int errnoValue);
// The Winsock error number of a failed host-name lookup result (EAI_SYSTEM reads errno).
int SocketErrorFromLookup(int lookupResult);
// The Winsock error number of the calling thread's last failed socket call.
int GetLastSocketError();
// The name of a Winsock error number's constant, or "<untranslated error>".
const char* GetWinsockErrorName(int error);
// Writes the system's text for a Winsock error number.
void GetSocketErrorText(int error, char (&out)[kSocketErrorTextCapacity]);
// The file descriptor of a socket handle, or -1 when the handle cannot name one.
int SocketDescriptor(SocketHandle socket);
} // namespace NZyrEngine
