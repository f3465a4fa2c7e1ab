// A text that held a secret is overwritten, the whole buffer, before it is given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "FTP/platform/VSecretMemory.h"

namespace {

TEST(SecretMemoryTest, WipeOverwritesTheWholeBufferAlsoPastAShorterText) {
    Marigold::VWipedText secret;
    secret.Text() = std::string(200, 'p');  // a long password first, on the heap
    secret.Text() = "short";                // then a shorter one in the same buffer
    const char* buffer = secret.Text().data();
    const std::size_t capacity = secret.Text().capacity();
    ASSERT_GE(capacity, 200u);

    secret.Wipe();

    EXPECT_EQ(secret.Text(), "");
    ASSERT_EQ(secret.Text().data(), buffer) << "the buffer stays with its holder, wiped";
    EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char c) { return c == 0; }))
        << "no byte of either password is left";
}

}  // namespace
