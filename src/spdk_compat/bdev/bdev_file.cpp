/* The file bdev: opens an existing file or block device for exclusive use, finds its
 * geometry and picks the I/O engine (io_uring, or libaio where io_uring is missing). */
#include "file_disk.h"

#include "spdk/log.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

namespace
{

// The outcome of open_backing. The caller must close fd; direct tells whether O_DIRECT is in
// effect, which decides how strict settle_geometry is about the block size.
struct open_result {
    int fd;
    bool direct;
};

/* Opens read/write, with O_DIRECT when the file system takes it. A block device is opened
 * with O_EXCL, which the kernel refuses while another opener (or a mount) holds it. */
int open_backing(const char *path, bool is_block_device, open_result *out, bdev_problem *problem)
{
    // O_EXCL without O_CREAT has a defined meaning only for block devices, so a regular file is
    // opened without it and relies on lock_backing for exclusion.
    int flags = O_RDWR | O_CLOEXEC | (is_block_device ? O_EXCL : 0);
    int fd = open(path, flags | O_DIRECT);
    // Taken before the retry, since a successful buffered open would also leave fd non-negative.
    // Only EINVAL, the answer of a file system without O_DIRECT support, leads to the retry;
    // errors such as EBUSY are reported as they are.
    bool direct = fd >= 0;
    if (fd < 0 && errno == EINVAL) {
        fd = open(path, flags);
    }
    if (fd < 0) {
        int err = errno;
        bdev_problem_set(problem,
                         err == EBUSY ? "%s is in use by another opener" : "cannot open %s: %s",
                         path, strerror(err));
        return -err;
    }
    out->fd = fd;
    out->direct = direct;
    return 0;
}

/* A whole-file write lock on the open file description: held as long as the descriptor is
 * open, and refused to any other opener, in this process or another. */
int lock_backing(int fd, const char *path, bdev_problem *problem)
{
    // Zeroing matters: l_start 0 with l_len 0 covers the file to its end however far it grows, and
    // open file description locks require l_pid to be 0.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) {
        return 0;
    }
    int err = errno;
    // Either errno may signal a conflicting lock, so both become -EBUSY. F_OFD_SETLK does not wait
    // for the holder to let go.
    if (err == EAGAIN || err == EACCES) {
        bdev_problem_set(problem, "%s is locked by another user of the file", path);
        return -EBUSY;
    }
    bdev_problem_set(problem, "cannot lock %s: %s", path, strerror(err));
    return -err;
}

/* The block size O_DIRECT needs: the device's logical block size, or the file system's
 * direct I/O offset alignment for a regular file (512 when the kernel does not say). */
uint32_t detected_block_size(int fd, bool is_block_device, bool direct)
{
    if (is_block_device) {
        int logical = 0;
        if (ioctl(fd, BLKSSZGET, &logical) == 0 && logical > 0) {
            return static_cast<uint32_t>(logical);
        }
        return 512;
    }
#ifdef STATX_DIOALIGN
    struct statx stx = {};
    // statx can succeed without filling in the alignment, so the mask bit is checked as well. An
    // alignment of 4096 is returned as it is; one of 512 or less falls through to 512, the
    // smallest block size accepted here.
    if (direct && statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &stx) == 0 &&
        (stx.stx_mask & STATX_DIOALIGN) != 0 && stx.stx_dio_offset_align > 512) {
        return stx.stx_dio_offset_align;
    }
#else
    (void)direct;
#endif
    return 512;
}

int backing_size(int fd, const struct stat &st, uint64_t *bytes)
{
    // st_size does not give the capacity of a block device, so the kernel is asked for it. For a
    // regular file the size is the one stat saw, and the bdev keeps the block count derived from
    // it.
    if (S_ISBLK(st.st_mode)) {
        return ioctl(fd, BLKGETSIZE64, bytes) == 0 ? 0 : -errno;
    }
    *bytes = static_cast<uint64_t>(st.st_size);
    return 0;
}

/* io_uring is preferred for both modules; each falls back to the other engine at run time. */
int pick_engine(file_engine wanted, file_engine *engine, bdev_problem *problem)
{
    bool uring = file_uring_available();
    bool aio = file_aio_available();
    if (!uring && !aio) {
        bdev_problem_set(problem, "neither io_uring nor libaio is available in this kernel");
        return -ENOTSUP;
    }
    // The wanted engine is used whenever it is available. At least one engine exists past the
    // check above, so the fallback is usable: asking for aio where only io_uring works gives
    // io_uring.
    if (wanted == file_engine::uring) {
        *engine = uring ? file_engine::uring : file_engine::aio;
    } else {
        *engine = aio ? file_engine::aio : file_engine::uring;
    }
    return 0;
}

struct geometry {
    uint32_t block_size;
    uint64_t num_blocks;
};

