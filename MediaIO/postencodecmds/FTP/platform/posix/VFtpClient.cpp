// POSIX only.
// The FTP client over libcurl. One connection handle is one libcurl multi handle with one
// easy handle: the login is a request of its own on the server's root URL, and every
// upload and delete that follows is a request on the same handles, so libcurl's connection
// cache hands them the control connection that the login opened.
//
// Requests are driven through the multi interface: with curl_easy_perform an upload waits
// a full second before it opens its data connection whenever the passive-mode reply has
// already arrived, which made a run of twenty small files take twenty seconds.

#include <curl/curl.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../host/StringUtils.h"
#include "../VFtpClient.h"
#include "../VFtpErrorCodes.h"
#include "../VProtocolText.h"
#include "../VServerName.h"
#include "../../host/posix/VHandles.h"
#include "VErrorCodes.h"

namespace Marigold {

namespace {

// How the requests wait for their sockets (see Perform): the longest that one wait lasts,
// how often libcurl is called again at once when it watches no socket, and the first
// short wait after that.
constexpr int kLongestWaitMs = 20;
constexpr int kCallsWithoutSocket = 4;
constexpr int kFirstIdleWaitMs = 1;

// libcurl's upload buffer, which is also what each read of the local file asks for.
// Larger buffers make fewer system calls for the same CPU time, but each file's bytes then
// reach the server in fewer, later bursts: into vsftpd on loopback 200 files of 1 MiB took
// 0.21 s with 64 KiB, 0.25 s with 256 KiB and 0.28 s with 1 MiB; 1 GiB was no faster either.
constexpr long kUploadBufferBytes = 64 * 1024;

// True when libcurl asks to be woken by one of its sockets. curl_multi_fdset leaves
// maxfd at -1 when it watches none (or only descriptors beyond FD_SETSIZE, which then
// take the short waits of Perform: slower, never stuck).
bool WatchesSocket(CURLM* multi) {
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    int highest = -1;
    return curl_multi_fdset(multi, &readable, &writable, &failed, &highest) == CURLM_OK && highest >= 0;
}

thread_local std::uint32_t tLastError = 0;
thread_local std::uint32_t tLastReply = 0;

std::uint32_t LibraryError(CURLcode code) { return VFtpErrorFromCurl(code, 0); }

// A local file that could not be opened or read, told apart by whether its directory is
// there (a missing file) or not (a missing path).
std::uint32_t LocalFileError(int error, const std::string& path) {
    bool parentExists = true;
    if (error == ENOENT) {
        const std::size_t slash = path.rfind('/');
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        struct stat status {};
        parentExists = ::stat(parent.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    }
    return VFtpErrorFromErrno(error, parentExists);
}

// Records the calling thread's error and yields the failed value of the caller.
bool Fail(std::uint32_t code, std::uint32_t reply = 0) {
    tLastError = code;
    tLastReply = reply;
    return false;
}

using VCurlEasy = VOwnedHandle<VReleasedBy<CURL, curl_easy_cleanup>>;
using VCurlMulti = VOwnedHandle<VReleasedBy<CURLM, curl_multi_cleanup>>;
using VCurlList = VOwnedHandle<VReleasedBy<curl_slist, curl_slist_free_all>>;
using VCurlUrl = VOwnedHandle<VReleasedBy<CURLU, curl_url_cleanup>>;
using VCurlText = VOwnedHandle<VReleasedBy<char, curl_free>>;

bool LibraryReady() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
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

// The number of a request that TLS failed, or nothing when TLS was not the cause. It goes
// before the server's reply: a server without TLS answers AUTH with a 5xx reply, and the
// cause is then that it has no TLS, not that it refused a command.
std::optional<std::uint32_t> TlsError(CURL* easy, CURLcode result) {
    switch (result) {
    case CURLE_PEER_FAILED_VERIFICATION: {
        long verify = 0;
        curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
        return VFtpErrorFromCertificate(verify);
    }
    case CURLE_USE_SSL_FAILED:  // AUTH TLS, AUTH SSL or PROT P refused
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return VFtpErrorFromCurl(result, 0);
    default:
        return std::nullopt;
    }
}

// The server's last reply code in the request that ended last, 0 when none arrived.
std::uint32_t LastReplyOf(CURL* easy) {
    long reply = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply);
    return reply > 0 && reply < 1000 ? static_cast<std::uint32_t>(reply) : 0;
}

// The error of a failed request: TLS's when TLS failed, the server's reply when it refused,
// libcurl's code in the one numbering otherwise (a reply below 400, such as the 150 before
// a lost data connection, is not a refusal).
std::uint32_t RequestError(CURL* easy, CURLcode result) {
    if (const auto tls = TlsError(easy, result)) return *tls;
    const std::uint32_t reply = LastReplyOf(easy);
    if (VFtpError::IsServerReply(reply)) return reply;
    long osError = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
    return VFtpErrorFromCurl(result, osError);
}

bool FailRequest(CURL* easy, CURLcode result) { return Fail(RequestError(easy, result), LastReplyOf(easy)); }

// A refused STOR or command leaves the control connection as it was, and a path refused
// here never reached the server. After anything else the connection may be gone.
bool ConnectionMayBeLost(CURLcode result) {
    return result != CURLE_OK && result != CURLE_UPLOAD_FAILED && result != CURLE_URL_MALFORMAT &&
           result != CURLE_QUOTE_ERROR;
}

// libcurl hands every reply line of the server to the header callback; a request that
// wants to read a reply collects them here.
std::size_t CollectReplyLine(char* data, std::size_t size, std::size_t count, void* context) {
    auto* lines = static_cast<std::vector<std::string>*>(context);
    if (lines == nullptr) return size * count;
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines->push_back(std::move(line));
    return size * count;
}

// The size in a 213 reply to SIZE: digits only.
std::optional<std::uint64_t> SizeOf(const std::string& text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
    return value;
}

// The text after the code of the collected reply's last line with this code.
std::optional<std::string> ReplyText(const std::vector<std::string>& lines, const char* code) {
    const std::string prefix = std::string(code) + " ";
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
    }
    return std::nullopt;
}

// Closes a socket of a TLS connection only once the peer's system has taken every byte
// queued for it. libcurl closes a data connection as soon as the file's last bytes and its
// close_notify are queued, often with much of the file still waiting to go out. A TLS 1.3
// server may still send on that connection while it reads, and bytes arriving at a closed
// socket are answered with a reset that throws the queue away: the server then holds a
// file cut short, and a server that does not insist on close_notify answers 226. So the
// socket stays open, and what arrives is read and dropped, until the queue is empty, the
// peer has closed, or the queue has not shrunk for the stall period (at most 10 s: a
// connection closed because it stalled has waited that long already).
int CloseWhenDelivered(void* context, curl_socket_t socket) {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::seconds kLongestWaitWithoutProgress{10};
    const auto stall = std::min(*static_cast<const std::chrono::seconds*>(context), kLongestWaitWithoutProgress);
    constexpr int kSliceMs = 20;
    int queued = 0;
    int lastQueued = -1;
    Clock::time_point lastProgress = Clock::now();
    while (::ioctl(socket, SIOCOUTQ, &queued) == 0 && queued > 0) {
        if (queued != lastQueued) {
            lastQueued = queued;
            lastProgress = Clock::now();
        } else if (Clock::now() - lastProgress >= stall) {
            break;
        }
        pollfd ready{socket, POLLIN, 0};
        if (::poll(&ready, 1, kSliceMs) <= 0) continue;
        char discard[4096];
        const ssize_t got = ::recv(socket, discard, sizeof discard, MSG_DONTWAIT);
        if (got == 0) break;  // the peer closed: what is still queued cannot reach it
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    }
    return ::close(socket);
}

// The local file, streamed to libcurl one buffer at a time.
struct VLocalFileSource {
    int descriptor;
    int error = 0;  // errno of a failed read
};

std::size_t ReadLocalFile(char* buffer, std::size_t size, std::size_t count, void* context) {
    auto* source = static_cast<VLocalFileSource*>(context);
    for (;;) {
        const ssize_t read = ::read(source->descriptor, buffer, size * count);
        if (read >= 0) return static_cast<std::size_t>(read);
        if (errno != EINTR) {
            source->error = errno;
            return CURL_READFUNC_ABORT;
        }
    }
}

class VCurlClientHandle final : public VFtpHandleObject {
public:
    IVFtpObserver* observer = nullptr;  // handed to the connections made from here
};

// The lines of one direction of the control connection, put together from the pieces
// libcurl's debug callback hands over, each complete line masked before it is passed on.
class VProtocolLines {
public:
    void Add(IVFtpObserver& observer, bool sent, const char* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            const char c = data[i];
            if (c == '\n') {
                if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
                VMaskProtocolLine(pending_);
                observer.OnProtocolLine(sent, pending_);
                pending_.clear();
            } else if (pending_.size() < kLongestLine) {
                pending_ += c;
            }
        }
    }

private:
    static constexpr std::size_t kLongestLine = 4096;  // a longer reply is cut in the trace
    std::string pending_;
};

