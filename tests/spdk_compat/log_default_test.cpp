// Before any level is set, only errors reach stderr and nothing goes to syslog.
// Its own binary, so no other test has changed the levels first.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "spdk/log.h"

namespace
{

TEST(LogDefaultTest, OnlyErrorsBeforeAnyLevelIsSet)
{
    EXPECT_EQ(spdk_log_get_print_level(), SPDK_LOG_ERROR);
    tarn::test::stderr_capture capture;
    SPDK_WARNLOG("warn line\n");
    SPDK_NOTICELOG("notice line\n");
    SPDK_ERRLOG("error line\n");
    std::string text = capture.finish();
    EXPECT_EQ(text.find("warn line"), std::string::npos);
    EXPECT_EQ(text.find("notice line"), std::string::npos);
    EXPECT_NE(text.find("*ERROR*: error line\n"), std::string::npos) << text;
}

} // namespace
