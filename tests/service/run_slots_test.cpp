// The bound on runs going at once: who is granted a slot and when, withdrawn
// requests, the stop, and the bound under threads that race.
#include "service/run_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <deque>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/service_test_support.h"

namespace tavrix::test {
namespace {

const DateTime kTen = DateTime::fromDate(2026, 12, 13) + DateTime::fromTime(10, 0).days();

DateTime tenPlus(int seconds) {
    return kTen + seconds * DateTime::kOneSecond;
}

// Slots handed over by grants, as a runner's strand would hold them.
struct Holder {
    std::vector<std::string> granted;  // names, in the order of their grants
    std::vector<RunSlot> slots;

    RunSlots::Grant grantTo(std::string name) {
        return [this, name = std::move(name)](RunSlot slot) {
            granted.push_back(name);
            slots.push_back(std::move(slot));
        };
    }
    // Ends the run that was granted first among those still held.
    // The slot is freed after it has left the vector, whose grants add to it.
    void endFirst() {
        ASSERT_FALSE(slots.empty());
        RunSlot ending = std::move(slots.front());
        slots.erase(slots.begin());
    }
};

TEST(RunSlotsTest, GrantsWaitingRequestsByDueTimeThenByOrderOfAsking) {
    RunSlots runSlots(1);
    Holder holder;
    std::vector<RunTicket> tickets;
    tickets.push_back(runSlots.ask(tenPlus(0), holder.grantTo("running")));
    // Asked in this order while the one slot is held.
    const struct {
        const char* name;
        int dueSecond;
    } asks[] = {{"due 5", 5},
                {"due 1, asked first", 1},
                {"due 3", 3},
                {"due 1, asked second", 1},
                {"run request: now", -30},
                {"due 2", 2},
                {"due 1, asked third", 1}};
    for (const auto& a : asks) tickets.push_back(runSlots.ask(tenPlus(a.dueSecond), holder.grantTo(a.name)));
    EXPECT_EQ(runSlots.figures().waiting, 7);

    for (size_t i = 0; i < std::size(asks); ++i) holder.endFirst();
    EXPECT_EQ(holder.granted, (std::vector<std::string>{"running", "run request: now", "due 1, asked first",
                                                        "due 1, asked second", "due 1, asked third", "due 2",
                                                        "due 3", "due 5"}));
    const RunSlots::Figures figures = runSlots.figures();
    EXPECT_EQ(figures.inUse, 1);
    EXPECT_EQ(figures.waiting, 0);
    EXPECT_EQ(figures.highWater, 1);
}

TEST(RunSlotsTest, AFreeSlotIsGrantedOnTheAskingThreadBeforeAskReturns) {
    RunSlots runSlots(2);
    std::vector<RunSlot> held;
    std::vector<std::thread::id> grantThreads;
    const auto grant = [&](RunSlot slot) {
        grantThreads.push_back(std::this_thread::get_id());
        held.push_back(std::move(slot));
    };
    RunTicket first = runSlots.ask(tenPlus(0), grant);
    RunTicket second = runSlots.ask(tenPlus(0), grant);
    EXPECT_EQ(held.size(), 2u);
    EXPECT_FALSE(first.waiting());
    EXPECT_EQ(grantThreads, (std::vector<std::thread::id>(2, std::this_thread::get_id())));

    RunTicket third = runSlots.ask(tenPlus(0), grant);
    EXPECT_EQ(held.size(), 2u) << "the bound is 2";
    EXPECT_TRUE(third.waiting());
    EXPECT_EQ(runSlots.figures().inUse, 2);
    EXPECT_EQ(runSlots.figures().waiting, 1);

    // A slot freed on another thread is granted there.
    std::thread([slot = std::move(held.front())]() mutable { slot.release(); }).join();
    EXPECT_EQ(held.size(), 3u);
    EXPECT_NE(grantThreads.back(), std::this_thread::get_id());
    EXPECT_FALSE(third.waiting());
    EXPECT_EQ(runSlots.figures().highWater, 2);
}

TEST(RunSlotsTest, AWithdrawnRequestIsNeverGrantedAndTheNextOneIs) {
    // Withdrawn by withdraw(), by the ticket's end and by a ticket moved over it.
    for (const char* how : {"withdraw", "destroy", "move over"}) {
        SCOPED_TRACE(how);
        RunSlots runSlots(1);
        Holder holder;
        RunTicket running = runSlots.ask(tenPlus(0), holder.grantTo("running"));
        std::optional<RunTicket> withdrawn = runSlots.ask(tenPlus(1), holder.grantTo("withdrawn"));
        RunTicket later = runSlots.ask(tenPlus(2), holder.grantTo("later"));
        if (std::string(how) == "withdraw") withdrawn->withdraw();
        if (std::string(how) == "destroy") withdrawn.reset();
        if (std::string(how) == "move over") *withdrawn = RunTicket();
        EXPECT_EQ(runSlots.figures().waiting, 1);

        holder.endFirst();
        EXPECT_EQ(holder.granted, (std::vector<std::string>{"running", "later"}));
        EXPECT_FALSE(later.waiting());
    }
}

TEST(RunSlotsTest, WithdrawingAfterTheGrantLeavesTheSlotToBeReleasedWhereItWasHandedOver) {
    RunSlots runSlots(1);
    std::deque<RunSlot> strand;  // what grants posted, not yet handled
    Holder others;
    RunSlot running;
    RunTicket first = runSlots.ask(tenPlus(0), [&](RunSlot slot) { running = std::move(slot); });
    RunTicket raced = runSlots.ask(tenPlus(1), [&](RunSlot slot) { strand.push_back(std::move(slot)); });
    RunTicket next = runSlots.ask(tenPlus(2), others.grantTo("next"));

    running.release();  // the grant of the second is posted ...
    ASSERT_EQ(strand.size(), 1u);
    raced.withdraw();  // ... and its runner is freed before the strand gets to it
    EXPECT_EQ(runSlots.figures().inUse, 1) << "the slot is in the posted handler";
    EXPECT_TRUE(others.granted.empty());
    strand.clear();  // the handler finds no runner and drops the slot
    EXPECT_EQ(others.granted, (std::vector<std::string>{"next"}));
}

TEST(RunSlotsTest, WithdrawWaitsForAGrantRunningOnAnotherThread) {
    RunSlots runSlots(1);
    RunSlot running;
    RunTicket first = runSlots.ask(tenPlus(0), [&](RunSlot slot) { running = std::move(slot); });
    std::atomic<bool> withdrawing{false};
    std::atomic<bool> grantReturned{false};
    std::latch grantEntered(1);
    RunSlot handedOver;
    RunTicket waiting = runSlots.ask(tenPlus(1), [&](RunSlot slot) {
        grantEntered.count_down();
        // Bounded, so that a grant wrongly made on the asking thread fails the test instead of hanging it.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!withdrawing && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
        // Long enough for a withdraw() that does not wait to return first.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        handedOver = std::move(slot);
        grantReturned = true;
    });
    ASSERT_TRUE(waiting.waiting());
    std::thread freeing([&] { running.release(); });
    grantEntered.wait();
    withdrawing = true;
    waiting.withdraw();
    EXPECT_TRUE(grantReturned) << "withdraw() returned while the grant was still running";
    freeing.join();
    EXPECT_TRUE(handedOver.held());
}

TEST(RunSlotsTest, AGrantMayWithdrawItsOwnTicketAndAskAgain) {
    RunSlots runSlots(1);
    RunSlot running;
    RunTicket first = runSlots.ask(tenPlus(0), [&](RunSlot slot) { running = std::move(slot); });
    RunTicket own;
    RunTicket again;
    RunSlot mine;
    bool grantedAgain = false;
    own = runSlots.ask(tenPlus(1), [&](RunSlot slot) {
        own.withdraw();  // returns at once: this grant is its own
        mine = std::move(slot);
        again = runSlots.ask(tenPlus(2), [&](RunSlot) { grantedAgain = true; });
    });
    running.release();
    EXPECT_TRUE(mine.held());
    EXPECT_TRUE(again.waiting());
    mine.release();
    EXPECT_TRUE(grantedAgain);
    EXPECT_EQ(runSlots.figures().inUse, 0);
}

TEST(RunSlotsTest, AGrantThatThrowsOrDropsItsSlotPassesItOn) {
    TempLogFile log;
    RunSlots runSlots(1);
    Holder holder;
    RunSlot running;
    RunTicket first = runSlots.ask(tenPlus(0), [&](RunSlot slot) { running = std::move(slot); });
    RunTicket throwing = runSlots.ask(tenPlus(1), [](RunSlot) { throw std::runtime_error("no strand"); });
    RunTicket dropping = runSlots.ask(tenPlus(2), [](RunSlot) {});
    RunTicket last = runSlots.ask(tenPlus(3), holder.grantTo("last"));
    running.release();
    EXPECT_EQ(holder.granted, (std::vector<std::string>{"last"}));
    EXPECT_EQ(runSlots.figures().inUse, 1);
    EXPECT_EQ(log.linesContaining("Run slot grant failed: no strand").size(), 1u) << log.contents();
}

TEST(RunSlotsTest, GrantsThatDropTheirSlotsAtOnceDoNotNestOnTheStack) {
    // Each dropped slot goes to the next waiter on the same thread; nested,
    // this many would overflow the stack.
    constexpr int kWaiters = 200000;
    RunSlots runSlots(1);
    RunSlot running;
    RunTicket first = runSlots.ask(tenPlus(0), [&](RunSlot slot) { running = std::move(slot); });
    int granted = 0;
    std::vector<RunTicket> tickets;
    tickets.reserve(kWaiters);
    for (int i = 0; i < kWaiters; ++i)
        tickets.push_back(runSlots.ask(tenPlus(1), [&](RunSlot) { ++granted; }));
    running.release();
    EXPECT_EQ(granted, kWaiters);
    EXPECT_EQ(runSlots.figures().inUse, 0);
}

TEST(RunSlotsTest, CloseDropsEveryWaiterWithoutCallingItAndGrantsNoMore) {
    RunSlots runSlots(2);
    Holder holder;
    std::vector<RunTicket> tickets;
    for (int i = 0; i < 5; ++i)
        tickets.push_back(runSlots.ask(tenPlus(i), holder.grantTo("task " + std::to_string(i))));
    runSlots.close();
    EXPECT_EQ(runSlots.figures().waiting, 0);
    for (const RunTicket& t : tickets) EXPECT_FALSE(t.waiting());

    RunTicket afterClose = runSlots.ask(tenPlus(0), holder.grantTo("after close"));
    holder.slots.clear();  // the runs going end
    EXPECT_EQ(holder.granted, (std::vector<std::string>{"task 0", "task 1"}));
    EXPECT_EQ(runSlots.figures().inUse, 0);
    tickets.clear();  // withdrawing a dropped request is harmless
}

TEST(RunSlotsTest, SlotsAndTicketsMayOutliveTheirRunSlots) {
    RunSlot slot;
    RunTicket held;
    RunTicket waiting;
    {
        RunSlots runSlots(1);
        held = runSlots.ask(tenPlus(0), [&](RunSlot s) { slot = std::move(s); });
        waiting = runSlots.ask(tenPlus(1), [](RunSlot) { ADD_FAILURE() << "granted after the stop"; });
    }
    slot.release();
    waiting.withdraw();
}

TEST(RunSlotsTest, ANewBoundGrantsWaitersOrHoldsThemUntilFewerRun) {
    RunSlots runSlots(1);
    Holder holder;
    std::vector<RunTicket> tickets;
    for (int i = 0; i < 5; ++i)
        tickets.push_back(runSlots.ask(tenPlus(i), holder.grantTo("task " + std::to_string(i))));
    runSlots.setBound(3);
    EXPECT_EQ(holder.granted, (std::vector<std::string>{"task 0", "task 1", "task 2"}));

    runSlots.setBound(0);  // taken as 1
    EXPECT_EQ(runSlots.figures().bound, 1);
    holder.endFirst();
    holder.endFirst();
    EXPECT_EQ(holder.granted.size(), 3u) << "one still runs, at the bound";
    holder.endFirst();
    EXPECT_EQ(holder.granted.back(), "task 3");
    EXPECT_EQ(runSlots.figures().highWater, 3);
}

// Threads that ask, hold for a while, hand slots to other threads, and
// withdraw before or after the grant, at random: the bound is never
// exceeded, a request withdrawn while waiting is never granted, and at the
// end every slot is free.
TEST(RunSlotsTest, TheBoundHoldsUnderThreadsRacingAskReleaseAndWithdraw) {
    constexpr int kBound = 3;
    constexpr int kThreads = 8;
    constexpr int kAsksPerThread = 150;
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RunSlots runSlots(kBound);
        std::atomic<int> holding{0};
        std::atomic<int> mostHeld{0};
        std::atomic<int> grantedAfterWithdraw{0};
        std::atomic<int> granted{0};
        // Slots handed to another thread that releases them, as a run ends on its own thread.
        std::mutex handedMutex;
        std::deque<RunSlot> handed;
        std::atomic<bool> asking{true};

        const auto hold = [&](RunSlot slot, std::mt19937& random) {
            const int now = ++holding;
            for (int seen = mostHeld; now > seen && !mostHeld.compare_exchange_weak(seen, now);) {
            }
            for (int i = static_cast<int>(random() % 50); i > 0; --i) std::this_thread::yield();
            --holding;
            slot.release();
        };
        std::thread releaser([&] {
            std::mt19937 random(seed);
            for (;;) {
                std::optional<RunSlot> slot;
                {
                    std::lock_guard lock(handedMutex);
                    if (!handed.empty()) {
                        slot = std::move(handed.front());
                        handed.pop_front();
                    }
                }
                if (slot) {
                    --holding;  // counted again in hold()
                    hold(std::move(*slot), random);
                } else if (!asking) {
                    break;
                } else {
                    std::this_thread::yield();
                }
            }
        });
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                std::mt19937 random(seed * 100 + static_cast<unsigned>(t));
                for (int n = 0; n < kAsksPerThread; ++n) {
                    auto withdrawn = std::make_shared<std::atomic<bool>>(false);
                    const bool handOver = random() % 2 == 0;
                    RunTicket ticket = runSlots.ask(
                        tenPlus(static_cast<int>(random() % 5)), [&, withdrawn, handOver](RunSlot slot) {
                            if (*withdrawn) ++grantedAfterWithdraw;
                            ++granted;
                            const int now = ++holding;
                            for (int seen = mostHeld;
                                 now > seen && !mostHeld.compare_exchange_weak(seen, now);) {
                            }
                            if (handOver) {
                                std::lock_guard lock(handedMutex);
                                handed.push_back(std::move(slot));
                            } else {
                                --holding;
                            }
                        });
                    for (int i = static_cast<int>(random() % 20); i > 0; --i) std::this_thread::yield();
                    if (random() % 3 == 0) {
                        ticket.withdraw();
                        *withdrawn = true;
                    }
                }
            });
        for (std::thread& t : threads) t.join();
        asking = false;
        releaser.join();

