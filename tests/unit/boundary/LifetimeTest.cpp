// Construction that fails part way, destruction exactly once, and locks left free after
// a failure, with the module linked in so that allocations can be made to fail.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FTP/boundary/IVPostEncodeCmd.h"
#include "FTP/command/CVFTP.h"
#include "support/AllocationFailure.h"
#include "support/SpinBarrier.h"
#include "support/TestHost.h"

using namespace Marigold;

namespace {

VRef<IVPostEncodeCmdIterator> NewIterator(IVServicesManager* services) {
    VRef<IVPostEncodeCmdIterator> iterator;
    EXPECT_EQ(VGetPostEncodeCmdIterator(iterator.Put(), services), V_OK);
    return iterator;
}

TEST(ConstructionTest, WithoutLocalizedStringsTheCommandIsNotHandedOut) {
    auto services = Testing::NewServices();
    const std::uint32_t base = services->ReferenceCount();
    services->SetServiceAvailable(kLocStringServiceName, false);
    auto iterator = NewIterator(services.Get());

    IVPostEncodeCmd* command = nullptr;
    EXPECT_EQ(iterator->GetCommand(0, &command), V_E_NOSERVICE);
    EXPECT_EQ(command, nullptr);
    iterator.Reset();
    // Everything the half-made command took was given back, the settings record included.
    EXPECT_EQ(services->ReferenceCount(), base);
    EXPECT_EQ(services->Outstanding(kHostServiceName), 0);
}

// Each allocation of the construction fails in turn. The command is either not handed
// out (V_E_EXCEPTION, the settings record and a sheet built part of the way included) or,
// when the failure was one the host's side got over, handed out whole; either way nothing
// leaks (the sanitizer build checks) and every reference comes back.
TEST(ConstructionTest, EveryAllocationFailureIsReportedAndLeavesNothingBehind) {
    auto services = Testing::NewServices();
    const std::uint32_t base = services->ReferenceCount();
    auto iterator = NewIterator(services.Get());
    const std::uint32_t withIterator = services->ReferenceCount();

    int refused = 0;
    for (long n = 0;; ++n) {
        IVPostEncodeCmd* command = nullptr;
        VResult result;
        bool triggered;
        {
            Testing::ScopedAllocationFailure failing(n);
            result = iterator->GetCommand(0, &command);
            triggered = Testing::AllocationFailureTriggered();
        }
        if (result == V_OK) {
            ASSERT_NE(command, nullptr);
            EXPECT_EQ(command->Release(), 0u);
        } else {
            ++refused;
            EXPECT_EQ(result, V_E_EXCEPTION) << "allocation " << n;
            EXPECT_EQ(command, nullptr);
        }
        EXPECT_EQ(services->ReferenceCount(), withIterator) << "allocation " << n;
        EXPECT_EQ(services->Outstanding(kLocStringServiceName), 0) << "allocation " << n;
        EXPECT_EQ(services->Outstanding(kHostServiceName), 0) << "allocation " << n;
        if (!triggered) break;
    }
    EXPECT_GT(refused, 3);
    iterator.Reset();
    EXPECT_EQ(services->ReferenceCount(), base);
}

// Whatever allocation of the entry function fails, the host gets a result code, never an
// exception, and out stays as it was.
TEST(ConstructionTest, EntryFunctionReportsAFailedAllocation) {
    auto services = Testing::NewServices();
    IVPostEncodeCmdIterator* sentinel = reinterpret_cast<IVPostEncodeCmdIterator*>(&services);
    for (long n = 0; n < 3; ++n) {
        IVPostEncodeCmdIterator* out = sentinel;
        VResult result;
        {
            Testing::ScopedAllocationFailure failing(n);
            result = VGetPostEncodeCmdIterator(&out, services.Get());
        }
        if (result == V_OK) {
            out->Release();
            continue;
        }
        EXPECT_EQ(result, V_E_EXCEPTION);
        EXPECT_EQ(out, sentinel);
    }
}

// Two threads drop the last two references at once, many times: one of them destroys the
// iterator, once (a double destruction would release the services manager twice).
TEST(ConcurrencyTest, LastTwoReleasesDestroyExactlyOnce) {
    auto services = Testing::NewServices();
    const std::uint32_t base = services->ReferenceCount();
    for (int round = 0; round < 200; ++round) {
        IVPostEncodeCmdIterator* iterator = nullptr;
        ASSERT_EQ(VGetPostEncodeCmdIterator(&iterator, services.Get()), V_OK);
        iterator->AddRef();
        std::atomic<int> zeros{0};
        Testing::SpinBarrier start(2);
        auto release = [&] {
            start.arrive_and_wait();
            if (iterator->Release() == 0) ++zeros;
        };
        std::thread a(release), b(release);
        a.join();
        b.join();
        ASSERT_EQ(zeros.load(), 1);
        ASSERT_EQ(services->ReferenceCount(), base);
    }
}

// A guarded step that fails under the command's lock leaves the lock free: another thread
// gets in at once.
TEST(ConcurrencyTest, FailureInsideAGuardedStepLeavesTheLockFree) {
    auto services = Testing::NewServices();
    auto iterator = NewIterator(services.Get());
    VRef<IVPostEncodeCmd> command;
    ASSERT_EQ(iterator->GetCommand(0, command.Put()), V_OK);
    {
        Testing::ScopedAllocationFailure failing(0);
        EXPECT_EQ(command->AddFile(1, u"/out/a.mp4"), V_E_EXCEPTION);
    }
    VResult other = V_E_FTP;
    std::thread([&] { other = command->AddFile(1, u"/out/b.mp4"); }).join();
    EXPECT_EQ(other, V_OK);
    EXPECT_EQ(static_cast<CVFTP*>(command.Get())->FileCount(), 1u);
}

// Commands made and dropped on many threads share one settings record.
TEST(ConcurrencyTest, CommandsOnManyThreadsShareOneRecord) {
    auto services = Testing::NewServices();
    auto iterator = NewIterator(services.Get());
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                VRef<IVPostEncodeCmd> command;
                if (iterator->GetCommand(0, command.Put()) != V_OK) ++failures;
                std::uint32_t state = 0;
                if (command->GetState(&state) != V_OK || state != kCommandStateReady) ++failures;
                command->AddFile(1, u"/out/a.mp4");
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    iterator.Reset();
    EXPECT_EQ(services->Outstanding(kHostServiceName), 0);
}

}  // namespace
