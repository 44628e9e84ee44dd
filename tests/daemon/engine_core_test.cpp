/* The engine's concurrency core driven step by step on one thread: the staging pools
 * (engine_io_pool.cpp), the order of overlapping writes (engine_write_order.cpp) and a handle's
 * holds (engine_handle_hold.cpp). The three sources are built into this binary without the rest
 * of the engine or the layer; the few calls they make outside themselves land in the stand-ins
 * below, which record them. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/engine_io_pool.h"
#include "daemon/engine_ops.h"
#include "daemon/engine_write_order.h"
#include "daemon/spdk_engine.h"
#include "spdk/env.h"

/* ---- Stand-ins for the engine and the layer --------------------------------------------- */

struct tarn_spdk_io_engine g_engine;

namespace
{

/* Every live DMA buffer and its size; `dma_fail_countdown` > 0 makes that allocation (counted
 * from 1) fail. */
std::map<void *, size_t> g_dma_live;
// One entry for each allocation attempt, failed ones included, so its size tells how many attempts
// were made.
std::vector<size_t> g_dma_align;
int g_dma_fail_countdown = 0;

// A message the code under test sent. It is only recorded and never run, so a test can check
// target, function and context.
struct sent_msg {
    const struct spdk_thread *thread;
    spdk_msg_fn fn;
    void *ctx;
};
std::vector<sent_msg> g_sent;
// Any value but 0 makes sends fail with it, and a failed send leaves no entry in g_sent.
int g_send_rc = 0;

// An error answer to a request. The request pointer is only compared, so it may point at something
// that is no request.
struct err_answer {
    struct tarn_req *req;
    int status;
};
std::vector<err_answer> g_err_answers;

// Only the address counts: it serves as a thread pointer that is compared and never dereferenced.
int g_md_thread_tag;
struct tarn_io_thread g_md_slot;

} // namespace

void *spdk_dma_malloc(size_t size, size_t align, uint64_t *phys_addr)
{
    (void)phys_addr;
    g_dma_align.push_back(align);
    // With a countdown of 3, the first two calls lower it to 2 and 1 and succeed, and the third
    // reaches 0 and fails. It then stays at 0, so later calls succeed again.
    if (g_dma_fail_countdown > 0 && --g_dma_fail_countdown == 0) {
        return nullptr;
    }
    void *buf = aligned_alloc(align, size);
    g_dma_live[buf] = size;
    return buf;
}

void spdk_dma_free(void *buf)
{
    // erase returns 0 for a pointer that was already freed or never handed out. The assertion then
    // leaves the function before free() sees it.
    ASSERT_EQ(g_dma_live.erase(buf), 1u) << "freed a buffer that is not live";
    free(buf);
}

int spdk_thread_send_msg(const struct spdk_thread *thread, spdk_msg_fn fn, void *ctx)
{
    // Checked before recording, so a send either fails or shows up in g_sent, never both.
    if (g_send_rc != 0) {
        return g_send_rc;
    }
    g_sent.push_back({thread, fn, ctx});
    return 0;
}

/* The engine's waking send, without threads to wake: only the recording above. */
int engine_send_msg(struct spdk_thread *thread, spdk_msg_fn fn, void *ctx)
{
    return spdk_thread_send_msg(thread, fn, ctx);
}

struct tarn_io_thread *get_md_thread()
{
    // Gives the same pointer on every call, which lets a test compare it with the thread of a
    // recorded message.
    g_md_slot.thread = reinterpret_cast<struct spdk_thread *>(&g_md_thread_tag);
    return &g_md_slot;
}

/* Only its address is used: the test checks that the parked close is what gets sent. */
void do_blob_close(void *ctx)
{
    (void)ctx;
    // Sent messages are not run here, so reaching this body means the close was called directly on
    // the caller's thread.
    ADD_FAILURE() << "the close runs on the metadata thread, not in this test";
}

