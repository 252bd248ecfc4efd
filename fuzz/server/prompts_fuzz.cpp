// The device answers and chip data the transaction's prompts read: a tip
// percent or amount answer (with the request's amount), a cashback amount
// against its maximum, the chip's CVM results (tag 9F34 of the ICC data)
// and the retry question built from a payment server's text. The first
// byte picks the reader; the rest is split at the first newline into two
// texts. Every answer is a plain number or refused, nothing wraps, and the
// question never passes the device's line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pravine/flows_prompts.h"

namespace {

bool digits_only(const std::string &s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

void check_number(const std::string &text)
{
    int64_t v = -1;
    const int ok = prompt_plain_number(text.c_str(), &v);
    if (ok && (!digits_only(text) || v < 0))
        abort();
    if (!ok && digits_only(text) && text.find_first_not_of('0') != std::string::npos &&
        text.size() - text.find_first_not_of('0') < 19)
        abort(); // a short plain number must be taken
    char buf[32];
    if (ok && (!prompt_cents_text(v, buf, sizeof buf) || !std::strchr(buf, '.')))
        abort();
}

void check_tip(const std::string &amount_text, const std::string &percent)
{
    int64_t amount = 0;
    if (!prompt_plain_number(amount_text.c_str(), &amount))
        amount = static_cast<int64_t>(amount_text.size()) * 1000003;
    int64_t tip = -1;
    if (!tip_from_percent(amount, percent.c_str(), &tip))
        return;
    int64_t p = 0;
    if (!prompt_plain_number(percent.c_str(), &p) || tip < 0 || tip > INT64_MAX - amount)
        abort();
    // The tip is exactly amount x percent / 100, truncated.
    __int128 expect = static_cast<__int128>(amount) * p / 100;
    if (expect != tip)
        abort();
}

void check_cvm(const std::string &icc, bool contactless)
{
    const int a = cashback_cvm_allows(icc.c_str(), contactless);
    if (a != 0 && a != 1)
        abort();
    if (a && icc.size() < 8)
        abort(); // 9F34, a length and at least one byte
}

void check_retry(const std::string &message, const std::string &word)
{
    char out[64];
    std::memset(out, 'x', sizeof out);
    retry_question(message.c_str(), word.c_str(), out, sizeof out);
    const size_t n = strnlen(out, sizeof out);
    if (n > 23)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    const std::string text = rest.substr(0, rest.find('\0'));
    const size_t nl = text.find('\n');
    const std::string a = text.substr(0, nl);
    const std::string b = nl == std::string::npos ? "" : text.substr(nl + 1);
    switch (data[0] % 5) {
    case 0: check_number(text); break;
    case 1: check_tip(a, b); break;
    case 2: check_cvm(text, false); break;
    case 3: check_cvm(text, true); break;
    default: check_retry(a, b); break;
    }
    return 0;
}
