/* Many connections at once against a model of each client's blob; clients that misbehave
 * (never read, vanish with requests in flight) must not disturb the others. */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <sstream>
#include <thread>

#include "e2e_fixture.h"

namespace
{

// Loads the daemon with many connections and checks that each client sees only correct answers. A
// model client applies random operations to its own blob and to a copy in memory, compares what it
// reads with that copy, and stops at its first failure. One test runs 64 such clients on threads.
// The other two let a client flood the daemon without receiving, or close with requests in flight,
// while further connections must keep getting right answers in time.
constexpr uint64_t blob_bytes = mib;

/* One client's view: its blob's bytes as the daemon must hold them, and what went wrong. */
class model_client
{
  public:
    // The model starts as zeros, so a read of a range not yet written must return zeros. The seed
    // fixes the client's sequence of choices and names it in failure texts.
    model_client(unsigned seed) : rng_(seed), model_(blob_bytes, 0), seed_(seed) {}

    /* Runs `ops` random operations; returns an empty string or the first failure. */
    std::string run(int ops)
    {
        if (tarn_client_connect(&c_) != 0) {
            return "connect failed";
        }
        tarn_resp resp{};
        // Handle 0 counts as a failed create; read_and_check also relies on 0 never being a real
        // handle.
        if (!call(tarn_make_create(blob_bytes), &resp) || resp.handle_id == 0) {
            return fail_text("create");
        }
        blob_ = {resp.blob_id, resp.handle_id};
        // The loop ends at the first error, because after a failed request the model may no longer
        // match the blob.
        for (int i = 0; i < ops && error_.empty(); ++i) {
            step();
        }
        // One last read checks the start of the blob, then the close drops the single reference
        // that create gave; references() leaves that count as it found it.
        if (error_.empty()) {
            read_and_check(0, 65536);
            tarn_resp closed{};
            call(tarn_make_close(blob_.handle_id), &closed);
        }
        tarn_client_close(&c_);
        return error_;
    }

    uint64_t requests() const { return requests_; }

  private:
    tarn_client c_;
    std::mt19937_64 rng_;
    std::vector<uint8_t> model_;
    unsigned seed_;
    tarn_test_blob blob_;
    std::string error_;
    uint64_t requests_ = 0;

    // Both ends are included: pick(1, 3) is 1 + r % 3. lo must not exceed hi, and the full 64-bit
    // range is not allowed, since hi - lo + 1 would wrap to 0 and divide by it.
    uint64_t pick(uint64_t lo, uint64_t hi) { return lo + rng_() % (hi - lo + 1); }

    std::string fail_text(const std::string &what)
    {
        // Only the first failure is stored; later ones are mostly its consequences and leave the
        // text as it is.
        if (error_.empty()) {
            std::ostringstream s;
            s << "client " << seed_ << ": " << what;
            error_ = s.str();
        }
        return error_;
    }

    /* One request, one answer that must carry its opcode and status 0. */
    bool call(const tarn_req &req, tarn_resp *resp)
    {
        ++requests_;
        *resp = tarn_resp{};
        int rc = tarn_client_call(&c_, &req, resp, tarn_call_timeout_ms);
        // On failure the answer is released here. On success it stays with the caller, so a read's
        // data must be released there.
        if (rc != 0 || resp->opcode != req.opcode || resp->status != 0) {
            std::ostringstream s;
            s << "opcode " << req.opcode << ": rc " << rc << " answered opcode " << resp->opcode
              << " status " << resp->status;
            fail_text(s.str());
            tarn_resp_release(resp);
            return false;
        }
        return true;
    }

    void step()
    {
        // Out of 100 rolls, about 40 write, 35 read, 10 juggle references, 10 pipeline and 5 open
        // a second handle.
        uint64_t dice = pick(0, 99);
        if (dice < 40) {
            uint64_t len = pick(1, 16384);
            // Writes start at length 1 because the daemon refuses an empty one; reads may be
            // empty. Taking the offset from 0 to blob_bytes - len keeps the whole range inside the
            // blob.
            write_and_model(pick(0, blob_bytes - len), len);
        } else if (dice < 75) {
            uint64_t len = pick(0, 16384);
            read_and_check(pick(0, blob_bytes - len), len);
        } else if (dice < 85) {
            references();
        } else if (dice < 95) {
            pipelined();
        } else {
            second_handle();
        }
    }

    void write_and_model(uint64_t offset, uint64_t len)
    {
        std::vector<uint8_t> data(len);
        for (auto &b : data) {
            b = static_cast<uint8_t>(rng_());
        }
        tarn_resp resp{};
        // The model changes only after the daemon has confirmed the write, so a refused one leaves
        // it as it was.
        if (call(tarn_make_write(blob_.handle_id, offset, data.data(), len), &resp)) {
            std::copy(data.begin(), data.end(), model_.begin() + static_cast<long>(offset));
            if (resp.bytes_written != len) {
                fail_text("bytes_written");
            }
        }
    }

