#include "animation/anim_trigger.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CAnimTrigger)
ZYR_PRESENCE_TYPE_DEFINE(CLightQuantizerAnimTrigger)

CAnimTrigger::CAnimTrigger(const CPresenceInit& init) : CPresence(init)
{
    if (const auto* record = dynamic_cast<const CAnimTriggerInit*>(&init); record != nullptr)
    {
        m_description = record->description;
        m_registry = record->registry;
        m_context = record->context;
    }
}

CAnimTrigger::~CAnimTrigger() = default;

CLightQuantizerAnimTrigger::CLightQuantizerAnimTrigger(const CPresenceInit& init) : CAnimTrigger(init) {}

CLightQuantizerAnimTrigger::~CLightQuantizerAnimTrigger() = default;
} // namespace NZyrEngine
