// POSIX only. The FTP client over libcurl. One connection handle is one libcurl transport
// (VCurlTransport.h: a multi handle with one easy handle): the login is a request of its
// own on the server's root URL, and every upload and delete that follows is a request on
// the same handles, so libcurl's connection cache hands them the control connection that
// the login opened. This file says what each request sends and what its replies mean.

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../host/StringUtils.h"
#include "../VFtpClient.h"
#include "../VFtpErrorCodes.h"
#include "../VProtocolText.h"
#include "../VServerName.h"
#include "VCurlTransport.h"
#include "VErrorCodes.h"
#include "VLaneWait.h"
#include "VLocalFiles.h"

namespace Marigold {

namespace {

// The last failure of a call: its code, the server's reply and the reply's words.
struct VCallError {
    std::uint32_t code = 0;
    std::uint32_t reply = 0;
    std::string text;
};

// The calling thread's last failure, one for each lane of the connections of a run
// (VLaneWait.h): a lane gives way inside a call, and what another lane's call failed with
// meanwhile is not this one's.
thread_local std::vector<VCallError> tLastErrors;

VCallError& LastCallError() {
    const std::size_t lane = VLaneIndex();
    if (tLastErrors.size() <= lane) tLastErrors.resize(lane + 1);
    return tLastErrors[lane];
}

std::uint32_t LibraryError(CURLcode code) { return VFtpErrorFromCurl(code, 0); }

// Records the calling lane's error, the server's reply and its words, and yields the
// failed value of the caller.
bool Fail(std::uint32_t code, std::uint32_t reply = 0, std::string text = std::string()) {
    VCallError& error = LastCallError();
    error.code = code;
    error.reply = reply;
    error.text = std::move(text);
    return false;
}

// The remote path as a URL path: every byte but A-Z a-z 0-9 - . _ ~ and / is
// percent-encoded, so that the server receives exactly the path's bytes. Unencoded, '#'
// and '?' would cut the name short and ";type=a" would switch the transfer to ASCII.
std::string EncodeUrlPath(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(path.size() * 3);
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~' ||
                           byte == '/';
        if (plain) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

// "ftp://host:port/" or "ftps://host:port/". libcurl's URL parser checks the host once
// more. An IPv6 literal gets its brackets; port 0 stands for the protocol's default port
// (990 for implicit TLS).
std::optional<std::string> BaseUrl(const std::string& host, std::uint16_t port, VFtpSecurity security) {
    VCurlUrl url(curl_url());
    if (!url) return std::nullopt;
    std::string hostPart = host;
    if (host.find(':') != std::string::npos) hostPart = "[" + host + "]";
    const char* scheme = security == VFtpSecurity::ImplicitTls ? "ftps" : "ftp";
    if (curl_url_set(url.Get(), CURLUPART_SCHEME, scheme, 0) != CURLUE_OK ||
        curl_url_set(url.Get(), CURLUPART_HOST, hostPart.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.Get(), CURLUPART_PATH, "/", 0) != CURLUE_OK)
        return std::nullopt;
    if (port != 0 && curl_url_set(url.Get(), CURLUPART_PORT, std::to_string(port).c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* text = nullptr;
    if (curl_url_get(url.Get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
    const VCurlText owned(text);
    return std::string(owned.Get());
}

// A refused STOR or command leaves the control connection as it was, and a path refused
// here never reached the server. After anything else the connection may be gone.
bool ConnectionMayBeLost(CURLcode result) {
    return result != CURLE_OK && result != CURLE_UPLOAD_FAILED && result != CURLE_URL_MALFORMAT &&
           result != CURLE_QUOTE_ERROR;
}

// The failures after which libcurl keeps the control connection for the next request
// (its FTP layer gives up the connection after any other). A reply that did not belong to
// the command it answered may have caused one, and the next reply would then belong to the
// command before: the next request first makes sure the dialogue is in step (InStep).
bool ConnectionKept(CURLcode result) {
    switch (result) {
    case CURLE_UPLOAD_FAILED:
    case CURLE_QUOTE_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_COULDNT_SET_TYPE:
    case CURLE_FTP_PORT_FAILED:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_FTP_ACCEPT_TIMEOUT:
        return true;
    default:
        return false;
    }
}

// The reply codes that end a store: 226 and 250 when it worked, a refusal otherwise.
bool EndsStore(std::uint32_t reply) { return VFitsCommand(reply, 226, 250); }

// The text after the code of the collected reply's last line with this code.
std::optional<std::string> ReplyText(const std::vector<std::string>& lines, const char* code) {
    const std::string prefix = std::string(code) + " ";
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
    }
    return std::nullopt;
}

class VCurlClientHandle final : public VFtpHandleObject {
public:
    IVFtpObserver* observer = nullptr;  // handed to the connections made from here
    const std::atomic<bool>* cancelled = nullptr;
};

// The first bytes of the file, up to offset, given to the digest alone: the part of the
// file that the server holds already and that is not sent again. pread leaves the
// descriptor where the store begins.
bool DigestBefore(int descriptor, std::uint64_t offset, VDigest& digest, int& error) {
    std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(offset, 1 << 20));
    std::uint64_t at = 0;
    while (at < offset) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), offset - at));
        const ssize_t got = ::pread(descriptor, buffer.data(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            error = got < 0 ? errno : EIO;  // the file ended before the part the server holds
            return false;
        }
        digest.Update(buffer.data(), static_cast<std::size_t>(got));
        at += static_cast<std::uint64_t>(got);
    }
    return true;
}

class VCurlConnection final : public VFtpHandleObject {
public:
    // False when libcurl could not make its handles or refused an option.
    bool Initialise(std::string baseUrl, const VCurlSetup& setup, const std::string& user,
                    const std::string& password) {
        baseUrl_ = std::move(baseUrl);
        observer_ = setup.observer;
        return transport_.Open(setup, user, password);
    }

