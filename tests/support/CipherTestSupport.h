// Shared by the cipher tests: the reference vectors, text helpers, stdout capture and a
// crypto provider that fails the steps a test chooses.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "FTP/cipher/EncryptorDecryptor.h"
#include "FTP/cipher/VPassphrase.h"
#include "FTP/host/StringUtils.h"
#include "FTP/host/UTF16String.h"
#include "FTP/platform/VCryptoProvider.h"

namespace Marigold::Testing {

using Marigold::UTF16String;
using Marigold::VUnit;

// The passphrase of the reference vectors' first rows.
inline constexpr const char* kVectorPassphrase = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

inline UTF16String U(const std::u16string& units) { return UTF16String(units.data(), units.size()); }

inline std::u16string Units(const UTF16String& text) { return std::u16string(text.c_str(), text.length()); }

inline UTF16String FromUtf8(const std::string& text) {
    UTF16String result;
    EXPECT_TRUE(Marigold::StringUtils::VUTF8ToUTF16(text, result)) << text;
    return result;
}

// Units as "0057 0049 ...", the vectors' form.
inline std::string Hex(const UTF16String& text) {
    std::string out;
    char unit[8];
    for (std::size_t i = 0; i < text.length(); ++i) {
        std::snprintf(unit, sizeof unit, "%s%04X", i == 0 ? "" : " ", static_cast<unsigned>(text[i]));
        out += unit;
    }
    return out;
}

inline UTF16String ParseHexUnits(const std::string& hex) {
    std::istringstream in(hex);
    std::u16string units;
    unsigned value = 0;
    while (in >> std::hex >> value) units += static_cast<char16_t>(value);
    return U(units);
}

struct Vector {
    std::string passphrase;
    std::string clearUtf8;
    UTF16String clear;
    UTF16String cipher;
};

inline std::vector<Vector> ReadVectors() {
    std::ifstream file(FTP_SOURCE_DIR "/tests/fixtures/cipher-vectors.tsv");
    EXPECT_TRUE(file.is_open());
    std::vector<Vector> rows;
    std::string line;
    std::getline(file, line);  // column names
    while (std::getline(file, line)) {
        if (line.empty()) continue;
        const auto tab1 = line.find('\t');
        const auto tab2 = line.find('\t', tab1 + 1);
        Vector row;
        row.passphrase = line.substr(0, tab1);
        row.clearUtf8 = line.substr(tab1 + 1, tab2 - tab1 - 1);
        row.clear = FromUtf8(row.clearUtf8);
        row.cipher = ParseHexUnits(line.substr(tab2 + 1));
        rows.push_back(row);
    }
    return rows;
}

// What the code prints on standard output while it runs.
inline std::string StdoutOf(const std::function<void()>& run) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    run();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

inline UTF16String EncryptedText(const UTF16String& clear) {
    EncryptorDecryptor cipher;
    UTF16String text;
    EXPECT_EQ(cipher.Encrypt(clear, text), 0);
    return text;
}

// The cipher under a fixed passphrase and the platform's provider.
class CipherTest : public testing::Test {
protected:
    void SetUp() override { Marigold::SetPassphraseForTesting(kVectorPassphrase); }
    void TearDown() override {
        Marigold::SetCryptoProviderForTesting(nullptr);
        Marigold::SetPassphraseForTesting("");
    }

    static UTF16String Encrypted(const UTF16String& clear) { return EncryptedText(clear); }
};

// The platform's provider, with the chosen steps failing with the chosen codes. A failed
// release still gives the handle back, so that the failure is only what the caller sees.
class FailingProvider {
public:
    enum Step {
        kAcquire,           // acquiring with flags 0
        kAcquireNewKeySet,  // acquiring with the new-key-set flag
        kCreateHash,
        kHashData,
        kDeriveKey,
        kCrypt,  // Encrypt or Decrypt
        kDestroyHash,
        kDestroyKey,
        kReleaseContext,
        kGetHashValue,
        kStepCount,
    };

    FailingProvider() {
        Reset();
        Marigold::SetCryptoProviderForTesting(&kTable);
    }
    ~FailingProvider() { Marigold::SetCryptoProviderForTesting(nullptr); }
    FailingProvider(const FailingProvider&) = delete;
    FailingProvider& operator=(const FailingProvider&) = delete;

    // The step fails with code each time it is called, or only the first `times` times.
    static void Fail(Step step, std::uint32_t code, int times = -1) {
        codes_[step] = code;
        times_[step] = times;
    }
    static void Reset() {
        for (auto& code : codes_) code = 0;
        live_ = 0;
        newKeySetName_ = "(not called)";
    }
    // Handles obtained and not yet given back.
    static int Live() { return live_; }
    // The provider name of the new-key-set acquisition, "(null)" for none.
    static const std::string& NewKeySetName() { return newKeySetName_; }

private:
    static const Marigold::VCryptoProvider& Real() { return Marigold::PlatformCryptoProvider(); }