void engine_push_err_resp_at(struct tarn_req *req, int status, const char *file, int line)
{
    (void)file;
    (void)line;
    g_err_answers.push_back({req, status});
}

namespace
{

/* ---- Staging pools ---------------------------------------------------------------------- */

constexpr uint64_t io_unit_bytes = 8192; /* above the 4 KiB floor, so the pool must use it */

/* One scripted step on the pool. */
enum class pool_op {
    get,        /* claim `name` for `span_bytes` */
    put,        /* give back the buffer of `name` */
    fill_small, /* claim every small buffer (names s0, s1, ...), each granted at once */
    fill_large, /* claim every large buffer (names L0, L1, ...), each granted at once */
};

// One step with its expected outcome. Fields that do not belong to the step's operation are
// ignored; the helpers below fill them with neutral values.
struct pool_step {
    pool_op op;
    const char *name;
    uint64_t span_bytes;
    /* get: granted at once, and from which class; a claim that waits has neither. */
    bool granted_now;
    bool expect_large;
    /* get: the request gives its buffer back from inside its grant (a request that fails
     * right after being granted). */
    bool put_on_grant;
    /* put: the claims granted by it, in order, comma-separated. */
    const char *grants;
};

struct pool_case {
    const char *name;
    std::vector<pool_step> steps;
};

// The span of an ordinary small request, not the size of a small buffer; that is
// staging_small_bytes.
constexpr uint64_t small_bytes = 4096;
// Fills a large buffer completely.
constexpr uint64_t large_bytes = dma_buf_bytes;

pool_step get_step(const char *name, uint64_t span, bool now, bool large = false)
{
    return {pool_op::get, name, span, now, large, false, ""};
}
pool_step put_step(const char *name, const char *grants = "")
{
    return {pool_op::put, name, 0, false, false, false, grants};
}
pool_step fill(pool_op op)
{
    return {op, "", 0, false, false, false, ""};
}

// A claim with the test's own view of it. `waiting` is set from the result of io_pool_get and
// cleared by the grant callback, so the two can be checked against each other.
struct named_claim {
    std::string name;
    struct staging_claim claim;
    bool waiting;
    bool put_on_grant;
};

// Plays a scripted list of claims and returns against a real pool and checks the pool's rules
// after each step. The pool is created once and shared by all cases, so each case must hand back
// what it took.
class StagingPool : public testing::TestWithParam<pool_case>
{
  protected:
    static void SetUpTestSuite()
    {
        // Has to be set before the pool is created, because the buffers' alignment follows from
        // it.
        g_engine.io_unit_size = io_unit_bytes;
        ASSERT_EQ(engine_io_pool_create(&slot_), 0);
        ASSERT_NE(slot_.io_pool, nullptr);
    }

    /* The claims are kept at fixed addresses: the pool links the waiting ones. */
    named_claim &add(const std::string &name, uint64_t span)
    {
        // Growing the vector moves only the pointers, never the claims. make_unique also zeroes
        // the plain members, so a new claim starts with no buffer and not waiting.
        claims_.push_back(std::make_unique<named_claim>());
        named_claim &c = *claims_.back();
        c.name = name;
        c.claim.span_bytes = span;
        c.claim.granted_fn = on_granted;
        c.claim.owner = this;
        return c;
    }

    // The first match wins, so a case must not use a name twice if it later puts it.
    named_claim &find(const std::string &name)
    {
        for (auto &c : claims_) {
            if (c->name == name) {
                return *c;
            }
        }
        ADD_FAILURE() << "no claim " << name;
        return *claims_.front();
    }

