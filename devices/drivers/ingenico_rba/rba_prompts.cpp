// Customer prompts on the RBA terminal: forms shown with the 24. message.
// Built so far: a line of text ("Display string", also the wait messages of
// the reboot, upload, E2E and load machines) and the clearing of the screen.
// The input, card class, amount and confirmation prompts join here.
#include "rba.h"

namespace {

KD_t *D(void *data)
{
    return static_cast<KD_t *>(data);
}

int display_send(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    const char *prompt = rba_param_str(dev, RBA_PARAM_PROMPT);
    std::string msg = std::string("24.MSG.K3Z") + RBA_FS + "TPROMPTLINE1," + rba_text_clean(prompt ? prompt : "");
    rba_param_remove(dev, RBA_PARAM_PROMPT);
    rba_send(dev, msg, 5000);
    return SM_NEXT;
}

int display_ack(void *data, uint32_t *)
{
    return rba_state_ack_wait(D(data));
}

} // namespace

K_state_machine_t *rba_sm_display_string()
{
    return rba_sm("Display string")
        .state(1, "Sending request", display_send)
        .state(2, "Waiting for response", display_ack)
        .release();
}

K_state_machine_t *rba_sm_clear_screen()
{
    return rba_sm("Clearing screen")
        .sub(1, "Clearing pole display", rba_sm_clear_pole())
        .sub(2, "Issuing reset", rba_sm_reset_force())
        .release();
}
