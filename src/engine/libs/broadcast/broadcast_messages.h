/*
 * Turns fixed texts into the 64-bit constants that identify the transport's own messages and its
 * raw-ping datagrams. Each value is computed at compile time from the quoted text alone, so
 * editing a text changes the constant without any error from the compiler. Code that compares keys
 * or markers should use these constants rather than repeat the texts.
 */
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
// Symbols of the transport's own messages (the symbol of each structure name).
inline constexpr u64 kMsgConnect = ZYR_SYM("SBroadcasterConnectEvent").Value();
inline constexpr u64 kMsgConnectFailed = ZYR_SYM("SBroadcasterConnectFailedEvent").Value();
inline constexpr u64 kMsgDisconnect = ZYR_SYM("SBroadcasterDisconnectEvent").Value();
// The _0 and _1 endings belong to the text, so the two variants have separate symbols and a
// listener for one does not match the other.
inline constexpr u64 kMsgEncodingSupport0 = ZYR_SYM("SBroadcasterMsgEncodingSupportEvent_0").Value();
inline constexpr u64 kMsgEncodingSupport1 = ZYR_SYM("SBroadcasterMsgEncodingSupportEvent_1").Value();
inline constexpr u64 kMsgEnableCompression0 = ZYR_SYM("SBroadcasterEnableCompressionEvent_0").Value();
inline constexpr u64 kMsgEnableCompression1 = ZYR_SYM("SBroadcasterEnableCompressionEvent_1").Value();
inline constexpr u64 kMsgEncodingFail = ZYR_SYM("SBroadcasterMsgEncodingFailEvent").Value();
inline constexpr u64 kMsgRequestEncodingReset = ZYR_SYM("SBroadcasterRequestEncodingResetEvent").Value();
inline constexpr u64 kMsgResetEncoding = ZYR_SYM("SBroadcasterResetEncodingEvent").Value();
inline constexpr u64 kMsgPingUpdate = ZYR_SYM("SBroadcasterPingUpdate").Value();
inline constexpr u64 kMsgIntroduceReq = ZYR_SYM("SBroadcasterIntroduceReqEvent").Value();
inline constexpr u64 kMsgIntroduceAck = ZYR_SYM("SBroadcasterIntroduceAckEvent").Value();
inline constexpr u64 kMsgIntroduceFail = ZYR_SYM("SBroadcasterIntroduceFailEvent").Value();
inline constexpr u64 kMsgIntroduceFin = ZYR_SYM("SBroadcasterIntroduceFinEvent").Value();
inline constexpr u64 kMsgBatch = ZYR_SYM("SBroadcasterBatchEvent").Value();
// Markers of the 16-byte raw-ping datagrams (not messages).
inline constexpr u64 kRawPingRequest = ZYR_SYM("raw_ping_request").Value();
// Differs from the request marker in its text, so the first can be told from the second by value
// alone.
inline constexpr u64 kRawPingAcknowledge = ZYR_SYM("raw_ping_acknowledge").Value();
} // namespace NZyrEngine
