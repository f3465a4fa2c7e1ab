// An FTP client of the test's own in place of the platform's: it records every call in
// order and answers as the test scripts it, so that the transfer's logic (attempts,
// messages, remote paths, state, the walk of the file list) is seen without a network.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FTP/host/StringUtils.h"
#include "FTP/platform/VFtpClient.h"

namespace Marigold::Testing {

inline std::string Utf8Of(const UTF16String& text) {
    std::string out;
    StringUtils::VUTF16ToUTF8(text, out);
    return out;
}

class FakeFtpClient final : public IVFtpClient {
public:
    struct Handle final : VFtpHandleObject {
        explicit Handle(std::string kind) : kind(std::move(kind)) {}
        std::string kind;
    };

    struct Put {
        std::string local;
        std::string remote;
        bool binary;
        std::uint64_t offset = 0;
    };

    // The answer to one SIZE: a size, or a refusal with its reply code (0: no answer came,
    // the connection was lost; 213: an answer that is no size) and its words.
    struct SizeAnswer {
        SizeAnswer(std::optional<std::uint64_t> size = std::nullopt, std::uint32_t reply = 502, std::string text = "")
            : size(size), reply(reply), text(std::move(text)) {}
        std::optional<std::uint64_t> size;
        std::uint32_t reply;
        std::string text;
    };

    VFtpHandleId Open(const UTF16String& agent) override {
        calls.push_back("Open " + Utf8Of(agent));
        if (!openSucceeds) return nullptr;
        return new Handle("internet");
    }

    void SetObserver(VFtpHandleId, IVFtpObserver* observer) override {
        calls.push_back(observer != nullptr ? "SetObserver" : "SetObserver null");
        this->observer = observer;
    }

    VFtpHandleId Connect(VFtpHandleId client, const UTF16String& server, std::uint16_t port, const UTF16String& user,
                         const UTF16String& password, bool passive) override {
        calls.push_back("Connect " + Utf8Of(server) + ":" + std::to_string(port) + " " + Utf8Of(user) + "/" +
                        Utf8Of(password) + (passive ? " passive" : " active") +
                        (dynamic_cast<Handle*>(client) ? "" : " (bad client handle)"));
        if (!connectSucceeds) {
            lastError = connectError;
            lastReply = connectReply;
            return nullptr;
        }
        return new Handle("connection");
    }

    bool PutFile(VFtpHandleId connection, const UTF16String& localPath, const UTF16String& remotePath,
                 bool binary) override {
        VFtpStore store;
        return StoreFile(connection, localPath, remotePath, binary, store);
    }

    bool StoreFile(VFtpHandleId, const UTF16String& localPath, const UTF16String& remotePath, bool binary,
                   VFtpStore& store) override {
        calls.push_back("Put " + Utf8Of(remotePath) +
                        (store.offset != 0 ? " from " + std::to_string(store.offset) : std::string()) +
                        (store.digest != VDigestAlgorithm::None ? std::string(" hashing ") + VDigestName(store.digest)
                                                                : std::string()));
        puts.push_back({Utf8Of(localPath), Utf8Of(remotePath), binary, store.offset});
        store.localSize = localSize;
        if (localSize && store.offset > *localSize) {
            store.localShorter = true;
            lastError = 38;
            return false;
        }
        if (store.offset != 0 && refuseRestart) {
            store.restartRefused = true;
            lastError = lastReply = 502;
            return false;
        }
        if (onPut) onPut(puts.back());
        // A file of putSize bytes goes in putSteps equal pieces, as a client that learns
        // its progress tells it.
        if (observer != nullptr && putSize > 0) {
            observer->OnPutOpened(putSize);
            for (std::uint64_t step = 1; step <= putSteps; ++step) observer->OnPutProgress(putSize * step / putSteps);
        }
        bool succeeded = putSucceeds;
        if (!putResults.empty()) {
            succeeded = putResults.front();
            putResults.pop_front();
        }
        if (!succeeded) {
            lastError = putError;
            lastReply = putReply;
            lastReplyText = putReplyText;
            store.interrupted = failuresInterrupt;
            store.sent = failedSent;
        } else {
            if (localSize) store.sent = *localSize - store.offset;
            if (store.digest != VDigestAlgorithm::None) {
                store.localDigest = localDigest;
            } else if (store.askSize && sizeWithStore) {
                // Asked on the store's own exchange, as a client that can does it.
                calls.push_back("Size " + Utf8Of(remotePath));
                const SizeAnswer answer = NextSizeAnswer();
                store.sizeAsked = true;
                store.remoteSize = answer.size;
                store.sizeReply = answer.size ? 0 : answer.reply;
                store.sizeReplyText = answer.size ? std::string() : answer.text;
            }
        }
        return succeeded;
    }

    SizeAnswer NextSizeAnswer() {
        SizeAnswer answer = sizeAnswer;
        if (!sizeAnswers.empty()) {
            answer = sizeAnswers.front();
            sizeAnswers.pop_front();
        }
        return answer;
    }