    // Before a request: a dialogue that may be out of step is checked, one that is (or was
    // found so) is dropped for a fresh connection, and a connection that may be gone is
    // logged in again. The login belongs to the request's attempt: its failure is the
    // attempt's failure.
    bool Ready() {
        if (checkStepBeforeNext_ && !outOfStep_) {
            checkStepBeforeNext_ = false;
            if (!InStep()) return false;
        }
        if (outOfStep_) {
            outOfStep_ = false;
            if (!transport_.Reopen()) return Fail(LibraryError(CURLE_FAILED_INIT));
            loginBeforeNext_ = true;
        }
        if (loginBeforeNext_ && !Login()) return false;
        return true;
    }

    // Logs in on the server's root URL, then asks for UTF-8 path names; a server that
    // refuses OPTS UTF8 is still used (the '*' makes libcurl ignore the refusal).
    bool Login() {
        const VCurlList quote(curl_slist_append(nullptr, "*OPTS UTF8 ON"));
        if (!quote) return Fail(LibraryError(CURLE_OUT_OF_MEMORY));
        const CURLcode result = transport_.Request(baseUrl_, quote.Get());
        loginBeforeNext_ = result != CURLE_OK;
        binaryTypeSet_ = false;
        hashAlgorithm_ = VDigestAlgorithm::None;
        // A refused user or password is the login failure, whatever the server's reply.
        if (result == CURLE_LOGIN_DENIED)
            return Fail(VFtpError::kLoginFailure, transport_.LastReply(), transport_.LastReplyText());
        if (result != CURLE_OK) return FailRequest(result);
        return true;
    }