        const RunSlots::Figures figures = runSlots.figures();
        EXPECT_LE(mostHeld.load(), kBound);
        EXPECT_LE(figures.highWater, kBound);
        EXPECT_EQ(grantedAfterWithdraw.load(), 0);
        EXPECT_EQ(figures.inUse, 0);
        EXPECT_EQ(figures.waiting, 0);
        EXPECT_GT(granted.load(), 0);
    }
}

// Runners as the service keeps them: each on a strand of a small thread
// pool, asking there, taking the posted grant there when it is for the ask
// still current, running on another thread and freeing the slot at the end;
// some are freed while they wait or while their grant is on its way.
class StrandRunner : public std::enable_shared_from_this<StrandRunner> {
  public:
    using Strand = boost::asio::strand<boost::asio::thread_pool::executor_type>;

    struct Shared {
        RunSlots& runSlots;
        boost::asio::thread_pool& pool;
        std::atomic<int> running{0};
        std::atomic<int> mostRunning{0};
        std::atomic<int> runsDone{0};
        std::atomic<int> staleGrants{0};
        // Runners of several databases, each with a bound within the
        // service's: the counts of all of them together.
        Shared* whole = nullptr;

        void runStarted() {
            const int now = ++running;
            for (int seen = mostRunning; now > seen && !mostRunning.compare_exchange_weak(seen, now);) {
            }
            if (whole) whole->runStarted();
        }
        void runEnded() {
            --running;
            ++runsDone;
            if (whole) whole->runEnded();
        }
    };