class VCurlConnection final : public VFtpHandleObject {
public:
    VCurlConnection() = default;
    // Closing the connection sends QUIT, which the trace shows: the handles go first, while
    // the line buffers their callbacks write into still exist.
    ~VCurlConnection() override {
        easy_.Reset();
        multi_.Reset();
    }
    VCurlConnection(const VCurlConnection&) = delete;
    VCurlConnection& operator=(const VCurlConnection&) = delete;

    // False when libcurl could not make its handles or refused an option.
    // tls13: TLS 1.3 is allowed beside 1.2 (see SetTls).
    bool Initialise(std::string baseUrl, VFtpSecurity security, const std::string& user, const std::string& password,
                    bool passive, const VFtpTimeouts& timeouts, IVFtpObserver* observer, bool tls13) {
        baseUrl_ = std::move(baseUrl);
        observer_ = observer;
        multi_.Reset(curl_multi_init());
        easy_.Reset(curl_easy_init());
        if (!multi_ || !easy_) return false;

        CURL* easy = easy_.Get();
        bool ok = true;
        auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };
        set(CURLOPT_PROTOCOLS_STR, security == VFtpSecurity::ImplicitTls ? "ftps" : "ftp");
        if (security != VFtpSecurity::None) {
            SetTls(set, tls13);
            stall_ = timeouts.stall;
            set(CURLOPT_CLOSESOCKETFUNCTION, &CloseWhenDelivered);
            set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&stall_));
        }
        set(CURLOPT_NOSIGNAL, 1L);  // the host's threads must not receive SIGALRM
        // An empty user logs in anonymously, as the system's client does without a name.
        if (!user.empty()) {
            set(CURLOPT_USERNAME, user.c_str());
            set(CURLOPT_PASSWORD, password.c_str());
        }
        // Each remote path goes as one STOR argument exactly as built: no CWD per path.
        set(CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
        set(CURLOPT_PATH_AS_IS, 1L);  // "." and ".." segments go to the server as built
        if (passive) {
            set(CURLOPT_FTP_USE_EPSV, 1L);  // falls back to PASV when EPSV is refused
            set(CURLOPT_FTP_SKIP_PASV_IP, 1L);
        } else {
            set(CURLOPT_FTPPORT, "-");
        }
        set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeouts.connect.count()));
        set(CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(timeouts.reply.count()));
        set(CURLOPT_LOW_SPEED_LIMIT, timeouts.stallBytesPerSecond);
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts.stall.count()));
        set(CURLOPT_MAXAGE_CONN, static_cast<long>(timeouts.reuseIdle.count()));
        // libcurl keeps every address it looks up, the passive data connections' included,
        // under the host and the port, and walks all it keeps at each new connection: with
        // a port of its own for each file that walk grows with the files of the run. The
        // control connection is made once and is reused by every request, so nothing is
        // kept; a new login after a lost connection looks the server up anew.
        set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
        set(CURLOPT_READFUNCTION, &ReadLocalFile);
        set(CURLOPT_HEADERFUNCTION, &CollectReplyLine);
        set(CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
        set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
        // Without an observer nothing of this is set up, and a run costs what it always did.
        // libcurl's own verbose output would show the PASS command in clear: it is on only
        // with the debug callback, which masks every line before anyone sees it.
        if (observer_ != nullptr) {
            set(CURLOPT_XFERINFOFUNCTION, &Progress);
            set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
            set(CURLOPT_NOPROGRESS, 0L);
            if (observer_->WantsProtocolLines()) {
                set(CURLOPT_DEBUGFUNCTION, &Debug);
                set(CURLOPT_DEBUGDATA, static_cast<void*>(this));
                set(CURLOPT_VERBOSE, 1L);
            }
        }
        return ok;
    }

    // TLS is required, never tried: libcurl's "try" level would send the user and the
    // password in clear to a server that refuses AUTH, so only "all" is used, which also
    // protects every data connection (PROT P) and fails when the server refuses any of it.
    // There is no setting that turns the certificate or host name check off.
    template <typename Set>
    static void SetTls(Set& set, bool tls13) {
        set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        // AUTH TLS first (libcurl's default order begins with AUTH SSL).
        set(CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
        // The control connection stays protected after the login.
        set(CURLOPT_FTP_SSL_CCC, static_cast<long>(CURLFTPSSL_CCC_NONE));
        // TLS 1.2 first: a TLS 1.3 session can be resumed only with a ticket that the
        // server sends after its handshake and that serves once, so a data connection that
        // starts before the next ticket has been read begins a session of its own, and a
        // server that requires the control connection's session (vsftpd by default) refuses
        // it with 522. A TLS 1.2 session resumes on every data connection of the run. A
        // server that speaks nothing older than 1.3 refuses that handshake; the client then
        // connects once more with 1.3 allowed (never anything below 1.2).
        constexpr long kLeast = CURL_SSLVERSION_TLSv1_2;
        const long most = tls13 ? CURL_SSLVERSION_MAX_DEFAULT : CURL_SSLVERSION_MAX_TLSv1_2;
        set(CURLOPT_SSLVERSION, kLeast | most);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        // Data connections resume the control connection's TLS session; servers such as
        // vsftpd refuse a data connection that does not.
        set(CURLOPT_SSL_SESSIONID_CACHE, 1L);
        // The trust store is the system's. SSL_CERT_FILE and SSL_CERT_DIR, when set, name
        // another certificate file and another certificate directory in its place, as they
        // do for other programs on this system; each replaces only its own part.
        if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
            set(CURLOPT_CAINFO, file);
        if (const char* directory = std::getenv("SSL_CERT_DIR"); directory != nullptr && *directory != '\0')
            set(CURLOPT_CAPATH, directory);
    }

    // Logs in on the server's root URL, then asks for UTF-8 path names; a server that
    // refuses OPTS UTF8 is still used (the '*' makes libcurl ignore the refusal).
    bool Login() {
        const VCurlList quote(curl_slist_append(nullptr, "*OPTS UTF8 ON"));
        if (!quote) return Fail(LibraryError(CURLE_OUT_OF_MEMORY));
        const CURLcode result = Request(baseUrl_, true, quote.Get());
        loginBeforeNext_ = result != CURLE_OK;
        binaryTypeSet_ = false;
        // A refused user or password is the login failure, whatever the server's reply.
        if (result == CURLE_LOGIN_DENIED) return Fail(VFtpError::kLoginFailure, LastReplyOf(easy_.Get()));
        if (result != CURLE_OK) return FailRequest(easy_.Get(), result);
        return true;
    }

    bool Store(const UTF16String& localPath, const UTF16String& remotePath, bool binary, VFtpStore& store) {
        std::string remote;
        std::string local;
        if (!VProtocolText(remotePath, remote) || !StringUtils::VUTF16ToUTF8(localPath, local))
            return Fail(VFtpError::kInvalidName);

        // O_NONBLOCK keeps a FIFO from blocking the open; only a regular file is sent.
        const VFileDescriptor file(::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!file) return Fail(LocalFileError(errno, local));
        struct stat status {};
        if (::fstat(file.Get(), &status) != 0) return Fail(LocalFileError(errno, local));
        if (S_ISDIR(status.st_mode)) return Fail(LocalFileError(EISDIR, local));
        if (!S_ISREG(status.st_mode)) return Fail(LocalFileError(EINVAL, local));
        const auto size = static_cast<std::uint64_t>(status.st_size);
        store.localSize = size;
        if (observer_ != nullptr) observer_->OnPutOpened(size);

        // A file that has shrunk since its part on the server was sent goes whole again.
        const std::uint64_t offset = store.offset <= size ? store.offset : 0;
        if (offset != 0 && ::lseek(file.Get(), static_cast<off_t>(offset), SEEK_SET) < 0)
            return Fail(LocalFileError(errno, local));

        // A retry after a lost control connection logs in again first, and that login
        // belongs to the attempt: its failure is the attempt's failure.
        if (loginBeforeNext_ && !Login()) return false;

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

        VLocalFileSource source{file.Get()};
        CURL* easy = easy_.Get();
        curl_easy_setopt(easy, CURLOPT_READDATA, &source);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size - offset));
        curl_easy_setopt(easy, CURLOPT_TRANSFERTEXT, binary ? 0L : 1L);
        curl_easy_setopt(easy, CURLOPT_PREQUOTE, restart.Get());
        curl_easy_setopt(easy, CURLOPT_POSTQUOTE, check.Get());
        putting_ = true;
        putOffset_ = offset;
        reported_ = offset;
        const CURLcode result = Request(baseUrl_ + EncodeUrlPath(remote), false, nullptr, check ? &lines : nullptr);
        putting_ = false;
        curl_easy_setopt(easy, CURLOPT_PREQUOTE, nullptr);
        curl_easy_setopt(easy, CURLOPT_POSTQUOTE, nullptr);
        curl_easy_setopt(easy, CURLOPT_READDATA, nullptr);

        if (result == CURLE_OK) {
            binaryTypeSet_ = binary;
            // The last reply of the request is the one to SIZE.
            if (check && !lines.empty() && lines.back().size() >= 3) {
                store.sizeAsked = true;
                const std::string& last = lines.back();
                if (last.rfind("213 ", 0) == 0) {
                    store.remoteSize = SizeOf(last.substr(4));
                    if (!store.remoteSize) store.sizeReply = 501;  // a size that is no number
                } else {
                    store.sizeReply = LastReplyOf(easy);
                }
            }
            return true;
        }
        loginBeforeNext_ = ConnectionMayBeLost(result);
        if (source.error != 0) return Fail(LocalFileError(source.error, local));
        const std::uint32_t reply = LastReplyOf(easy);
        if (result == CURLE_QUOTE_ERROR && offset != 0) {
            store.restartRefused = true;
        } else {
            curl_off_t sent = 0;
            curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
            // A reply below 400 is the 150 that opened the transfer: the data stopped
            // flowing without a refusal.
            store.interrupted = sent > 0 && (reply < 400 || reply == 426 || reply == 451);
        }
        return FailRequest(easy, result);
    }

    bool RemoteSize(const UTF16String& remotePath, std::uint64_t& size, std::uint32_t& reply) {
        size = 0;
        reply = 0;
        std::string remote;
        if (!VProtocolText(remotePath, remote)) return Fail(VFtpError::kInvalidName);
        if (loginBeforeNext_ && !Login()) return false;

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
        const long code = Command(quote.Get(), lines);
        if (code < 0) return false;
        if (code == 213) {
            binaryTypeSet_ = true;
            const auto text = ReplyText(lines, "213");
            if (const auto value = text ? SizeOf(*text) : std::nullopt) {
                size = *value;
                return true;
            }
            reply = 501;  // a size that is no number tells nothing
            return Fail(reply, reply);
        }
        reply = static_cast<std::uint32_t>(code);
        return Fail(VFtpError::IsServerReply(reply) ? reply : VFtpError::kInvalidServerResponse, reply);
    }

    bool Features(std::vector<std::string>& features) {
        features.clear();
        if (loginBeforeNext_ && !Login()) return false;
        const VCurlList quote(curl_slist_append(nullptr, "*FEAT"));
        if (!quote) return Fail(LibraryError(CURLE_OUT_OF_MEMORY));
        std::vector<std::string> lines;
        const long code = Command(quote.Get(), lines);
        if (code < 0) return false;
        if (code != 211) return Fail(static_cast<std::uint32_t>(code), static_cast<std::uint32_t>(code));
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
        if (loginBeforeNext_ && !Login()) return false;

        const VCurlList make(curl_slist_append(nullptr, ("*MKD " + remote).c_str()));
        if (!make) return Fail(LibraryError(CURLE_OUT_OF_MEMORY));
        std::vector<std::string> lines;
        const long made = Command(make.Get(), lines);
        if (made < 0) return false;
        if (made == 257) return true;
        const auto refused = static_cast<std::uint32_t>(made);

        // Servers refuse MKD of an existing directory with the same 550 as a directory they
        // may not create. Changing into it tells the two apart; the session then goes back
        // to where the login left it, which every path of the run is relative to.
        char* entry = nullptr;
        curl_easy_getinfo(easy_.Get(), CURLINFO_FTP_ENTRY_PATH, &entry);
        const std::string entryPath = entry != nullptr ? entry : "";
        UTF16String entryText;
        if (entryPath.empty() || !StringUtils::VUTF8ToUTF16(entryPath, entryText) || VHasControlCharacter(entryText))
            return Fail(refused, refused);
        VCurlList check(curl_slist_append(nullptr, ("CWD " + remote).c_str()));
        if (!check || !curl_slist_append(check.Get(), ("CWD " + entryPath).c_str()))
            return Fail(LibraryError(CURLE_OUT_OF_MEMORY));
        lines.clear();
        if (Command(check.Get(), lines) < 0) return false;
        const bool entered = !lines.empty() && lines.front().rfind("250", 0) == 0;
        if (!entered) return Fail(refused, refused);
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
        if (loginBeforeNext_ && !Login()) return false;

        const VCurlList quote(curl_slist_append(nullptr, ("*DELE " + remote).c_str()));
        if (!quote) return Fail(LibraryError(CURLE_OUT_OF_MEMORY));
        const CURLcode result = Request(baseUrl_, true, quote.Get());
        loginBeforeNext_ = ConnectionMayBeLost(result);
        const std::uint32_t reply = LastReplyOf(easy_.Get());
        if (result == CURLE_OK && reply >= 200 && reply <= 299) return true;
        return FailRequest(easy_.Get(), result);
    }