    bool Store(const UTF16String& localPath, const UTF16String& remotePath, bool binary, VFtpStore& store) {
        std::string remote;
        std::string local;
        if (!VProtocolText(remotePath, remote) || !StringUtils::VUTF16ToUTF8(localPath, local))
            return Fail(VFtpError::kInvalidName);

        VFileToSend file;
        std::uint32_t refused = 0;
        if (!VOpenFileToSend(local, file, refused)) return Fail(refused);
        store.localSize = file.size;
        // A file that has shrunk since its part on the server was sent cannot go on from
        // there: nothing is sent, and the caller sends it whole.
        if (store.offset > file.size) {
            store.localShorter = true;
            return Fail(VFtpError::kHandleEof);
        }
        if (observer_ != nullptr) observer_->OnPutOpened(file.size);

        const std::uint64_t offset = store.offset;
        std::unique_ptr<VDigest> digest = VMakeDigest(store.digest);
        int digestError = 0;
        if (digest && offset != 0 && !DigestBefore(file.file.Get(), offset, *digest, digestError))
            return Fail(VLocalFileError(digestError, local));
        if (offset != 0 && ::lseek(file.file.Get(), static_cast<off_t>(offset), SEEK_SET) < 0)
            return Fail(VLocalFileError(errno, local));

        // A retry after a lost control connection logs in again first.
        if (!Ready()) return false;

        // REST goes last before STOR, after the data connection and the type are set up,
        // so that nothing comes between them; a refusal ends the request before STOR.
        VCurlList restart;
        if (offset != 0) {
            restart.Reset(curl_slist_append(nullptr, ("REST " + std::to_string(offset)).c_str()));
            if (!restart) return Fail(LibraryError(CURLE_OUT_OF_MEMORY));
        }

        // SIZE follows the store's 226 on the same request; its '*' keeps a refusal from
        // failing the store, and the reply is read from the collected lines.
        VCurlList check;
        std::vector<std::string> lines;
        if (store.askSize && binary) {
            check.Reset(curl_slist_append(nullptr, ("*SIZE " + remote).c_str()));
            if (!check) return Fail(LibraryError(CURLE_OUT_OF_MEMORY));
        }

        VCurlUpload upload;
        upload.descriptor = file.file.Get();
        upload.offset = offset;
        upload.length = file.size - offset;
        upload.text = !binary;
        upload.before = restart.Get();
        upload.after = check.Get();
        upload.digest = digest.get();
        upload.rateLimit = rateLimit_;
        const CURLcode result = transport_.Upload(baseUrl_ + EncodeUrlPath(remote), upload, check ? &lines : nullptr);
        store.sent = upload.sent;

        if (result == CURLE_OK) {
            binaryTypeSet_ = binary;
            if (digest) store.localDigest = digest->Finish();
            // The last reply of the request is the one to SIZE.
            if (check && !lines.empty() && VFinalReplyCode(lines.back()) != 0) {
                store.sizeAsked = true;
                const std::string& last = lines.back();
                const std::uint32_t reply = VFinalReplyCode(last);
                if (reply == 213) store.remoteSize = VSizeInReply(last.substr(3));
                if (!store.remoteSize) {
                    store.sizeReply = reply;
                    store.sizeReplyText = transport_.WordsOf(last);
                    // A code that no reply to SIZE has answered another command.
                    outOfStep_ = !VFitsCommand(reply, 213);
                }
            }
            return true;
        }
        loginBeforeNext_ = ConnectionMayBeLost(result);
        checkStepBeforeNext_ = ConnectionKept(result);
        if (upload.readError != 0) return Fail(VLocalFileError(upload.readError, local));
        const std::uint32_t reply = transport_.LastReply();
        if (result == CURLE_QUOTE_ERROR && offset != 0) {
            store.restartRefused = true;
        } else {
            // A reply below 400 is the 150 that opened the transfer: the data stopped
            // flowing without a refusal.
            store.interrupted = upload.sent > 0 && (reply < 400 || reply == 426 || reply == 451);
        }
        // The store's last reply was none a store ends with (a 213, a 350): it answered
        // another command.
        if (result == CURLE_PARTIAL_FILE && reply >= 100 && !EndsStore(reply) && reply != 150 && reply != 125) {
            outOfStep_ = true;
            return Fail(VFtpError::kInvalidServerResponse, reply, transport_.LastReplyText());
        }
        return FailRequest(result);
    }

    void SetRateLimit(VRateLimit* limit) { rateLimit_ = limit; }

    bool RemoteSize(const UTF16String& remotePath, std::uint64_t& size, std::uint32_t& reply) {
        size = 0;
        reply = 0;
        std::string remote;
        if (!VProtocolText(remotePath, remote)) return Fail(VFtpError::kInvalidName);
        if (!Ready()) return false;

        // A size in ASCII mode would count line ends differently, and some servers refuse
        // SIZE in it: binary mode goes first unless a store has set it already.
        VCurlList quote;
        if (!binaryTypeSet_) {
            quote.Reset(curl_slist_append(nullptr, "TYPE I"));
            if (!quote) return Fail(LibraryError(CURLE_OUT_OF_MEMORY));
        }
        curl_slist* list = curl_slist_append(quote.Get(), ("*SIZE " + remote).c_str());
        if (list == nullptr) return Fail(LibraryError(CURLE_OUT_OF_MEMORY));
        if (!quote) quote.Reset(list);

        std::vector<std::string> lines;
        const long code = Command(quote.Get(), lines, 213);
        if (code < 0) return false;
        reply = static_cast<std::uint32_t>(code);
        if (code == 213) {
            binaryTypeSet_ = true;
            const auto text = ReplyText(lines, "213");
            if (const auto value = text ? VSizeInReply(*text) : std::nullopt) {
                size = *value;
                return true;
            }
            // A 213 whose text is no size tells nothing of the file: the reply is given
            // back with its words, for the caller to show.
            return Fail(VFtpError::kInvalidServerResponse, reply, transport_.LastReplyText());
        }
        return FailReply(reply);
    }