    StrandRunner(Shared& shared, unsigned seed, int runs)
        : shared_(shared), strand_(boost::asio::make_strand(shared.pool)), random_(seed), runsLeft_(runs) {}

    void start() {
        boost::asio::post(strand_, [self = shared_from_this()] { self->ask(); });
    }

  private:
    // On the strand.
    void ask() {
        if (runsLeft_ == 0 || freed_) return;
        const uint64_t ask = ++asks_;
        const DateTime due = tenPlus(static_cast<int>(random_() % 4));
        ticket_ = shared_.runSlots.ask(due, [weak = weak_from_this(), strand = strand_, ask](RunSlot slot) {
            boost::asio::post(strand, [weak, ask, slot = std::move(slot)]() mutable {
                if (const auto runner = weak.lock()) runner->granted(ask, std::move(slot));
            });
        });
        if (random_() % 8 == 0)  // freed by a reload before or after its grant comes
            boost::asio::post(strand_, [self = shared_from_this()] {
                self->ticket_.withdraw();
                self->freed_ = true;
            });
    }

    // On the strand.
    void granted(uint64_t ask, RunSlot slot) {
        if (ask != asks_ || freed_) {
            ++shared_.staleGrants;
            return;  // the slot goes here
        }
        shared_.runStarted();
        --runsLeft_;
        // The run on a thread of its own; its end comes back to the strand.
        boost::asio::post(shared_.pool, [self = shared_from_this(), slot = std::move(slot)]() mutable {
            std::this_thread::yield();
            self->shared_.runEnded();
            slot.release();
            boost::asio::post(self->strand_, [self] { self->ask(); });
        });
    }

