// The TCPX driver's constant tables: the supported terminal configurations
// (LOAs), VEGA's service codes and acknowledgement statuses, and the EMV
// tags whose values are card data.
//
// Invariant: every lookup answers for any value (a text for the unknown).
#include <cstddef>

#include "tcpx.h"

const char TCPX_LOA_CSV[] = "id,termtype,termcaps,addltermcaps,pinbypass\n"
                            "1C,22,E0F8C8,F000F0A001,yes\n"
                            "8C,22,E028C8,F000F0A001,no\n"
                            "14C,25,60D8C8,6000F05001,no\n"
                            "13C,25,6008C8,6000F05001,no\n";

const char TCPX_SENDER_NAME[] = "PRAVINE";
const char TCPX_RECEIVER_NAME[] = "VEGA";

namespace {

struct scode_row {
    unsigned code;
    const char *name;
};

const scode_row scode_names[] = {
    {0, "EMV_INIT"},
    {1, "EMV_INQUIRE_EMV"},
    {2, "EMV_START"},
    {3, "EMV_SELECT_APPLICATION"},
    {5, "EMV_SELECT_LANGUAGE"},
    {6, "EMV_GET_AMOUNT"},
    {7, "EMV_CONFIRM"},
    {8, "EMV_GET_ONLINE_PIN"},
    {9, "EMV_RELEASE_SSA"},
    {10, "EMV_GET_PREVIOUS_AMOUNT"},
    {14, "EMV_GO_ONLINE"},
    {15, "EMV_AS_REQUESTED"},
    {17, "EMV_STOP_TRANSACTION"},
    {18, "EMV_CALL_BACK"},
    {19, "EMV_GET_VERSIONS"},
    {20, "EMV_PASS_ICC_CVM_LIST"},
    {21, "EMV_UPDATE_DATA_ITEM"},
    {23, "EMV_DO_PROPRIETARY_CVM"},
    {24, "EMV_PREPARE_CONTACTLESS"},
    {25, "EMV_START_CONTACTLESS"},
    {27, "EMV_GET_INITDATA_SHA1"},
    {29, "EMV_CLESS_PROCESS_SCRIPTS"},
    {30, "EMV_INIT_PAYWAVE_DRL"},
    {31, "EMV_CLESS_DATA_EXCHANGE"},
    {32, "EMV_MOBILE_PHONE_MESSAGE"},
    {33, "EMV_LOG_FILE"},
    {34, "EMV_INIT_PAYPASS3_PARAM"},
    {255, "EMV_SERVICE_NONE"},
};

const char *const ack_statuses[] = {
    nullptr,
    "communications with EMV app failed",
    "EMV app not found",
    "no open session found (session table failure)",
    "unknown message version",
    "ACK error, packet out of sequence or ACK packet received with wrong seq ID",
    "incoming packet out of sequence",
};

// Account, tracks, cardholder name, expiry and their relatives (EMV Book
// 3, Annex A).
const unsigned card_tags[] = {0x56, 0x57, 0x5A, 0x5F20, 0x5F24, 0x5F30, 0x99, 0x9F0B, 0x9F1F, 0x9F20, 0x9F6B};

} // namespace

const char *tcpx_scode_name(unsigned scode)
{
    for (const scode_row &row : scode_names)
        if (row.code == scode)
            return row.name;
    return "<unknown scode>";
}

const char *tcpx_ack_status_text(unsigned status)
{
    if (status >= 1 && status < sizeof ack_statuses / sizeof ack_statuses[0])
        return ack_statuses[status];
    return "unknown error";
}

bool tcpx_tag_is_card_data(unsigned tag)
{
    for (unsigned t : card_tags)
        if (t == tag)
            return true;
    // A template (bit 6 of the first byte) may hold any of them.
    const unsigned first = tag > 0xFF ? tag >> 8 : tag;
    return (first & 0x20) != 0;
}
