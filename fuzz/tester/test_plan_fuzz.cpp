// Test plan files and result files as any bytes: the plan reader takes the
// text or refuses it with a title and a reason; every test it takes has a
// non-blank name that can name a file, and trimmed values. The result file
// reader takes a JSON object or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>

#include "pravinetester/log_files.h"
#include "pravinetester/test_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    TestPlan plan;
    TestPlanError error;
    if (parseTestPlan(bytes, &plan, &error)) {
        for (const TestPlanEntry &t : plan.tests) {
            if (!isSafeFileName(t.name) || t.name != t.name.trimmed() || t.pAction.isEmpty() ||
                t.action != t.action.trimmed() || t.amount != t.amount.trimmed())
                abort();
        }
    } else if (error.title.isEmpty() || error.text.isEmpty()) {
        abort();
    }
    TestResult result;
    if (parseTestResult(bytes, &result) && (result.status < NotRun || result.status > Fail))
        abort();
    return 0;
}