    void read_and_check(uint64_t offset, uint64_t len, uint64_t handle = 0)
    {
        tarn_resp resp{};
        // Handle 0, the default, stands for the client's own handle; second_handle() passes
        // another one.
        if (!call(tarn_make_read(handle ? handle : blob_.handle_id, offset, len), &resp)) {
            return;
        }
        check_read(resp, offset);
        tarn_resp_release(&resp);
    }

    void check_read(const tarn_resp &resp, uint64_t offset)
    {
        // An empty answer matches at once, without its data pointer being used.
        if (resp.length != 0 && !std::equal(resp.data, resp.data + resp.length,
                                            model_.begin() + static_cast<long>(offset))) {
            std::ostringstream s;
            s << "read at " << offset << " of " << resp.length << " differs from the model";
            fail_text(s.str());
        }
    }

    /* Adds references, then drops exactly that many; the handle must keep working. */
    void references()
    {
        uint32_t delta = static_cast<uint32_t>(pick(1, 3));
        tarn_resp resp{};
        if (pick(0, 1) == 0) {
            call(tarn_make_add_ref(blob_.handle_id, delta), &resp);
        } else {
            tarn_add_ref_item item = {blob_.handle_id, delta};
            call(tarn_make_add_ref_batch(&item, 1), &resp);
        }
        // With delta 3 the count goes from 1 to 4 and three closes bring it back to 1. One close
        // too many would make every later step fail on a dead handle.
        for (uint32_t i = 0; i < delta && error_.empty(); ++i) {
            call(tarn_make_close(blob_.handle_id), &resp);
        }
    }

    /* Four writes to adjacent ranges (neighbours share an I/O unit) sent together, then four
     * reads of distinct lengths sent together; answers may come in any order. */
    void pipelined()
    {
        std::vector<std::vector<uint8_t>> payloads(4);
        // Four payloads of at most 8192 bytes take up to 32768, so the last one still ends inside
        // the blob.
        uint64_t at = pick(0, blob_bytes - 4 * 8192);
        for (auto &data : payloads) {
            data.resize(pick(1, 8192));
            for (auto &b : data) {
                b = static_cast<uint8_t>(rng_());
            }
            // The ranges touch but do not overlap, so the final bytes do not depend on the order
            // in which the writes complete. If one write to a shared unit undid its neighbour's
            // bytes, a later read over them would differ from the model.
            tarn_req req = tarn_make_write(blob_.handle_id, at, data.data(), data.size());
            ++requests_;
            if (tarn_client_send(&c_, &req) != 0) {
                return (void)fail_text("pipelined write send");
            }
            // Here the model is updated before the answer arrives. That is sound because a failed
            // answer sets the error, which ends the run with no further comparison.
            std::copy(data.begin(), data.end(), model_.begin() + static_cast<long>(at));
            at += data.size();
        }
        // All four write answers are taken in before the first read goes out, so the reads must
        // see the final bytes.
        for (const auto &data : payloads) {
            tarn_resp resp{};
            (void)data;
            if (tarn_client_recv(&c_, &resp, tarn_call_timeout_ms) != 0 ||
                resp.opcode != TARN_OP_WRITE || resp.status != 0) {
                return (void)fail_text("pipelined write answer");
            }
        }
        // All reads start at the same base, so an answer can be checked without knowing which
        // request it belongs to. 7777 is the longest, hence the limit on base.
        const uint64_t lengths[] = {512, 1000, 4096, 7777};
        uint64_t base = pick(0, blob_bytes - 7777);
        for (uint64_t len : lengths) {
            tarn_req req = tarn_make_read(blob_.handle_id, base, len);
            ++requests_;
            if (tarn_client_send(&c_, &req) != 0) {
                return (void)fail_text("pipelined read send");
            }
        }
        for (size_t i = 0; i < std::size(lengths); ++i) {
            tarn_resp resp{};
            if (tarn_client_recv(&c_, &resp, tarn_call_timeout_ms) != 0 ||
                resp.opcode != TARN_OP_READ || resp.status != 0 ||
                std::find(std::begin(lengths), std::end(lengths), resp.length) ==
                    std::end(lengths)) {
                tarn_resp_release(&resp);
                return (void)fail_text("pipelined read answer");
            }
            check_read(resp, base);
            tarn_resp_release(&resp);
        }
    }

