// Precompiled for the test programs of the Qt windows and dialogs.
#pragma once

#include "test_pch_qt.h"

#include <QtWidgets>
