// Log levels, the stderr line format, whole lines under concurrency, and the log function.
#include <cctype>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "spdk/log.h"

// SPDK_INFOLOG and SPDK_DEBUGLOG below take this bare name, while the flag calls take it as the
// string "log_test_component", so the spellings have to change together.
SPDK_LOG_REGISTER_COMPONENT(log_test_component)

namespace
{

using tarn::test::stderr_capture;

// A final line feed adds no empty entry, and a last line without one still counts: "a\nb" and
// "a\nb\n" both give two lines.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Checks "[YYYY-MM-DD HH:MM:SS.uuuuuu] file:LINE:func: *LEVEL*: " at the start of `line` and
// returns what follows it, or null. (std::regex is avoided: it recurses per character.)
const char *after_log_prefix(const std::string &line, const std::string &file,
                             const std::string &func, const std::string &level)
{
    // A 'd' stands for one digit and every other character must match itself. The shape is 29
    // characters long, so the file name is expected from index 29 on.
    const std::string shape = "[dddd-dd-dd dd:dd:dd.dddddd] ";
    // The loop below indexes `line` over the whole shape, and std::string::compare throws when its
    // start lies past the end. This check, and advancing pos only over text that matched, keep
    // both within the line.
    if (line.size() < shape.size()) {
        return nullptr;
    }
    for (size_t i = 0; i < shape.size(); i++) {
        bool ok = shape[i] == 'd' ? isdigit(static_cast<unsigned char>(line[i])) != 0
                                  : line[i] == shape[i];
        if (!ok) {
            return nullptr;
        }
    }
    size_t pos = shape.size();
    if (line.compare(pos, file.size() + 1, file + ":") != 0) {
        return nullptr;
    }
    pos += file.size() + 1;
    // Any line number passes as long as it has at least one digit, so code can move in this file
    // without breaking the tests.
    size_t digits = 0;
    while (pos < line.size() && isdigit(static_cast<unsigned char>(line[pos]))) {
        pos++;
        digits++;
    }
    std::string tail = ":" + func + ": *" + level + "*: ";
    if (digits == 0 || line.compare(pos, tail.size(), tail) != 0) {
        return nullptr;
    }
    // The result points into the buffer of `line`, so the caller must keep that string alive and
    // unchanged while using it.
    return line.c_str() + pos + tail.size();
}

class LogTest : public ::testing::Test
{
  protected:
    // Levels and the log function are state of the whole process, so they go back to the error
    // level here, even after an ASSERT has ended a test early. Component flags are not reset here;
    // a test that sets one clears it itself.
    void TearDown() override
    {
        spdk_log_close();
        spdk_log_set_print_level(SPDK_LOG_ERROR);
        spdk_log_set_level(SPDK_LOG_ERROR);
    }
};

TEST_F(LogTest, PrintLevelFiltersStderr)
{
    struct level_case {
        spdk_log_level print_level;
        spdk_log_level line_level;
        bool printed;
    };
    // A line is printed when it is at least as severe as the print level: with NOTICE set, WARN
    // passes and INFO does not. DISABLED works from both sides: as print level it hides even
    // errors, and a line logged at DISABLED does not appear either.
    const level_case cases[] = {
        {SPDK_LOG_NOTICE, SPDK_LOG_ERROR, true},    {SPDK_LOG_NOTICE, SPDK_LOG_WARN, true},
        {SPDK_LOG_NOTICE, SPDK_LOG_NOTICE, true},   {SPDK_LOG_NOTICE, SPDK_LOG_INFO, false},
        {SPDK_LOG_ERROR, SPDK_LOG_WARN, false},     {SPDK_LOG_DEBUG, SPDK_LOG_DEBUG, true},
        {SPDK_LOG_DISABLED, SPDK_LOG_ERROR, false}, {SPDK_LOG_WARN, SPDK_LOG_DISABLED, false},
    };
    for (const level_case &c : cases) {
        spdk_log_set_print_level(c.print_level);
        EXPECT_EQ(spdk_log_get_print_level(), c.print_level);
        stderr_capture capture;
        spdk_log(c.line_level, __FILE__, __LINE__, __func__, "probe %d\n", 1);
        std::string text = capture.finish();
        EXPECT_EQ(text.find("probe 1") != std::string::npos, c.printed)
            << "print level " << c.print_level << ", line " << c.line_level << ": " << text;
    }
}

TEST_F(LogTest, LineCarriesTimeFileLineFunctionAndLevel)
{
    spdk_log_set_print_level(SPDK_LOG_NOTICE);
    stderr_capture capture;
    SPDK_NOTICELOG("Blobstore ready on bdev=%s io_unit=%lu\n", "Malloc0", 4096ul);
    SPDK_WARNLOG("no line feed");
    std::vector<std::string> lines = split_lines(capture.finish());
    ASSERT_EQ(lines.size(), 2u);
    // Inside a TEST_F body __func__ is "TestBody", the name of the method that gtest generates.
    const char *notice = after_log_prefix(lines[0], "log_test.cpp", "TestBody", "NOTICE");
    ASSERT_NE(notice, nullptr) << lines[0];
    EXPECT_STREQ(notice, "Blobstore ready on bdev=Malloc0 io_unit=4096");
    EXPECT_NE(lines[1].find(":TestBody: *WARNING*: no line feed"), std::string::npos) << lines[1];
}

// Eight writers with 300 lines each must give exactly 2400 lines. Every 50th line of a writer (0,
// 50, ... 250) carries the 10000-character filler, which makes 48 long lines mixed in among the
// short ones. A line split by another writer would fail the prefix check or the text comparison.
TEST_F(LogTest, LinesOfManyThreadsStayWhole)
{
    spdk_log_set_print_level(SPDK_LOG_NOTICE);
    constexpr int writers = 8;
    constexpr int lines_each = 300;
    const std::string filler(150, 'x');
    const std::string long_filler(10000, 'y'); // longer than the line buffer
    stderr_capture capture;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++) {
        // w is copied because the loop changes it while the threads run; the fillers are captured
        // by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, w] {
            for (int n = 0; n < lines_each; n++) {
                const std::string &body = n % 50 == 0 ? long_filler : filler;
                SPDK_NOTICELOG("writer %d line %d %s end\n", w, n, body.c_str());
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    std::vector<std::string> lines = split_lines(capture.finish());
    ASSERT_EQ(lines.size(), static_cast<size_t>(writers * lines_each));
    std::vector<int> next(writers, 0);
    for (const std::string &line : lines) {
        // The logging call sits in a lambda, so the function name in the prefix is "operator()".
        const char *body = after_log_prefix(line, "log_test.cpp", "operator()", "NOTICE");
        ASSERT_NE(body, nullptr) << line.substr(0, 200);
        size_t body_at = static_cast<size_t>(body - line.c_str());
        int w = -1;
        int n = -1;
        ASSERT_EQ(sscanf(line.c_str() + body_at, "writer %d line %d", &w, &n), 2);
        // Checked before w is used as an index into `next`.
        ASSERT_TRUE(w >= 0 && w < writers);
        const std::string &filling = n % 50 == 0 ? long_filler : filler;
        std::string expected =
            "writer " + std::to_string(w) + " line " + std::to_string(n) + " " + filling + " end";
        ASSERT_EQ(line.substr(body_at), expected);
        // Lines of different writers may interleave freely, but those of one writer must come in
        // the order it logged them: next[w] is the line number expected from it next.
        EXPECT_EQ(n, next[w]++) << "writer " << w;
    }
}

// Lines the log function received, by level.
std::vector<std::pair<int, std::string>> g_received;

// Formats at once, because `args` is valid only during the call. Text beyond 255 characters is cut
// off, and g_received has no lock, so log from one thread while this function is installed.
void collect_line(int level, const char *, const int, const char *, const char *format,
                  va_list args)
{
    char buf[256];
    vsnprintf(buf, sizeof(buf), format, args);
    g_received.emplace_back(level, buf);
}

TEST_F(LogTest, LogLevelFeedsTheOpenedLogFunction)
{
    // The vector outlives a test run, so entries from an earlier repetition must go first.
    g_received.clear();
    spdk_log_set_level(SPDK_LOG_WARN);
    SPDK_ERRLOG("before open\n");
    spdk_log_open(collect_line);
    SPDK_ERRLOG("err %d\n", 1);
    SPDK_WARNLOG("warn %d\n", 2);
    SPDK_NOTICELOG("notice %d\n", 3);
    spdk_log_close();
    SPDK_ERRLOG("after close\n");
    // Five lines are logged and two arrive: one comes before the open, one after the close, and
    // the notice is below the WARN level.
    ASSERT_EQ(g_received.size(), 2u);
    EXPECT_EQ(g_received[0],
              std::make_pair(static_cast<int>(SPDK_LOG_ERROR), std::string("err 1\n")));
    EXPECT_EQ(g_received[1],
              std::make_pair(static_cast<int>(SPDK_LOG_WARN), std::string("warn 2\n")));
}

// There is no expectation here; the test passes if opening with a null log function, logging and
// closing all return.
TEST_F(LogTest, SyslogOpensAndTakesLines)
{
    spdk_log_set_level(SPDK_LOG_NOTICE);
    spdk_log_open(nullptr);
    SPDK_NOTICELOG("tarn log test line to syslog\n");
    spdk_log_close();
}

TEST_F(LogTest, ComponentFlagGatesInfoLines)
{
    // At the DEBUG print level no line is held back for its severity, so the component flag alone
    // decides whether the info line appears.
    spdk_log_set_print_level(SPDK_LOG_DEBUG);
    {
        stderr_capture capture;
        SPDK_INFOLOG(log_test_component, "hidden info\n");
        EXPECT_EQ(capture.finish(), "");
    }
    EXPECT_EQ(spdk_log_set_flag("log_test_component"), 0);
    EXPECT_TRUE(spdk_log_get_flag("log_test_component"));
    EXPECT_EQ(spdk_log_set_flag("no_such_component"), -EINVAL);
    {
        stderr_capture capture;
        SPDK_INFOLOG(log_test_component, "shown info\n");
        SPDK_DEBUGLOG(log_test_component, "shown debug\n");
        std::string text = capture.finish();
        EXPECT_NE(text.find("*INFO*: shown info"), std::string::npos) << text;
        EXPECT_NE(text.find("*DEBUG*: shown debug"), std::string::npos) << text;
    }
    EXPECT_EQ(spdk_log_clear_flag("log_test_component"), 0);
    EXPECT_FALSE(spdk_log_get_flag("log_test_component"));
}

} // namespace
