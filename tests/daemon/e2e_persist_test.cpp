/* What survives the daemon being killed, and a second daemon on a device already in use. */
#include <cerrno>
#include <sys/wait.h>

#include "e2e_fixture.h"

namespace
{

TEST_F(tarn_e2e, synced_blob_survives_sigkill_and_restart)
{
    tarn_client c;
    connect(&c);
    tarn_test_blob blob = create(&c, 3 * mib);
    /* Unaligned pieces in several clusters, one across a cluster boundary. */
    const uint64_t offsets[] = {0, 4095, mib - 10, 2 * mib + 12345};
    for (uint64_t off : offsets) {
        write(&c, blob.handle_id, off, byte_pattern(4, off, 20000));
    }
    EXPECT_EQ(0, call(&c, tarn_make_sync_md(blob.handle_id)));
    EXPECT_EQ(0, call(&c, tarn_make_close(blob.handle_id)));
    tarn_client_close(&c);

    restart();
    connect(&c);
    uint64_t size = 0;
    uint64_t handle = open(&c, blob.blob_id, &size);
    EXPECT_EQ(3 * mib, size);
    for (uint64_t off : offsets) {
        EXPECT_EQ(byte_pattern(4, off, 20000), read(&c, handle, off, 20000)) << off;
    }
    /* Bytes never written read as zeros. */
    EXPECT_EQ(std::vector<uint8_t>(1000, 0), read(&c, handle, 2 * mib, 1000));
}

/* A resize lives in memory until the blob's metadata is written. */
struct resize_case {
    const char *name;
    bool sync_after_resize;
    uint64_t size_after_restart;
};

TEST_F(tarn_e2e, resize_persists_only_with_sync_md)
{
    const resize_case cases[] = {
        {"resize then SYNC_MD", true, 5 * mib},
        {"resize alone", false, 2 * mib},
    };
    for (const resize_case &tc : cases) {
        tarn_client c;
        connect(&c);
        tarn_test_blob blob = create(&c, 2 * mib);
        write(&c, blob.handle_id, 100, byte_pattern(5, 100, 1000));
        EXPECT_EQ(0, call(&c, tarn_make_resize(blob.handle_id, 5 * mib))) << tc.name;
        if (tc.sync_after_resize) {
            EXPECT_EQ(0, call(&c, tarn_make_sync_md(blob.handle_id))) << tc.name;
        }
        /* The handle stays open: its last close would write the metadata too. */
        restart();
        tarn_client after;
        connect(&after);
        uint64_t size = 0;
        uint64_t handle = open(&after, blob.blob_id, &size);
        EXPECT_EQ(tc.size_after_restart, size) << tc.name;
        EXPECT_EQ(byte_pattern(5, 100, 1000), read(&after, handle, 100, 1000)) << tc.name;
    }
}

TEST_F(tarn_e2e, second_daemon_on_the_same_device_fails_and_the_first_keeps_serving)
{
    tarn_client c;
    connect(&c);
    tarn_test_blob blob = create(&c, mib);
    std::vector<uint8_t> data = byte_pattern(6, 0, 8192);
    write(&c, blob.handle_id, 0, data);

    /* Its own copy of the configuration, naming the same backing file. */
    std::string second_config = ws.path("second.json");
    ASSERT_EQ(0, write_text_file(second_config,
                                 bdev_config(file_bdev_entry("bdev_aio_create", tarn_test_bdev,
                                                             backing, 4096))));
    tarn_daemon second;
    second.beside_own_daemon = true;
    ASSERT_EQ(0, second.start_daemon(tarn_test_bdev, second_config, ws.path("second")));
    ASSERT_TRUE(second.wait_exit(tarn_start_timeout_ms)) << "second daemon still running";
    EXPECT_TRUE(WIFEXITED(second.exit_status));
    EXPECT_NE(0, WEXITSTATUS(second.exit_status));
    EXPECT_NE(std::string::npos, second.err().find("storage engine failed to start: status -16"))
        << second.err();
    EXPECT_EQ(std::string::npos, second.out().find("tarn: serving")) << second.out();

    /* The first daemon still owns the socket, and its data is untouched. */
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(data, read(&c, blob.handle_id, 0, 8192));
    tarn_client fresh;
    connect(&fresh);
    uint64_t size = 0;
    open(&fresh, blob.blob_id, &size);
    EXPECT_EQ(mib, size);
}

} // namespace