private:
    static int Progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
        auto* connection = static_cast<VCurlConnection*>(context);
        const auto sent = static_cast<std::uint64_t>(uploaded);
        // A store that goes on from a restart offset counts the file's bytes from there.
        const std::uint64_t ofFile = connection->putOffset_ + sent;
        if (connection->putting_ && ofFile != connection->reported_) {
            connection->reported_ = ofFile;
            connection->observer_->OnPutProgress(ofFile);
        }
        return 0;  // never aborts the transfer
    }

    static int Debug(CURL*, curl_infotype type, char* data, std::size_t size, void* context) {
        auto* connection = static_cast<VCurlConnection*>(context);
        if (type == CURLINFO_HEADER_OUT)
            connection->sentLines_.Add(*connection->observer_, true, data, size);
        else if (type == CURLINFO_HEADER_IN)
            connection->receivedLines_.Add(*connection->observer_, false, data, size);
        return 0;
    }

    // Sends the quoted commands on the control connection and yields the code of the last
    // reply, with the reply lines collected; a '*' before a command lets its refusal
    // through. -1 when no reply came (the error is recorded).
    long Command(curl_slist* quote, std::vector<std::string>& lines) {
        const CURLcode result = Request(baseUrl_, true, quote, &lines);
        loginBeforeNext_ = ConnectionMayBeLost(result);
        if (result != CURLE_OK && result != CURLE_QUOTE_ERROR) {
            FailRequest(easy_.Get(), result);
            return -1;
        }
        return static_cast<long>(LastReplyOf(easy_.Get()));
    }

    // One request on the connection's handles. The options that differ between requests
    // are set on every request, so that none is left over from the previous one.
    CURLcode Request(const std::string& url, bool noBody, curl_slist* quote,
                     std::vector<std::string>* replyLines = nullptr) {
        CURL* easy = easy_.Get();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOBODY, noBody ? 1L : 0L);
        curl_easy_setopt(easy, CURLOPT_UPLOAD, noBody ? 0L : 1L);
        curl_easy_setopt(easy, CURLOPT_QUOTE, quote);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(replyLines));
        const CURLcode result = Perform();
        curl_easy_setopt(easy, CURLOPT_QUOTE, nullptr);  // the list goes with the caller
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
        return result;
    }

    CURLcode Perform() {
        CURLM* multi = multi_.Get();
        CURL* easy = easy_.Get();
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
        CURLcode result = CURLE_OK;
        int running = 0;
        int callsWithoutSocket = 0;
        int idleWaitMs = kFirstIdleWaitMs;
        do {
            CURLMcode state = curl_multi_perform(multi, &running);
            if (state == CURLM_OK && running > 0) {
                if (WatchesSocket(multi)) {
                    // The wait ends when a socket is ready or one of libcurl's own
                    // timeouts falls due; the timeouts above bound every wait.
                    callsWithoutSocket = 0;
                    idleWaitMs = kFirstIdleWaitMs;
                    state = curl_multi_poll(multi, nullptr, 0, kLongestWaitMs, nullptr);
                } else if (callsWithoutSocket < kCallsWithoutSocket) {
                    // Right after the reply to EPSV libcurl 7.88 at times watches no
                    // socket and sets no timer, although its next step (opening the
                    // data connection) is ready: a wait would sit out its full length.
                    // It is called again at once instead, a few times.
                    ++callsWithoutSocket;
                    continue;
                } else {
                    // Still nothing to watch: a short wait, longer each time nothing
                    // changes, so that a handle waiting for something else never spins.
                    callsWithoutSocket = 0;
                    state = curl_multi_poll(multi, nullptr, 0, idleWaitMs, nullptr);
                    idleWaitMs = std::min(idleWaitMs * 2, kLongestWaitMs);
                }
            }
            if (state != CURLM_OK) {
                result = state == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
                break;
            }
        } while (running > 0);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
        }
        curl_multi_remove_handle(multi, easy);
        return result;
    }

    std::string baseUrl_;
    std::chrono::seconds stall_{0};  // read by CloseWhenDelivered, which the handles call
    // The multi handle keeps the connection cache: it goes after the easy handle.
    VCurlMulti multi_;
    VCurlEasy easy_;
    bool loginBeforeNext_ = false;
    bool binaryTypeSet_ = false;  // TYPE I was sent on this control connection
    IVFtpObserver* observer_ = nullptr;
    bool putting_ = false;         // a PutFile's request is running: progress is its file's
    std::uint64_t putOffset_ = 0;  // where in its file the running store began
    std::uint64_t reported_ = 0;   // the bytes last passed to the observer
    VProtocolLines sentLines_;
    VProtocolLines receivedLines_;
};