    Shared& shared_;
    Strand strand_;
    // State below is used on strand_ only.
    std::mt19937 random_;
    int runsLeft_;
    uint64_t asks_ = 0;
    bool freed_ = false;
    RunTicket ticket_;
};

TEST(RunSlotsTest, RunnersOnStrandsKeepTheBoundAndLeaveNoSlotBehind) {
    constexpr int kBound = 4;
    constexpr int kRunners = 40;
    constexpr int kRunsEach = 20;
    for (unsigned seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        boost::asio::thread_pool pool(2);
        RunSlots runSlots(kBound);
        StrandRunner::Shared shared{runSlots, pool};
        std::vector<std::shared_ptr<StrandRunner>> runners;
        for (int i = 0; i < kRunners; ++i)
            runners.push_back(
                std::make_shared<StrandRunner>(shared, seed * 1000 + static_cast<unsigned>(i), kRunsEach));
        for (const auto& runner : runners) runner->start();
        pool.join();  // returns once no work is left: every runner has run or been freed

        const RunSlots::Figures figures = runSlots.figures();
        EXPECT_LE(shared.mostRunning.load(), kBound);
        EXPECT_EQ(figures.highWater, kBound);
        EXPECT_EQ(figures.inUse, 0);
        EXPECT_EQ(figures.waiting, 0);
        EXPECT_GT(shared.runsDone.load(), kRunners);
    }
}

