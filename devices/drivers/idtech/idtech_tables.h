// The rows of the ID TECH layer's constant tables (idtech_tables.cpp), for
// the functions that look them up.
#ifndef KD_IDTECH_TABLES_H
#define KD_IDTECH_TABLES_H

#include <cstddef>
#include <cstdint>

#include "idtech.h"
#include "kstd/str.h"

struct idtech_status_row {
    uint16_t status;
    const char *text;         // the text (the Spectrum Pro's where the readers differ)
    const char *augusta_text; // the Augusta's text where it differs, else NULL
};

struct idtech_display_row {
    const char *en;
    const char *fr;
    const char *es;
};

struct idtech_emv_name_row {
    uint16_t code;
    const char *name;
};

const idtech_status_row *idtech_status_rows(size_t *count);
const idtech_display_row *idtech_display_rows(size_t *count);
const idtech_emv_name_row *idtech_emv_name_rows(size_t *count);

#endif
