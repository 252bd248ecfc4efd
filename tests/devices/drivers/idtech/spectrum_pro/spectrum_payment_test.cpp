// The Spectrum Pro's payments against kdsim's reader, with the driver's
// clock read and fired instead of waited out: the EMV start without a PIN
// pad bounded by the caller's card entry time-out.
#include "spectrum_fixture.h"

namespace {

using namespace sptest;

// Without a PIN pad the reader itself waits for the card: the caller's time-
// out bounds the start (150000 ms when none is given, no limit for 0), and
// a start that times out is cancelled on the reader.
TEST_F(SpectrumTest, EmvStartWithoutAPinPadWaitsForTheCallersTimeout)
{
    struct row {
        int64_t timeout;
        uint64_t armed; // 0: no time limit
    } rows[] = {{30000, 30000}, {-1, 150000}, {0, 0}, {2500, 2500}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.timeout);
        KD_t *dev = open_reader(Scenario{});
        cb_rec res;
        begin(&res, [&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 1000, KD_IFACE_CONTACT, r.timeout, cb, nullptr, arg);
        });
        ASSERT_TRUE(received_n("72460501", 1));
        ASSERT_TRUE(term->wait_event("emv start waiting for a card", 5s));
        EXPECT_EQ(interval(dev->timeout_timer), r.armed);
        EXPECT_EQ(idtech_messenger_get_max_resends(data(dev)->messenger), 0u) << "the start is never resent";
        EXPECT_EQ(res.calls, 0) << "ended before its time: " << res.get("error");
        if (r.armed) {
            expire(dev->timeout_timer);
        } else {
            KD_cancel(dev);
        }
        ASSERT_TRUE(finished(&res));
        EXPECT_EQ(res.result, r.armed ? KD_RESULT_TIMEOUT : KD_RESULT_CANCEL);
        EXPECT_TRUE(term->wait_event("emv cancelled", 5s)) << "the waiting start was not cancelled";
        drop();
    }
}

// The insert prompt on the PIN pad: the transaction's line(s), a blank line
// while they and the prompt leave room for it, then the prompt.
TEST_F(SpectrumTest, InsertPromptLines)
{
    struct row {
        uint64_t amount;
        std::vector<std::string> shown;
    } rows[] = {
        {2000, {"PURCHASE $20.00", " ", "INSERT CARD"}},
        {1000000000, {"PURCHASE", "$10000000.00", " ", "INSERT CARD"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.amount);
        Scenario sc;
        sc.pinpad = "paired";
        KD_t *dev = open_reader(sc);
        term->clear_record();
        cb_rec rec;
        begin(&rec, [&](KD_op_cb cb, void *arg) {
            return KD_dev_payment_start(dev, KD_TXN_PURCHASE, r.amount, KD_IFACE_MSR, 20000, cb, nullptr, arg);
        });
        ASSERT_TRUE(run_until([&] { return lines().size() >= r.shown.size() || rec.calls; }));
        KD_cancel(dev);
        ASSERT_TRUE(finished(&rec));
        std::vector<std::string> got = lines();
        got.resize(r.shown.size());
        for (size_t i = 0; i < r.shown.size(); ++i) {
            std::string text = got[i].substr(got[i].find(": ") + 2);
            while (text.size() > 1 && text.back() == ' ')
                text.pop_back();
            EXPECT_EQ(text, r.shown[i]) << got[i];
            EXPECT_EQ(got[i].rfind("display line " + std::to_string(i) + ": ", 0), 0u) << got[i];
        }
        drop();
    }
}

} // namespace