// A bound within another: the database's slot first, in its order, then
// the service's, which goes to the request waiting there due first,
// whatever its database; a freed run hands its service slot on before its
// database's next run joins that line.
TEST(RunSlotsTest, ABoundWithinAnotherGrantsOnlyWithBothSlotsAndTheOuterByDueTime) {
    RunSlots service(3);
    RunSlots a(2, &service);
    RunSlots b(2, &service);
    RunSlots c(2, &service);
    Holder holder;
    std::vector<RunTicket> tickets;
    tickets.push_back(a.ask(tenPlus(1), holder.grantTo("a1")));
    tickets.push_back(a.ask(tenPlus(2), holder.grantTo("a2")));
    tickets.push_back(a.ask(tenPlus(3), holder.grantTo("a3")));  // waits for a's bound
    tickets.push_back(b.ask(tenPlus(0), holder.grantTo("b0")));
    tickets.push_back(b.ask(tenPlus(6), holder.grantTo("b6")));  // b's slot, waits for the service's
    tickets.push_back(c.ask(tenPlus(5), holder.grantTo("c5")));  // c's slot, waits for the service's
    EXPECT_EQ(holder.granted, (std::vector<std::string>{"a1", "a2", "b0"}));
    EXPECT_EQ(service.figures().inUse, 3);
    EXPECT_EQ(service.figures().waiting, 2);
    EXPECT_EQ(a.figures().waiting, 1);
    EXPECT_EQ(b.figures().inUse, 1);
    EXPECT_EQ(b.figures().waiting, 1);

    holder.endFirst();  // a1 ends: c5 is due before b6; a3 joins the line
    EXPECT_EQ(holder.granted.back(), "c5");
    holder.endFirst();  // a2 ends: a3 is due before b6
    EXPECT_EQ(holder.granted.back(), "a3");
    holder.endFirst();  // b0 ends
    EXPECT_EQ(holder.granted.back(), "b6");
    EXPECT_EQ(a.figures().highWater, 2);
    EXPECT_EQ(service.figures().highWater, 3);
}

