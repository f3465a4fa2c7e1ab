// Windows only. The hashes of ../VDigest.h from CNG (BCryptCreateHash), the system's
// hash providers.
#include "../VDigest.h"

#include <windows.h>
#include <bcrypt.h>

#include <vector>

namespace Marigold {

namespace {

// Hashes data through a CNG hash object and hands back the digest bytes. VMakePlatformDigest maps
// the algorithm to a provider name and builds a VCngDigest, which reaches the caller only when its
// constructor opened both provider and hash. Update can then run many times before FinishBytes
// ends the hash; a failure in Update shows only there, as an empty result.
bool Succeeded(NTSTATUS status) { return status >= 0; }

class VCngDigest final : public VDigest {
public:
    explicit VCngDigest(const wchar_t* algorithm) {
        if (!Succeeded(BCryptOpenAlgorithmProvider(&provider_, algorithm, nullptr, 0))) {
            provider_ = nullptr;
            return;
        }
        DWORD length = 0;
        ULONG got = 0;
        // The provider tells the digest's length, 32 bytes for SHA-256, which sizes the buffer
        // that BCryptFinishHash must fill exactly.
        if (!Succeeded(BCryptGetProperty(provider_, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length),
                                         sizeof length, &got, 0)) ||
            !Succeeded(BCryptCreateHash(provider_, &hash_, nullptr, 0, nullptr, 0, 0))) {
            // provider_ stays open here; the destructor closes it.
            hash_ = nullptr;
            return;
        }
        digest_.resize(length);
    }
    ~VCngDigest() override {
        // The hash goes before the provider it was created from.
        if (hash_ != nullptr) BCryptDestroyHash(hash_);
        if (provider_ != nullptr) BCryptCloseAlgorithmProvider(provider_, 0);
    }
    // A copy would release the same two handles twice.
    VCngDigest(const VCngDigest&) = delete;
    VCngDigest& operator=(const VCngDigest&) = delete;

    bool Usable() const { return hash_ != nullptr; }

    void Update(const void* data, std::size_t size) override {
        // CNG takes at most 4 GiB a call.
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        while (size > 0 && hash_ != nullptr) {
            // Pieces of at most 1 GiB keep the cast to the 32-bit ULONG lossless: 2.5 GiB goes as
            // 1, 1 and 0.5.
            const ULONG piece = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
            if (!Succeeded(BCryptHashData(hash_, const_cast<PUCHAR>(bytes), piece, 0))) failed_ = true;
            bytes += piece;
            size -= piece;
        }
    }
    // A hash that failed along the way gives no digest, which matches no server's.
    std::vector<std::uint8_t> FinishBytes() override {
        if (hash_ == nullptr || failed_ ||
            !Succeeded(BCryptFinishHash(hash_, digest_.data(), static_cast<ULONG>(digest_.size()), 0)))
            return {};
        return digest_;
    }

private:
    BCRYPT_ALG_HANDLE provider_ = nullptr;
    BCRYPT_HASH_HANDLE hash_ = nullptr;
    std::vector<std::uint8_t> digest_;
    bool failed_ = false;
};

}  // namespace

std::unique_ptr<VDigest> VMakePlatformDigest(VDigestAlgorithm algorithm) {
    const wchar_t* name = nullptr;
    switch (algorithm) {
    case VDigestAlgorithm::Sha256:
        name = BCRYPT_SHA256_ALGORITHM;
        break;
    case VDigestAlgorithm::Sha512:
        name = BCRYPT_SHA512_ALGORITHM;
        break;
    case VDigestAlgorithm::Sha1:
        name = BCRYPT_SHA1_ALGORITHM;
        break;
    case VDigestAlgorithm::Md5:
        name = BCRYPT_MD5_ALGORITHM;
        break;
    default:
        return nullptr;
    }
    auto digest = std::make_unique<VCngDigest>(name);
    // A half-opened object is destroyed on this return, releasing what it holds.
    if (!digest->Usable()) return nullptr;
    return digest;
}

}  // namespace Marigold
