// Reading a typical sale request and writing its reply, in the STX key=value
// and the XML over HTTP framings.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "kstd/buf.h"
#include "kstd/common.h"
#include "kstd/containers.h"
#include "pravine/stx_codec.h"
#include "pravine/xml_codec.h"

namespace {

using kv = std::vector<std::pair<const char *, const char *>>;

const kv kSale = {
    {"p_action", "txnrequest"}, {"p_flags", "notip|nocashback"}, {"p_device", "SER:/dev/ttyUSB0:ingenico_rba"},
    {"p_id", "POS-0001-20240611-000042"}, {"username", "merchant:clerk"}, {"password", "s3cret-Passw0rd"},
    {"action", "sale"}, {"amount", "42.50"}, {"ticket", "INV-99812"}, {"clerkid", "17"},
    {"stationid", "LANE-03"}, {"comments", "Table 12, \"window\" seat"}, {"cardpresent", "true"},
    {"p_language", "en"}, {"timeout", "45"},
};

const kv kReply = {
    {"p_errorcode", "SUCCESS"}, {"code", "AUTH"}, {"verbiage", "APPROVED"}, {"ttid", "1234567"},
    {"auth", "ABC123"}, {"account", "XXXXXXXXXXXX1111"}, {"cardtype", "VISA"}, {"cardholdername", "DOE/JOHN"},
    {"p_cardclass", "CREDIT"}, {"merch_id", "000012345678"}, {"merch_proc", "FDMS"}, {"amount", "42.50"},
    {"batchnum", "118"}, {"item", "000042"}, {"avs_resp", "Y"}, {"cv_resp", "M"},
    {"rcpt_line1", "THANK YOU FOR YOUR BUSINESS"}, {"rcpt_line2", "CUSTOMER COPY"},
    {"rcpt_aid", "A0000000031010"}, {"rcpt_tvr", "0000008000"}, {"rcpt_iad", "06010A03A0B800"},
    {"rcpt_tsi", "E800"}, {"rcpt_appname", "VISA CREDIT"}, {"rcpt_entry", "CHIP"}, {"rcpt_cvm", "PIN VERIFIED"},
};

K_hash_dict_t *make(const kv &pairs)
{
    K_hash_dict_t *d = K_hash_dict_create(K_HASH_DICT_ICASE);
    for (const auto &[k, v] : pairs)
        K_hash_dict_insert(d, k, v);
    return d;
}

std::string stx_wire(const kv &pairs)
{
    K_hash_dict_t *d = make(pairs);
    K_buf_t *b = K_buf_create(0);
    stx_frame_write(b, "42", 2, d, nullptr, 0, 0, nullptr);
    std::string s(reinterpret_cast<const char *>(K_buf_data(b)), K_buf_len(b));
    K_buf_destroy(b);
    K_hash_dict_destroy(d);
    return s;
}

std::string xml_wire(const kv &pairs)
{
    K_hash_dict_t *d = make(pairs);
    K_buf_t *b = K_buf_create(0);
    xml_request_write(b, "42", d, "localhost", nullptr);
    std::string s(reinterpret_cast<const char *>(K_buf_data(b)), K_buf_len(b));
    K_buf_destroy(b);
    K_hash_dict_destroy(d);
    return s;
}

void BM_StxReadSale(benchmark::State &state)
{
    const std::string wire = stx_wire(kSale);
    for (auto _ : state) {
        K_parser_t *p = K_parser_create_copy(wire.data(), wire.size());
        K_hash_dict_t *d = K_hash_dict_create(K_HASH_DICT_ICASE);
        char *id = nullptr, *body = nullptr;
        size_t idlen = 0, bodylen = 0;
        stx_frame_read(p, 0, &id, &idlen, &body, &bodylen, nullptr, 0);
        benchmark::DoNotOptimize(kv_body_parse(body, bodylen, d));
        K_free(id);
        K_free(body);
        K_hash_dict_destroy(d);
        K_parser_destroy(p);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
}
BENCHMARK(BM_StxReadSale);

void BM_StxWriteReply(benchmark::State &state)
{
    K_hash_dict_t *d = make(kReply);
    K_buf_t *b = K_buf_create(4096);
    for (auto _ : state) {
        K_buf_clear(b);
        benchmark::DoNotOptimize(stx_frame_write(b, "42", 2, d, nullptr, 0, 0, nullptr));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(K_buf_len(b)));
    K_buf_destroy(b);
    K_hash_dict_destroy(d);
}
BENCHMARK(BM_StxWriteReply);

void BM_XmlReadSale(benchmark::State &state)
{
    const std::string wire = xml_wire(kSale);
    for (auto _ : state) {
        K_parser_t *p = K_parser_create_copy(wire.data(), wire.size());
        K_hash_dict_t *d = K_hash_dict_create(K_HASH_DICT_ICASE);
        char *id = nullptr;
        benchmark::DoNotOptimize(xml_request_read(p, 0, &id, d, nullptr, 0));
        K_free(id);
        K_hash_dict_destroy(d);
        K_parser_destroy(p);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
}
BENCHMARK(BM_XmlReadSale);

void BM_XmlWriteReply(benchmark::State &state)
{
    K_hash_dict_t *d = make(kReply);
    K_buf_t *b = K_buf_create(4096);
    for (auto _ : state) {
        K_buf_clear(b);
        benchmark::DoNotOptimize(xml_reply_write(b, "42", d, nullptr, 0, nullptr));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(K_buf_len(b)));
    K_buf_destroy(b);
    K_hash_dict_destroy(d);
}
BENCHMARK(BM_XmlWriteReply);

// A device upload near the size cap: 10 MiB as Base64 in one STX frame.
void BM_StxReadUpload(benchmark::State &state)
{
    std::string wire = "\x02" "9\x1c" "p_action=deviceupload\r\np_filename=forms.zip\r\np_b64data=";
    wire.append(13981016, 'Q');
    wire += "\r\n\x03";
    for (auto _ : state) {
        K_parser_t *p = K_parser_create_copy(wire.data(), wire.size());
        K_hash_dict_t *d = K_hash_dict_create(K_HASH_DICT_ICASE);
        char *id = nullptr, *body = nullptr;
        size_t idlen = 0, bodylen = 0;
        stx_frame_read(p, 0, &id, &idlen, &body, &bodylen, nullptr, 0);
        benchmark::DoNotOptimize(kv_body_parse(body, bodylen, d));
        K_free(id);
        K_free(body);
        K_hash_dict_destroy(d);
        K_parser_destroy(p);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
}
BENCHMARK(BM_StxReadUpload)->Unit(benchmark::kMillisecond);

} // namespace
