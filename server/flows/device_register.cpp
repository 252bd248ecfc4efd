// Registration of the device-side flows with the server core: the verify
// slots, "Done with device", the device requests' action flows, and the
// sub-flows other flows name (the device load, the MAC-key mini-load).
#include "pravine/flow.h"
#include "pravine/flows.h"
#include "pravine/flows_device.h"
#include "pravine/names.h"

extern "C" void flows_device_register(void)
{
    flow_register_slot(FLOW_SLOT_VERIFY_DEVICE, flow_verify_device);
    flow_register_slot(FLOW_SLOT_VERIFY_GUI, flow_verify_gui);
    flow_register_slot(FLOW_SLOT_DONE_WITH_DEVICE, flow_done_with_device);
    flow_register_action(ACTION_DEVICELOAD, flow_device_load);
    flow_register_action(ACTION_DEVICEINFO, flow_device_info);
    flow_register_action(ACTION_DEVICEUPLOAD, flow_device_upload);
    flow_register_action(ACTION_DEVICEPRINT, flow_device_print);
    flow_register_action(ACTION_DEVICEREBOOT, flow_device_reboot);
    flow_register_action(ACTION_REQSIGNATURE, flow_request_signature);
    flow_register_action(ACTION_REQCONFIRM, flow_request_confirm);
    flow_register_action(ACTION_REQINPUT, flow_request_input);
    flow_sub_register(FLOW_SUB_DEVICE_LOAD, flow_device_load);
    flow_sub_register(FLOW_SUB_LOAD_MAC_KEYS_MINI, flow_load_mac_keys_mini);
}