    // Called by the pool for a claim that had to wait, from within the io_pool_put that freed the
    // buffer. A claim served at once does not come through here.
    static void on_granted(struct staging_claim *claim)
    {
        auto *self = static_cast<StagingPool *>(claim->owner);
        // A put made inside a grant may free a buffer for the next waiter. The pool has to deliver
        // that grant after this callback returns; called from within it, the depth would be 1
        // here. This keeps the stack flat however many waiters fail in a row.
        EXPECT_EQ(self->grant_depth_, 0) << "grants nested";
        ++self->grant_depth_;
        // The claim carries only a pointer to the fixture, so its wrapper is found by address.
        for (auto &c : self->claims_) {
            if (&c->claim != claim) {
                continue;
            }
            EXPECT_TRUE(c->waiting) << c->name << " granted without waiting";
            EXPECT_NE(claim->buf, nullptr);
            c->waiting = false;
            // Recorded before the possible put below, so the list shows the true order of grants.
            self->granted_.push_back(c->name);
            if (c->put_on_grant) {
                io_pool_put(slot_.io_pool, claim);
            }
        }
        --self->grant_depth_;
    }

    void run(const pool_step &step)
    {
        switch (step.op) {
        case pool_op::get: {
            named_claim &c = add(step.name, step.span_bytes);
            c.put_on_grant = step.put_on_grant;
            // True means the buffer is already in the claim. False means the claim is queued and
            // the callback will deliver it later.
            const bool now = io_pool_get(slot_.io_pool, &c.claim);
            c.waiting = !now;
            // A fatal failure leaves only this function; the test body looks for it after each
            // step and stops the case.
            ASSERT_EQ(now, step.granted_now) << step.name;
            if (now) {
                EXPECT_EQ(c.claim.large, step.expect_large) << step.name;
            }
            break;
        }
        case pool_op::put: {
            // Emptied first, so the list holds just the grants caused by this put, including those
            // that follow from a buffer given back inside a grant.
            granted_.clear();
            named_claim &c = find(step.name);
            ASSERT_NE(c.claim.buf, nullptr) << step.name << " holds no buffer";
            io_pool_put(slot_.io_pool, &c.claim);
            std::string got;
            for (const auto &n : granted_) {
                // Grants of a and then b become "a,b". No grant leaves the string empty, which is
                // the default expectation of put_step.
                got += (got.empty() ? "" : ",") + n;
            }
            EXPECT_EQ(got, step.grants) << "put " << step.name;
            break;
        }
        case pool_op::fill_small:
        case pool_op::fill_large: {
            const bool large = step.op == pool_op::fill_large;
            const uint32_t count = large ? staging_large_count : staging_small_count;
            for (uint32_t i = 0; i < count; ++i) {
                const std::string name = (large ? "L" : "s") + std::to_string(i);
                named_claim &c = add(name, large ? large_bytes : small_bytes);
                // The buffers stay claimed, so later steps can return a particular one by name,
                // such as s5 or L0.
                ASSERT_TRUE(io_pool_get(slot_.io_pool, &c.claim)) << name;
                ASSERT_EQ(c.claim.large, large) << name;
            }
            break;
        }
        }
    }

    /* What must hold between any two calls. */
    void check_invariants()
    {
        std::set<void *> held;
        uint32_t small_held = 0, large_held = 0;
        bool any_waiting = false, small_waiting = false;
        for (auto &c : claims_) {
            if (c->waiting) {
                any_waiting = true;
                small_waiting |= c->claim.span_bytes <= staging_small_bytes;
                EXPECT_EQ(c->claim.buf, nullptr) << c->name;
                continue;
            }
            // A claim that was given back counts as holding nothing, so io_pool_put must clear
            // buf. Otherwise, after L2 passes to "big", both would seem to hold the same buffer.
            if (c->claim.buf == nullptr) {
                continue;
            }
            EXPECT_TRUE(held.insert(c->claim.buf).second) << c->name << " shares a buffer";
            // Looks up the size actually allocated. at() throws if the buffer is no longer live.
            const size_t size = g_dma_live.at(c->claim.buf);
            EXPECT_GE(size, c->claim.span_bytes) << c->name << " got too small a buffer";
            EXPECT_EQ(size, c->claim.large ? dma_buf_bytes : staging_small_bytes);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(c->claim.buf) % io_unit_bytes, 0u) << c->name;
            ++(c->claim.large ? large_held : small_held);
        }
        // A large buffer can serve either class, so no claim may wait while one is free.
        if (any_waiting) {
            EXPECT_EQ(large_held, staging_large_count)
                << "a claim waits beside a free large buffer";
        }
        // Small claims can use both classes, so one may wait only when the small buffers are used
        // up as well. A large claim, in contrast, may wait beside free small ones.
        if (small_waiting) {
            EXPECT_EQ(small_held, staging_small_count)
                << "a small claim waits beside a free small buffer";
        }
    }