class VCurlFtpClient final : public IVFtpClient {
public:
    // FTP sends no agent name: the agent is only checked, as every text handed over is.
    VFtpHandleId Open(const UTF16String& agent) override {
        if (!LibraryReady()) {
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

        IVFtpObserver* observer = static_cast<VCurlClientHandle*>(client)->observer;
        auto connect = [&](bool tls13) -> std::unique_ptr<VCurlConnection> {
            auto connection = std::make_unique<VCurlConnection>();
            if (!connection->Initialise(*baseUrl, name.security, login.user, login.password.Text(), passive,
                                        VGetFtpTimeouts(), observer, tls13)) {
                Fail(LibraryError(CURLE_FAILED_INIT));
                return nullptr;
            }
            return connection->Login() ? std::move(connection) : nullptr;
        };
        std::unique_ptr<VCurlConnection> connection = connect(false);
        // A handshake refused under TLS 1.2 alone: a server of TLS 1.3 only (see SetTls).
        if (!connection && name.security != VFtpSecurity::None && tLastError == VFtpError::kSecureChannelError)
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

    void SetObserver(VFtpHandleId client, IVFtpObserver* observer) override {
        if (auto* curl = dynamic_cast<VCurlClientHandle*>(client)) curl->observer = observer;
    }

    void Close(VFtpHandleId handle) override { delete handle; }

    std::uint32_t LastError() override { return tLastError; }
    std::uint32_t LastReply() override { return tLastReply; }
};

}  // namespace

IVFtpClient& VPlatformFtpClient() {
    static VCurlFtpClient client;
    return client;
}

}  // namespace Marigold
