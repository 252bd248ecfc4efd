/* A plain C program using the installed interfaces of kstd, ktlv and
 * kdevices: parse an ICC text, read one tag, name a result code. */
#include <stdio.h>
#include <string.h>

#include <kdevices.h>
#include <kstd/common.h>
#include <kstd/containers.h>
#include <ktlv.h>

int main(void)
{
    char err[128] = "";
    K_hash_dict_t *tags = K_tlv_parse_tlv("9F02060000000010005A0841111111111111119F3602001A", err, sizeof err);
    if (!tags) {
        fprintf(stderr, "parse failed: %s\n", err);
        return 1;
    }
    const char *amount = K_hash_dict_get(tags, "9F02");
    if (!amount || strcmp(amount, "000000001000") != 0) {
        fprintf(stderr, "9F02 is %s\n", amount ? amount : "(none)");
        return 1;
    }
    K_hash_dict_destroy(tags);
    if (strcmp(KD_result_to_str(21), "TIMEOUT") != 0) {
        fprintf(stderr, "result 21 is %s\n", KD_result_to_str(21));
        return 1;
    }
    printf("ok\n");
    return 0;
}
