// Buffers for metadata page writes. Every create, sync and delete writes one page from a buffer
// that is free again once the write completes; keeping a few such pages saves an aligned
// allocation (and, in a heap that grows, the first touch of fresh memory) per operation.
#include <cstring>

#include "spdk/env.h"
#include "store_internal.h"

namespace tarn::blob
{

namespace
{

// Enough for the writes one burst of callers keeps in flight; past that, pages go back.
constexpr uint32_t max_spare_pages = 64;

} // namespace

void *md_pages_alloc(spdk_blob_store *bs, uint64_t pages)
{
    if (pages != 1 || bs->md_pages_spare == nullptr) {
        return spdk_dma_zmalloc(pages * page_bytes, page_bytes, nullptr);
    }
    void *page = bs->md_pages_spare;
    std::memcpy(&bs->md_pages_spare, page, sizeof(void *));
    bs->md_pages_spare_count--;
    std::memset(page, 0, page_bytes);
    return page;
}

void md_pages_free(spdk_blob_store *bs, void *buf, uint64_t pages)
{
    if (pages != 1 || bs->md_pages_spare_count >= max_spare_pages) {
        spdk_dma_free(buf);
        return;
    }
    std::memcpy(buf, &bs->md_pages_spare, sizeof(void *));
    bs->md_pages_spare = buf;
    bs->md_pages_spare_count++;
}

void md_pages_spares_free(spdk_blob_store *bs)
{
    while (bs->md_pages_spare != nullptr) {
        void *page = bs->md_pages_spare;
        std::memcpy(&bs->md_pages_spare, page, sizeof(void *));
        spdk_dma_free(page);
    }
    bs->md_pages_spare_count = 0;
}

} // namespace tarn::blob