    /* Gives every buffer back, so the next case starts from a full pool. */
    void TearDown() override
    {
        for (auto &c : claims_) {
            EXPECT_FALSE(c->waiting) << c->name << " still waits at the end of the case";
            if (c->claim.buf != nullptr) {
                io_pool_put(slot_.io_pool, &c->claim);
            }
        }
    }

    static struct tarn_io_thread slot_;
    std::vector<std::unique_ptr<named_claim>> claims_;
    std::vector<std::string> granted_;
    int grant_depth_ = 0;
};

struct tarn_io_thread StagingPool::slot_;

TEST_P(StagingPool, GrantsKeepTheClassRulesAndTheWaitOrder)
{
    for (const pool_step &step : GetParam().steps) {
        run(step);
        // Later steps build on the failed one, so going on would only add misleading failures.
        if (HasFatalFailure()) {
            return;
        }
        check_invariants();
    }
}

// Always expects to wait, because the put happens in the grant callback and a claim served at once
// never gets that call.
pool_step get_put_on_grant(const char *name, uint64_t span)
{
    pool_step step = get_step(name, span, false);
    step.put_on_grant = true;
    return step;
}

// Rows use names up to s31 and L3, so they need at least 32 small and 4 large buffers. In the row
// about a returned small buffer, s5 goes to "a" although "big" came first, s6 then finds no taker,
// and "big" has to wait for L0. In the row with a put inside a grant, s0 goes to "a", comes
// straight back and goes to "b", hence "a,b"; "c" needs a large buffer and gets L0.
const pool_case pool_cases[] = {
    {"SpanAtTheSmallSizeIsSmallOneMoreIsLarge",
     {get_step("edge", staging_small_bytes, true, false),
      get_step("over", staging_small_bytes + 1, true, true)}},
    {"SmallRequestIsServedByALargeBufferWhenNoSmallOneIsFree",
     {fill(pool_op::fill_small), get_step("a", small_bytes, true, true),
      get_step("b", 1, true, true)}},
    {"LargeRequestNeverTakesASmallBuffer",
     {fill(pool_op::fill_large), get_step("big", large_bytes, false),
      get_step("x", small_bytes, true, false), put_step("x"), put_step("L2", "big")}},
    {"WaitersAreGrantedInArrivalOrderByLargeBuffers",
     {fill(pool_op::fill_small), fill(pool_op::fill_large), get_step("a", small_bytes, false),
      get_step("b", large_bytes, false), get_step("c", small_bytes, false), put_step("L0", "a"),
      put_step("L1", "b"), put_step("L3", "c")}},
    {"ReturnedSmallBufferPassesOverAWaitingLargeClaim",
     {fill(pool_op::fill_small), fill(pool_op::fill_large), get_step("big", large_bytes, false),
      get_step("a", small_bytes, false), put_step("s5", "a"), put_step("s6"),
      put_step("L0", "big")}},
    {"LargeBufferBackGoesToTheOldestWaiter",
     {fill(pool_op::fill_small), fill(pool_op::fill_large), get_step("big", large_bytes, false),
      get_step("a", small_bytes, false), put_step("L1", "big"), put_step("s0", "a")}},
    {"BufferGivenBackInsideAGrantIsGrantedOnWithoutNesting",
     {fill(pool_op::fill_small), fill(pool_op::fill_large), get_put_on_grant("a", small_bytes),
      get_step("b", small_bytes, false), get_step("c", large_bytes, false), put_step("s0", "a,b"),
      put_step("L0", "c")}},
    {"BufferGrantedFromTheWaitGoesBackLikeAnyOther",
     {fill(pool_op::fill_large), fill(pool_op::fill_small), get_step("a", small_bytes, false),
      put_step("s31", "a"), get_step("b", small_bytes, false), put_step("a", "b")}},
};