// Withdrawn while it waits for the outer bound, or dropped by the inner
// bound's close: never granted, and both slots free again.
TEST(RunSlotsTest, ARequestWaitingForTheOuterBoundWithdrawsFromBoth) {
    for (const char* how : {"withdraw", "close"}) {
        SCOPED_TRACE(how);
        RunSlots service(1);
        auto inner = std::make_unique<RunSlots>(2, &service);
        Holder holder;
        RunTicket running = service.ask(tenPlus(0), holder.grantTo("running"));
        RunTicket withdrawn = inner->ask(tenPlus(1), holder.grantTo("withdrawn"));
        EXPECT_EQ(service.figures().waiting, 1);
        if (std::string(how) == "withdraw")
            withdrawn.withdraw();
        else
            inner->close();
        EXPECT_EQ(service.figures().waiting, 0);
        EXPECT_EQ(inner->figures().inUse, 0);
        EXPECT_EQ(inner->figures().waiting, 0);
        holder.endFirst();
        EXPECT_EQ(holder.granted, (std::vector<std::string>{"running"}));
        EXPECT_EQ(service.figures().inUse, 0);
    }
    RunSlots service(1);
    RunSlots inner(1, &service);
    EXPECT_THROW(RunSlots(1, &inner), std::invalid_argument);
}

TEST(RunSlotsTest, RunnersOfSeveralDatabasesKeepEachBound) {
    constexpr int kServiceBound = 3;
    constexpr int kDatabaseBound = 2;
    constexpr int kDatabases = 3;
    for (unsigned seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        boost::asio::thread_pool pool(2);
        RunSlots service(kServiceBound);
        StrandRunner::Shared whole{service, pool};
        std::vector<std::unique_ptr<RunSlots>> bounds;
        std::vector<std::unique_ptr<StrandRunner::Shared>> databases;
        std::vector<std::shared_ptr<StrandRunner>> runners;
        for (int d = 0; d < kDatabases; ++d) {
            bounds.push_back(std::make_unique<RunSlots>(kDatabaseBound, &service));
            databases.push_back(std::make_unique<StrandRunner::Shared>(*bounds.back(), pool));
            databases.back()->whole = &whole;
            for (int i = 0; i < 8; ++i)
                runners.push_back(std::make_shared<StrandRunner>(
                    *databases.back(), seed * 1000 + static_cast<unsigned>(d * 100 + i), 10));
        }
        for (const auto& runner : runners) runner->start();
        pool.join();

        EXPECT_LE(whole.mostRunning.load(), kServiceBound);
        EXPECT_EQ(service.figures().inUse, 0);
        EXPECT_EQ(service.figures().waiting, 0);
        for (int d = 0; d < kDatabases; ++d) {
            EXPECT_LE(databases[d]->mostRunning.load(), kDatabaseBound);
            EXPECT_EQ(bounds[d]->figures().inUse, 0);
            EXPECT_EQ(bounds[d]->figures().waiting, 0);
        }
        EXPECT_GT(whole.runsDone.load(), kDatabases * 8);
    }
}

}  // namespace
}  // namespace tavrix::test