    bool Features(std::vector<std::string>& features) {
        features.clear();
        if (!Ready()) return false;
        const VCurlList quote(curl_slist_append(nullptr, "*FEAT"));
        if (!quote) return Fail(LibraryError(CURLE_OUT_OF_MEMORY));
        std::vector<std::string> lines;
        const long code = Command(quote.Get(), lines, 211);
        if (code < 0) return false;
        if (code != 211) return FailReply(static_cast<std::uint32_t>(code));
        // "211-Features:", then a feature a line with a leading space, then "211 End".
        bool inList = false;
        for (const std::string& line : lines) {
            if (line.rfind("211-", 0) == 0) {
                inList = true;
            } else if (line.rfind("211 ", 0) == 0) {
                inList = false;
            } else if (inList && !line.empty() && line[0] == ' ') {
                features.push_back(line.substr(1));
            }
        }
        return true;
    }

    bool MakeDirectory(const UTF16String& remotePath, bool& existed) {
        existed = false;
        std::string remote;
        if (!VProtocolText(remotePath, remote)) return Fail(VFtpError::kInvalidName);
        if (!Ready()) return false;

        const VCurlList make(curl_slist_append(nullptr, ("*MKD " + remote).c_str()));
        if (!make) return Fail(LibraryError(CURLE_OUT_OF_MEMORY));
        std::vector<std::string> lines;
        const long made = Command(make.Get(), lines, 257, 250);
        if (made < 0) return false;
        if (made == 257 || made == 250) return true;
        const auto refused = static_cast<std::uint32_t>(made);
        const std::string refusedText = transport_.LastReplyText();

        // Servers refuse MKD of an existing directory with the same 550 as a directory they
        // may not create. Changing into it tells the two apart; the session then goes back
        // to where the login left it, which every path of the run is relative to.
        const std::string entryPath = transport_.EntryPath();
        UTF16String entryText;
        if (entryPath.empty() || !StringUtils::VUTF8ToUTF16(entryPath, entryText) || VHasControlCharacter(entryText))
            return Fail(refused, refused, refusedText);
        VCurlList check(curl_slist_append(nullptr, ("CWD " + remote).c_str()));
        if (!check || !curl_slist_append(check.Get(), ("CWD " + entryPath).c_str()))
            return Fail(LibraryError(CURLE_OUT_OF_MEMORY));
        lines.clear();
        if (Command(check.Get(), lines, 250) < 0) return false;
        const bool entered = !lines.empty() && lines.front().rfind("250", 0) == 0;
        if (!entered) return Fail(refused, refused, refusedText);
        existed = true;
        // Inside the directory with the way back refused: a fresh login starts where the
        // paths of the run begin.
        if (lines.size() < 2 || lines.back().rfind("250", 0) != 0) loginBeforeNext_ = true;
        return true;
    }

    // DELE goes as a quoted command, which libcurl sends raw (the URL path is decoded,
    // the quote is not): the path is sent as its plain UTF-8 bytes. The '*' keeps the
    // connection when the server refuses; the real reply is the response code.
    bool Delete(const UTF16String& remotePath) {
        std::string remote;
        if (!VProtocolText(remotePath, remote)) return Fail(VFtpError::kInvalidName);
        if (!Ready()) return false;

        const VCurlList quote(curl_slist_append(nullptr, ("*DELE " + remote).c_str()));
        if (!quote) return Fail(LibraryError(CURLE_OUT_OF_MEMORY));
        std::vector<std::string> lines;
        const long code = Command(quote.Get(), lines, 250, 200);
        if (code < 0) return false;
        if (code == 250 || code == 200) return true;
        return FailReply(static_cast<std::uint32_t>(code));
    }

