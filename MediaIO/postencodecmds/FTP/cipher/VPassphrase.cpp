#include "VPassphrase.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "../host/VPrivateFiles.h"

namespace Marigold {

namespace {

using PrivateFiles::VFileResult;

constexpr std::size_t kGuidTextLength = 36;
// A key file holds one GUID text and a line feed; anything much longer is not one.
constexpr std::size_t kKeyFileLimit = 256;
// The key file, under the user's configuration directory.
constexpr char kKeyDirectoryName[] = "/ftp-postencode";
constexpr char kKeyFileName[] = "passphrase";

std::once_flag gLoadOnce;
std::string gLoaded;
bool gLoadedLasts = false;

std::atomic<bool> gUseTestPassphrase{false};
std::string gTestPassphrase;
bool gTestPassphraseLasts = true;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The line feed (or CR LF, or blanks) that an editor leaves at the end of the file is not
// part of the value.
std::string_view WithoutTrailingSpace(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The lines never show the value itself: a near miss of a passphrase is still a secret.
void ReportRejectedVariable() {
    std::fprintf(stderr,
                 "ftp-postencode: %s is not a GUID text (8-4-4-4-12 hexadecimal digits) "
                 "and is not used; the passphrase comes from the key file.\n",
                 kVPassphraseVariable);
}

void ReportRejectedKeyFile(const std::string& path) {
    std::fprintf(stderr,
                 "ftp-postencode: the key file %s does not hold a GUID text (8-4-4-4-12 "
                 "hexadecimal digits) and is not used.\n",
                 path.c_str());
}

void ReportMemoryPassphrase(const std::string& reason) {
    std::fprintf(stderr,
                 "ftp-postencode: no key file could be read or created (%s); a random "
                 "passphrase serves this process only, and the texts it stores will not be "
                 "readable by another process.\n",
                 reason.c_str());
}

// The passphrase from the key file, creating the file when there is none; empty when the
// file cannot serve, with the reason. A key file that is not private to the user (see
// host/VPrivateFiles.h) is neither read nor replaced: someone else may have put it there.
std::string PassphraseFromKeyFile(std::string& reason) {
    std::string directory;
    if (!PrivateFiles::VUserConfigDirectory(directory, reason)) return {};
    directory += kKeyDirectoryName;
    const std::string path = directory + "/" + kKeyFileName;
    std::string text;
    // Two rounds at most: a second creator that loses the race reads the winner's file.
    for (int round = 0; round < 2; ++round) {
        switch (PrivateFiles::VReadPrivateFile(directory, kKeyFileName, kKeyFileLimit, text, reason)) {
        case VFileResult::Done: {
            const std::string_view value = WithoutTrailingSpace(text);
            if (VIsGuidText(value)) return std::string(value);
            ReportRejectedKeyFile(path);
            // The file is the user's: it is never overwritten.
            reason = path + ": not a GUID text";
            return {};
        }
        case VFileResult::Missing:
            break;
        default:
            return {};
        }
        if (!PrivateFiles::VCreatePrivateDirectories(directory, reason)) return {};
        const std::string fresh = VNewRandomGuidText();
        switch (PrivateFiles::VCreatePrivateFile(directory, kKeyFileName, fresh + "\n", reason)) {
        case VFileResult::Done:
            return fresh;
        case VFileResult::Exists:
            continue;
        default:
            return {};
        }
    }
    reason = path + ": the file keeps appearing and vanishing";
    return {};
}

}  // namespace

bool VIsGuidText(std::string_view text) {
    if (text.size() != kGuidTextLength) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !IsHexDigit(text[i])) return false;
    }
    return true;
}

std::string VNewRandomGuidText() {
    // All 128 bits are random, with no version mark: only the first three groups reach
    // the key, and none of their bits is spent on a constant.
    std::uint8_t bytes[16];
    PrivateFiles::VRandomBytes(bytes, sizeof bytes);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(kGuidTextLength);
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

std::string VPassphraseFilePath() {
    std::string directory, problem;
    if (!PrivateFiles::VUserConfigDirectory(directory, problem)) return {};
    return directory + kKeyDirectoryName + "/" + kKeyFileName;
}

std::string VLoadPassphrase(bool* lasts) {
    if (lasts != nullptr) *lasts = true;
    if (const auto variable = PrivateFiles::VGetEnvironment(kVPassphraseVariable)) {
        if (VIsGuidText(*variable)) return *variable;
        ReportRejectedVariable();
    }
    std::string reason;
    std::string passphrase = PassphraseFromKeyFile(reason);
    if (!passphrase.empty()) return passphrase;
    ReportMemoryPassphrase(reason);
    if (lasts != nullptr) *lasts = false;
    return VNewRandomGuidText();
}

const std::string& VCipherPassphrase() {
    if (gUseTestPassphrase.load(std::memory_order_acquire)) return gTestPassphrase;
    std::call_once(gLoadOnce, [] { gLoaded = VLoadPassphrase(&gLoadedLasts); });
    return gLoaded;
}

bool VCipherPassphraseLasts() {
    if (gUseTestPassphrase.load(std::memory_order_acquire)) return gTestPassphraseLasts;
    VCipherPassphrase();
    return gLoadedLasts;
}

void SetPassphraseForTesting(std::string_view passphrase, bool lasts) {
    if (passphrase.empty()) {
        gUseTestPassphrase.store(false, std::memory_order_release);
        return;
    }
    if (!VIsGuidText(passphrase)) throw std::invalid_argument("not a GUID text");
    gUseTestPassphrase.store(false, std::memory_order_release);
    gTestPassphrase.assign(passphrase);
    gTestPassphraseLasts = lasts;
    gUseTestPassphrase.store(true, std::memory_order_release);
}

}  // namespace Marigold
