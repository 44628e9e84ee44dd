/* What survives a restart: a first life of the engine runs in a forked child on a file bdev and
 * ends without any shutdown (as a killed daemon does); the test's own process then starts the
 * engine on the same file and looks. Sizes persist at CREATE, SYNC_MD and the last CLOSE;
 * blob contents persist. */
#include "engine_ops_fixture.h"

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr uint64_t store_bytes = 64 * mib;
const std::vector<uint8_t> head_pattern = byte_pattern(1, 0, 8192);
const std::vector<uint8_t> tail_pattern = byte_pattern(2, 2 * mib, 5000);

struct persist_case {
    const char *name;
    /* Runs after CREATE (1 MiB) and a write of head_pattern at 0; 0 or the failing status. */
    int (*first_life)(const made_handle &h);
    uint64_t expect_size;
    bool tail_written; /* tail_pattern at 2 MiB must read back */
};

int grow_tail(const made_handle &h)
{
    return write_bytes(h.handle_id, 2 * mib, tail_pattern, 1);
}

const persist_case cases[] = {
    {"Create", [](const made_handle &) { return 0; }, mib, false},
    {"ResizeNotSynced", [](const made_handle &h) { return resize_blob(h.handle_id, 3 * mib); }, mib,
     false},
    {"ResizeSynced",
     [](const made_handle &h) {
         const int rc = resize_blob(h.handle_id, 3 * mib);
         return rc != 0 ? rc : sync_blob(h.handle_id);
     },
     3 * mib, false},
    {"ResizeThenLastClose",
     [](const made_handle &h) {
         const int rc = resize_blob(h.handle_id, 3 * mib);
         return rc != 0 ? rc : close_handle(h.handle_id);
     },
     3 * mib, false},
    {"GrowingWriteNotSynced", grow_tail, mib, false},
    {"GrowingWriteSynced",
     [](const made_handle &h) {
         const int rc = grow_tail(h);
         return rc != 0 ? rc : sync_blob(h.handle_id);
     },
     3 * mib, true},
};

void PrintTo(const persist_case &c, std::ostream *out)
{
    *out << c.name;
}

class engine_ops_persist_test : public ::testing::TestWithParam<persist_case>
{
  protected:
    ops_workspace ws_;
};

/* The first life, in a child: returns the blob id through `fd`, or 0 after a failure. */
[[noreturn]] void run_first_life(const persist_case &c, const std::string &bdev,
                                 const std::string &config, int fd)
{
    uint64_t blob_id = 0;
    if (start_engine(bdev, config) == 0) {
        const made_handle h = create_blob(mib);
        if (h.status == 0 && write_bytes(h.handle_id, 0, head_pattern) == 0 &&
            c.first_life(h) == 0) {
            blob_id = h.blob_id;
        }
    }
    const ssize_t n = write(fd, &blob_id, sizeof(blob_id));
    _exit(n == sizeof(blob_id) ? 0 : 1);
}

TEST_P(engine_ops_persist_test, SizesAndContentsAfterRestart)
{
    const persist_case &c = GetParam();
    const std::string bdev = ws_.configure(bdev_kind::file, store_bytes);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        run_first_life(c, bdev, ws_.config_path, fds[1]);
    }
    close(fds[1]);
    uint64_t blob_id = 0;
    ASSERT_EQ(read(fds[0], &blob_id, sizeof(blob_id)), static_cast<ssize_t>(sizeof(blob_id)));
    close(fds[0]);
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    ASSERT_NE(blob_id, 0u) << "the first life failed";

    ASSERT_EQ(start_engine(bdev, ws_.config_path), 0);
    const made_handle h = open_blob(blob_id);
    ASSERT_EQ(h.status, 0);
    EXPECT_EQ(h.size, c.expect_size);
    const read_result head = read_bytes(h.handle_id, 0, head_pattern.size());
    ASSERT_EQ(head.status, 0);
    EXPECT_TRUE(head.bytes == head_pattern);
    if (c.tail_written) {
        const read_result tail = read_bytes(h.handle_id, 2 * mib, tail_pattern.size());
        ASSERT_EQ(tail.status, 0);
        EXPECT_TRUE(tail.bytes == tail_pattern);
    } else {
        EXPECT_EQ(read_bytes(h.handle_id, 2 * mib, tail_pattern.size()).status,
                  c.expect_size > 2 * mib ? 0 : -ERANGE);
    }
}

/* Refused CREATEs, more than the store has blob slots; 0, or the first unexpected status. */
int refuse_creates()
{
    constexpr int refused_count = 100;
    for (int i = 0; i < refused_count; ++i) {
        const int rc = create_blob(UINT64_MAX).status;
        if (rc != -ENOSPC) {
            return rc == 0 ? -EEXIST : rc;
        }
    }
    return create_blob(mib).status;
}

/* A CREATE refused after its blob was made leaves no blob behind, in this life or the next. */
TEST(engine_ops_refused_create_test, LeavesNothingBehindAcrossARestart)
{
    ops_workspace ws;
    const std::string bdev = ws.configure(bdev_kind::file, store_bytes);
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool ok = start_engine(bdev, ws.config_path) == 0 && refuse_creates() == 0;
        _exit(ok ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "the first life failed";
    ASSERT_EQ(start_engine(bdev, ws.config_path), 0);
    EXPECT_EQ(refuse_creates(), 0);
}

INSTANTIATE_TEST_SUITE_P(restart, engine_ops_persist_test, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<persist_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
