// The JSON configuration loader: a table of bad configurations with their status and error
// line, stop-on-error, skipped subsystems, and the methods that SPDK saves but change nothing.
#include "bdev_fixture.h"

using namespace tarn::test;

namespace
{

class config_loader : public bdev_fixture
{
};

// A valid entry by itself: 16 blocks of 512 bytes, 8 KiB in all. The table lists it twice to
// provoke the duplicate-name error, and once to give the aio delete a bdev of another module to
// find.
const char *const good_malloc =
    R"({"method":"bdev_malloc_create","params":{"name":"M0","num_blocks":16,"block_size":512}})";

// One row of the table. An empty json selects a path that is never written, so a file that exists
// but holds no bytes can't be expressed here; UnreadableOrMalformedCompletesInsideTheCall covers
// that one.
struct bad_config {
    const char *what;
    std::string json; // empty: the file does not exist
    int want_rc;
    // A substring looked for in the captured error lines, so a row can leave out the variable
    // parts of the message.
    const char *want_line;
};

// Takes the members of the params object without its braces; the closing "}}" ends first params,
// then the entry. Passing "name":"M" gives {"method":"bdev_malloc_create","params":{"name":"M"}}
// inside the bdev configuration.
std::string malloc_with(const std::string &params)
{
    return bdev_config(R"({"method":"bdev_malloc_create","params":{)" + params + "}}");
}

// Runs the rows through one fixture, so whatever a row leaves behind would reach the next. The log
// is cleared before a row and the subsystems are finished after it to keep the rows independent.
TEST_F(config_loader, BadConfigurationsFailWithOneClearLine)
{
    const bad_config cases[] = {
        {"missing file", "", -EINVAL, "cannot read the file"},
        {"not JSON", "{\"subsystems\": [", -EINVAL, "not valid JSON"},
        {"top level is an array", "[]", -EINVAL, "\"subsystems\" array"},
        {"subsystems is an object", R"({"subsystems":{}})", -EINVAL, "\"subsystems\" array"},
        {"subsystem without a name", R"({"subsystems":[{"config":[]}]})", -EINVAL,
         "\"subsystem\" name"},
        {"config is a string", R"({"subsystems":[{"subsystem":"bdev","config":"x"}]})", -EINVAL,
         "must be an array"},
        {"entry without a method", bdev_config(R"({"params":{}})"), -EINVAL, "\"method\" string"},
        {"unknown method", bdev_config(R"({"method":"bdev_foo_create","params":{}})"), -EINVAL,
         "config entry 0 (bdev_foo_create): unknown method"},
        {"params not an object", bdev_config(R"({"method":"bdev_malloc_create","params":[1]})"),
         -EINVAL, "(bdev_malloc_create): \"params\" must be an object"},
        {"missing num_blocks", malloc_with(R"("name":"M","block_size":512)"), -EINVAL,
         "(bdev_malloc_create): parameter \"num_blocks\" is missing"},
        {"num_blocks a string", malloc_with(R"("name":"M","num_blocks":"8","block_size":512)"),
         -EINVAL, "parameter \"num_blocks\" must be a non-negative integer"},
        {"num_blocks negative", malloc_with(R"("name":"M","num_blocks":-8,"block_size":512)"),
         -EINVAL, "parameter \"num_blocks\" must be a non-negative integer"},
        {"num_blocks fractional", malloc_with(R"("name":"M","num_blocks":8.5,"block_size":512)"),
         -EINVAL, "parameter \"num_blocks\" must be a non-negative integer"},
        {"num_blocks zero", malloc_with(R"("name":"M","num_blocks":0,"block_size":512)"), -EINVAL,
         "num_blocks 0 is out of range"},
        {"block size not a power of two",
         malloc_with(R"("name":"M","num_blocks":8,"block_size":1000)"), -EINVAL,
         "block_size 1000 is not a power of two"},
        {"block size too small", malloc_with(R"("name":"M","num_blocks":8,"block_size":256)"),
         -EINVAL, "block_size 256 is not a power of two"},
        {"name empty", malloc_with(R"("name":"","num_blocks":8,"block_size":512)"), -EINVAL,
         "parameter \"name\" must be a non-empty string"},
        {"RAM too large to allocate",
         malloc_with(R"("name":"M","num_blocks":18446744073709551615,"block_size":512)"), -EINVAL,
         "out of range"},
        {"duplicate name", bdev_config(std::string(good_malloc) + "," + good_malloc), -EEXIST,
         "config entry 1 (bdev_malloc_create): a bdev named M0 exists already"},
        {"aio file missing",
         bdev_config(
             R"({"method":"bdev_aio_create","params":{"name":"A","filename":"/nonexistent/x"}})"),
         -ENOENT, "(bdev_aio_create): file /nonexistent/x does not exist"},
        {"aio without filename",
         bdev_config(R"({"method":"bdev_aio_create","params":{"name":"A"}})"), -EINVAL,
         "parameter \"filename\" is missing"},
        {"delete of an unknown bdev",
         bdev_config(R"({"method":"bdev_malloc_delete","params":{"name":"nope"}})"), -ENODEV,
         "(bdev_malloc_delete): no malloc bdev named nope"},
        {"delete of another module's bdev",
         bdev_config(std::string(good_malloc) +
                     R"(,{"method":"bdev_aio_delete","params":{"name":"M0"}})"),
         -ENODEV, "(bdev_aio_delete): no aio bdev named M0"},
        {"nvme over TCP",
         bdev_config(
             R"({"method":"bdev_nvme_attach_controller","params":{"name":"N","trtype":"TCP",)"
             R"("traddr":"10.0.0.1"}})"),
         -ENOTSUP, "transport TCP is not supported"},
        {"nvme controller missing",
         bdev_config(R"({"method":"bdev_nvme_attach_controller","params":{"name":"N",)"
                     R"("trtype":"PCIe","traddr":"0000:ff:1f.7"}})"),
         -ENODEV, "no PCI device at 0000:ff:1f.7"},
    };
    for (const bad_config &c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The error count below is per row, so lines from earlier rows must go first. The lock
            // is the one capture_log takes, as a line may be logged from another thread.
            std::lock_guard<std::mutex> lock(g_log_mu);
            g_log_lines.clear();
        }
        std::string path = c.json.empty() ? dir_ + "/absent.json" : write_file("bad.json", c.json);
        // load_file stops on error by default, so loading ends at the first bad entry. That is why
        // exactly one error line can be demanded below, even for rows that hold two entries.
        EXPECT_EQ(load_file(path), c.want_rc);
        EXPECT_TRUE(log_has(SPDK_LOG_ERROR, c.want_line)) << "missing line: " << c.want_line;
        EXPECT_EQ(log_count(SPDK_LOG_ERROR), 1u) << "one error line per failure";
        // Bdevs outlive a load, even a failed one: the duplicate-name row leaves M0 in place.
        // Without this fini, the row that creates M0 again would fail with -EEXIST instead of the
        // -ENODEV it expects. TearDown calls fini once more after the last row, so a second fini
        // in succession has to complete too.
        op_result fini_done;
        spdk_subsystem_fini(on_fini, &fini_done);
        ASSERT_TRUE(poll_for([&] { return fini_done.done; }));
    }
}