INSTANTIATE_TEST_SUITE_P(Cases, StagingPool, testing::ValuesIn(pool_cases),
                         [](const testing::TestParamInfo<pool_case> &info) {
                             // The name becomes part of the test's name, so it must be unique and
                             // made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

/* A pool that cannot get all its buffers frees those it got and is not installed. */
TEST(StagingPoolCreate, FailedAllocationLeavesNothingBehind)
{
    const uint32_t total = staging_small_count + staging_large_count;
    // Units of 512 and 4096 must both give an alignment of 4096, the lower bound, while 16384 must
    // be used as it is.
    for (const uint64_t unit : {512ull, 4096ull, 16384ull}) {
        // Fails the first, the second, the one after as many as there are small buffers, and the
        // very last. The clean-up thus runs with nothing, one, many and all but one buffer in
        // hand.
        for (const int fail_at :
             {1, 2, static_cast<int>(staging_small_count) + 1, static_cast<int>(total)}) {
            SCOPED_TRACE("unit " + std::to_string(unit) + " fail at " + std::to_string(fail_at));
            g_engine.io_unit_size = unit;
            g_dma_align.clear();
            g_dma_fail_countdown = fail_at;
            // Buffers of the shared pool above may still be live, so the count is compared with
            // this value and not with zero.
            const size_t live_before = g_dma_live.size();
            struct tarn_io_thread slot {
            };
            EXPECT_EQ(engine_io_pool_create(&slot), -ENOMEM);
            EXPECT_EQ(slot.io_pool, nullptr);
            EXPECT_EQ(g_dma_live.size(), live_before);
            // Creation must stop at the first failure. Failing at 2 leaves two recorded attempts,
            // of which one succeeded and had to be freed.
            EXPECT_EQ(g_dma_align.size(), static_cast<size_t>(fail_at));
            for (const size_t align : g_dma_align) {
                EXPECT_EQ(align, std::max<uint64_t>(unit, 4096)) << "not aligned for O_DIRECT";
            }
        }
    }
    // Keeps a countdown that was not used up from failing an allocation in a later test.
    g_dma_fail_countdown = 0;
}

/* ---- Order of overlapping writes -------------------------------------------------------- */

struct unit_range {
    spdk_blob_id blob_id;
    // With unit_count this is a half-open range: first 4 and count 4 cover units 4 to 7, so a
    // write starting at 8 does not touch it.
    uint64_t first_unit;
    uint64_t unit_count;
};

struct write_order_case {
    const char *name;
    std::vector<unit_range> writes; /* registered in this order */
};

/* Blob ids 1 and 65 share a bucket of the registry; 2 lives in another. */
const write_order_case write_order_cases[] = {
    {"DisjointRangesRunTogether", {{1, 0, 4}, {1, 8, 4}, {1, 4, 4}}},
    {"AdjacentRangesDoNotOverlap", {{1, 0, 1}, {1, 1, 1}, {1, 2, 1}}},
    {"SameRangeRunsOneAtATime", {{1, 5, 3}, {1, 5, 3}, {1, 5, 3}}},
    {"OneSharedUnitIsEnough", {{1, 0, 4}, {1, 3, 1}, {1, 3, 8}}},
    {"ChainWaitsBehindAWaitingWrite", {{1, 0, 4}, {1, 3, 5}, {1, 7, 5}}},
    {"WideWriteHoldsBackNarrowOnes", {{1, 0, 100}, {1, 0, 1}, {1, 10, 1}, {1, 50, 10}}},
    {"NarrowWritesHoldBackAWideOne", {{1, 0, 1}, {1, 10, 1}, {1, 99, 1}, {1, 0, 100}}},
    {"SameRangesOfOtherBlobsAreIndependent", {{1, 0, 8}, {65, 0, 8}, {2, 0, 8}, {1, 0, 8}}},
    {"InterleavedBlobsInOneBucket",
     {{1, 0, 8}, {65, 4, 8}, {1, 4, 8}, {65, 0, 4}, {1, 100, 1}, {65, 7, 1}}},
};

// Which of the running writes ends next. Finishing in both directions shows that the order of
// starts depends on registration and not on which write happens to end first.
enum class finish_pick { oldest_running, newest_running };

// A write with the state the test expects of it. At most one of the three flags is set; all are
// clear between registration and the first try.
struct tracked_write {
    struct write_order_entry entry;
    bool running;
    bool finished;
    bool waiting; /* try_start said no and no resume came yet */
};

// Called from within write_order_finish once the last earlier overlap is gone. It counts as the
// start, so the write does not try again.
void on_resumed(struct write_order_entry *entry)
{
    auto *w = static_cast<tracked_write *>(entry->owner);
    EXPECT_TRUE(w->waiting) << "resumed a write that was not waiting";
    w->waiting = false;
    w->running = true;
}

// Two ranges overlap when each starts before the other ends. Units 0 to 3 and unit 3 alone: 0 < 4
// and 3 < 4, so they do. Units 0 to 3 and 4 to 7: 4 < 4 fails, so they do not.
bool same_units(const unit_range &a, const unit_range &b)
{
    return a.blob_id == b.blob_id && a.first_unit < b.first_unit + b.unit_count &&
           b.first_unit < a.first_unit + a.unit_count;
}

class WriteOrder : public testing::TestWithParam<std::tuple<write_order_case, finish_pick>>
{
  protected:
    void SetUp() override
    {
        const auto &ranges = std::get<0>(GetParam()).writes;
        // Sized once before any address is taken. The entries are registered by pointer and point
        // back to their write, so the vector must not grow later.
        writes_.resize(ranges.size());
        for (size_t i = 0; i < ranges.size(); ++i) {
            tracked_write &w = writes_[i];
            w.entry.blob_id = ranges[i].blob_id;
            w.entry.first_unit = ranges[i].first_unit;
            w.entry.unit_count = ranges[i].unit_count;
            w.entry.resume_fn = on_resumed;
            w.entry.owner = &w;
        }
    }

    const unit_range &range(size_t i) const { return std::get<0>(GetParam()).writes[i]; }

    /* A write runs only while no earlier write sharing a unit is still registered, and a
     * write waits only while one is. */
    void check_invariants()
    {
        for (size_t j = 0; j < writes_.size(); ++j) {
            bool held_back = false;
            for (size_t i = 0; i < j; ++i) {
                // An earlier write holds back a later one even while it waits itself. In the chain
                // case the ranges are 0-3, 3-7 and 7-11: the third shares no unit with the first,
                // yet has to wait until the second, which waits for the first, has finished.
                held_back |= !writes_[i].finished && same_units(range(i), range(j));
            }
            if (writes_[j].running) {
                EXPECT_FALSE(held_back) << "write " << j << " runs beside an earlier overlap";
            }
            if (writes_[j].waiting) {
                EXPECT_TRUE(held_back) << "write " << j << " waits for nothing";
            }
        }
    }

    std::vector<tracked_write> writes_;
};

TEST_P(WriteOrder, OverlappingWritesRunInRegistrationOrder)
{
    const finish_pick pick = std::get<1>(GetParam());
    for (auto &w : writes_) {
        // All writes are registered before any is tried, so the order is fixed by the table alone.
        write_order_register(&w.entry);
    }
    for (auto &w : writes_) {
        // A refusal is a promise: from here on the write waits for on_resumed.
        w.running = write_order_try_start(&w.entry);
        w.waiting = !w.running;
    }
    check_invariants();
    // Each round ends exactly one write, so as many rounds as there are writes finish them all.
    // Writes resumed by a finish are picked up by the next round's scan.
    for (size_t done = 0; done < writes_.size(); ++done) {
        std::vector<size_t> running;
        for (size_t i = 0; i < writes_.size(); ++i) {
            if (writes_[i].running) {
                running.push_back(i);
            }
        }
        // Unfinished writes with none running would wait for each other forever. The oldest
        // unfinished one has nothing ahead of it, so at least one must run.
        ASSERT_FALSE(running.empty()) << "no write runs while " << writes_.size() - done << " wait";
        // The indices were collected in ascending order, which is the registration order. For
        // three disjoint writes the newest-first pick ends 2, then 1, then 0.
        const size_t i = pick == finish_pick::oldest_running ? running.front() : running.back();
        writes_[i].running = false;
        writes_[i].finished = true;
        write_order_finish(&writes_[i].entry);
        check_invariants();
    }
}

// Each table row runs once for each finishing order; the suffix below keeps the two names apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteOrder,
    testing::Combine(testing::ValuesIn(write_order_cases),
                     testing::Values(finish_pick::oldest_running, finish_pick::newest_running)),
    [](const testing::TestParamInfo<std::tuple<write_order_case, finish_pick>> &info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == finish_pick::oldest_running ? "_OldestFirst"
                                                                       : "_NewestFirst");
    });

