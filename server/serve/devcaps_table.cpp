// Names of device capabilities in device lists, in the order they are listed.
#include "kdevices/kd_types.h"
#include "pravine/csvrow.h"

extern "C" {

const devcap_row_t devcap_rows[] = {
    {KD_CAP_EMV, "EMV"},
    {KD_CAP_MAC, "MAC"},
    {KD_CAP_E2E, "E2E"},
    {KD_CAP_KEY, "KEY"},
    {KD_CAP_PIN, "PIN"},
    {KD_CAP_GIFTPIN, "GIFTPIN"},
    {KD_CAP_SIGNATURE, "SIGNATURE"},
    {KD_CAP_AMOUNT_SELECT | KD_CAP_AMOUNT_ENTRY, "AMOUNTPROMPT"},
    {KD_CAP_UPLOAD, "UPLOAD"},
    {KD_CAP_PRINT, "PRINT"},
    {KD_CAP_REBOOT, "REBOOT"},
    {KD_CAP_CONFIRM, "CONFIRM"},
    {KD_CAP_FREEFORM, "FREEFORM"},
    {KD_CAP_POLEDISPLAY, "POLEDISPLAY"},
};

const size_t devcap_row_count = sizeof devcap_rows / sizeof devcap_rows[0];

} // extern "C"