int settle_geometry(const char *path, int fd, const struct stat &st, bool direct,
                    uint64_t wanted_block_size, geometry *g, bdev_problem *problem)
{
    bool is_blk = S_ISBLK(st.st_mode);
    uint32_t device_block = detected_block_size(fd, is_blk, direct);
    // A wanted size of 0 means the detected one is used.
    uint64_t block_size = wanted_block_size != 0 ? wanted_block_size : device_block;
    if (!bdev_block_size_valid(block_size)) {
        bdev_problem_set(problem, "block_size %lu is not a power of two from 512 to 65536",
                         (unsigned long)block_size);
        return -EINVAL;
    }
    // Direct I/O in smaller units would be misaligned: 512 is refused on a device with 4096-byte
    // logical blocks, while 8192 is accepted.
    if (block_size < device_block && (is_blk || direct)) {
        bdev_problem_set(problem, "block_size %lu is smaller than the block size %u of %s",
                         (unsigned long)block_size, device_block, path);
        return -EINVAL;
    }
    uint64_t bytes = 0;
    int rc = backing_size(fd, st, &bytes);
    if (rc != 0) {
        bdev_problem_set(problem, "cannot read the size of %s: %s", path, strerror(-rc));
        return rc;
    }
    // Guarantees at least one block, which bdev_register insists on.
    if (bytes < block_size) {
        bdev_problem_set(problem, "%s holds less than one block of %lu bytes", path,
                         (unsigned long)block_size);
        return -EINVAL;
    }
    g->block_size = static_cast<uint32_t>(block_size);
    // A trailing partial block is left out: 10000 bytes in blocks of 4096 give 2 blocks, and the
    // last 1808 bytes are out of reach.
    g->num_blocks = bytes / block_size;
    return 0;
}

void file_destruct(struct spdk_bdev *bdev)
{
    auto *disk = static_cast<file_disk *>(bdev->module_ctx);
    if (disk != nullptr) {
        close(disk->fd); /* also drops the lock */
        delete disk;
    }
}

// On success the caller owns *out, which holds the open, locked descriptor. The type check and
// engine choice come before the open, so their failures have nothing to undo; later failures share
// one close, which also releases the lock.
int open_disk(const char *path, uint64_t block_size, file_engine wanted, file_disk **out,
              geometry *g, bdev_problem *problem)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        int err = errno;
        bdev_problem_set(problem, err == ENOENT ? "file %s does not exist" : "cannot stat %s: %s",
                         path, strerror(err));
        return -err;
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        bdev_problem_set(problem, "%s is neither a regular file nor a block device", path);
        return -EINVAL;
    }
    file_engine engine;
    int rc = pick_engine(wanted, &engine, problem);
    if (rc != 0) {
        return rc;
    }
    open_result opened = {};
    rc = open_backing(path, S_ISBLK(st.st_mode), &opened, problem);
    if (rc != 0) {
        return rc;
    }
    rc = lock_backing(opened.fd, path, problem);
    // Each step runs only if the earlier ones succeeded, so the first error code and its message
    // are kept. A null disk with rc still 0 can then only mean that the allocation failed.
    rc = rc ? rc : settle_geometry(path, opened.fd, st, opened.direct, block_size, g, problem);
    auto *disk = rc ? nullptr : new (std::nothrow) file_disk{};
    if (rc == 0 && disk == nullptr) {
        bdev_problem_set(problem, "out of memory");
        rc = -ENOMEM;
    }
    if (rc != 0) {
        close(opened.fd);
        return rc;
    }
    disk->fd = opened.fd;
    disk->is_block_device = S_ISBLK(st.st_mode);
    disk->direct = opened.direct;
    disk->engine = engine;
    *out = disk;
    return 0;
}

} // namespace

int bdev_file_create(const char *name, const char *filename, uint64_t block_size,
                     file_engine engine, const char *module_name, bdev_problem *problem)
{
    file_disk *disk = nullptr;
    geometry g = {};
    int rc = open_disk(filename, block_size, engine, &disk, &g, problem);
    if (rc != 0) {
        return rc;
    }
    auto *bdev = new (std::nothrow) spdk_bdev{};
    if (bdev == nullptr) {
        // No bdev holds the disk yet, so it is released by hand; once module_ctx is set,
        // file_destruct does this.
        close(disk->fd);
        delete disk;
        bdev_problem_set(problem, "out of memory");
        return -ENOMEM;
    }
    bdev->name = name;
    bdev->block_size = g.block_size;
    bdev->num_blocks = g.num_blocks;
    // Chosen from the engine that pick_engine settled on, which may differ from the one requested.
    bdev->ops = disk->engine == file_engine::uring ? &file_uring_ops : &file_aio_ops;
    // Only the pointer is stored, so the string must outlive the bdev; name is copied into a
    // std::string.
    bdev->module_name = module_name;
    bdev->module_ctx = disk;
    bdev->from_config = true;
    rc = bdev_register(bdev);
    if (rc != 0) {
        bdev_problem_set(
            problem, rc == -EEXIST ? "a bdev named %s exists already" : "cannot register bdev %s",
            name);
        // A refused bdev never reached the registry, so io_device_gone will not run for it and
        // both the disk and the record are freed here.
        file_destruct(bdev);
        delete bdev;
        return rc;
    }
    SPDK_NOTICELOG("bdev %s: %s, %lu blocks of %u bytes, %s, %s\n", name, filename,
                   (unsigned long)g.num_blocks, g.block_size,
                   disk->direct ? "O_DIRECT" : "buffered", bdev->ops->engine_name);
    return 0;
}

// Gives other source files access to file_destruct, which is local to this one.
void file_bdev_destruct(struct spdk_bdev *bdev)
{
    file_destruct(bdev);
}
