/* The blobstore: blobs of clusters on a block device, with metadata and I/O channels. */
#ifndef SPDK_BLOB_H
#define SPDK_BLOB_H

#include "spdk/stdinc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares a callback-driven interface in which a blobstore runs on a table of device functions
   and hands out blobs. Control goes from spdk_bs_init or spdk_bs_load, whose callback delivers the
   store, to creating a blob by id, opening that id for a handle, and doing I/O through the handle
   and a channel. These operations return void, so a result reaches the caller only as the bserrno
   of its callback, next to the cb_arg it supplied. Option structs are filled by their init
   functions first and then adjusted by the caller. */
typedef uint64_t spdk_blob_id;
/* The cast turns -1 into the largest 64-bit value, 18446744073709551615, so 0 is not the marker
   for "no blob". */
#define SPDK_BLOBID_INVALID ((uint64_t)-1)
#define SPDK_BLOBSTORE_TYPE_LENGTH 16

/* The default is value 0, so a zeroed options struct selects it. */
enum blob_clear_method {
    BLOB_CLEAR_WITH_DEFAULT,
    BLOB_CLEAR_WITH_NONE,
    BLOB_CLEAR_WITH_UNMAP,
    BLOB_CLEAR_WITH_WRITE_ZEROES,
};

/* This enum has no default entry, and its zero value is unmap. NONE is 2 here but 1 in
   blob_clear_method, so values must not be carried from one enum to the other. */
enum bs_clear_method {
    BS_CLEAR_WITH_UNMAP,
    BS_CLEAR_WITH_WRITE_ZEROES,
    BS_CLEAR_WITH_NONE,
};

struct spdk_blob_store;
struct spdk_io_channel;
struct spdk_blob;
struct spdk_bdev;

typedef void (*spdk_bs_op_complete)(void *cb_arg, int bserrno);
/* This callback is where the caller obtains bs, since the calls that take it return nothing. */
typedef void (*spdk_bs_op_with_handle_complete)(void *cb_arg, struct spdk_blob_store *bs,
                                                int bserrno);
typedef void (*spdk_blob_op_complete)(void *cb_arg, int bserrno);
/* Delivers an id, not a handle: the blob must still be opened before it can be read, written or
   resized. */
typedef void (*spdk_blob_op_with_id_complete)(void *cb_arg, spdk_blob_id blobid, int bserrno);
typedef void (*spdk_blob_op_with_handle_complete)(void *cb_arg, struct spdk_blob *blb,
                                                  int bserrno);

/* Device interface the blobstore runs on. */
typedef void (*spdk_bs_dev_cpl)(struct spdk_io_channel *channel, void *cb_arg, int bserrno);

/* Carries what a device needs to finish a request: it calls cb_fn with the channel and cb_arg held
   here, adding only the status. */
struct spdk_bs_dev_cb_args {
    spdk_bs_dev_cpl cb_fn;
    struct spdk_io_channel *channel;
    void *cb_arg;
};

/* Each function receives dev itself, so an implementation can embed this struct in a larger one
   and find its own state from the pointer. */
struct spdk_bs_dev {
    struct spdk_io_channel *(*create_channel)(struct spdk_bs_dev *dev);
    void (*destroy_channel)(struct spdk_bs_dev *dev, struct spdk_io_channel *channel);
    void (*destroy)(struct spdk_bs_dev *dev);
    /* lba and lba_count are in blocks of blocklen bytes: with 512-byte blocks, a count of 8 moves
       4096 bytes. */
    void (*read)(struct spdk_bs_dev *dev, struct spdk_io_channel *channel, void *payload,
                 uint64_t lba, uint32_t lba_count, struct spdk_bs_dev_cb_args *cb_args);
    void (*write)(struct spdk_bs_dev *dev, struct spdk_io_channel *channel, void *payload,
                  uint64_t lba, uint32_t lba_count, struct spdk_bs_dev_cb_args *cb_args);
    void (*readv)(struct spdk_bs_dev *dev, struct spdk_io_channel *channel, struct iovec *iov,
                  int iovcnt, uint64_t lba, uint32_t lba_count,
                  struct spdk_bs_dev_cb_args *cb_args);
    void (*writev)(struct spdk_bs_dev *dev, struct spdk_io_channel *channel, struct iovec *iov,
                   int iovcnt, uint64_t lba, uint32_t lba_count,
                   struct spdk_bs_dev_cb_args *cb_args);
    void (*flush)(struct spdk_bs_dev *dev, struct spdk_io_channel *channel,
                  struct spdk_bs_dev_cb_args *cb_args);
    /* No payload is passed, and the count is 64 bits wide, unlike the 32-bit count of reads and
       writes, so one call can span a very large range. */
    void (*write_zeroes)(struct spdk_bs_dev *dev, struct spdk_io_channel *channel, uint64_t lba,
                         uint64_t lba_count, struct spdk_bs_dev_cb_args *cb_args);
    void (*unmap)(struct spdk_bs_dev *dev, struct spdk_io_channel *channel, uint64_t lba,
                  uint64_t lba_count, struct spdk_bs_dev_cb_args *cb_args);
    struct spdk_bdev *(*get_base_bdev)(struct spdk_bs_dev *dev);

    /* Capacity in bytes is blockcnt times blocklen: 2097152 blocks of 512 bytes make 1 GiB. */
    uint64_t blockcnt;
    uint32_t blocklen; /* bytes */
};

