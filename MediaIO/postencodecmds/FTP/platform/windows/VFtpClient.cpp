// Windows only. The FTP client over WinINet: one internet handle per client
// handle, one FTP connection handle (passive, logged in) per connection, FtpPutFileW for
// each upload and FtpDeleteFileW for each delete.
//
// Remote names, the user and the password travel as UTF-8, as they do from the other
// platforms: the W functions would turn them into the ANSI code page (vidéo.mp4 became
// "vid?o.mp4" on the wire, and a password beyond the code page went out with a '?' for
// each character it lacks). The client hands WinINet each text in the form whose ANSI
// conversion is exactly its UTF-8 bytes; a text for which no such form exists is refused
// before it is sent (a user or password before the connection is opened), never sent
// mangled. After the login the client asks the server for UTF-8 names (OPTS UTF8 ON).

#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../VDigest.h"
#include "../VFtpClient.h"
#include "../VLanes.h"
#include "../VProtocolText.h"
#include "../VSecretMemory.h"
#include "../VServerName.h"
#include "VErrorCodes.h"
#include "VSystemSupport.h"

namespace Marigold {

namespace {

using VWindows::Wide;

thread_local std::uint32_t tLastError = 0;
thread_local std::uint32_t tLastReply = 0;
thread_local std::string tLastReplyText;

// Records the calling thread's error (and the server's reply and its words, when one came)
// and yields the failed value of the caller.
bool Fail(std::uint32_t code, std::uint32_t reply = 0, std::string text = std::string()) {
    tLastError = code;
    tLastReply = reply;
    tLastReplyText = std::move(text);
    return false;
}

// The last response WinINet kept, as the bytes the server sent (the A form: the W form
// would read them in the ANSI code page, and the server's words are UTF-8).
std::string LastResponseBytes() {
    DWORD error = 0;
    DWORD length = 0;
    InternetGetLastResponseInfoA(&error, nullptr, &length);
    if (length == 0) return std::string();
    std::string text(length + 1, '\0');
    length = static_cast<DWORD>(text.size());
    if (!InternetGetLastResponseInfoA(&error, text.data(), &length)) return std::string();
    text.resize(length);
    return text;
}

// The last line of that response that ends a reply ("550 No such file"); empty for none.
std::string LastFinalLine() {
    const std::string text = LastResponseBytes();
    std::string last;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (VFinalReplyCode(line) != 0) last = line;
        start = end + 1;
    }
    return last;
}

// The lines of the last response WinINet kept.
std::vector<std::wstring> LastResponseLines() {
    DWORD error = 0;
    DWORD length = 0;
    InternetGetLastResponseInfoW(&error, nullptr, &length);
    if (length == 0) return {};
    std::wstring text(length + 1, L'\0');
    length = static_cast<DWORD>(text.size());
    if (!InternetGetLastResponseInfoW(&error, text.data(), &length)) return {};
    text.resize(length);
    // The length may count the NUL at the end (wine's does), which would stick to the last
    // word of the last line.
    if (const std::size_t nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
    std::vector<std::wstring> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of(L"\r\n", start);
        if (end == std::wstring::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The reply code of a line that ends a reply ("550 No such file"), 0 for any other line.
std::uint32_t ReplyCodeOf(const std::wstring& line) {
    if (line.size() < 4 || !iswdigit(line[0]) || !iswdigit(line[1]) || !iswdigit(line[2]) || line[3] != L' ') return 0;
    return static_cast<std::uint32_t>((line[0] - L'0') * 100 + (line[1] - L'0') * 10 + (line[2] - L'0'));
}

// The server's reply code in the last response WinINet kept: the code of its last line.
std::uint32_t LastReplyCode() {
    std::uint32_t code = 0;
    for (const std::wstring& line : LastResponseLines())
        if (const std::uint32_t reply = ReplyCodeOf(line)) code = reply;
    return code;
}

struct VInternetError {
    std::uint32_t code;   // in the one numbering
    std::uint32_t reply;  // the server's reply code, 0 when none is known
    std::string text;     // the words of that reply, the password masked
};

// The error of the failed WinINet call just made, in the one numbering: the server's
// reply code when the server refused, WinINet's or the system's code otherwise. A reply
// that refuses nothing (a 213, a 350) answered another command: the dialogue is out of
// step. password: to be masked in the reply's words.
VInternetError LastInternetError(const std::string& password) {
    const DWORD code = GetLastError();
    if (code == ERROR_INTERNET_EXTENDED_ERROR) {
        const std::uint32_t reply = LastReplyCode();
        const std::string text = VReplyWords(LastFinalLine(), password);
        if (VFtpError::IsServerReply(reply)) return {reply, reply, text};
        return {reply != 0 ? VFtpError::kInvalidServerResponse : VFtpError::kExtendedError, reply, text};
    }
    return {VFtpErrorFromWindows(code), 0, std::string()};
}

bool FailInternet(const VInternetError& error) { return Fail(error.code, error.reply, error.text); }

// Whether the control connection can be used after a failed request: only when the server
// refused it with a reply of its own (550, 451, 426 ...), so that the dialogue is known to
// be in step. Anything else (a reset, a closed or timed-out connection, a session still
// busy with the transfer that failed, 421 for a server that is closing it) leaves the
// connection in a state WinINet does not tell, and the next request connects and logs in
// again first.
bool StaysInStep(const VInternetError& error) { return VFtpError::IsServerReply(error.reply) && error.reply != 421; }

// A wide text that is wiped when it goes: the password's form, kept for a new login.
class VWipedWide {
public:
    VWipedWide() = default;
    ~VWipedWide() { Wipe(text_); }
    VWipedWide(const VWipedWide&) = delete;
    VWipedWide& operator=(const VWipedWide&) = delete;
    std::wstring& Text() { return text_; }
    const std::wstring& Text() const { return text_; }

    template <class Text>
    static void Wipe(Text& text) noexcept {
        text.resize(text.capacity());
        VWipeMemory(text.data(), text.size() * sizeof(text[0]));
        text.clear();
    }

private:
    std::wstring text_;
};

// The form of the bytes that WinINet's conversion to the ANSI code page turns back into
// exactly those bytes; false when the code page cannot carry them through (a lead byte
// without its second in a double-byte code page, a byte it does not map). Every buffer
// that held them is wiped, as the bytes may be a password.
bool AnsiForm(const std::string& bytes, std::wstring& out) {
    if (!VWindows::ToWide(bytes, out, CP_ACP)) {
        VWipedWide::Wipe(out);
        return false;
    }
    if (out.empty()) return bytes.empty();
    std::string back(bytes.size() * 2 + 4, '\0');
    BOOL defaulted = FALSE;
    const int backLength = WideCharToMultiByte(CP_ACP, 0, out.data(), static_cast<int>(out.size()), back.data(),
                                               static_cast<int>(back.size()), nullptr, &defaulted);
    const bool same =
        !defaulted && backLength == static_cast<int>(bytes.size()) && back.compare(0, bytes.size(), bytes) == 0;
    VWipedWide::Wipe(back);
    if (!same) VWipedWide::Wipe(out);
    return same;
}

// The remote path in its ANSI form of its UTF-8 bytes. False for a path with a control
// character, one that is not well-formed UTF-16, and one whose UTF-8 bytes the code page
// cannot carry through.
bool RemoteName(const UTF16String& path, std::wstring& out) {
    std::string utf8;
    return VProtocolText(path, utf8) && AnsiForm(utf8, out);
}

using VInternetHandle = VOwnedHandle<VReleasedBy<void, InternetCloseHandle>>;

// A WinINet call that waits for the network. With several connections in a run each has a
// thread of its own, and the others go on meanwhile (../VLanes.h); the call's last error is
// kept. WinINet keeps the last response for each thread, so the words read after the call
// are this connection's.
template <typename Call>
auto Blocking(Call&& call) {
    const VLaneBlockingCall blocking;
    return call();
}

DWORD Milliseconds(std::chrono::seconds seconds) { return static_cast<DWORD>(seconds.count() * 1000); }

class VWinInetClientHandle final : public VFtpHandleObject {
public:
    explicit VWinInetClientHandle(HINTERNET internet) : internet_(internet) {}
    HINTERNET Get() const { return internet_.Get(); }

    // Told to each connection made from this handle. WinINet shows no protocol lines and
    // no bytes while a file goes: an observer hears the file's size before, and the whole
    // size once it has been stored.
    IVFtpObserver* observer = nullptr;
    const std::atomic<bool>* cancelled = nullptr;

private:
    VInternetHandle internet_;
};

class VWinInetConnection final : public VFtpHandleObject {
public:
    // user and password: their ANSI forms (AnsiForm); the password's is taken over.
    // passwordUtf8: its bytes, kept to mask it in the server's words.
    VWinInetConnection(HINTERNET internet, UTF16String server, std::uint16_t port, std::wstring user,
                       VWipedWide& password, const std::string& passwordUtf8, bool passive, IVFtpObserver* observer,
                       const std::atomic<bool>* cancelled)
        : internet_(internet),
          server_(std::move(server)),
          port_(port),
          user_(std::move(user)),
          passive_(passive),
          observer_(observer),
          cancelled_(cancelled) {
        password_.Text().swap(password.Text());
        passwordBytes_.Text() = passwordUtf8;
    }

    // Before a request: after a failure that kept the connection, NOOP makes sure that the
    // dialogue is in step (its reply is 200 on every server: any other answered a command
    // before it); one that is not, and one that may be gone, connect and log in again. The
    // login belongs to the request's attempt: its failure is the attempt's failure.
    bool Ready() {
        if (checkStepBeforeNext_ && !lost_) {
            checkStepBeforeNext_ = false;
            VInternetHandle reply;
            const BOOL sent = Blocking([&] {
                return FtpCommandW(connection_.Get(), FALSE, FTP_TRANSFER_TYPE_ASCII, L"NOOP", 0, reply.Put());
            });
            const DWORD code = GetLastError();
            reply.Reset();
            if ((!sent && code != ERROR_INTERNET_EXTENDED_ERROR) || LastReplyCode() != 200) lost_ = true;
        }
        checkStepBeforeNext_ = false;
        if (lost_ && !Login()) return false;
        return true;
    }

    void SetCancel(const std::atomic<bool>* cancelled) { cancelled_ = cancelled; }
    void SetRateLimit(VRateLimit* limit) { rateLimit_ = limit; }

    bool Login() {
        Blocking([&] { connection_.Reset(); });
        // Each connection takes the timeouts in force when it opens.
        const VFtpTimeouts timeouts = VGetFtpTimeouts();
        SetTimeout(INTERNET_OPTION_CONNECT_TIMEOUT, timeouts.connect);
        SetTimeout(INTERNET_OPTION_RECEIVE_TIMEOUT, timeouts.reply);
        SetTimeout(INTERNET_OPTION_SEND_TIMEOUT, timeouts.reply);
        SetTimeout(INTERNET_OPTION_DATA_SEND_TIMEOUT, timeouts.stall);
        SetTimeout(INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, timeouts.stall);
        // No user name logs in anonymously.
        const bool anonymous = user_.empty();
        const std::string before = LastResponseBytes();
        HINTERNET connection = Blocking([&] {
            return InternetConnectW(internet_, Wide(server_), port_, anonymous ? nullptr : user_.c_str(),
                                    anonymous ? nullptr : password_.Text().c_str(), INTERNET_SERVICE_FTP,
                                    passive_ ? INTERNET_FLAG_PASSIVE : 0, 0);
        });
        if (connection == nullptr) {
            VInternetError error = LastInternetError(passwordBytes_.Text());
            // A refused login is told by a code of WinINet's own; the server's reply that
            // refused it is in the response, when one came in this call.
            if (error.reply == 0) TakeNewRefusal(before, error);
            // A refused user or password is the login failure, whatever the server's reply.
            if (error.code == 530 || error.code == ERROR_INTERNET_INCORRECT_USER_NAME ||
                error.code == ERROR_INTERNET_INCORRECT_PASSWORD)
                error.code = VFtpError::kLoginFailure;
            lost_ = true;
            return FailInternet(error);
        }
        connection_.Reset(connection);
        lost_ = false;
        hashAlgorithm_ = VDigestAlgorithm::None;
        // UTF-8 path names; a server that refuses still serves ASCII names.
        VInternetHandle reply;
        Blocking(
            [&] { return FtpCommandW(connection, FALSE, FTP_TRANSFER_TYPE_ASCII, L"OPTS UTF8 ON", 0, reply.Put()); });
        reply.Reset();
        return true;
    }

    bool Put(const UTF16String& localPath, const UTF16String& remotePath, bool binary, VFtpStore* store = nullptr) {
        std::wstring remote;
        if (!RemoteName(remotePath, remote)) return Fail(VFtpError::kInvalidName);

        // The local file is checked here first, so that a file that cannot be read never
        // reaches the server, and its size is kept to see whether all of it was sent.
        LARGE_INTEGER size{};
        {
            VKernelHandle file(CreateFileW(Wide(localPath), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!file) return Fail(GetLastError());
            const DWORD type = GetFileType(file.Get());
            const bool sized = GetFileSizeEx(file.Get(), &size) != FALSE;
            const DWORD error = GetLastError();
            file.Reset();
            // Only a file on a disk is sent: never a device, a pipe or a console.
            if (type != FILE_TYPE_DISK) return Fail(VFtpError::kInvalidFunction);
            if (!sized) return Fail(error);
        }
        if (store != nullptr) store->localSize = static_cast<std::uint64_t>(size.QuadPart);
        if (observer_ != nullptr) observer_->OnPutOpened(static_cast<std::uint64_t>(size.QuadPart));

        // A retry after a lost control connection logs in again first.
        if (!Ready()) return false;

        const std::string before = LastResponseBytes();
        // The file goes through the write loop of PutInBuffers when its digest is made in the
        // pass that reads it or the run's rate is capped; FtpPutFileW reads it itself otherwise.
        std::unique_ptr<VDigest> digest;
        if (store != nullptr && store->digest != VDigestAlgorithm::None) digest = VMakeDigest(store->digest);
        if (digest || rateLimit_ != nullptr)
            return PutInBuffers(localPath, remote, binary, store, digest.get(),
                                static_cast<std::uint64_t>(size.QuadPart));

        if (!Blocking([&] {
                return FtpPutFileW(connection_.Get(), Wide(localPath), remote.c_str(),
                                   binary ? FTP_TRANSFER_TYPE_BINARY : FTP_TRANSFER_TYPE_ASCII, 0);
            })) {
            VInternetError error = LastInternetError(passwordBytes_.Text());
            // A data connection that broke, after which WinINet read the server's reply on
            // the control connection (451 ...): that reply is the cause.
            if (error.reply == 0 && TakeNewRefusal(before, error)) error.code = error.reply;
            lost_ = !StaysInStep(error);
            checkStepBeforeNext_ = !lost_;
            // WinINet does not say how far the data got: a lost connection or an aborted
            // transfer may have left a part on the server.
            if (store != nullptr) store->interrupted = lost_ || error.reply == 426 || error.reply == 451;
            return FailInternet(error);
        }
        // A file cut short while it was read sends fewer bytes than it held: not a success.
        WIN32_FILE_ATTRIBUTE_DATA after{};
        if (GetFileAttributesExW(Wide(localPath), GetFileExInfoStandard, &after)) {
            const ULONGLONG now = (static_cast<ULONGLONG>(after.nFileSizeHigh) << 32) | after.nFileSizeLow;
            if (now < static_cast<ULONGLONG>(size.QuadPart)) {
                if (store != nullptr) store->interrupted = true;
                return Fail(VFtpError::kHandleEof);
            }
        }
        if (observer_ != nullptr) observer_->OnPutProgress(static_cast<std::uint64_t>(size.QuadPart));
        return true;
    }

    // FtpPutFileW reads the file itself: to compute its digest in the same pass, or to keep
    // the run's upload rate under its cap, the file is read here and written to the server
    // through FtpOpenFileW, a buffer at a time, which also gives the progress between and
    // lets a cancel stop between two buffers. Under a cap a buffer is written only once the
    // cap gives it (VRateLimit), and the connection waits meanwhile without spinning, the
    // run's other connections going on. WinINet does not tell the server's reply to the end
    // of such a store; the check asked after it is what shows whether all of it arrived.
    bool PutInBuffers(const UTF16String& localPath, const std::wstring& remote, bool binary, VFtpStore* store,
                      VDigest* digest, std::uint64_t size) {
        VFtpStore unused;
        VFtpStore& told = store != nullptr ? *store : unused;
        VKernelHandle file(CreateFileW(Wide(localPath), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!file) return Fail(GetLastError());
        VInternetHandle sink(Blocking([&] {
            return FtpOpenFileW(connection_.Get(), remote.c_str(), GENERIC_WRITE,
                                binary ? FTP_TRANSFER_TYPE_BINARY : FTP_TRANSFER_TYPE_ASCII, 0);
        }));
        if (!sink) {
            const VInternetError error = LastInternetError(passwordBytes_.Text());
            lost_ = !StaysInStep(error);
            return FailInternet(error);
        }
        // The store was left in the middle: the dialogue is not to be trusted.
        auto abandon = [&](std::uint64_t sent) {
            Blocking([&] { sink.Reset(); });
            lost_ = true;
            told.interrupted = sent > 0;
        };
        std::vector<std::uint8_t> buffer(64 * 1024);
        std::uint64_t sent = 0;
        for (;;) {
            if (cancelled_ != nullptr && cancelled_->load()) {
                abandon(sent);
                return Fail(VFtpError::kOperationCancelled);
            }
            DWORD wanted = static_cast<DWORD>(buffer.size());
            if (rateLimit_ != nullptr) {
                const std::uint64_t left = size > sent ? size - sent : 0;
                // One byte more than is left, so that the read also finds the file's end.
                wanted = static_cast<DWORD>(
                    std::min<std::uint64_t>({wanted, left + 1, static_cast<std::uint64_t>(rateLimit_->Largest())}));
                std::chrono::milliseconds wait{};
                if (rateLimit_->Take(wanted, wait) == 0) {
                    VLaneSleep(wait, cancelled_);
                    continue;
                }
            }
            DWORD got = 0;
            const BOOL read = ReadFile(file.Get(), buffer.data(), wanted, &got, nullptr);
            if (rateLimit_ != nullptr && got < wanted) rateLimit_->GiveBack(wanted - got);
            if (!read) {
                const DWORD error = GetLastError();
                abandon(sent);
                return Fail(error);
            }
            if (got == 0) break;
            if (digest != nullptr) digest->Update(buffer.data(), got);
            for (DWORD written = 0; written < got;) {
                DWORD now = 0;
                const BOOL wrote = Blocking(
                    [&] { return InternetWriteFile(sink.Get(), buffer.data() + written, got - written, &now); });
                if (!wrote || now == 0) {
                    const VInternetError error = LastInternetError(passwordBytes_.Text());
                    abandon(sent);
                    return FailInternet(error);
                }
                written += now;
                sent += now;
            }
            if (observer_ != nullptr) observer_->OnPutProgress(sent);
        }
        const bool closed = Blocking([&] { return sink.Release(); });  // the close ends the store
        if (!closed) {
            const VInternetError error = LastInternetError(passwordBytes_.Text());
            lost_ = !StaysInStep(error);
            told.interrupted = true;
            return FailInternet(error);
        }
        // A file cut short while it was read sends fewer bytes than it held: not a success.
        if (sent < size) {
            told.interrupted = true;
            return Fail(VFtpError::kHandleEof);
        }
        if (digest != nullptr) told.localDigest = digest->Finish();
        return true;
    }

    bool Rename(const UTF16String& fromPath, const UTF16String& toPath) {
        std::wstring from;
        std::wstring to;
        if (!RemoteName(fromPath, from) || !RemoteName(toPath, to)) return Fail(VFtpError::kInvalidName);
        if (!Ready()) return false;
        if (!Blocking([&] { return FtpRenameFileW(connection_.Get(), from.c_str(), to.c_str()); })) {
            const VInternetError error = LastInternetError(passwordBytes_.Text());
            lost_ = !StaysInStep(error);
            checkStepBeforeNext_ = !lost_;
            return FailInternet(error);
        }
        return true;
    }

    bool Digest(const UTF16String& remotePath, VDigestCommand command, VDigestAlgorithm algorithm, std::string& hex,
                std::uint32_t& reply) {
        hex.clear();
        reply = 0;
        std::wstring remote;
        if (!RemoteName(remotePath, remote)) return Fail(VFtpError::kInvalidName);
        std::vector<std::wstring> lines;
        std::wstring verb;
        if (!VWindows::ToWide(VDigestVerb(command), verb, CP_UTF8)) return Fail(VFtpError::kInternalError);
        if (command == VDigestCommand::Hash && hashAlgorithm_ != algorithm) {
            std::wstring name;
            if (!VWindows::ToWide(VHashName(algorithm), name, CP_UTF8)) return Fail(VFtpError::kInternalError);
            if (!Command(L"OPTS HASH " + name, lines, 200)) return false;
            reply = LastReplyCode();
            if (reply != 200) return Fail(reply == 0 ? VFtpError::kExtendedError : reply, reply, Words());
            hashAlgorithm_ = algorithm;
        }
        if (!Command(verb + L" " + remote, lines, command == VDigestCommand::Hash ? 213 : 250)) return false;
        std::vector<std::string> utf8;
        for (const std::wstring& line : lines) {
            std::string text;
            if (VWindows::ToUtf8(line, text)) utf8.push_back(text);
            if (const std::uint32_t code = ReplyCodeOf(line)) reply = code;
        }
        if (reply == 213 || reply == 250) {
            hex = VDigestInReply(utf8, algorithm);
            if (!hex.empty()) return true;
            reply = 501;  // a reply that holds no digest tells nothing
        }
        return Fail(reply == 0 ? VFtpError::kExtendedError : reply, reply, Words());
    }

    // One command whose reply only the response tells (TYPE, SIZE, FEAT). The reply's
    // lines, or false when the connection failed or the reply was neither the command's
    // success nor a refusal: it answered another command, the dialogue is out of step, and
    // the next request connects and logs in again (kInvalidServerResponse, with the reply).
    bool Command(const std::wstring& command, std::vector<std::wstring>& lines, std::uint32_t success) {
        lines.clear();
        if (!Ready()) return false;
        VInternetHandle reply;
        const BOOL sent = Blocking([&] {
            return FtpCommandW(connection_.Get(), FALSE, FTP_TRANSFER_TYPE_BINARY, command.c_str(), 0, reply.Put());
        });
        reply.Reset();
        const DWORD code = GetLastError();
        lines = LastResponseLines();
        if (!sent && code != ERROR_INTERNET_EXTENDED_ERROR) {
            lost_ = true;
            return Fail(VFtpErrorFromWindows(code));
        }
        const std::uint32_t replied = LastReplyCode();
        if (replied == 421) lost_ = true;  // the server is closing the connection
        if (!VFitsCommand(replied, success)) {
            lost_ = true;
            return Fail(VFtpError::kInvalidServerResponse, replied, Words());
        }
        return true;
    }

    // The words of the last reply WinINet kept, the password masked.
    std::string Words() const { return VReplyWords(LastFinalLine(), passwordBytes_.Text()); }

    // A refusal (400 to 599) that WinINet read during the call that just failed, when the
    // response it kept is not the one it held before the call (before): its code and words
    // go into error. False when there is none.
    bool TakeNewRefusal(const std::string& before, VInternetError& error) const {
        if (LastResponseBytes() == before) return false;
        const std::string line = LastFinalLine();
        const std::uint32_t reply = VFinalReplyCode(line);
        if (!VFtpError::IsServerReply(reply)) return false;
        error.reply = reply;
        error.text = VReplyWords(line, passwordBytes_.Text());
        return true;
    }

    bool Size(const UTF16String& remotePath, std::uint64_t& size, std::uint32_t& reply) {
        size = 0;
        reply = 0;
        std::wstring remote;
        if (!RemoteName(remotePath, remote)) return Fail(VFtpError::kInvalidName);
        std::vector<std::wstring> lines;
        // The size of a file in image mode is its size in bytes.
        if (!Command(L"TYPE I", lines, 200)) {
            reply = tLastError == VFtpError::kInvalidServerResponse ? tLastReply : 0;
            return false;
        }
        if (!Command(L"SIZE " + remote, lines, 213)) {
            reply = tLastError == VFtpError::kInvalidServerResponse ? tLastReply : 0;
            return false;
        }
        reply = LastReplyCode();
        if (reply != 213)
            return Fail(VFtpError::IsServerReply(reply) ? reply : VFtpError::kExtendedError, reply, Words());
        // A size is decimal digits that fit 64 bits; any other text tells no size.
        const std::string line = LastFinalLine();
        const std::optional<std::uint64_t> value = VSizeInReply(line.substr(std::min<std::size_t>(line.size(), 3)));
        if (!value) return Fail(VFtpError::kInvalidServerResponse, reply, Words());
        size = *value;
        return true;
    }

    bool Features(std::vector<std::string>& features) {
        features.clear();
        std::vector<std::wstring> lines;
        if (!Command(L"FEAT", lines, 211)) return false;
        bool listed = false;
        for (const std::wstring& line : lines) {
            if (line.rfind(L"211", 0) == 0) listed = true;
            if (line.empty() || line[0] != L' ') continue;
            std::string feature;
            if (VWindows::ToUtf8(line.substr(1), feature)) features.push_back(feature);
        }
        // wine's WinINet keeps only the last line of a reply ("211 End"), so the list itself
        // cannot be read there: the digest commands are asked for one by one instead.
        if (listed && features.empty() && !ProbeDigests(features)) return false;
        return listed;
    }

    // A command the server does not know is answered 500 or 502; one it knows but that
    // lacks its argument, with another reply (501). OPTS HASH answers 200 for each algorithm
    // HASH takes. The features found are written as FEAT would list them.
    bool ProbeDigests(std::vector<std::string>& features) {
        std::vector<std::wstring> lines;
        auto known = [&](const std::wstring& command, bool& answer) {
            // A command without its argument is refused by a server that knows it, so any
            // refusal fits; 200 only as OPTS HASH answers.
            if (!Command(command, lines, 200)) return false;
            const std::uint32_t reply = lines.empty() ? 0 : ReplyCodeOf(lines.back());
            answer = reply != 0 && reply != 500 && reply != 502;
            return true;
        };
        std::string hash;
        for (const VDigestAlgorithm algorithm :
             {VDigestAlgorithm::Sha256, VDigestAlgorithm::Sha512, VDigestAlgorithm::Sha1, VDigestAlgorithm::Md5}) {
            std::wstring name;
            bool takes = false;
            if (!VWindows::ToWide(VHashName(algorithm), name, CP_UTF8) || !known(L"OPTS HASH " + name, takes))
                return false;
            if (takes && lines.back().rfind(L"200", 0) == 0)
                hash += (hash.empty() ? "" : ";") + std::string(VHashName(algorithm));
        }
        hashAlgorithm_ = VDigestAlgorithm::None;  // the probes changed it: the next HASH chooses again
        if (!hash.empty()) features.push_back("HASH " + hash);
        for (const VDigestCommand command : {VDigestCommand::XSha256, VDigestCommand::XSha512, VDigestCommand::XSha1,
                                             VDigestCommand::XMd5, VDigestCommand::XCrc}) {
            std::wstring verb;
            bool exists = false;
            if (!VWindows::ToWide(VDigestVerb(command), verb, CP_UTF8) || !known(verb, exists)) return false;
            if (exists) features.push_back(VDigestVerb(command));
        }
        return true;
    }

    // Servers refuse MKD of an existing directory with the same 550 as a directory they may
    // not create. Changing into it tells the two apart; the session then goes back to where
    // the login left it, which every path of the run is relative to.
    bool MakeDirectory(const UTF16String& remotePath, bool& existed) {
        existed = false;
        std::wstring remote;
        if (!RemoteName(remotePath, remote)) return Fail(VFtpError::kInvalidName);
        if (!Ready()) return false;
        if (Blocking([&] { return FtpCreateDirectoryW(connection_.Get(), remote.c_str()); })) return true;
        const VInternetError refused = LastInternetError(passwordBytes_.Text());
        lost_ = !StaysInStep(refused);
        if (lost_) return FailInternet(refused);
        checkStepBeforeNext_ = true;
        wchar_t entry[MAX_PATH + 1] = {};
        DWORD length = MAX_PATH;
        if (!Blocking([&] { return FtpGetCurrentDirectoryW(connection_.Get(), entry, &length); }))
            return FailInternet(refused);
        if (!Blocking([&] { return FtpSetCurrentDirectoryW(connection_.Get(), remote.c_str()); }))
            return FailInternet(refused);
        Blocking([&] { return FtpSetCurrentDirectoryW(connection_.Get(), entry); });
        existed = true;
        return true;
    }

    bool Delete(const UTF16String& remotePath) {
        std::wstring remote;
        if (!RemoteName(remotePath, remote)) return Fail(VFtpError::kInvalidName);
        if (!Ready()) return false;
        if (!Blocking([&] { return FtpDeleteFileW(connection_.Get(), remote.c_str()); })) {
            const VInternetError error = LastInternetError(passwordBytes_.Text());
            lost_ = !StaysInStep(error);
            checkStepBeforeNext_ = !lost_;
            return FailInternet(error);
        }
        return true;
    }

private:
    void SetTimeout(DWORD option, std::chrono::seconds value) {
        DWORD milliseconds = Milliseconds(value);
        InternetSetOptionW(internet_, option, &milliseconds, sizeof milliseconds);
    }

    HINTERNET internet_;  // the client handle's, which outlives the connection

    UTF16String server_;
    std::uint16_t port_;
    std::wstring user_;
    VWipedWide password_;       // kept for a new login after a lost connection
    VWipedText passwordBytes_;  // its UTF-8 bytes, masked in every reply's words
    bool passive_;
    IVFtpObserver* observer_;
    const std::atomic<bool>* cancelled_;
    VRateLimit* rateLimit_ = nullptr;  // the run's cap, shared with its other connections
    VInternetHandle connection_;
    bool lost_ = true;
    bool checkStepBeforeNext_ = false;                         // a failure kept the connection: see Ready
    VDigestAlgorithm hashAlgorithm_ = VDigestAlgorithm::None;  // what OPTS HASH chose on it
};

class VWinInetFtpClient final : public IVFtpClient {
public:
    VFtpHandleId Open(const UTF16String& agent) override {
        // Access type 0: the system's proxy settings; synchronous operation.
        HINTERNET internet = InternetOpenW(Wide(agent), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
        if (internet == nullptr) {
            Fail(VFtpErrorFromWindows(GetLastError()));
            return nullptr;
        }
        return new VWinInetClientHandle(internet);
    }

    VFtpHandleId Connect(VFtpHandleId client, const UTF16String& server, std::uint16_t port, const UTF16String& user,
                         const UTF16String& password, bool passive) override {
        auto* internet = dynamic_cast<VWinInetClientHandle*>(client);
        if (internet == nullptr) {
            Fail(VFtpError::kIncorrectHandleType);
            return nullptr;
        }
        // The server name is read before anything else, so that a name that cannot be used
        // is refused before anything is sent.
        const VServerName name = VParseServerName(server);
        if (const std::uint32_t refused = VServerNameError(name)) {
            Fail(refused);
            return nullptr;
        }
        // WinINet has no FTP over TLS. A name that asks for TLS is a connection failure of
        // its own, never a plain FTP connection that would send the password in the clear.
        if (name.security != VFtpSecurity::None) {
            Fail(VFtpError::kTlsUnavailable);
            return nullptr;
        }
        // WinINet passes CR and LF on to the server as they are: the texts are checked first.
        VLoginTexts checked;
        if (!VReadLoginTexts(name.host, user, password, checked)) {
            Fail(VFtpError::kInvalidParameter);
            return nullptr;
        }
        // The user and password go out as their UTF-8 bytes, what the other platforms send;
        // where the code page cannot carry those bytes nothing is sent at all.
        std::wstring userForm;
        VWipedWide passwordForm;
        if (!AnsiForm(checked.user, userForm) || !AnsiForm(checked.password.Text(), passwordForm.Text())) {
            Fail(VFtpError::kInvalidName);
            return nullptr;
        }
        auto connection = std::make_unique<VWinInetConnection>(internet->Get(), name.host, port, std::move(userForm),
                                                               passwordForm, checked.password.Text(), passive,
                                                               internet->observer, internet->cancelled);
        if (!connection->Login()) return nullptr;
        return connection.release();
    }

    bool PutFile(VFtpHandleId connection, const UTF16String& localPath, const UTF16String& remotePath,
                 bool binary) override {
        auto* ftp = dynamic_cast<VWinInetConnection*>(connection);
        if (ftp == nullptr) return Fail(VFtpError::kIncorrectHandleType);
        return ftp->Put(localPath, remotePath, binary);
    }

    bool StoreFile(VFtpHandleId connection, const UTF16String& localPath, const UTF16String& remotePath, bool binary,
                   VFtpStore& store) override {
        auto* ftp = dynamic_cast<VWinInetConnection*>(connection);
        if (ftp == nullptr) return Fail(VFtpError::kIncorrectHandleType);
        // FtpPutFileW always stores from the start: a restart is refused, as by a server
        // without REST.
        if (store.offset != 0) {
            store.restartRefused = true;
            return false;
        }
        return ftp->Put(localPath, remotePath, binary, &store);
    }

    bool RemoteSize(VFtpHandleId connection, const UTF16String& remotePath, std::uint64_t& size,
                    std::uint32_t& reply) override {
        auto* ftp = dynamic_cast<VWinInetConnection*>(connection);
        if (ftp == nullptr) return Fail(VFtpError::kIncorrectHandleType);
        return ftp->Size(remotePath, size, reply);
    }

    bool Features(VFtpHandleId connection, std::vector<std::string>& features) override {
        auto* ftp = dynamic_cast<VWinInetConnection*>(connection);
        if (ftp == nullptr) return Fail(VFtpError::kIncorrectHandleType);
        return ftp->Features(features);
    }

    bool MakeDirectory(VFtpHandleId connection, const UTF16String& remotePath, bool& existed) override {
        auto* ftp = dynamic_cast<VWinInetConnection*>(connection);
        existed = false;
        if (ftp == nullptr) return Fail(VFtpError::kIncorrectHandleType);
        return ftp->MakeDirectory(remotePath, existed);
    }

    void SetObserver(VFtpHandleId client, IVFtpObserver* observer) override {
        if (auto* internet = dynamic_cast<VWinInetClientHandle*>(client)) internet->observer = observer;
    }

    void SetRateLimit(VFtpHandleId connection, VRateLimit* limit) override {
        if (auto* ftp = dynamic_cast<VWinInetConnection*>(connection)) ftp->SetRateLimit(limit);
    }

    void SetCancel(VFtpHandleId handle, const std::atomic<bool>* cancelled) override {
        if (auto* internet = dynamic_cast<VWinInetClientHandle*>(handle)) internet->cancelled = cancelled;
        if (auto* ftp = dynamic_cast<VWinInetConnection*>(handle)) ftp->SetCancel(cancelled);
    }

    bool RenameFile(VFtpHandleId connection, const UTF16String& from, const UTF16String& to) override {
        auto* ftp = dynamic_cast<VWinInetConnection*>(connection);
        if (ftp == nullptr) return Fail(VFtpError::kIncorrectHandleType);
        return ftp->Rename(from, to);
    }

    bool RemoteDigest(VFtpHandleId connection, const UTF16String& remotePath, VDigestCommand command,
                      VDigestAlgorithm algorithm, std::string& hex, std::uint32_t& reply) override {
        auto* ftp = dynamic_cast<VWinInetConnection*>(connection);
        reply = 0;
        if (ftp == nullptr) return Fail(VFtpError::kIncorrectHandleType);
        return ftp->Digest(remotePath, command, algorithm, hex, reply);
    }

    std::uint32_t LastReply() override { return tLastReply; }
    std::string LastReplyText() override { return tLastReplyText; }

    bool RemoveFile(VFtpHandleId connection, const UTF16String& remotePath) override {
        auto* ftp = dynamic_cast<VWinInetConnection*>(connection);
        if (ftp == nullptr) return Fail(VFtpError::kIncorrectHandleType);
        return ftp->Delete(remotePath);
    }

    // Closing a connection ends its session with the server.
    void Close(VFtpHandleId handle) override {
        Blocking([&] { delete handle; });
    }

    std::uint32_t LastError() override { return tLastError; }
};

}  // namespace

IVFtpClient& VPlatformFtpClient() {
    static VWinInetFtpClient client;
    return client;
}

}  // namespace Marigold
