/*
 * Device.cpp - what every device object does at its birth and death: the
 * logger is prepared with each one and deleted with each one.
 */
#include "Device.h"

#include "Logger.h"

namespace zrv_core {

Device::Device(const std::string& name, eCommunicationType type)
    : m_deviceName(name), m_communicationType(type)
{
    Logger::GetInstance("", "ZRV_PRINT_LOG")->Init(eLogDebug, "");
}

Device::~Device()
{
    Logger::DeleteInstance();
}

namespace {
thread_local bool t_notSent = false;
thread_local bool t_left = false;
}  // namespace

void UnsentRequest::Starts()
{
    t_notSent = false;
    t_left = false;
}

void UnsentRequest::NotSent() { t_notSent = true; }

void UnsentRequest::Leaves() { t_left = true; }

bool UnsentRequest::NeverLeft() { return t_notSent && !t_left; }

bool UnsentRequest::NextSettling(HeldWait& wait, long pause_us)
{
    if (!NeverLeft()) return wait.NextSettling(pause_us);
    HeldWait::Deciding no_reply(nullptr, false);
    return wait.NextSettling(pause_us);
}

}  // namespace zrv_core