    static bool Failed(Step step) {
        if (codes_[step] == 0 || times_[step] == 0) return false;
        if (times_[step] > 0) --times_[step];
        error_ = codes_[step];
        return true;
    }
    static bool Passed(bool ok) {
        error_ = 0;
        return ok;
    }
    static bool Obtained(bool ok) {
        if (ok) ++live_;
        return Passed(ok);
    }
    static bool GivenBack(Step step, bool ok) {
        if (ok) --live_;
        return Failed(step) ? false : Passed(ok);
    }

    static bool Acquire(Marigold::VCryptProvider* provider, const char* container, const char* name, std::uint32_t type,
                        std::uint32_t flags) {
        const Step step = (flags & Marigold::kVCryptNewKeySet) ? kAcquireNewKeySet : kAcquire;
        if (step == kAcquireNewKeySet) newKeySetName_ = name ? name : "(null)";
        if (Failed(step)) return false;
        if (step == kAcquireNewKeySet) {
            if (Real().AcquireContext(provider, container, name, type, flags)) return Obtained(true);
            if (Real().LastError() != kErrorKeySetExists) return Passed(false);
            // The system's provider keeps the default container once made and refuses to
            // make it again: the container that is there is the one the creation gives.
            return Obtained(
                Real().AcquireContext(provider, container, name, type, flags & ~Marigold::kVCryptNewKeySet));
        }
        return Obtained(Real().AcquireContext(provider, container, name, type, flags));
    }
    static bool CreateHash(Marigold::VCryptProvider provider, std::uint32_t algorithm, Marigold::VCryptKey key,
                           std::uint32_t flags, Marigold::VCryptHash* hash) {
        if (Failed(kCreateHash)) return false;
        return Obtained(Real().CreateHash(provider, algorithm, key, flags, hash));
    }
    static bool HashData(Marigold::VCryptHash hash, const std::uint8_t* data, std::uint32_t length,
                         std::uint32_t flags) {
        if (Failed(kHashData)) return false;
        return Passed(Real().HashData(hash, data, length, flags));
    }
    static bool DeriveKey(Marigold::VCryptProvider provider, std::uint32_t algorithm, Marigold::VCryptHash hash,
                          std::uint32_t flags, Marigold::VCryptKey* key) {
        if (Failed(kDeriveKey)) return false;
        return Obtained(Real().DeriveKey(provider, algorithm, hash, flags, key));
    }
    static bool Encrypt(Marigold::VCryptKey key, Marigold::VCryptHash hash, bool final, std::uint32_t flags,
                        std::uint8_t* data, std::uint32_t* length, std::uint32_t bufferLength) {
        if (Failed(kCrypt)) return false;
        return Passed(Real().Encrypt(key, hash, final, flags, data, length, bufferLength));
    }
    static bool Decrypt(Marigold::VCryptKey key, Marigold::VCryptHash hash, bool final, std::uint32_t flags,
                        std::uint8_t* data, std::uint32_t* length) {
        if (Failed(kCrypt)) return false;
        return Passed(Real().Decrypt(key, hash, final, flags, data, length));
    }
    static bool DestroyHash(Marigold::VCryptHash hash) { return GivenBack(kDestroyHash, Real().DestroyHash(hash)); }
    static bool DestroyKey(Marigold::VCryptKey key) { return GivenBack(kDestroyKey, Real().DestroyKey(key)); }
    static bool ReleaseContext(Marigold::VCryptProvider provider, std::uint32_t flags) {
        return GivenBack(kReleaseContext, Real().ReleaseContext(provider, flags));
    }
    static bool GetHashValue(Marigold::VCryptHash hash, std::uint8_t* value, std::uint32_t* length) {
        if (Failed(kGetHashValue)) return false;
        return Passed(Real().GetHashValue(hash, value, length));
    }
    // The code of this table's own failure, or the platform's.
    static std::uint32_t LastError() { return error_ != 0 ? error_ : Real().LastError(); }

    static constexpr std::uint32_t kErrorKeySetExists = 0x8009000F;
    static inline std::uint32_t codes_[kStepCount] = {};
    static inline int times_[kStepCount] = {};
    static inline std::uint32_t error_ = 0;
    static inline int live_ = 0;
    static inline std::string newKeySetName_;
    static constexpr Marigold::VCryptoProvider kTable = {
        Acquire,     CreateHash, HashData,       DeriveKey, Encrypt,      Decrypt,
        DestroyHash, DestroyKey, ReleaseContext, LastError, GetHashValue,
    };
};

}  // namespace Marigold::Testing
