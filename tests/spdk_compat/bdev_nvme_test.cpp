// The NVMe mapping onto the kernel's namespace block devices, on a made-up sysfs tree whose
// "block devices" are regular files.
#include "bdev_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bdev_nvme_paths.h"
#include "file_disk.h"
#include "spdk/env.h"

using namespace tarn::test;

namespace
{

class nvme_bdev : public bdev_fixture
{
  protected:
    void SetUp() override
    {
        // Either interface is enough. The skip comes before any directory or file is made.
        if (!file_uring_available() && !file_aio_available()) {
            GTEST_SKIP() << "neither io_uring nor libaio is available";
        }
        bdev_fixture::SetUp();
        sys_ = dir_ + "/sys";
        dev_ = dir_ + "/dev";
        mkdirs(dev_);
        mkdirs(sys_ + "/bus/pci/drivers/nvme");
        mkdirs(sys_ + "/bus/pci/drivers/vfio-pci");
        // The first controller is one the module can attach, with two namespaces. The second is
        // bound to vfio-pci and has none, which serves the refusal test.
        add_controller("0000:00:04.0", "nvme", "nvme0", {"nvme0n1", "nvme0n2"});
        add_controller("0000:00:05.0", "vfio-pci", "nvme1", {});
        bdev_nvme_set_paths(sys_.c_str(), dev_.c_str());
    }

    void TearDown() override
    {
        bdev_fixture::TearDown();
        // The paths are set by a free function and outlast this fixture object, so the defaults
        // are put back for later tests in the same process.
        bdev_nvme_set_paths("/sys", "/dev");
    }

    // Creates missing parents and accepts a directory that already exists. The path goes to a
    // shell inside single quotes, so it must not contain one.
    static void mkdirs(const std::string &path)
    {
        std::string cmd = "mkdir -p '" + path + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Builds one PCI device directory holding nvme/<ctrl>/<namespace>, plus a regular file of the
    // same namespace name under dev_ to act as its block device.
    void add_controller(const std::string &addr, const char *driver, const char *ctrl,
                        std::initializer_list<const char *> namespaces)
    {
        std::string dev_dir = sys_ + "/bus/pci/devices/" + addr;
        mkdirs(dev_dir + "/nvme/" + ctrl);
        std::string target = sys_ + "/bus/pci/drivers/" + driver;
        // The driver binding is expressed by where this link points. The device directory must
        // exist first, which the mkdirs call above ensures.
        ASSERT_EQ(symlink(target.c_str(), (dev_dir + "/driver").c_str()), 0);
        for (const char *ns : namespaces) {
            mkdirs(dev_dir + "/nvme/" + ctrl + "/" + ns);
            int fd = open((dev_ + "/" + ns).c_str(), O_CREAT | O_RDWR, 0600);
            ASSERT_GE(fd, 0);
            // Gives the empty file its 1 MiB size, which the first test compares with the bdev's
            // capacity.
            ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
            close(fd);
        }
    }

    static std::string attach(const char *name, const char *trtype, const char *traddr)
    {
        return std::string(R"({"method":"bdev_nvme_attach_controller","params":{"name":")") + name +
               R"(","trtype":")" + trtype + R"(","traddr":")" + traddr +
               R"(","adrfam":"IPv4","prchk_reftag":false}})";
    }

    std::string sys_, dev_;
};

TEST_F(nvme_bdev, NamespacesBecomeNameNThenNumber)
{
    ASSERT_EQ(load_text(bdev_config(attach("Nvme0", "PCIe", "0000:00:04.0"))), 0);
    spdk_bdev *n1 = spdk_bdev_get_by_name("Nvme0n1");
    ASSERT_NE(n1, nullptr);
    EXPECT_NE(spdk_bdev_get_by_name("Nvme0n2"), nullptr);
    // Compares the product, so the test holds whatever block size the module picks.
    EXPECT_EQ(spdk_bdev_get_num_blocks(n1) * spdk_bdev_get_block_size(n1), 1u << 20);

    open_bdev o("Nvme0n1", *threads_);
    ASSERT_NE(o.ch, nullptr);
    void *buf = spdk_dma_zmalloc(4096, 4096, nullptr);
    io_result w;
    // The 4096-byte buffer is 8 blocks of 512 bytes or 1 block of 4096.
    uint32_t blocks = 4096 / spdk_bdev_get_block_size(n1);
    ASSERT_EQ(spdk_bdev_write_blocks(o.desc, o.ch, buf, 0, blocks, io_result_cb, &w), 0);
    EXPECT_TRUE(wait_io(w));
    spdk_dma_free(buf);
}

TEST_F(nvme_bdev, DetachRemovesEveryNamespace)
{
    // The transport is in lower case and the address lacks its PCI domain, yet both must lead to
    // the controller at 0000:00:04.0.
    ASSERT_EQ(load_text(bdev_config(attach("Nvme0", "pcie", "00:04.0"))), 0);
    ASSERT_NE(spdk_bdev_get_by_name("Nvme0n2"), nullptr);
    ASSERT_EQ(load_text(bdev_config(
                  R"({"method":"bdev_nvme_detach_controller","params":{"name":"Nvme0"}})")),
              0);
    EXPECT_EQ(spdk_bdev_get_by_name("Nvme0n1"), nullptr);
    EXPECT_EQ(spdk_bdev_get_by_name("Nvme0n2"), nullptr);
    // Attached again under the same name: the devices were released.
    EXPECT_EQ(load_text(bdev_config(attach("Nvme0", "PCIe", "0000:00:04.0"))), 0);
}

TEST_F(nvme_bdev, Refusals)
{
    struct refusal {
        std::string entry;
        int rc;
        const char *line;
    };
    // Device 05.0 exists but is bound to another driver, while 06.0 was never created; both give
    // -ENODEV, and only the log line tells them apart.
    const refusal cases[] = {
        {attach("Nvme1", "PCIe", "0000:00:05.0"), -ENODEV, "not bound to the kernel nvme driver"},
        {attach("Nvme2", "PCIe", "0000:00:06.0"), -ENODEV, "no PCI device at 0000:00:06.0"},
        {attach("Nvme3", "RDMA", "0000:00:04.0"), -ENOTSUP, "transport RDMA is not supported"},
        {R"({"method":"bdev_nvme_attach_controller","params":{"name":"N","trtype":"PCIe"}})",
         -EINVAL, "parameter \"traddr\" is missing"},
        {R"({"method":"bdev_nvme_detach_controller","params":{"name":"Nvme9"}})", -ENODEV,
         "no controller named Nvme9"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(load_text(bdev_config(c.entry)), c.rc);
        // The expected texts all differ, so a message logged by an earlier case cannot satisfy a
        // later one.
        EXPECT_TRUE(log_has(SPDK_LOG_ERROR, c.line)) << c.line;
    }
}

} // namespace
