// The EMV helpers as drivers call them: with the device, whose load
// configuration they read and whose running operation's result they write.
#include "kd_framework.h"

void op_result_set_icc(KD_t *dev, const char *text, uint32_t merge)
{
    if (!dev)
        return;
    op_ensure_dict(dev);
    char why[128] = "";
    if (!op_result_set_icc(dev->result_dict, text, merge, why, sizeof why))
        dev_log(dev, KD_LOG_WARN, "icc not merged: %s", why);
}

uint8_t emv_field_byte(KD_t *dev, const char *aid, uint64_t id, uint32_t ctls_first, size_t n)
{
    return emv_field_byte(dev ? dev->load_config : nullptr, aid, id, ctls_first, n);
}

int emv_build_ttq(KD_t *dev, const char *aid, K_buf_t *buf)
{
    return emv_build_ttq(dev ? dev->load_config : nullptr, aid, buf);
}

const char *emv_txn_category_code(KD_t *dev, char *buf, size_t size)
{
    return emv_txn_category_code(dev ? dev->load_config : nullptr, buf, size);
}