// Nothing is polled between the call and the checks, so r.done can be true only if the loader ran
// on_init before it returned. Using load_file here would hide a late callback, because it polls
// until the load completes.
TEST_F(config_loader, UnreadableOrMalformedCompletesInsideTheCall)
{
    // The first text is an existing file without content; the others are plain text and JSON that
    // is cut short.
    for (const char *text : {"", "not json", "{\"subsystems\":"}) {
        op_result r;
        std::string path = write_file("m.json", text);
        spdk_subsystem_init_from_json_config(path.c_str(), nullptr, on_init, &r, true);
        EXPECT_TRUE(r.done);
        EXPECT_EQ(r.rc, -EINVAL);
    }
    op_result r;
    // The temporary path string dies at the end of this statement, which is enough for a load that
    // fails before the call returns.
    spdk_subsystem_init_from_json_config((dir_ + "/none.json").c_str(), nullptr, on_init, &r, true);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.rc, -EINVAL);
}

// There is no rollback: A, made before the failing entry, stays registered, while B, listed after
// it, must not appear.
TEST_F(config_loader, StopOnErrorAppliesNothingAfterTheFailure)
{
    std::string cfg = bdev_config(
        R"({"method":"bdev_malloc_create","params":{"name":"A","num_blocks":8,"block_size":512}},)"
        R"({"method":"bdev_nope","params":{}},)"
        R"({"method":"bdev_malloc_create","params":{"name":"B","num_blocks":8,"block_size":512}})");
    EXPECT_EQ(load_text(cfg, true), -EINVAL);
    EXPECT_NE(spdk_bdev_get_by_name("A"), nullptr);
    EXPECT_EQ(spdk_bdev_get_by_name("B"), nullptr);
}