    // RNFR and RNTO without a '*': a refused RNFR ends the list there, so that its reply,
    // not RNTO's "bad sequence", is the one that tells why.
    bool Rename(const UTF16String& fromPath, const UTF16String& toPath) {
        std::string from;
        std::string to;
        if (!VProtocolText(fromPath, from) || !VProtocolText(toPath, to)) return Fail(VFtpError::kInvalidName);
        if (!Ready()) return false;
        VCurlList quote(curl_slist_append(nullptr, ("RNFR " + from).c_str()));
        if (!quote || !curl_slist_append(quote.Get(), ("RNTO " + to).c_str()))
            return Fail(LibraryError(CURLE_OUT_OF_MEMORY));
        std::vector<std::string> lines;
        const long code = Command(quote.Get(), lines, 250);
        if (code < 0) return false;
        if (code == 250) return true;
        return FailReply(static_cast<std::uint32_t>(code));
    }

    bool Digest(const UTF16String& remotePath, VDigestCommand command, VDigestAlgorithm algorithm, std::string& hex,
                std::uint32_t& reply) {
        hex.clear();
        reply = 0;
        std::string remote;
        if (!VProtocolText(remotePath, remote)) return Fail(VFtpError::kInvalidName);
        if (!Ready()) return false;
        // HASH answers with the algorithm OPTS HASH chose on this control connection.
        VCurlList quote;
        if (command == VDigestCommand::Hash && hashAlgorithm_ != algorithm) {
            quote.Reset(curl_slist_append(nullptr, (std::string("OPTS HASH ") + VHashName(algorithm)).c_str()));
            if (!quote) return Fail(LibraryError(CURLE_OUT_OF_MEMORY));
        }
        curl_slist* list =
            curl_slist_append(quote.Get(), ("*" + std::string(VDigestVerb(command)) + " " + remote).c_str());
        if (list == nullptr) return Fail(LibraryError(CURLE_OUT_OF_MEMORY));
        if (!quote) quote.Reset(list);
        std::vector<std::string> lines;
        const long code = Command(quote.Get(), lines, 213, 250);
        if (code < 0) return false;
        reply = static_cast<std::uint32_t>(code);
        if (code == 213 || code == 250) {
            if (command == VDigestCommand::Hash) hashAlgorithm_ = algorithm;
            hex = VDigestInReply(lines, algorithm);
            if (!hex.empty()) return true;
            reply = 501;  // a reply that holds no digest tells nothing
        } else if (command == VDigestCommand::Hash && !lines.empty() && lines.front().rfind("200", 0) != 0) {
            // OPTS HASH itself was refused: the algorithm is not one the server takes.
            hashAlgorithm_ = VDigestAlgorithm::None;
        }
        return FailReply(reply);
    }

    void SetCancel(const std::atomic<bool>* cancelled) { transport_.SetCancel(cancelled); }

private:
    bool FailRequest(CURLcode result) {
        return Fail(transport_.ErrorOf(result), transport_.LastReply(), transport_.LastReplyText());
    }
    // The server's reply to a command was a refusal, or (kInvalidServerResponse) one that
    // belongs to no such command.
    bool FailReply(std::uint32_t reply) {
        return Fail(VFtpError::IsServerReply(reply) ? reply : VFtpError::kInvalidServerResponse, reply,
                    transport_.LastReplyText());
    }

    // Sends the quoted commands on the control connection and yields the code of the last
    // reply, with the reply lines collected; a '*' before a command lets its refusal
    // through. -1 when no reply came (the error is recorded). A last reply that is neither
    // the command's success (success, alsoSuccess) nor a refusal answered another command:
    // the dialogue is out of step, and the next request starts on a fresh connection.
    long Command(curl_slist* quote, std::vector<std::string>& lines, std::uint32_t success,
                 std::uint32_t alsoSuccess = 0) {
        const CURLcode result = transport_.Request(baseUrl_, quote, &lines);
        loginBeforeNext_ = ConnectionMayBeLost(result);
        checkStepBeforeNext_ = ConnectionKept(result);
        if (result != CURLE_OK && result != CURLE_QUOTE_ERROR) {
            FailRequest(result);
            return -1;
        }
        const std::uint32_t reply = transport_.LastReply();
        if (!VFitsCommand(reply, success, alsoSuccess)) outOfStep_ = true;
        return static_cast<long>(reply);
    }

