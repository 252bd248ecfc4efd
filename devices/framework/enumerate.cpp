// Enumeration: the device types the library drives, from the registration
// table, and the USB HID payment devices plugged in now, scanned with each
// HID-capable type's vendor and product ids.
#include "kd_framework.h"

#include <memory>
#include <vector>

// A snapshot taken at creation: a driver offered afterwards does not appear in an existing list.
// Just the type values are stored, and each query looks the table row up again.
struct KD_enumerate_types {
    std::vector<KD_dev_type_t> types;
};

// One row of a type's HID id table that found devices.
struct hid_group {
    K_io_hid_enum_t *found = nullptr; // kstd's enumeration, owned
    KD_dev_type_t type = KD_DEV_NONE;
    // Never zero in a stored group, because creation drops rows that found nothing.
    size_t count = 0;
};

// The scan owns the enumeration in each group, and total is the sum of their counts. A copy of
// this struct would destroy the same enumerations twice, so it is handled by pointer only.
struct KD_enumerate_hid {
    std::vector<hid_group> groups;
    size_t total = 0;

    ~KD_enumerate_hid()
    {
        for (hid_group &g : groups)
            K_io_hid_enum_destroy(g.found);
    }
};

namespace {

// A null list, an index past the end and a type without a table row all give null, which the
// getters below turn into their default values.
const kd_type_info *type_at(const KD_enumerate_types_t *list, size_t index)
{
    if (!list || index >= list->types.size())
        return nullptr;
    return kd_dev_type_info(list->types[index]);
}

// The group holding the index-th device, and the device's index in it.
const hid_group *group_at(const KD_enumerate_hid_t *scan, size_t index, size_t *within)
{
    // On a null return *within is left untouched, so callers test the group before using it.
    if (!scan || index >= scan->total)
        return nullptr;
    for (const hid_group &g : scan->groups) {
        // Example: with groups of 2 and 3 devices, index 3 is not below 2 and becomes 1, which is
        // below 3. The answer is the second group with within = 1.
        if (index < g.count) {
            *within = index;
            return &g;
        }
        index -= g.count;
    }
    return nullptr;
}

} // namespace