/* A write whose I/O thread gets to it only after its blocker finished starts at once and is
 * never resumed: a resume is only for a write that was told to wait. */
TEST(WriteOrderLateStart, WriteTriedAfterItsBlockerEndedStartsWithoutResume)
{
    std::vector<tracked_write> writes(2);
    for (auto &w : writes) {
        w.entry.blob_id = 7;
        w.entry.first_unit = 0;
        w.entry.unit_count = 2;
        w.entry.resume_fn = on_resumed;
        w.entry.owner = &w;
        // Both entries cover the same two units, so the second would be told to wait if it were
        // tried before the first finished.
        write_order_register(&w.entry);
    }
    ASSERT_TRUE(write_order_try_start(&writes[0].entry));
    write_order_finish(&writes[0].entry); /* on_resumed would fail: writes[1] is not waiting */
    // Its blocker has already left the registry, so the answer must be yes without any callback.
    EXPECT_TRUE(write_order_try_start(&writes[1].entry));
    write_order_finish(&writes[1].entry);
}

/* ---- A handle's holds ------------------------------------------------------------------- */

enum class hold_op {
    begin,       /* a request through the handle is dispatched */
    end,         /* that request has been answered */
    release_ref, /* the CLOSE that took the last reference */
};

struct hold_case {
    const char *name;
    std::vector<hold_op> ops;
};