    // NOOP, whose reply is 200 on every server: any other reply belonged to a command
    // before it, and the dialogue is out of step. It costs one exchange, after a failure
    // only. False when the request itself failed (the error is recorded).
    bool InStep() {
        const VCurlList noop(curl_slist_append(nullptr, "*NOOP"));
        if (!noop) return Fail(LibraryError(CURLE_OUT_OF_MEMORY));
        const CURLcode result = transport_.Request(baseUrl_, noop.Get());
        if (result != CURLE_OK && result != CURLE_QUOTE_ERROR) {
            loginBeforeNext_ = ConnectionMayBeLost(result);
            checkStepBeforeNext_ = ConnectionKept(result);
            return FailRequest(result);
        }
        if (transport_.LastReply() != 200) outOfStep_ = true;
        return true;
    }

    std::string baseUrl_;
    VCurlTransport transport_;
    VRateLimit* rateLimit_ = nullptr;  // the run's cap, shared with its other connections
    IVFtpObserver* observer_ = nullptr;
    bool loginBeforeNext_ = false;
    bool checkStepBeforeNext_ = false;                         // a failure kept the connection: see ConnectionKept
    bool outOfStep_ = false;                                   // a reply answered another command: see Ready
    bool binaryTypeSet_ = false;                               // TYPE I was sent on this control connection
    VDigestAlgorithm hashAlgorithm_ = VDigestAlgorithm::None;  // what OPTS HASH chose on it
};

class VCurlFtpClient final : public IVFtpClient {
public:
    // FTP sends no agent name: the agent is only checked, as every text handed over is.
    VFtpHandleId Open(const UTF16String& agent) override {
        if (!VCurlReady()) {
            Fail(LibraryError(CURLE_FAILED_INIT));
            return nullptr;
        }
        std::string name;
        if (!StringUtils::VUTF16ToUTF8(agent, name)) {
            Fail(VFtpError::kInvalidParameter);
            return nullptr;
        }
        return new VCurlClientHandle();
    }

    VFtpHandleId Connect(VFtpHandleId client, const UTF16String& server, std::uint16_t port, const UTF16String& user,
                         const UTF16String& password, bool passive) override {
        if (dynamic_cast<VCurlClientHandle*>(client) == nullptr) {
            Fail(LibraryError(CURLE_BAD_FUNCTION_ARGUMENT));
            return nullptr;
        }
        // The server name is read before anything else, so that a name that cannot be used
        // is refused before anything is sent.
        const VServerName name = VParseServerName(server);
        if (const std::uint32_t refused = VServerNameError(name)) {
            Fail(refused);
            return nullptr;
        }
        // The clear password's UTF-8 copy is wiped when it goes; libcurl keeps a copy of
        // its own for the connection's life.
        VLoginTexts login;
        if (!VReadLoginTexts(name.host, user, password, login)) {
            Fail(VFtpError::kInvalidParameter);
            return nullptr;
        }
        // A name that is no host name cannot be resolved, as the system's client says.
        std::optional<std::string> baseUrl = BaseUrl(login.host, port, name.security);
        if (!baseUrl) {
            Fail(VFtpError::kNameNotResolved);
            return nullptr;
        }

        VCurlSetup setup;
        setup.security = name.security;
        setup.passive = passive;
        setup.timeouts = VGetFtpTimeouts();
        setup.observer = static_cast<VCurlClientHandle*>(client)->observer;
        setup.port = port;
        setup.cancelled = static_cast<VCurlClientHandle*>(client)->cancelled;
        auto connect = [&](bool tls13) -> std::unique_ptr<VCurlConnection> {
            auto connection = std::make_unique<VCurlConnection>();
            setup.tls13 = tls13;
            if (!connection->Initialise(*baseUrl, setup, login.user, login.password.Text())) {
                Fail(LibraryError(CURLE_FAILED_INIT));
                return nullptr;
            }
            return connection->Login() ? std::move(connection) : nullptr;
        };
        std::unique_ptr<VCurlConnection> connection = connect(false);
        // A handshake refused under TLS 1.2 alone: a server of TLS 1.3 only (see SetTls in
        // VCurlTransport.cpp).
        if (!connection && name.security != VFtpSecurity::None &&
            LastCallError().code == VFtpError::kSecureChannelError)
            connection = connect(true);
        return connection.release();
    }

