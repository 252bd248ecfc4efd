// What an Augusta reader or a firmware file hands the Augusta driver: the
// reader's LCD output messages, its bootloader status, a firmware file and
// a clock timestamp. Invariants: no crash; a refusal sets a failure code
// and an "error" text; an accepted bootloader status gives a block size
// that is a non-zero multiple of 1024; an LCD message read as one consumes
// the whole message.
//
// Input: byte 0 picks the reader; the rest is its input.
#include <cstdlib>
#include <cstring>
#include <string>

#include "augusta.h"

namespace {

KD_t *device()
{
    static KD_t *dev = [] {
        KD_init();
        K_event_t *loop = K_event_create(0);
        KD_t *d = KD_create(loop, KD_CONN_HID, KD_DEV_IDTECH_AUGUSTA, "", nullptr, 0);
        if (!d)
            std::abort();
        return d;
    }();
    dev->result = KD_RESULT_SUCCESS;
    if (!dev->result_dict)
        dev->result_dict = K_hash_dict_create(0);
    K_hash_dict_clear(dev->result_dict);
    return dev;
}

void expect_error(KD_t *dev)
{
    if (dev->result == KD_RESULT_SUCCESS || !K_hash_dict_has(dev->result_dict, "error"))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 70000)
        return 0;
    const uint8_t pick = data[0];
    data += 1;
    size -= 1;
    KD_t *dev = device();
    switch (pick % 4) {
    case 0: {
        K_parser_t *p = K_parser_create_copy(data, size);
        int cls = 0;
        uint64_t last = 0;
        const int rc = augusta_parse_lcd_output(p, dev, "fuzz", &cls, &last);
        if (rc < 0)
            expect_error(dev);
        if (rc == 0 && K_parser_remaining(p) != size)
            std::abort();
        K_parser_destroy(p);
        break;
    }
    case 1: {
        K_parser_t *p = K_parser_create_copy(data, size);
        uint64_t block = 0;
        if (augusta_parse_bootloader_status(dev, p, &block)) {
            if (block == 0 || block % 1024 != 0)
                std::abort();
        } else {
            expect_error(dev);
        }
        K_parser_destroy(p);
        break;
    }
    case 2: {
        std::string version;
        if (!augusta_check_firmware(dev, data, size, &version))
            expect_error(dev);
        else if (size < 833 || (size + 192) % 1024 != 0)
            std::abort();
        break;
    }
    default: {
        int64_t ts = 0;
        std::memcpy(&ts, data, size < sizeof ts ? size : sizeof ts);
        std::string hex;
        if (augusta_datetime_command(dev, ts, &hex)) {
            if (hex.size() != 26 || hex.compare(0, 12, "785301500806") != 0)
                std::abort();
        } else {
            expect_error(dev);
        }
        break;
    }
    }
    return 0;
}