// The unknown method and the block size of 1000 each give -EINVAL, as in the table above. C comes
// after both, so finding it shows that the loader went on past two failures and still returned an
// error at the end.
TEST_F(config_loader, WithoutStopOnErrorTheRestIsAppliedAndTheFirstErrorReported)
{
    std::string cfg = bdev_config(
        R"({"method":"bdev_nope","params":{}},)"
        R"({"method":"bdev_malloc_create","params":{"name":"B","num_blocks":8,"block_size":1000}},)"
        R"({"method":"bdev_malloc_create","params":{"name":"C","num_blocks":8,"block_size":512}})");
    EXPECT_EQ(load_text(cfg, false), -EINVAL);
    EXPECT_EQ(spdk_bdev_get_by_name("B"), nullptr);
    EXPECT_NE(spdk_bdev_get_by_name("C"), nullptr);
    // One line per failing entry, against the single line seen when loading stops at the first
    // error.
    EXPECT_EQ(log_count(SPDK_LOG_ERROR), 2u);
}

// Uses forms a saved configuration may take: a null config in a skipped subsystem, a method
// without params, and a uuid parameter that isn't a valid UUID. None may produce an error line.
// The notices can be checked because the fixture sets the log level to NOTICE.
TEST_F(config_loader, OtherSubsystemsAreSkippedWithANoticeAndSavedOptionsAccepted)
{
    std::string cfg = R"({"subsystems":[
        {"subsystem":"iobuf","config":[{"method":"iobuf_set_options","params":{"small_pool_count":8192}}]},
        {"subsystem":"accel","config":null},
        {"subsystem":"bdev","config":[
            {"method":"bdev_set_options","params":{"bdev_io_pool_size":65535}},
            {"method":"bdev_malloc_create","params":{"name":"Malloc0","num_blocks":32,"block_size":4096,"uuid":"x"}},
            {"method":"bdev_wait_for_examine"}]}]})";
    EXPECT_EQ(load_text(cfg), 0);
    spdk_bdev *bdev = spdk_bdev_get_by_name("Malloc0");
    ASSERT_NE(bdev, nullptr);
    EXPECT_EQ(spdk_bdev_get_block_size(bdev), 4096u);
    EXPECT_TRUE(log_has(SPDK_LOG_NOTICE, "subsystem iobuf skipped"));
    EXPECT_TRUE(log_has(SPDK_LOG_NOTICE, "subsystem accel skipped"));
    EXPECT_EQ(log_count(SPDK_LOG_ERROR), 0u);
}

// Two loads and a plain init follow each other without a fini between them, so an empty load must
// leave a state from which the next start still succeeds.
TEST_F(config_loader, EmptyBdevSubsystemAndInitComplete)
{
    EXPECT_EQ(load_text(R"({"subsystems":[{"subsystem":"bdev","config":[]}]})"), 0);
    EXPECT_EQ(load_text(R"({"subsystems":[]})"), 0);
    op_result r;
    spdk_subsystem_init(on_init, &r);
    // Unlike the malformed files above, a successful init may report later, so the threads are
    // polled until on_init has run.
    ASSERT_TRUE(poll_for([&] { return r.done; }));
    EXPECT_EQ(r.rc, 0);
}

} // namespace
