// A window whose middleware is kalvex-sim: it speaks the same framing as
// pravine and records every request with all its keys, so tests read what
// the window really sent (its answers are the simulator's own: a request
// without a payment-server action is refused, which the window shows as a
// result like any other).
#ifndef TESTS_TESTER_WINDOW_SIM_WINDOW_H
#define TESTS_TESTER_WINDOW_SIM_WINDOW_H

#include <sstream>

#include "kstd/json.h"
#include "pravine_harness.h"
#include "tester_test_util.h"

namespace ttest {

// Every request a simulator got (also those without a payment-server
// action, which its own reader leaves out), in arrival order.
inline std::vector<ptest::Sim::Record> all_records(const ptest::Sim &sim)
{
    std::vector<ptest::Sim::Record> out;
    std::istringstream in(ptest::read_file(sim.record_path()));
    for (std::string line; std::getline(in, line);) {
        K_json_t *j = nullptr;
        if (K_json_parse(line.data(), line.size(), &j, nullptr, 0) != K_OK)
            continue;
        ptest::Sim::Record r;
        const char *v = nullptr;
        if (K_json_get_str(j, "op", &v) == K_OK)
            r.op = v;
        const K_json_t *keys = K_json_get(j, "keys");
        const char *name = nullptr;
        K_json_t *value = nullptr;
        for (size_t i = 0; K_json_member_at(keys, i, &name, &value); i++)
            r.keys[name] = K_json_str(value) ? K_json_str(value) : "";
        K_json_destroy(j);
        if (keys)
            out.push_back(r);
    }
    return out;
}

struct SimWindow : ::testing::Test {
    ptest::Sim sim{KALVEX_SIM_BIN};
    PravineTester w;
    PravineTesterProbe p{w};
    ScriptedPrompt *prompt = new ScriptedPrompt;

    // discovery: the window asks its middleware (the simulator) for the
    // device lists as it does at start and on every change; without it the
    // lists are left alone.
    explicit SimWindow(bool discovery = false)
    {
        w.setPrompt(std::unique_ptr<Prompt>(prompt));
        if (!discovery)
            p.noDiscovery();
    }
    ~SimWindow() override { EXPECT_TRUE(prompt->handlers.empty()) << "a scripted answer was not used"; }

    // Starts the simulator with the scenario and points the form at it,
    // with credentials it takes and no device flags.
    void start(const std::string &scenario = "")
    {
        ASSERT_TRUE(sim.start(scenario));
        p.ui().pravineLocation->setText(QStringLiteral("127.0.0.1:%1").arg(sim.port()));
        p.ui().kalvexUsername->setText("acme:clerk");
        p.ui().kalvexPassword->setText("pw");
        p.ui().pravineFlags->clear();
    }
    // Waits for the running request to end: a result page shown and every
    // worker thread gone.
    bool finished(int ms = 30000)
    {
        return wait_for([this] { return (p.page() == 2 || p.page() == 0) && w.runningWorkers() == 0; }, ms);
    }
    // Presses Send and waits for the result.
    void send()
    {
        p.ui().send->click();
        ASSERT_TRUE(finished()) << "page " << p.page() << ", workers " << w.runningWorkers();
    }
    // Every request the simulator got (also those without a payment-server
    // action, which its own reader leaves out), in arrival order.
    std::vector<ptest::Sim::Record> all() const { return all_records(sim); }
    // The requests the simulator got whose p_action is action.
    std::vector<ptest::Sim::Record> sent(const std::string &action) const
    {
        std::vector<ptest::Sim::Record> out;
        for (const ptest::Sim::Record &r : all())
            if (r.key("p_action") == action)
                out.push_back(r);
        return out;
    }
    ptest::Sim::Record last(const std::string &action) const
    {
        const auto all = sent(action);
        return all.empty() ? ptest::Sim::Record{} : all.back();
    }
    void rows(const QList<QPair<QString, QString>> &rows)
    {
        p.ui().kvsClear->click();
        for (const auto &[k, v] : rows)
            p.addRequestRow(k, v);
    }
    // Selects a connectivity and types a path and a type, as a user does.
    void device(const QString &connectivity, const QString &path, const QString &type)
    {
        p.ui().deviceDeviceConnectivity->setCurrentIndex(p.ui().deviceDeviceConnectivity->findText(connectivity));
        for (auto [combo, text] : {std::pair{p.ui().deviceDevicePath, path}, std::pair{p.ui().deviceDeviceType, type}}) {
            combo->setEditText(text);
            emit combo->lineEdit()->editingFinished();
        }
    }
};

} // namespace ttest

#endif