    bool PutFile(VFtpHandleId connection, const UTF16String& localPath, const UTF16String& remotePath,
                 bool binary) override {
        VFtpStore whole;
        return StoreFile(connection, localPath, remotePath, binary, whole);
    }

    bool StoreFile(VFtpHandleId connection, const UTF16String& localPath, const UTF16String& remotePath, bool binary,
                   VFtpStore& store) override {
        auto* curl = dynamic_cast<VCurlConnection*>(connection);
        if (curl == nullptr) return Fail(LibraryError(CURLE_BAD_FUNCTION_ARGUMENT));
        return curl->Store(localPath, remotePath, binary, store);
    }

    bool RemoteSize(VFtpHandleId connection, const UTF16String& remotePath, std::uint64_t& size,
                    std::uint32_t& reply) override {
        auto* curl = dynamic_cast<VCurlConnection*>(connection);
        reply = 0;
        if (curl == nullptr) return Fail(LibraryError(CURLE_BAD_FUNCTION_ARGUMENT));
        return curl->RemoteSize(remotePath, size, reply);
    }

    bool Features(VFtpHandleId connection, std::vector<std::string>& features) override {
        auto* curl = dynamic_cast<VCurlConnection*>(connection);
        if (curl == nullptr) return Fail(LibraryError(CURLE_BAD_FUNCTION_ARGUMENT));
        return curl->Features(features);
    }

    bool MakeDirectory(VFtpHandleId connection, const UTF16String& remotePath, bool& existed) override {
        auto* curl = dynamic_cast<VCurlConnection*>(connection);
        existed = false;
        if (curl == nullptr) return Fail(LibraryError(CURLE_BAD_FUNCTION_ARGUMENT));
        return curl->MakeDirectory(remotePath, existed);
    }

    bool RemoveFile(VFtpHandleId connection, const UTF16String& remotePath) override {
        auto* curl = dynamic_cast<VCurlConnection*>(connection);
        if (curl == nullptr) return Fail(LibraryError(CURLE_BAD_FUNCTION_ARGUMENT));
        return curl->Delete(remotePath);
    }

    void SetRateLimit(VFtpHandleId connection, VRateLimit* limit) override {
        if (auto* curl = dynamic_cast<VCurlConnection*>(connection)) curl->SetRateLimit(limit);
    }

    void SetObserver(VFtpHandleId client, IVFtpObserver* observer) override {
        if (auto* curl = dynamic_cast<VCurlClientHandle*>(client)) curl->observer = observer;
    }

    bool RenameFile(VFtpHandleId connection, const UTF16String& from, const UTF16String& to) override {
        auto* curl = dynamic_cast<VCurlConnection*>(connection);
        if (curl == nullptr) return Fail(LibraryError(CURLE_BAD_FUNCTION_ARGUMENT));
        return curl->Rename(from, to);
    }

    bool RemoteDigest(VFtpHandleId connection, const UTF16String& remotePath, VDigestCommand command,
                      VDigestAlgorithm algorithm, std::string& hex, std::uint32_t& reply) override {
        auto* curl = dynamic_cast<VCurlConnection*>(connection);
        reply = 0;
        if (curl == nullptr) return Fail(LibraryError(CURLE_BAD_FUNCTION_ARGUMENT));
        return curl->Digest(remotePath, command, algorithm, hex, reply);
    }

    void SetCancel(VFtpHandleId handle, const std::atomic<bool>* cancelled) override {
        if (auto* client = dynamic_cast<VCurlClientHandle*>(handle)) client->cancelled = cancelled;
        if (auto* connection = dynamic_cast<VCurlConnection*>(handle)) connection->SetCancel(cancelled);
    }

    void Close(VFtpHandleId handle) override { delete handle; }

    std::uint32_t LastError() override { return LastCallError().code; }
    std::uint32_t LastReply() override { return LastCallError().reply; }
    std::string LastReplyText() override { return LastCallError().text; }
    bool RestartsStores() override { return true; }
};

}  // namespace

IVFtpClient& VPlatformFtpClient() {
    static VCurlFtpClient client;
    return client;
}

}  // namespace Marigold
