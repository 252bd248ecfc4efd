// Every window test program makes its QApplication before the first test.
#include "tester_test_util.h"

static ::testing::Environment *const kQtApp = ::testing::AddGlobalTestEnvironment(new ttest::QtApp);