using H = hold_op;
// Each row releases the reference exactly once and pairs every begin with an end, so the count
// must finish at zero. No begin may follow the release; the test asserts this.
const hold_case hold_cases[] = {
    {"CloseWithNothingInFlight", {H::release_ref}},
    {"CloseWaitsForTheOneInFlight", {H::begin, H::release_ref, H::end}},
    {"CloseWaitsForTheLastOfSeveral",
     {H::begin, H::begin, H::begin, H::release_ref, H::end, H::end, H::end}},
    {"RequestsDoneBeforeTheClose", {H::begin, H::end, H::begin, H::end, H::release_ref}},
    {"MixedBeforeAndAfter", {H::begin, H::begin, H::end, H::begin, H::release_ref, H::end, H::end}},
};

// Runs each sequence twice, once with sends that work and once with sends that fail, on a handle
// that exists only in the fixture.
class HandleHold : public testing::TestWithParam<std::tuple<hold_case, int>>
{
  protected:
    void SetUp() override
    {
        g_sent.clear();
        g_err_answers.clear();
        g_send_rc = std::get<1>(GetParam());
        // Starts as an open handle with no requests: the reference is a hold in the same counter
        // as the requests, so the counter reaches zero only when both are gone.
        handle_.inflight_ops.store(handle_ref_hold);
        // On the heap because ownership passes on with the close. The request in it is just the
        // address of a tag.
        ctx_ = new close_ctx{reinterpret_cast<struct tarn_req *>(&req_tag_), &handle_};
    }