extern "C" {

KD_API KD_enumerate_types_t *KD_enumerate_types_create(int include_tcpx)
{
    auto list = std::make_unique<KD_enumerate_types>();
    // The order fixes the indexes: these four are 0 to 3, and driver types start at 4, or at 5
    // when the TCPX type is included.
    list->types = {KD_DEV_INGENICO_RBA, KD_DEV_VERIFONE_VX, KD_DEV_IDTECH_SPECTRUM_PRO, KD_DEV_IDTECH_AUGUSTA};
    if (include_tcpx)
        list->types.push_back(KD_DEV_INGENICO_TCPX);
    // Types that drivers bring, last, only while they are offered.
    for (size_t i = 0; i < kd_driver_count(); ++i)
        if (const kd_driver *driver = kd_driver_at(i); driver && driver->type_info)
            if (const kd_type_info *row = driver->type_info())
                list->types.push_back(row->type);
    // The caller now owns the list and gives it back through KD_enumerate_types_destroy.
    return list.release();
}

KD_API void KD_enumerate_types_destroy(KD_enumerate_types_t *list)
{
    // Takes ownership back and deletes on leaving; a null list does nothing.
    std::unique_ptr<KD_enumerate_types> owned(list);
}

KD_API size_t KD_enumerate_types_len(const KD_enumerate_types_t *list)
{
    return list ? list->types.size() : 0;
}

KD_API KD_dev_type_t KD_enumerate_types_type(const KD_enumerate_types_t *list, size_t index)
{
    const kd_type_info *t = type_at(list, index);
    return t ? t->type : KD_DEV_NONE;
}

KD_API const char *KD_enumerate_types_model(const KD_enumerate_types_t *list, size_t index)
{
    const kd_type_info *t = type_at(list, index);
    return t ? t->model : "Unknown";
}

KD_API const char *KD_enumerate_types_manuf(const KD_enumerate_types_t *list, size_t index)
{
    const kd_type_info *t = type_at(list, index);
    return t ? t->manufacturer : "Unknown";
}

KD_API uint32_t KD_enumerate_types_generic_caps(const KD_enumerate_types_t *list, size_t index)
{
    const kd_type_info *t = type_at(list, index);
    return t ? t->generic_caps : 0;
}

KD_API uint32_t KD_enumerate_types_conns(const KD_enumerate_types_t *list, size_t index)
{
    const kd_type_info *t = type_at(list, index);
    return t ? t->conns : 0;
}

KD_API KD_enumerate_hid_t *KD_enumerate_hid_create(void)
{
    // The scan goes by this list, not by the table alone: a new HID type needs an entry here as
    // well as ids in its row.
    static const KD_dev_type_t scanned[] = {KD_DEV_INGENICO_RBA, KD_DEV_IDTECH_SPECTRUM_PRO, KD_DEV_IDTECH_AUGUSTA};
    auto scan = std::make_unique<KD_enumerate_hid>();
    for (KD_dev_type_t type : scanned) {
        const kd_type_info *info = kd_dev_type_info(type);
        // The id table ends at a row whose vendor is zero. A type without a row or without ids
        // skips the loop.
        for (const hid_id_entry *row = info ? info->hid_ids : nullptr; row && row->vendor; ++row) {
            K_io_hid_enum_t *found = K_io_hid_enum(row->vendor, row->products, row->nproducts);
            const size_t count = K_io_hid_enum_count(found);
            if (count == 0) {
                // Freed here because the destructor reaches only enumerations stored in a group.
                K_io_hid_enum_destroy(found);
                continue;
            }
            scan->groups.push_back(hid_group{found, type, count});
            scan->total += count;
        }
    }
    // Null means that no device was found. It can be passed to the functions below, where the
    // length is then 0.
    if (scan->total == 0)
        return nullptr;
    return scan.release();
}

KD_API void KD_enumerate_hid_destroy(KD_enumerate_hid_t *scan)
{
    std::unique_ptr<KD_enumerate_hid> owned(scan);
}

KD_API size_t KD_enumerate_hid_len(const KD_enumerate_hid_t *scan)
{
    return scan ? scan->total : 0;
}

KD_API KD_dev_type_t KD_enumerate_hid_type(const KD_enumerate_hid_t *scan, size_t index)
{
    size_t within = 0;
    const hid_group *g = group_at(scan, index, &within);
    return g ? g->type : KD_DEV_NONE;
}

KD_API const char *KD_enumerate_hid_model(const KD_enumerate_hid_t *scan, size_t index)
{
    size_t within = 0;
    const hid_group *g = group_at(scan, index, &within);
    // The row is not tested for null because a group exists only for a type whose row was found
    // during the scan.
    return g ? kd_dev_type_info(g->type)->model : "Unknown";
}

KD_API const char *KD_enumerate_hid_manuf(const KD_enumerate_hid_t *scan, size_t index)
{
    size_t within = 0;
    const hid_group *g = group_at(scan, index, &within);
    return g ? kd_dev_type_info(g->type)->manufacturer : "Unknown";
}

KD_API const char *KD_enumerate_hid_product(const KD_enumerate_hid_t *scan, size_t index)
{
    size_t within = 0;
    const hid_group *g = group_at(scan, index, &within);
    // Gives null, not "Unknown", for a bad index, so callers have to test the result.
    return g ? K_io_hid_enum_product_string(g->found, within) : nullptr;
}

KD_API const char *KD_enumerate_hid_serialnum(const KD_enumerate_hid_t *scan, size_t index)
{
    size_t within = 0;
    const hid_group *g = group_at(scan, index, &within);
    return g ? K_io_hid_enum_serial(g->found, within) : nullptr;
}

} // extern "C"
