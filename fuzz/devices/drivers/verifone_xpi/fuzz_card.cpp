// The encrypted card data (E07, the text after its id) of a TransArmor
// terminal, over clear (masked) data of a swipe, a keyed account or a chip
// card that byte 0 picks. Invariants: taken, it names the key ("e_id") and
// pairs a masked part with a cipher ("|"), and the clear data is gone;
// refused, it says why with DEVICE_ERROR.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "xpi_fuzz_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    KD_t *dev = xpi_fuzz_device();
    xpi_fuzz_reset(dev);
    switch (data[0] % 4) {
    case 0:
        xpi_result_set(dev, "trackdata", "%B476173******0010^NAME^2512?;476173******0010=2512?");
        break;
    case 1:
        xpi_result_set(dev, "account", "476173******0010");
        break;
    case 2:
        xpi_result_set(dev, "icc", "57104761739001010010D25122010000000F");
        break;
    default:
        break;
    }
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const int status = xpi_encrypted_data(dev, rest);
    if (status == SM_NEXT) {
        const char *id = xpi_result_get(dev, "e_id");
        if (!id || std::string(id).rfind("TransArmor|", 0) != 0)
            std::abort();
        const char *track = xpi_result_get(dev, "e_trackdata");
        const char *account = xpi_result_get(dev, "e_account");
        for (const char *v : {track, account})
            if (v && std::string(v).find('|') == std::string::npos)
                std::abort();
        if ((track || account) && (xpi_result_get(dev, "trackdata") || xpi_result_get(dev, "account")))
            std::abort();
    } else if (status != SM_ERROR || dev->result != KD_RESULT_DEVICE_ERROR || !xpi_result_get(dev, "error")) {
        std::abort();
    }
    return 0;
}
