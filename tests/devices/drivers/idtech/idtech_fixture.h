// Fixture of the ID TECH common layer's tests: devices of the reader types
// with a stand-in driver that only stacks the layer's io layer on the
// connection (the reader drivers are tested with their own), a reader
// played by kdsim over a fake USB HID device or a pty, and helpers to run
// the loop, read the device's log and build byte strings.
#ifndef IDTECH_FIXTURE_H
#define IDTECH_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "idtech.h"
#include "io/hid_fake.h"
#include "kd_framework.h"
#include "kdevices.h"
#include "kdsim/idtech.h"

namespace idtest {

using kdsim::Bytes;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace sim = kdsim::idtech;

inline Bytes hexb(std::string_view text)
{
    return kdsim::hex(text);
}

inline std::string hexs(const Bytes &b)
{
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t c : b) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

inline std::string rest_hex(K_parser_t *p)
{
    if (!p)
        return "<none>";
    const uint8_t *b = K_parser_peek(p);
    return hexs(Bytes(b, b + K_parser_remaining(p)));
}

inline bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

inline size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// The stand-in driver: the io layer of the connection, nothing else.
inline void attach_layer(KD_t *dev, K_io_t *io)
{
    if (dev->conn_type == KD_CONN_HID)
        idtech_hid_add(io);
    else if (dev->conn_type == KD_CONN_SERIAL)
        idtech_serial_add(io);
}
inline int layer_only_init(KD_t *dev)
{
    dev->slots = kd_slots{};
    dev->slots.io_attach = attach_layer;
    dev->serial_baud = 115200;
    return 1;
}

// The layer-only stand-in registered for a reader type while a test runs,
// and the driver it replaced.
struct layer_stand_in {
    kd_driver driver;
    const kd_driver *replaced = nullptr;
};

class IdtechTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { KD_init(); }
    static void TearDownTestSuite() { KD_deinit(); }

protected:
    void SetUp() override
    {
        for (layer_stand_in &s : stand_ins)
            s.replaced = kd_driver_register(&s.driver);
        loop = K_event_create(0);
    }
    void TearDown() override
    {
        idtech_messenger_destroy(messenger);
        messenger = nullptr;
        for (KD_t *d : devices)
            KD_destroy(d, nullptr, nullptr);
        devices.clear();
        pump(20);
        reader.reset();
        K_event_destroy(loop);
        K_io_hid_fake_only(0);
        for (layer_stand_in &s : stand_ins) {
            if (s.replaced)
                kd_driver_register(s.replaced);
            else
                kd_driver_unregister(s.driver.type);
        }
    }

    // A device that is never connected, for the functions that need only
    // its fields (result, op parameters, load configuration, log). Its
    // result dictionary exists, as during an operation.
    KD_t *offline(KD_dev_type_t type = KD_DEV_IDTECH_SPECTRUM_PRO)
    {
        KD_t *d = KD_create(loop, KD_CONN_SERIAL, type, "/nonexistent", nullptr, 0);
        if (!d)
            return nullptr;
        devices.push_back(d);
        d->result = KD_RESULT_SUCCESS;
        d->result_dict = K_hash_dict_create(0);
        KD_dev_logging_enable_buffer(d, 0x7F, 0, 0);
        return d;
    }

    // A reader played by kdsim on the link, a device connected to it with
    // the link's io layer, and the device's messenger.
    KD_t *connected(sim::Link link)
    {
        KD_t *d = nullptr;
        if (link == sim::Link::hid) {
            K_io_hid_fake_only(1);
            reader = kdsim::Sim::hid(sim::hid_options(sim::kSpectrumProduct, "SP-TEST-1"));
            reader->set_protocol(sim::wire(link));
            d = KD_create(loop, KD_CONN_HID, KD_DEV_IDTECH_SPECTRUM_PRO, "SP-TEST-1", nullptr, 0);
        } else {
            reader = kdsim::Sim::pty();
            reader->set_protocol(sim::wire(link));
            d = KD_create(loop, KD_CONN_SERIAL, KD_DEV_IDTECH_SPECTRUM_PRO, reader->path().c_str(), nullptr, 0);
        }
        if (!d)
            return nullptr;
        devices.push_back(d);
        KD_dev_logging_enable_buffer(d, 0x7F, 0, 0);
        struct rec {
            int calls = 0;
            KD_result_t result = KD_RESULT_NONE;
        } r;
        char msg[256] = "";
        if (KD_open(d, [](KD_result_t res, const K_hash_dict_t *, void *arg) {
                auto *x = static_cast<rec *>(arg);
                ++x->calls;
                x->result = res;
            }, &r, msg, sizeof msg) != KD_RESULT_SUCCESS) {
            ADD_FAILURE() << "KD_open: " << msg;
            return nullptr;
        }
        if (!run_until([&] { return r.calls > 0; }) || r.result != KD_RESULT_SUCCESS) {
            ADD_FAILURE() << "open failed: " << r.result;
            return nullptr;
        }
        if (!run_until([&] { return reader->connected(); })) {
            ADD_FAILURE() << "the reader saw no connection";
            return nullptr;
        }
        messenger = idtech_messenger_create(d);
        return d;
    }

