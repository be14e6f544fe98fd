/*
 * Provides the out-of-line type definition for the recording test emitter.
 */
#include "audio_test_support.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CRecordingEmitter)
} // namespace NZyrEngine
