/*
 * Mad.cpp - sending one SMP, Class A MAD or vendor GMP.
 */
#include "Mad.h"

#include <string.h>

#include "IBLog.h"
#include "LibIBMadWrapper.h"
#include "MadCodes.h"

namespace zrv_core {

static const char* const oSource = "zrv_core/device/ib/Mad";

// Success needs both an answer and a status that is not positive. Otherwise a status of zero or
// less means nothing came back (oMadNoAnswer), and a positive status is translated. So an answer
// with status 0 gives oMadOk, no answer with status 0 gives oMadNoAnswer, and an answer with
// status 4 is still a translated failure.
int SmpMad::Result(const void* answer, int status)
{
    if (answer && status <= 0) return oMadOk;
    IB_LOG(Warning, "SMP MAD Failed");
    return status <= 0 ? oMadNoAnswer : m_wrapper->TranslateMadStatus(status);
}

int SmpMad::Set(MadBuffer& buffer, uint32_t timeout, uint32_t attribute, uint32_t modifier)
{
    int status = 0;
    const void* answer = m_wrapper->SmpSetStatusVia(buffer, attribute, modifier, timeout, status);
    return Result(answer, status);
}

int SmpMad::Get(MadBuffer& buffer, uint32_t timeout, uint32_t attribute, uint32_t modifier)
{
    int status = 0;
    const void* answer = m_wrapper->SmpQueryStatusVia(buffer, attribute, modifier, timeout, status);
    return Result(answer, status);
}

int ClassAMad::Set(MadBuffer& buffer, uint32_t timeout, uint32_t attribute, uint32_t modifier)
{
    IB_LOG(Debug, "Sending Class 0xA AccessRegister MAD");
    IB_LOG(Debug, "Method: SET");
    IB_LOG(Debug, "Attribute ID: " + ib_log::Hex(attribute));
    IB_LOG(Debug, "Attribute Modifier: " + ib_log::Hex(modifier));
    IB_LOG(Debug, "Timeout: " + std::to_string(timeout));
    int status = 0;
    const void* answer = m_wrapper->ClassARegAccess(buffer, timeout, attribute, modifier, status);
    // A positive MAD status outweighs any answer pointer. Only when there is none does the answer
    // decide between oMadOk and oMadNoAnswer.
    if (status <= 0) return answer ? oMadOk : oMadNoAnswer;
    return m_wrapper->TranslateMadStatus(status);
}

int ClassAMad::Get(MadBuffer& buffer, uint32_t timeout, uint32_t attribute, uint32_t modifier)
{
    return Set(buffer, timeout, attribute, modifier);
}

void GmpMad::SetVendorCall(uint32_t method, uint32_t management_class, uint32_t timeout,
                           uint32_t attribute, uint32_t modifier, ibmad::sVendorCall& call)
{
    // Zeroing first leaves every record field not assigned below at zero.
    memset(&call, 0, sizeof(call));
    call.method = method;
    call.mgmt_class = management_class;
    call.attrid = attribute;
    call.mod = modifier;
    call.oui = LibIBMadWrapper::oVendorOui;
    call.timeout = timeout;
    IB_LOG(Info, "Set vendor call: Method: " + std::to_string(method) +
                     ", Management class: " + std::to_string(management_class) +
                     ", Attribute ID: " + std::to_string(attribute) +
                     ", OUI: " + std::to_string(call.oui) + ", Timeout: " + std::to_string(timeout));
}

int GmpMad::SendVendorCall(MadBuffer& buffer, ibmad::sVendorCall& call)
{
    IB_LOG(Debug, "Sending GMP MAD.");
    return m_wrapper->IBVendorCall(buffer, call) ? oMadOk : oMadNoAnswer;
}

int GmpMad::SendVendorCallWithStatus(MadBuffer& buffer, ibmad::sVendorCall& call, int& reg_status)
{
    int status = 0;
    const int rc = SendVendorCallWithMadStatus(buffer, call, status);
    // A refusal counts as delivered: the call returns oMadOk and the refusal travels in
    // reg_status, so the block loop in AccessRegisterMadGmp::Access keeps going. Without a
    // positive status, reg_status keeps the caller's value and rc decides.
    if (status > 0) {
        reg_status = LibIBMadWrapper::TranslateMadStatusToRegStatus(status);
        return oMadOk;
    }
    return rc;
}

int GmpMad::SendVendorCallWithMadStatus(MadBuffer& buffer, ibmad::sVendorCall& call, int& mad_status)
{
    // The status is reset so that a call the library leaves unset reads as 0. The capability probe
    // takes 0 as "not refused" and keeps errno instead.
    mad_status = 0;
    return m_wrapper->IBVendorCallStatusVia(buffer, call, mad_status) ? oMadOk : oMadNoAnswer;
}

// Each call builds its own vendor record. It reports only whether an answer came back (0 or
// oMadNoAnswer), never the MAD status.
int GmpMad::Set(MadBuffer& buffer, uint32_t timeout, uint32_t attribute, uint32_t modifier)
{
    IB_LOG(Debug, "Creating IB Vendor Call structure for GMP set operation.");
    ibmad::sVendorCall call;
    SetVendorCall(oMethodSet, oVendorClass, timeout, attribute, modifier, call);
    return SendVendorCall(buffer, call);
}

// Mirrors Set with the GET method, so a refused GET also shows only as oMadNoAnswer.
int GmpMad::Get(MadBuffer& buffer, uint32_t timeout, uint32_t attribute, uint32_t modifier)
{
    IB_LOG(Debug, "Creating IB Vendor Call structure for GMP get operation.");
    ibmad::sVendorCall call;
    SetVendorCall(oMethodGet, oVendorClass, timeout, attribute, modifier, call);
    return SendVendorCall(buffer, call);
}

}  // namespace zrv_core
