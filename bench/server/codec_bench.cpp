// Reading a typical sale request and writing its reply, in the STX key=value
// and the XML over HTTP framings; and large requests arriving in 16 KiB
// reads through a connection's request reader, whose cost must grow
// linearly with the request's size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kstd/buf.h"
#include "kstd/common.h"
#include "kstd/containers.h"
#include "large_requests.h"
#include "pravine/request_reader.h"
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

// ------------------------------------------- large requests in 16 KiB reads

const size_t kRead = 16 << 10;

std::string upload_doc(size_t size)
{
    std::string doc = "<KalvexTrans><Trans identifier=\"9\"><p_action>deviceupload</p_action><p_b64data>";
    doc.append(size, 'Q');
    doc += "</p_b64data></Trans></KalvexTrans>";
    return doc;
}

// An upload of state.range(0) MiB as a chunked HTTP request (8 KiB chunks
// with an extension, and a trailer).
std::string chunked_wire(size_t mib)
{
    const std::string doc = upload_doc(mib << 20);
    std::string wire = "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < doc.size(); at += 8192) {
        const size_t n = std::min<size_t>(8192, doc.size() - at);
        char line[32];
        std::snprintf(line, sizeof line, "%zx;n=1\r\n", n);
        wire += line;
        wire.append(doc, at, n);
        wire += "\r\n";
    }
    return wire + "0\r\nX-Sum: 1\r\n\r\n";
}

std::string stx_upload_wire(size_t mib)
{
    std::string wire = "\x02" "9\x1c" "p_action=deviceupload\r\np_filename=forms.zip\r\np_b64data=";
    wire.append(mib << 20, 'Q');
    return wire + "\r\n\x03";
}

