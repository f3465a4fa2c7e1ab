// An FTP client of the test's own in place of the platform's: it records every call in
// order and answers as the test scripts it, so that the transfer's logic (attempts,
// messages, remote paths, state, the walk of the file list) is seen without a network.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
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
    };

    VFtpHandleId Open(const UTF16String& agent) override {
        calls.push_back("Open " + Utf8Of(agent));
        if (!openSucceeds) return nullptr;
        return new Handle("internet");
    }

    VFtpHandleId Connect(VFtpHandleId client, const UTF16String& server, std::uint16_t port,
                         const UTF16String& user, const UTF16String& password, bool passive) override {
        calls.push_back("Connect " + Utf8Of(server) + ":" + std::to_string(port) + " " + Utf8Of(user) + "/" +
                        Utf8Of(password) + (passive ? " passive" : " active") +
                        (dynamic_cast<Handle*>(client) ? "" : " (bad client handle)"));
        if (!connectSucceeds) return nullptr;
        return new Handle("connection");
    }

    bool PutFile(VFtpHandleId, const UTF16String& localPath, const UTF16String& remotePath,
                 bool binary) override {
        calls.push_back("Put " + Utf8Of(remotePath));
        puts.push_back({Utf8Of(localPath), Utf8Of(remotePath), binary});
        if (onPut) onPut(puts.back());
        bool succeeded = putSucceeds;
        if (!putResults.empty()) {
            succeeded = putResults.front();
            putResults.pop_front();
        }
        if (!succeeded) lastError = putError;
        return succeeded;
    }

    bool RemoveFile(VFtpHandleId, const UTF16String& remotePath) override {
        calls.push_back("Delete " + Utf8Of(remotePath));
        return true;
    }

    void Close(VFtpHandleId handle) override {
        calls.push_back("Close " + static_cast<Handle*>(handle)->kind);
        delete handle;
    }

    std::uint32_t LastError() override { return lastError; }

    bool openSucceeds = true;
    bool connectSucceeds = true;
    bool putSucceeds = true;
    std::deque<bool> putResults;  // taken one per PutFile before putSucceeds applies
    std::uint32_t putError = 5;
    std::uint32_t lastError = 0;
    std::function<void(const Put&)> onPut;

    std::vector<std::string> calls;
    std::vector<Put> puts;
};

}  // namespace Marigold::Testing