    bool run_until(const std::function<bool()> &done, int ms = 10000)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (Clock::now() > end)
                return false;
            K_event_run_once(loop, 5);
        }
        return true;
    }
    void pump(int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end)
            K_event_run_once(loop, 5);
    }

    // The good command frames the reader received, in order.
    std::vector<kdsim::Unit> frames() const
    {
        std::vector<kdsim::Unit> out;
        for (const kdsim::Unit &u : reader->received())
            if (u.kind == kdsim::Unit::Kind::frame && u.lrc_ok)
                out.push_back(u);
        return out;
    }

    // The device's log since the last call.
    static std::string take_log(KD_t *d)
    {
        char *text = KD_dev_logging_get_buffer(d);
        std::string out = text ? text : "";
        K_free(text);
        KD_dev_logging_enable_buffer(d, 0x7F, 0, 0);
        return out;
    }

    static std::string result_get(KD_t *d, const char *key)
    {
        const char *v = d->result_dict ? K_hash_dict_get(d->result_dict, key) : nullptr;
        return v ? v : "<absent>";
    }

    K_event_t *loop = nullptr;
    layer_stand_in stand_ins[2] = {{{KD_DEV_IDTECH_SPECTRUM_PRO, layer_only_init, nullptr, nullptr}},
                                   {{KD_DEV_IDTECH_AUGUSTA, layer_only_init, nullptr, nullptr}}};
    std::unique_ptr<kdsim::Sim> reader;
    idtech_messenger_t *messenger = nullptr;
    std::vector<KD_t *> devices;
};

// One Augusta device that is never connected (see IdtechTest::offline).
class IdtechOffline : public IdtechTest {
protected:
    KD_t *dev = nullptr;
    void SetUp() override
    {
        IdtechTest::SetUp();
        dev = offline(KD_DEV_IDTECH_AUGUSTA);
        ASSERT_NE(dev, nullptr);
    }
};

// A parser over the bytes (the caller destroys it).
inline K_parser_t *parser_of(const Bytes &b)
{
    return K_parser_create_copy(b.data(), b.size());
}

// Owns a parser for the length of a test row.
struct parser_ptr {
    K_parser_t *p;
    explicit parser_ptr(const Bytes &b) : p(parser_of(b)) {}
    ~parser_ptr() { K_parser_destroy(p); }
    parser_ptr(const parser_ptr &) = delete;
    parser_ptr &operator=(const parser_ptr &) = delete;
    operator K_parser_t *() const { return p; }
};

// openssl's reading of BER-TLV bytes (a real peer for the writers' TLVs):
// its exit status in *status and its output, one line per element with
// its header and value lengths.
inline std::string asn1parse(const Bytes &der, int *status)
{
    char path[] = "/tmp/idtech_tlv_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, der.data(), der.size()) != static_cast<ssize_t>(der.size())) {
        if (fd >= 0)
            close(fd);
        *status = -1;
        return {};
    }
    close(fd);
    FILE *f = popen((std::string("openssl asn1parse -inform DER -in ") + path + " 2>&1").c_str(), "r");
    std::string out;
    char line[512];
    while (f && fgets(line, sizeof line, f))
        out += line;
    *status = f ? pclose(f) : -1;
    unlink(path);
    return out;
}

// Owns a buffer.
struct buf_ptr {
    K_buf_t *b = K_buf_create(64);
    ~buf_ptr() { K_buf_destroy(b); }
    buf_ptr() = default;
    buf_ptr(const buf_ptr &) = delete;
    buf_ptr &operator=(const buf_ptr &) = delete;
    operator K_buf_t *() const { return b; }
    std::string str() const { return std::string(K_buf_str(b), K_buf_len(b)); }
};

} // namespace idtest

#endif