// The request read through a connection's reader, one read at a time, as
// the request server does on every read event.
void read_in_pieces(benchmark::State &state, const std::string &wire)
{
    for (auto _ : state) {
        req_reader_t *r = req_reader_create(32 << 20, nullptr);
        K_hash_dict_t *d = K_hash_dict_create(K_HASH_DICT_ICASE);
        int rc = CODEC_INCOMPLETE;
        for (size_t at = 0; at < wire.size() && rc != CODEC_OK; at += kRead) {
            req_reader_append(r, wire.data() + at, std::min(kRead, wire.size() - at));
            char *id = nullptr;
            rc = req_reader_next(r, d, nullptr, &id, nullptr, nullptr, 0);
            K_free(id);
        }
        if (rc != CODEC_OK)
            state.SkipWithError("request not read");
        K_hash_dict_destroy(d);
        req_reader_destroy(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
}

void BM_ReaderChunkedIn16KiBReads(benchmark::State &state)
{
    read_in_pieces(state, chunked_wire(size_t(state.range(0))));
}
BENCHMARK(BM_ReaderChunkedIn16KiBReads)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_ReaderStxIn16KiBReads(benchmark::State &state) { read_in_pieces(state, stx_upload_wire(size_t(state.range(0)))); }
BENCHMARK(BM_ReaderStxIn16KiBReads)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// A client trickling bytes after a 15 MiB frame that has not ended: what
// each further byte costs.
void BM_ReaderStxTrickleAfter15MiB(benchmark::State &state)
{
    req_reader_t *r = req_reader_create(64 << 20, nullptr);
    const std::string prefix = "\x02" "9\x1c" "p_b64data=" + std::string(15 << 20, 'Q');
    req_reader_append(r, prefix.data(), prefix.size());
    req_reader_next(r, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    for (auto _ : state) {
        req_reader_append(r, "Q", 1);
        benchmark::DoNotOptimize(req_reader_next(r, nullptr, nullptr, nullptr, nullptr, nullptr, 0));
    }
    req_reader_destroy(r);
}
BENCHMARK(BM_ReaderStxTrickleAfter15MiB)->Iterations(1000000);

// References over the same bytes in the same reads: what buffering them
// costs (appending to a parser), and one memchr over each read.
void BM_RefParserAppendIn16KiBReads(benchmark::State &state)
{
    const std::string wire = chunked_wire(size_t(state.range(0)));
    for (auto _ : state) {
        K_parser_t *p = K_parser_create();
        for (size_t at = 0; at < wire.size(); at += kRead)
            K_parser_append(p, wire.data() + at, std::min(kRead, wire.size() - at));
        benchmark::DoNotOptimize(K_parser_remaining(p));
        K_parser_destroy(p);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
}
BENCHMARK(BM_RefParserAppendIn16KiBReads)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_RefMemchrIn16KiBReads(benchmark::State &state)
{
    const std::string wire = chunked_wire(size_t(state.range(0)));
    for (auto _ : state) {
        for (size_t at = 0; at < wire.size(); at += kRead)
            benchmark::DoNotOptimize(std::memchr(wire.data() + at, 0x03, std::min(kRead, wire.size() - at)));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
}
BENCHMARK(BM_RefMemchrIn16KiBReads)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// The reader without memory between calls looks at the request from its
// first byte on every read: quadratic, shown at 1 MiB only.
void BM_StatelessXmlReadChunkedIn16KiBReads(benchmark::State &state)
{
    const std::string wire = chunked_wire(1);
    for (auto _ : state) {
        K_parser_t *p = K_parser_create();
        K_hash_dict_t *d = K_hash_dict_create(K_HASH_DICT_ICASE);
        int rc = CODEC_INCOMPLETE;
        for (size_t at = 0; at < wire.size() && rc != CODEC_OK; at += kRead) {
            K_parser_append(p, wire.data() + at, std::min(kRead, wire.size() - at));
            char *id = nullptr;
            rc = xml_request_read(p, 32 << 20, &id, d, nullptr, 0);
            K_free(id);
        }
        K_hash_dict_destroy(d);
        K_parser_destroy(p);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
}
BENCHMARK(BM_StatelessXmlReadChunkedIn16KiBReads)->Unit(benchmark::kMillisecond);

// ------------------------------------- requests of many keys, or one large value

// The read of a whole large request of each shape by a connection's reader,
// its bytes all there (as in the turn in which its last bytes come): the
// work a request's last turn does before the next connection has its turn.
// The allocator is set as pravine sets it. Arguments: the shape
// (large_requests::Shape) and the size in KiB.
void BM_ReaderLargeRequest(benchmark::State &state)
{
    large_requests::allocate_as_pravine();
    const auto shape = static_cast<large_requests::Shape>(state.range(0));
    const std::string wire = large_requests::make(shape, size_t(state.range(1)) << 10);
    int rc = CODEC_INCOMPLETE;
    size_t keys = 0;
    long faults = 0;
    for (auto _ : state) {
        state.PauseTiming();
        req_reader_t *r = req_reader_create(0, nullptr);
        K_hash_dict_t *d = K_hash_dict_create(K_HASH_DICT_ICASE);
        req_reader_append(r, wire.data(), wire.size());
        const long before = large_requests::page_faults();
        state.ResumeTiming();
        char *id = nullptr;
        rc = req_reader_next(r, d, nullptr, &id, nullptr, nullptr, 0);
        K_free(id);
        keys = K_hash_dict_count(d);
        K_hash_dict_destroy(d);
        state.PauseTiming();
        faults += large_requests::page_faults() - before;
        req_reader_destroy(r);
        state.ResumeTiming();
    }
    state.counters["rc"] = rc;
    state.counters["keys"] = static_cast<double>(keys);
    state.counters["page_faults"] = benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
}
BENCHMARK(BM_ReaderLargeRequest)
    ->Apply(large_requests::cases<benchmark::internal::Benchmark>)
    ->Unit(benchmark::kMillisecond);

// A key=value body whose value, after a first byte, is quotes without end
// (x"""...): each quote is looked at once, whatever came before it in the
// value. Argument: the value's size in KiB.
void BM_KvBodyValueOfQuotes(benchmark::State &state)
{
    const std::string body = "k=x" + std::string(size_t(state.range(0)) << 10, '"') + "\r\n";
    size_t pairs = 0;
    for (auto _ : state)
        pairs = kv_body_each(
            body.data(), body.size(), [](const char *, size_t, const char *, size_t, void *) { return 1; }, nullptr);
    state.counters["pairs"] = static_cast<double>(pairs);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_KvBodyValueOfQuotes)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

} // namespace