    /* A second handle on the same blob sees the same bytes and closes on its own. */
    void second_handle()
    {
        tarn_resp resp{};
        if (!call(tarn_make_open(blob_.blob_id), &resp)) {
            return;
        }
        if (resp.size != blob_bytes) {
            fail_text("open size");
        }
        uint64_t other = resp.handle_id;
        read_and_check(pick(0, blob_bytes - 4096), 4096, other);
        // This drops only the new handle's reference; later steps go on using the first handle.
        call(tarn_make_close(other), &resp);
    }
};

TEST_F(tarn_e2e, many_clients_at_once_match_their_models)
{
    constexpr int client_count = 64;
    constexpr int ops_per_client = 60;
    // The vectors get their full size before any thread starts. Each thread writes only its own
    // slot, which is read after its join, so no lock is needed.
    std::vector<std::string> errors(client_count);
    std::vector<uint64_t> counts(client_count);
    std::vector<std::thread> threads;
    for (int i = 0; i < client_count; ++i) {
        threads.emplace_back([&, i] {
            model_client client(static_cast<unsigned>(i + 1));
            errors[i] = client.run(ops_per_client);
            counts[i] = client.requests();
        });
    }
    uint64_t total = 0;
    for (int i = 0; i < client_count; ++i) {
        threads[i].join();
        EXPECT_EQ("", errors[i]);
        total += counts[i];
    }
    // A full run makes at least 64 * (60 + 3) = 4032 requests: one or more per step, plus create,
    // final read and close.
    EXPECT_GE(total, 3000u);
    EXPECT_TRUE(daemon.running());
}

TEST_F(tarn_e2e, client_that_never_reads_does_not_stall_the_others)
{
    tarn_client quiet;
    connect(&quiet);
    tarn_test_blob big = create(&quiet, mib);
    /* 1 MiB answers pile up far beyond what the socket buffers hold. */
    tarn_req flood = tarn_make_read(big.handle_id, 0, mib);
    for (int i = 0; i < 48; ++i) {
        ASSERT_EQ(0, tarn_client_send(&quiet, &flood));
    }

    tarn_client busy;
    connect(&busy);
    tarn_test_blob mine = create(&busy, mib);
    std::vector<uint8_t> data = byte_pattern(7, 0, 4096);
    for (int i = 0; i < 50; ++i) {
        tarn_req w = tarn_make_write(mine.handle_id, 0, data.data(), data.size());
        tarn_resp resp{};
        // The time limit turns a stall into a failure instead of a hanging test.
        ASSERT_EQ(0, tarn_client_call(&busy, &w, &resp, 5000)) << "stalled at request " << i;
        ASSERT_EQ(0, resp.status);
    }
    EXPECT_EQ(data, read(&busy, mine.handle_id, 0, 4096));
    // Closing with answers still unread makes the daemon drop that connection's work; the busy
    // client's data must survive it.
    tarn_client_close(&quiet);
    EXPECT_EQ(data, read(&busy, mine.handle_id, 0, 4096));
    EXPECT_TRUE(daemon.running());
}

TEST_F(tarn_e2e, client_vanishing_with_requests_in_flight_disturbs_nobody)
{
    tarn_client keeper;
    connect(&keeper);
    tarn_test_blob shared = create(&keeper, mib);
    std::vector<uint8_t> data = byte_pattern(8, 0, 65536);
    write(&keeper, shared.handle_id, 0, data);

    for (int round = 0; round < 5; ++round) {
        tarn_client gone;
        connect(&gone);
        uint64_t handle = open(&gone, shared.blob_id);
        /* Small answers, so that they fit the socket buffers and the sends never block. */
        tarn_req r = tarn_make_read(handle, 0, 1024);
        // These writes begin right behind the 65536 bytes that keeper checks at the end, so the
        // result is the same however many of them were carried out.
        tarn_req w = tarn_make_write(handle, 65536, data.data(), 16384);
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(0, tarn_client_send(&gone, i % 2 ? &r : &w));
        }
        tarn_client_close(&gone);

        /* A new connection, likely on the descriptor just freed, sees only its own answers. */
        tarn_client next;
        connect(&next);
        tarn_test_blob own = create(&next, mib);
        // Each pass adds one reference and drops it again, so after 20 passes a single one is
        // left. The close below removes it, without which the delete would be refused as busy.
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(0, call(&next, tarn_make_sync_md(own.handle_id))) << "round " << round;
            EXPECT_EQ(0, call(&next, tarn_make_add_ref(own.handle_id, 1)));
            EXPECT_EQ(0, call(&next, tarn_make_close(own.handle_id)));
        }
        EXPECT_EQ(0, call(&next, tarn_make_close(own.handle_id)));
        EXPECT_EQ(0, call(&next, tarn_make_delete(own.blob_id)));
        tarn_resp stray{};
        EXPECT_EQ(-ETIMEDOUT, tarn_client_recv(&next, &stray, 50)) << "stray answer";
    }
    EXPECT_EQ(data, read(&keeper, shared.handle_id, 0, 65536));
    EXPECT_TRUE(daemon.running());
}

} // namespace
