// The ID TECH Augusta as the test builds drive it: the shipped driver plus
// a way into its MSR LED machines, which no operation of the driver uses.
// The reader has no display; here its display entry takes "msr_led take"
// and "msr_led release" (kdtool's msr_led) and refuses any other text as
// the shipped driver's empty slot does.
#include "augusta.h"

#include <string>

namespace {

int display_msr_led(KD_t *dev, const char *text)
{
    const std::string t = text ? text : "";
    if (t != "msr_led take" && t != "msr_led release")
        return KD_RESULT_FUNCNOTSUPPORTED;
    augusta_clear_op(dev);
    return op_install(dev, idtech_guard, augusta_msr_led_machine(t == "msr_led take"));
}

int augusta_testing_init(KD_t *dev)
{
    if (!augusta_init(dev))
        return 0;
    dev->slots.display_string = display_msr_led;
    return 1;
}

const kd_driver augusta_testing_driver{KD_DEV_IDTECH_AUGUSTA, augusta_testing_init, nullptr, nullptr};

} // namespace

KD_DRIVER_REGISTER_REPLACING(augusta_testing_driver)
