// Typed access to a device's op parameter table, the working values a
// driver keeps for its operations under small integer ids of its own.
//
// Invariant: a missing device or id reads as the fallback and is never
// written; a pointer handed over is owned (and destroyed) by the table
// whether or not it could be stored.
#include "kd_driver.h"

bool op_param_flag(KD_t *dev, uint64_t id)
{
    uint64_t value = 0;
    return dev && K_hash_multi_u64_get_u64(dev->op_params, id, &value) && value != 0;
}

uint64_t op_param_u64(KD_t *dev, uint64_t id, uint64_t fallback)
{
    uint64_t value = 0;
    return dev && K_hash_multi_u64_get_u64(dev->op_params, id, &value) ? value : fallback;
}

int64_t op_param_i64(KD_t *dev, uint64_t id, int64_t fallback)
{
    int64_t value = 0;
    return dev && K_hash_multi_u64_get_i64(dev->op_params, id, &value) ? value : fallback;
}

const char *op_param_str(KD_t *dev, uint64_t id)
{
    return dev ? K_hash_multi_u64_get_str(dev->op_params, id) : nullptr;
}

void *op_param_ptr(KD_t *dev, uint64_t id)
{
    return dev ? K_hash_multi_u64_get_ptr(dev->op_params, id) : nullptr;
}

bool op_param_has(KD_t *dev, uint64_t id)
{
    return dev && K_hash_multi_u64_has(dev->op_params, id);
}

void op_param_set_flag(KD_t *dev, uint64_t id, bool value)
{
    if (dev)
        K_hash_multi_u64_insert_u64(dev->op_params, id, value ? 1 : 0);
}

void op_param_set_u64(KD_t *dev, uint64_t id, uint64_t value)
{
    if (dev)
        K_hash_multi_u64_insert_u64(dev->op_params, id, value);
}

void op_param_set_i64(KD_t *dev, uint64_t id, int64_t value)
{
    if (dev)
        K_hash_multi_u64_insert_i64(dev->op_params, id, value);
}

void op_param_set_str(KD_t *dev, uint64_t id, std::string_view value)
{
    if (!dev)
        return;
    const std::string text(value);
    K_hash_multi_u64_insert_str(dev->op_params, id, text.c_str());
}

void op_param_set_ptr(KD_t *dev, uint64_t id, void *value, K_destroy_cb destroy)
{
    if ((!dev || K_hash_multi_u64_insert_ptr(dev->op_params, id, value, destroy) != K_OK) && destroy)
        destroy(value);
}

void op_param_remove(KD_t *dev, uint64_t id)
{
    if (dev)
        K_hash_multi_u64_remove(dev->op_params, id, 1, nullptr);
}