    void TearDown() override
    {
        g_send_rc = 0;
        // After an error answer the fixture counts on the failing path having freed the context,
        // so a delete here would be a second one.
        if (g_err_answers.empty()) {
            delete ctx_; /* sent: the metadata thread's close would own it */
        }
    }

    struct tarn_blob_handle handle_ {
    };
    struct close_ctx *ctx_ = nullptr;
    int req_tag_ = 0;
};

// Replays the operations and checks after each one whether the close has started. It must do so at
// the step that drops the last hold, whether that is the release or the end of a request, and only
// once.
TEST_P(HandleHold, TheLastHoldStartsTheParkedCloseOnce)
{
    const int send_rc = std::get<1>(GetParam());
    uint32_t in_flight = 0;
    bool ref_released = false;
    for (const hold_op op : std::get<0>(GetParam()).ops) {
        int rc = 0;
        switch (op) {
        case hold_op::begin:
            ASSERT_FALSE(ref_released) << "case table: requests begin only while referenced";
            handle_op_begin(&handle_);
            ++in_flight;
            break;
        case hold_op::end:
            handle_op_end(&handle_);
            --in_flight;
            break;
        case hold_op::release_ref:
            rc = handle_release_ref_hold(&handle_, ctx_);
            ref_released = true;
            break;
        }
        const bool last = ref_released && in_flight == 0;
        // A close that started appears either as a sent message or, if the send failed, as an
        // error answer, so the sum counts starts in both variants.
        const size_t started = g_sent.size() + g_err_answers.size();
        ASSERT_EQ(started, last ? 1u : 0u) << "close started before the last hold or not at it";
        // The close is parked only between the release and the end of the last request. For begin,
        // release, end the field is null, then ctx_, then null, and the started count is 0, 0, 1.
        EXPECT_EQ(handle_.deferred_close, last ? nullptr : (ref_released ? ctx_ : nullptr));
        if (op == hold_op::release_ref) {
            // A failed send is returned only when the release itself was the last hold. With
            // requests still in flight the release has returned 0 long before the send, and the
            // failure shows only in the error answer.
            EXPECT_EQ(rc, last ? send_rc : 0);
        }
    }
    EXPECT_EQ(handle_.inflight_ops.load(), 0u);
    if (send_rc == 0) {
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0].thread, get_md_thread()->thread);
        EXPECT_EQ(g_sent[0].fn, do_blob_close);
        EXPECT_EQ(g_sent[0].ctx, ctx_);
    } else {
        /* The close could not be sent: the CLOSE is answered with the send's status. */
        ASSERT_EQ(g_err_answers.size(), 1u);
        EXPECT_EQ(g_err_answers[0].req, reinterpret_cast<struct tarn_req *>(&req_tag_));
        EXPECT_EQ(g_err_answers[0].status, send_rc);
    }
}

// Pairs each sequence with a send result of 0 and of -ENOMEM.
INSTANTIATE_TEST_SUITE_P(Cases, HandleHold,
                         testing::Combine(testing::ValuesIn(hold_cases),
                                          testing::Values(0, -ENOMEM)),
                         [](const testing::TestParamInfo<std::tuple<hold_case, int>> &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == 0 ? "_Sent" : "_SendFails");
                         });

} // namespace