    bool RemoteSize(VFtpHandleId, const UTF16String& remotePath, std::uint64_t& size, std::uint32_t& reply) override {
        calls.push_back("Size " + Utf8Of(remotePath));
        const SizeAnswer answer = NextSizeAnswer();
        size = answer.size.value_or(0);
        reply = answer.size ? 0 : answer.reply;
        if (!answer.size) {
            lastError = answer.reply != 0 ? answer.reply : sizeError;
            lastReply = answer.reply;
            lastReplyText = answer.text;
        }
        return answer.size.has_value();
    }

    bool Features(VFtpHandleId, std::vector<std::string>& list) override {
        calls.push_back("Feat");
        list = features.value_or(std::vector<std::string>());
        return features.has_value();
    }

    bool MakeDirectory(VFtpHandleId, const UTF16String& remotePath, bool& existed) override {
        calls.push_back("Mkd " + Utf8Of(remotePath));
        existed = false;
        bool succeeded = true;
        if (!mkdResults.empty()) {
            succeeded = mkdResults.front();
            mkdResults.pop_front();
        }
        if (!succeeded) lastError = lastReply = mkdError;
        return succeeded;
    }

    bool RemoveFile(VFtpHandleId, const UTF16String& remotePath) override {
        calls.push_back("Delete " + Utf8Of(remotePath));
        if (cancelled != nullptr && cancelled->load()) calls.back() += " (cancelled)";
        return true;
    }

    bool RenameFile(VFtpHandleId, const UTF16String& from, const UTF16String& to) override {
        calls.push_back("Rename " + Utf8Of(from) + " " + Utf8Of(to));
        std::uint32_t refusal = 0;
        if (!renameRefusals.empty()) {
            refusal = renameRefusals.front();
            renameRefusals.pop_front();
        }
        if (refusal != 0) lastError = lastReply = refusal;
        return refusal == 0;
    }

    // The answer to one digest command: the digest, or a refusal with its reply code.
    struct DigestAnswer {
        std::string hex;
        std::uint32_t reply = 502;
    };
    bool RemoteDigest(VFtpHandleId, const UTF16String& remotePath, VDigestCommand command, VDigestAlgorithm algorithm,
                      std::string& hex, std::uint32_t& reply) override {
        calls.push_back(std::string("Digest ") + VDigestVerb(command) + " " + VDigestName(algorithm) + " " +
                        Utf8Of(remotePath));
        DigestAnswer answer = digestAnswer;
        if (!digestAnswers.empty()) {
            answer = digestAnswers.front();
            digestAnswers.pop_front();
        }
        hex = answer.hex;
        reply = answer.hex.empty() ? answer.reply : 213;
        if (answer.hex.empty()) lastError = lastReply = answer.reply;
        return !answer.hex.empty();
    }

    void SetCancel(VFtpHandleId, const std::atomic<bool>* flag) override { cancelled = flag; }

    void Close(VFtpHandleId handle) override {
        calls.push_back("Close " + static_cast<Handle*>(handle)->kind);
        delete handle;
    }

    std::uint32_t LastError() override { return lastError; }
    std::uint32_t LastReply() override { return lastReply; }
    std::string LastReplyText() override { return lastReplyText; }
    bool RestartsStores() override { return restarts; }

    bool openSucceeds = true;
    bool connectSucceeds = true;
    bool putSucceeds = true;
    std::deque<bool> putResults;  // taken one per PutFile before putSucceeds applies
    std::uint32_t putError = 5;
    std::uint32_t putReply = 0;
    std::uint32_t connectError = 0;
    std::uint32_t connectReply = 0;
    std::uint32_t lastError = 0;
    std::uint32_t lastReply = 0;
    std::string lastReplyText;
    std::string putReplyText;  // the words of a failed store's reply
    bool restarts = true;      // the client can go on from an offset
    // What a failed store sent of its file from its offset; a whole store sends the rest.
    std::optional<std::uint64_t> failedSent;
    std::uint64_t putSize = 0;  // 0: the client tells nothing of the file
    std::uint64_t putSteps = 1;
    IVFtpObserver* observer = nullptr;
    std::function<void(const Put&)> onPut;
    // What every store reports as the local file's size; unknown leaves stores unchecked.
    std::optional<std::uint64_t> localSize;
    bool failuresInterrupt = false;  // a failed store stopped in the middle of its data
    bool refuseRestart = false;
    bool sizeWithStore = false;  // a store asked to check answers SIZE itself
    SizeAnswer sizeAnswer;
    std::deque<SizeAnswer> sizeAnswers;                // taken one per RemoteSize before sizeAnswer applies
    std::uint32_t sizeError = 12031;                   // LastError when a SIZE got no answer
    std::optional<std::vector<std::string>> features;  // none: FEAT is refused
    std::deque<bool> mkdResults;
    std::uint32_t mkdError = 550;
    std::string localDigest;                   // what a store asked to hash reports
    DigestAnswer digestAnswer;                 // what every digest command answers ...
    std::deque<DigestAnswer> digestAnswers;    // ... after these, one each
    std::deque<std::uint32_t> renameRefusals;  // 0 renames; taken one per rename, then every one renames
    const std::atomic<bool>* cancelled = nullptr;

    std::vector<std::string> calls;
    std::vector<Put> puts;
};

}  // namespace Marigold::Testing
