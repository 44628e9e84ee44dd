// Environment start-up and DMA memory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "spdk/env.h"
#include "spdk/string.h"

namespace
{

// Checks the environment layer through its public calls: start and stop, DMA allocation, the tick
// counter and error texts. The allocation tests look at the returned address and contents, and one
// passes such buffers to direct file I/O. The tests share process-wide environment state, so the
// one that starts the environment also shuts it down.
TEST(EnvTest, InitFiniAndReinit)
{
    spdk_env_opts opts;
    spdk_env_opts_init(&opts);
    EXPECT_NE(opts.name, nullptr);
    EXPECT_EQ(opts.shm_id, -1);
    opts.name = "tarn";
    opts.no_huge = true;
    ASSERT_EQ(spdk_env_init(&opts), 0);
    EXPECT_EQ(spdk_env_init(&opts), -EALREADY);
    spdk_env_fini();
    EXPECT_EQ(spdk_env_init(nullptr), 0) << "re-initialisation after fini takes no options";
    spdk_env_fini();
}

TEST(EnvTest, DmaMemoryIsAlignedAsAsked)
{
    struct alloc_case {
        size_t size;
        size_t align;
        size_t expected_align;
    };
    // The third number is the least alignment expected. Small sizes get 64, sizes from 4096 up get
    // a page and 4 MiB gets 2 MiB, while a larger request wins, as with 8192 bytes at 65536. Size
    // 0 must still give a pointer.
    const alloc_case cases[] = {
        {1, 0, 64},           {100, 8, 64},          {512, 512, 512},
        {4096, 0, 4096},      {4096, 512, 4096},     {1 << 20, 4096, 4096},
        {8192, 65536, 65536}, {4 << 20, 0, 2 << 20}, {0, 0, 64},
    };
    for (const alloc_case &c : cases) {
        for (bool zeroed : {false, true}) {
            uint64_t phys = 0;
            void *buf = zeroed ? spdk_dma_zmalloc(c.size, c.align, &phys)
                               : spdk_dma_malloc(c.size, c.align, &phys);
            ASSERT_NE(buf, nullptr) << c.size << "/" << c.align;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(buf) % c.expected_align, 0u)
                << c.size << "/" << c.align;
            EXPECT_NE(phys, 0u);
            if (zeroed) {
                auto *bytes = static_cast<unsigned char *>(buf);
                for (size_t i = 0; i < c.size; i++) {
                    ASSERT_EQ(bytes[i], 0) << i;
                }
            }
            memset(buf, 0xa5, c.size); // the whole size is usable
            spdk_dma_free(buf);
        }
    }
}

TEST(EnvTest, BadAlignmentOrHugeSizeGivesNull)
{
    // 3 and 4097 are not powers of two. The size below would wrap past zero if rounded up to 4096.
    EXPECT_EQ(spdk_dma_malloc(4096, 3, nullptr), nullptr);
    EXPECT_EQ(spdk_dma_zmalloc(4096, 4097, nullptr), nullptr);
    EXPECT_EQ(spdk_dma_malloc(SIZE_MAX - 10, 4096, nullptr), nullptr);
    spdk_dma_free(nullptr);
}

TEST(EnvTest, GeneralAllocationsAreAligned)
{
    void *buf = spdk_zmalloc(1000, 256, nullptr, SPDK_ENV_SOCKET_ID_ANY, SPDK_MALLOC_DMA);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buf) % 256, 0u);
    spdk_free(buf);
}

TEST(EnvTest, DmaBufferServesODirect)
{
    scratch_dir scratch("tarn_env");
    ASSERT_FALSE(scratch.dir.empty());
    std::string path = scratch.path("direct");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0600);
    // Some file systems reject O_DIRECT with EINVAL, which says nothing about the buffers, so the
    // test is skipped.
    if (fd < 0 && errno == EINVAL) {
        GTEST_SKIP() << "file system without O_DIRECT";
    }
    ASSERT_GE(fd, 0) << spdk_strerror(errno);
    constexpr size_t len = 64 * 1024;
    // Direct I/O needs aligned memory; asking for alignment 0 checks that the default is enough.
    auto *out = static_cast<unsigned char *>(spdk_dma_malloc(len, 0, nullptr));
    auto *in = static_cast<unsigned char *>(spdk_dma_zmalloc(len, 0, nullptr));
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    for (size_t i = 0; i < len; i++) {
        out[i] = static_cast<unsigned char>(i * 7);
    }
    EXPECT_EQ(pwrite(fd, out, len, 0), static_cast<ssize_t>(len)) << spdk_strerror(errno);
    EXPECT_EQ(pread(fd, in, len, 0), static_cast<ssize_t>(len)) << spdk_strerror(errno);
    EXPECT_EQ(memcmp(in, out, len), 0);
    spdk_dma_free(out);
    spdk_dma_free(in);
    close(fd);
}

TEST(EnvTest, TicksAdvance)
{
    EXPECT_EQ(spdk_get_ticks_hz(), 1000000000u);
    uint64_t before = spdk_get_ticks();
    spdk_delay_us(1000);
    // At 1000000000 ticks a second, 1000 microseconds are 1000000 ticks, which is the rate divided
    // by 1000.
    EXPECT_GE(spdk_get_ticks() - before, spdk_get_ticks_hz() / 1000);
}

TEST(StringTest, StrerrorTakesEitherSign)
{
    EXPECT_STREQ(spdk_strerror(ENOENT), spdk_strerror(-ENOENT));
    EXPECT_NE(std::string(spdk_strerror(-EIO)).find("error"), std::string::npos);
    // INT32_MIN has no positive counterpart in 32 bits, so simply negating it would overflow.
    EXPECT_NE(spdk_strerror(INT32_MIN), nullptr);
    EXPECT_NE(spdk_strerror(123456), nullptr);
}

} // namespace