struct spdk_bs_type {
    /* A fixed 16-byte field; a 16-character type fills it and leaves no room for a terminator. */
    char bstype[SPDK_BLOBSTORE_TYPE_LENGTH];
};

struct spdk_bs_opts {
    uint32_t cluster_sz;          /* bytes; a multiple of the 4 KiB page */
    uint32_t num_md_pages;        /* metadata pages reserved at init */
    uint32_t max_md_ops;
    uint32_t max_channel_ops;     /* operations in flight per I/O channel */
    enum bs_clear_method clear_method;
    struct spdk_bs_type bstype;
    spdk_blob_op_with_handle_complete iter_cb_fn;
    void *iter_cb_arg;
    /* Tells the library how large the caller's struct is, so that the two can agree on which
       fields are present. */
    size_t opts_size;
    bool force_recover;
};

struct spdk_blob_opts {
    /* Counted in clusters, not bytes: 4 clusters of 1 MiB give a 4 MiB blob. */
    uint64_t num_clusters;
    bool thin_provision;
    enum blob_clear_method clear_method;
    bool use_extent_table;
    size_t opts_size;
};

struct spdk_blob_open_opts {
    enum blob_clear_method clear_method;
    size_t opts_size;
};

/* Call this before setting individual fields, so that the untouched ones hold defaults. */
void spdk_bs_opts_init(struct spdk_bs_opts *opts, size_t opts_size);
/* Creates a new blobstore on the device, whereas spdk_bs_load opens one that is already there. */
void spdk_bs_init(struct spdk_bs_dev *dev, struct spdk_bs_opts *opts,
                  spdk_bs_op_with_handle_complete cb_fn, void *cb_arg);
void spdk_bs_load(struct spdk_bs_dev *dev, struct spdk_bs_opts *opts,
                  spdk_bs_op_with_handle_complete cb_fn, void *cb_arg);
void spdk_bs_unload(struct spdk_blob_store *bs, spdk_bs_op_complete cb_fn, void *cb_arg);
/* Gives up the stored blobstore, while spdk_bs_unload leaves it on the device for a later load. */
void spdk_bs_destroy(struct spdk_blob_store *bs, spdk_bs_op_complete cb_fn, void *cb_arg);

uint64_t spdk_bs_get_cluster_size(struct spdk_blob_store *bs);
uint64_t spdk_bs_get_page_size(struct spdk_blob_store *bs);
/* This is the unit of offset and length in spdk_blob_io_read and spdk_blob_io_write, so byte
   positions must be divided by it first. */
uint64_t spdk_bs_get_io_unit_size(struct spdk_blob_store *bs);
uint64_t spdk_bs_free_cluster_count(struct spdk_blob_store *bs);
uint64_t spdk_bs_total_data_cluster_count(struct spdk_blob_store *bs);

/* Blob I/O needs a channel from here; give it back with spdk_bs_free_io_channel. */
struct spdk_io_channel *spdk_bs_alloc_io_channel(struct spdk_blob_store *bs);
void spdk_bs_free_io_channel(struct spdk_io_channel *channel);

void spdk_blob_opts_init(struct spdk_blob_opts *opts, size_t opts_size);
void spdk_bs_create_blob_ext(struct spdk_blob_store *bs, const struct spdk_blob_opts *opts,
                             spdk_blob_op_with_id_complete cb_fn, void *cb_arg);
void spdk_blob_open_opts_init(struct spdk_blob_open_opts *opts, size_t opts_size);
void spdk_bs_open_blob(struct spdk_blob_store *bs, spdk_blob_id blobid,
                       spdk_blob_op_with_handle_complete cb_fn, void *cb_arg);
void spdk_bs_open_blob_ext(struct spdk_blob_store *bs, spdk_blob_id blobid,
                           struct spdk_blob_open_opts *opts,
                           spdk_blob_op_with_handle_complete cb_fn, void *cb_arg);
void spdk_bs_delete_blob(struct spdk_blob_store *bs, spdk_blob_id blobid,
                         spdk_blob_op_complete cb_fn, void *cb_arg);

spdk_blob_id spdk_blob_get_id(struct spdk_blob *blob);
uint64_t spdk_blob_get_num_clusters(struct spdk_blob *blob);
/* sz is the new total in clusters, not an increment. The new size becomes durable with
   spdk_blob_sync_md. */
void spdk_blob_resize(struct spdk_blob *blob, uint64_t sz, spdk_blob_op_complete cb_fn,
                      void *cb_arg);
void spdk_blob_sync_md(struct spdk_blob *blob, spdk_blob_op_complete cb_fn, void *cb_arg);
void spdk_blob_close(struct spdk_blob *blob, spdk_blob_op_complete cb_fn, void *cb_arg);

/* offset and length are in I/O units. */
void spdk_blob_io_read(struct spdk_blob *blob, struct spdk_io_channel *channel, void *payload,
                       uint64_t offset, uint64_t length, spdk_blob_op_complete cb_fn,
                       void *cb_arg);
void spdk_blob_io_write(struct spdk_blob *blob, struct spdk_io_channel *channel, void *payload,
                        uint64_t offset, uint64_t length, spdk_blob_op_complete cb_fn,
                        void *cb_arg);

#ifdef __cplusplus
}
#endif

#endif /* SPDK_BLOB_H */
