#include "broadcast/message_codec.h"

#include "broadcast/broadcast_wire.h"

#include <cstring>

namespace NZyrEngine
{
void CMessageEncoder::Reset()
{
    // The compression-enabled bit and the allowed codings become the batch's active bits.
    flags = (flags & ~0x3Fu) | ((flags >> 6) & 0x3Fu);
    m_words.clear();
}

bool CMessageEncoder::AddMessage(u64 message, u64 key, const void* body, u64 length)
{
    m_words.push_back(message);
    if (key != kNoSymbol)
        m_words.push_back(key);
    m_words.push_back(length);
    const u64 words = (length + 7) / 8;
    const u64 at = m_words.size();
    m_words.resize(at + words, 0);
    if (length != 0)
        std::memcpy(m_words.data() + at, body, length);
    return true;
}

bool CMessageEncoder::Finish()
{
    return true;
}

void CMessageDecoder::Reset()
{
    m_input.clear();
    m_inputBytes = 0;
    m_read = 0;
    m_started = false;
    flags = (flags & ~kCompressed) | ((flags & kCompressionEnabled) != 0 ? kCompressed : 0);
}

void CMessageDecoder::AppendBytes(const u8* bytes, u64 n)
{
    if (n == 0)
        return;
    m_input.resize((m_inputBytes + n + 7) / 8, 0);
    std::memcpy(reinterpret_cast<u8*>(m_input.data()) + m_inputBytes, bytes, n);
    m_inputBytes += n;
}

int CMessageDecoder::NextMessage(bool reliable, SEncodedMessage* out)
{
    m_started = true;
    const u64 end = m_input.size();
    if (m_read >= end)
        return 0;
    const u64 headerWords = reliable ? 2 : 3;
    if (end - m_read < headerWords)
    {
        m_read = end;
        return -1;
    }
    out->message = m_input[m_read++];
    out->key = reliable ? kNoSymbol : m_input[m_read++];
    out->length = m_input[m_read++];
    const u64 room = (end - m_read) * 8;
    if (room < out->length)
    {
        m_read = end;
        return -1;
    }
    out->body = reinterpret_cast<const u8*>(m_input.data() + m_read);
    m_read += (out->length + 7) / 8;
    return 1;
}

bool CMessageDecoder::IsBatchDone() const
{
    return m_started && m_read >= m_input.size();
}
} // namespace NZyrEngine
