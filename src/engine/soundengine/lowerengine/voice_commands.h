#pragma once

#include "engine/soundengine/lowerengine/voice.h"

namespace NZyrEngine
{
// Voice commands the playing instances queue for the audio frame.
enum class EAuVoiceCommand : u8
{
    Play = 0,
    PlayPaused = 1,
    Pause = 2,
    Resume = 3,
    StopLooping = 4,
    Seek = 5,
};

// The voice command list: commands queued by the playing instances and run once per audio frame before it is
// rendered. A play command makes a voice (active, or pending while its source isn't ready); commands are then
// executed by groups of one frame stamp, and a group runs only when every play command in it has a ready voice,
// so sounds started together start in the same frame. Nodes come from a block of 512 made at Init, then one by
// one from the lower engine's pool. Runs on the audio thread.
class CAuVoiceCommandList
{
public:
    // Makes the node block: 1 or 52.
    AuResult Init();
    // Drops every command and frees the nodes; destroys the pending voices.
    void Term();
    // Queues a command for instance stamped with the current frame: 1, or 2 when no node can be had.
    AuResult Enqueue(EAuVoiceCommand command, CAuVoiceInstance* instance);
    // Drops every command of instance.
    void RemoveInstance(CAuVoiceInstance* instance);
    // Runs the play commands, then executes the ready groups.
    void Process();
    u32 Count() const { return m_count; }

private:
    struct Node
    {
        Node* next;
        CAuVoiceInstance* instance;
        u32 frame;
        EAuVoiceCommand command;
        bool started;
        bool fromBlock;
    };
    static constexpr u32 kBlockNodes = 512;

    Node* Unlink(Node* previous, Node* node);
    void CreateVoices();
    // 1 ready (active), 63 not yet, 2 failed (the voice is gone).
    AuResult CheckReady(CAuVoiceInstance* instance);
    void Execute(Node* node);

    Node* m_block = nullptr;
    Node* m_free = nullptr;
    Node* m_head = nullptr;
    Node* m_tail = nullptr;
    u32 m_count = 0;
    bool m_playPending = false;
};

// The lower engine's voice lists, with the command list that feeds them. Active voices render in list order
// (newest first); pending voices wait for their source or their initial delay.
namespace AuVoiceLists
{
CAuVoiceCommandList& Commands();
// Links a ready voice at the head of the active list.
void Activate(CAuVoice* voice);
// Appends a voice whose source isn't ready to the pending list; Unpend takes it out (false: not there).
void Pend(CAuVoice* voice);
bool Unpend(CAuVoice* voice);
bool IsPending(const CAuVoice* voice);
// Counts the pending voices' initial delays down by one frame of frameLength at their pitch; a pending voice
// whose instance was stopped loses its commands and is destroyed.
void PendingVoicesPass(u32 frameLength);
// Destroys every pending voice.
void DestroyPendingVoices();
u32 PendingCount();
} // namespace AuVoiceLists
} // namespace NZyrEngine
