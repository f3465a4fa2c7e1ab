// What one setting costs to turn into its stored text and back: each direction makes its
// own cipher, derives the key from the passphrase and runs the key stream, so the pair is
// paid for every hidden copy the property sheet refreshes and for every settings save.
#include <benchmark/benchmark.h>

#include "FTP/cipher/VStoredText.h"

namespace {

using Marigold::UTF16String;

UTF16String ClearText(std::size_t units) {
    static constexpr char16_t kAlphabet[] = u"correct horse battery staple 0123456789";
    UTF16String text;
    for (std::size_t i = 0; i < units; ++i) text += kAlphabet[i % (sizeof kAlphabet / sizeof kAlphabet[0] - 1)];
    return text;
}

void BM_StoredTextPair(benchmark::State& state) {
    const UTF16String clear = ClearText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const UTF16String stored = Marigold::ToStoredText(clear.c_str());
        bool deciphered = false;
        UTF16String back = Marigold::FromStoredText(stored.c_str(), &deciphered);
        benchmark::DoNotOptimize(back);
        if (!deciphered || !(back == clear)) {
            state.SkipWithError("the stored text did not read back as the clear text");
            break;
        }
    }
}
// A typical password, a long server name, and far more than any setting holds.
BENCHMARK(BM_StoredTextPair)->ArgName("units")->Arg(12)->Arg(64)->Arg(1024);

}  // namespace
