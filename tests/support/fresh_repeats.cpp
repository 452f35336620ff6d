// Linked into the daemon's unit test programs: every test starts with no failure under
// way in the repeat logs, so that a test which expects a failure's first line sees it
// whatever the tests before it left behind.

#include <gtest/gtest.h>

#include "app/base/log_limit.h"

namespace {

class FreshRepeats : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { forget_repeats(); }
};

const bool g_registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshRepeats);
    return true;
}();

}  // namespace
