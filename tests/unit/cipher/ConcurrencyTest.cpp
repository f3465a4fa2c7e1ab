// Many threads enciphering and deciphering at once get what one thread gets.
#include <thread>

#include "support/CipherTestSupport.h"
#include "FTP/cipher/VStoredText.h"

namespace Marigold::Testing {
namespace {

TEST_F(CipherTest, ThreadsAtOnceGetWhatOneThreadGets) {
    std::vector<UTF16String> clears;
    std::vector<UTF16String> stored;
    for (const Vector& row : ReadVectors()) {
        if (row.passphrase != kVectorPassphrase) continue;
        clears.push_back(row.clear);
        stored.push_back(Marigold::ToStoredText(row.clear.c_str()));
    }
    ASSERT_FALSE(clears.empty());

    constexpr int kThreads = 12;
    constexpr int kRounds = 20;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    // The lines of every call go to the captured output rather than the test log.
    const std::string printed = StdoutOf([&] {
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < kRounds; ++round) {
                    for (std::size_t i = 0; i < clears.size(); ++i) {
                        // Each thread starts at another row, so that different texts run
                        // side by side.
                        const std::size_t k = (i + t) % clears.size();
                        if (Units(Marigold::ToStoredText(clears[k].c_str())) != Units(stored[k])) ++mismatches[t];
                        bool deciphered = false;
                        if (Units(Marigold::FromStoredText(stored[k].c_str(), &deciphered)) != Units(clears[k]) ||
                            !deciphered)
                            ++mismatches[t];
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
    });
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    EXPECT_FALSE(printed.empty());
}

}  // namespace
}  // namespace Marigold::Testing
