// POSIX only.
// Requests are driven through the multi interface: with curl_easy_perform an upload waits
// a full second before it opens its data connection whenever the passive-mode reply has
// already arrived, which made a run of twenty small files take twenty seconds.
#include "VCurlTransport.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "../VFtpErrorCodes.h"
#include "../VLanes.h"
#include "VErrorCodes.h"
#include "VLaneWait.h"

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

// Waits at most waitMs for one of libcurl's sockets or its own next timeout. In a lane of
// VRunLanes (several connections of one run) the other lanes go on meanwhile, and their
// sockets are polled together with these.
CURLMcode WaitForSockets(CURLM* multi, int waitMs) {
    if (!VInLane()) return curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    long timeout = -1;
    if (curl_multi_timeout(multi, &timeout) == CURLM_OK && timeout >= 0 && timeout < waitMs)
        waitMs = static_cast<int>(timeout);
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    int highest = -1;
    const CURLMcode state = curl_multi_fdset(multi, &readable, &writable, &failed, &highest);
    if (state != CURLM_OK) return state;
    std::vector<pollfd> descriptors;
    for (int descriptor = 0; descriptor <= highest; ++descriptor) {
        short events = 0;
        if (FD_ISSET(descriptor, &readable)) events |= POLLIN;
        if (FD_ISSET(descriptor, &writable)) events |= POLLOUT;
        if (FD_ISSET(descriptor, &failed)) events |= POLLPRI;
        if (events != 0) descriptors.push_back(pollfd{descriptor, events, 0});
    }
    VLanePoll(descriptors, waitMs);
    return CURLM_OK;
}

// poll(2) of one socket, in a lane together with the other lanes' sockets.
int PollOne(curl_socket_t socket, short events, int timeoutMs) {
    std::vector<pollfd> descriptors{pollfd{socket, events, 0}};
    return VLanePoll(descriptors, timeoutMs);
}

// The port of an IPv4 or IPv6 address, 0 for another kind.
std::uint16_t PortOf(const sockaddr* address) {
    if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    return 0;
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

// Closes a socket of a TLS connection only once the peer's system has taken every byte
// queued for it. libcurl closes a data connection as soon as the file's last bytes and its
// close_notify are queued, often with much of the file still waiting to go out. A TLS 1.3
// server may still send on that connection while it reads, and bytes arriving at a closed
// socket are answered with a reset that throws the queue away: the server then holds a
// file cut short, and a server that does not insist on close_notify answers 226. So the
// socket stays open, and what arrives is read and dropped, until the queue is empty, the
// peer has closed, or the queue has not shrunk for the stall period (at most 10 s: a
// connection closed because it stalled has waited that long already).
int CloseWhenDelivered(std::chrono::seconds stallPeriod, curl_socket_t socket) {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::seconds kLongestWaitWithoutProgress{10};
    const auto stall = std::min(stallPeriod, kLongestWaitWithoutProgress);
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
        if (PollOne(socket, POLLIN, kSliceMs) <= 0) continue;
        char discard[4096];
        const ssize_t got = ::recv(socket, discard, sizeof discard, MSG_DONTWAIT);
        if (got == 0) break;  // the peer closed: what is still queued cannot reach it
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    }
    return ::close(socket);
}

// The local file, streamed to libcurl one buffer at a time.
std::size_t ReadLocalFile(char* buffer, std::size_t size, std::size_t count, void* context) {
    auto* upload = static_cast<VCurlUpload*>(context);
    upload->began = true;
    std::size_t wanted = size * count;
    // Under a cap, only what it gives now, and no more than the file has left; with nothing
    // to give the transfer pauses, and the request's loop lets it go on once the cap says
    // (see Perform). What the file did not have after all goes back to the cap.
    std::size_t taken = 0;
    if (upload->rateLimit != nullptr) {
        const std::uint64_t left = upload->length > upload->read ? upload->length - upload->read : 0;
        wanted = static_cast<std::size_t>(std::min<std::uint64_t>({left, wanted, upload->rateLimit->Largest()}));
        std::chrono::milliseconds wait{};
        if (wanted > 0) {
            taken = upload->rateLimit->Take(wanted, wait);
            if (taken == 0) {
                upload->paused = true;
                upload->resumeAt = std::chrono::steady_clock::now() + wait;
                return CURL_READFUNC_PAUSE;
            }
            wanted = taken;
        }
    }
    for (;;) {
        const ssize_t read = wanted == 0 ? 0 : ::read(upload->descriptor, buffer, wanted);
        if (read >= 0) {
            upload->read += static_cast<std::uint64_t>(read);
            if (taken > static_cast<std::size_t>(read))
                upload->rateLimit->GiveBack(taken - static_cast<std::size_t>(read));
            // The digest is made in the same pass that reads the file for sending.
            if (upload->digest != nullptr && read > 0) upload->digest->Update(buffer, static_cast<std::size_t>(read));
            return static_cast<std::size_t>(read);
        }
        if (errno != EINTR) {
            upload->readError = errno;
            if (taken > 0) upload->rateLimit->GiveBack(taken);
            return CURL_READFUNC_ABORT;
        }
    }
}

// TLS is required, never tried: libcurl's "try" level would send the user and the
// password in clear to a server that refuses AUTH, so only "all" is used, which also
// protects every data connection (PROT P) and fails when the server refuses any of it.
// There is no setting that turns the certificate or host name check off.
template <typename Set>
void SetTls(Set& set, bool tls13) {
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
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') set(CURLOPT_CAINFO, file);
    if (const char* directory = std::getenv("SSL_CERT_DIR"); directory != nullptr && *directory != '\0')
        set(CURLOPT_CAPATH, directory);
}

}  // namespace

bool VCurlReady() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

VCurlTransport::~VCurlTransport() {
    easy_.Reset();
    multi_.Reset();
}

bool VCurlTransport::Open(const VCurlSetup& setup, const std::string& user, const std::string& password) {
    setup_ = setup;
    user_ = user;
    password_.Text() = password;
    return OpenHandles();
}

bool VCurlTransport::Reopen() {
    easy_.Reset();
    multi_.Reset();
    return OpenHandles();
}

bool VCurlTransport::OpenHandles() {
    const VCurlSetup& setup = setup_;
    observer_ = setup.observer;
    cancelled_ = setup.cancelled;
    multi_.Reset(curl_multi_init());
    easy_.Reset(curl_easy_init());
    if (!multi_ || !easy_) return false;

    CURL* easy = easy_.Get();
    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };
    set(CURLOPT_PROTOCOLS_STR, setup.security == VFtpSecurity::ImplicitTls ? "ftps" : "ftp");
    if (setup.security != VFtpSecurity::None) {
        SetTls(set, setup.tls13);
        stall_ = setup.timeouts.stall;
    }
    set(CURLOPT_CLOSESOCKETFUNCTION, &CloseSocket);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    set(CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
    set(CURLOPT_NOSIGNAL, 1L);  // the host's threads must not receive SIGALRM
    // An empty user logs in anonymously, as the system's client does without a name.
    if (!user_.empty()) {
        set(CURLOPT_USERNAME, user_.c_str());
        set(CURLOPT_PASSWORD, password_.Text().c_str());
    }
    // Each remote path goes as one STOR argument exactly as built: no CWD per path.
    set(CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    set(CURLOPT_PATH_AS_IS, 1L);  // "." and ".." segments go to the server as built
    if (setup.passive) {
        set(CURLOPT_FTP_USE_EPSV, 1L);  // falls back to PASV when EPSV is refused
        set(CURLOPT_FTP_SKIP_PASV_IP, 1L);
    } else {
        set(CURLOPT_FTPPORT, "-");
    }
    const VFtpTimeouts& timeouts = setup.timeouts;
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
    set(CURLOPT_HEADERFUNCTION, &ReplyLine);
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    // Without an observer nothing of this is set up, and a run costs what it always did.
    // libcurl's own verbose output would show the PASS command in clear: it is on only
    // with the debug callback, which masks every line before anyone sees it.
    if (observer_ != nullptr) {
        set(CURLOPT_XFERINFOFUNCTION, &Progress);
        set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
        set(CURLOPT_NOPROGRESS, 0L);
        if (observer_->WantsProtocolLines()) {
            tracing_ = true;
            set(CURLOPT_VERBOSE, 1L);
        }
    }
    set(CURLOPT_DEBUGFUNCTION, &Debug);
    set(CURLOPT_DEBUGDATA, static_cast<void*>(this));
    return ok;
}

CURLcode VCurlTransport::Request(const std::string& url, curl_slist* quote, std::vector<std::string>* replyLines) {
    return Send(url, false, quote, replyLines);
}

CURLcode VCurlTransport::Upload(const std::string& url, VCurlUpload& upload, std::vector<std::string>* replyLines) {
    CURL* easy = easy_.Get();
    curl_easy_setopt(easy, CURLOPT_READDATA, &upload);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.length));
    curl_easy_setopt(easy, CURLOPT_TRANSFERTEXT, upload.text ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_PREQUOTE, upload.before);
    curl_easy_setopt(easy, CURLOPT_POSTQUOTE, upload.after);
    putting_ = true;
    putOffset_ = upload.offset;
    reported_ = upload.offset;
    upload_ = &upload;
    awaitingFinalReply_ = true;
    // In a lane libcurl's debug callback tells when a command after the store (the check)
    // has gone out, whose reply libcurl then waits for by itself; see Debug.
    const bool told = VInLane() && upload.after != nullptr && !tracing_;
    if (told) curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    const CURLcode result = Send(url, true, nullptr, replyLines);
    if (told) curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    upload_ = nullptr;
    awaitingFinalReply_ = false;
    putting_ = false;
    curl_easy_setopt(easy, CURLOPT_PREQUOTE, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTQUOTE, nullptr);
    curl_easy_setopt(easy, CURLOPT_READDATA, nullptr);
    curl_off_t sent = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    upload.sent = sent > 0 ? static_cast<std::uint64_t>(sent) : 0;
    return result;
}

// The options that differ between requests are set on every request, so that none is
// left over from the previous one.
CURLcode VCurlTransport::Send(const std::string& url, bool upload, curl_slist* quote,
                              std::vector<std::string>* replyLines) {
    CURL* easy = easy_.Get();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOBODY, upload ? 0L : 1L);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, upload ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_QUOTE, quote);
    replyLines_ = replyLines;
    lastFinalLine_.clear();
    afterBreakReply_ = 0;
    const CURLcode result = Perform();
    curl_easy_setopt(easy, CURLOPT_QUOTE, nullptr);  // the list goes with the caller
    replyLines_ = nullptr;
    return result;
}

std::uint32_t VCurlTransport::LastReply() {
    if (afterBreakReply_ != 0) return afterBreakReply_;
    long reply = 0;
    curl_easy_getinfo(easy_.Get(), CURLINFO_RESPONSE_CODE, &reply);
    return reply > 0 && reply < 1000 ? static_cast<std::uint32_t>(reply) : 0;
}

std::string VCurlTransport::LastReplyText() {
    const std::uint32_t reply = LastReply();
    if (reply == 0 || VFinalReplyCode(lastFinalLine_) != reply) return std::string();
    return VReplyWords(lastFinalLine_, password_.Text());
}

// libcurl hands every reply line of the server to the header callback: a request that
// wants to read a reply collects them, and the last line that ends a reply is kept for
// the words of a failure.
std::size_t VCurlTransport::ReplyLine(char* data, std::size_t size, std::size_t count, void* context) {
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    static_cast<VCurlTransport*>(context)->OnReplyLine(std::move(line));
    return size * count;
}

void VCurlTransport::OnReplyLine(std::string line) {
    const std::uint32_t code = VFinalReplyCode(line);
    if (code != 0) {
        lastFinalLine_ = line;
        // Once the file's data went, a reply of 200 or more is the store's final one.
        if (upload_ != nullptr && upload_->began && code >= 200) awaitingFinalReply_ = false;
    }
    if (replyLines_ != nullptr) replyLines_->push_back(std::move(line));
}

// The socket of the control connection is the one whose peer port is the server's (a
// passive data connection goes to a port of its own).
bool VCurlTransport::IsControlSocket(curl_socket_t socket) const {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
    return IsControlPort(PortOf(reinterpret_cast<const sockaddr*>(&peer)));
}

bool VCurlTransport::IsControlPort(std::uint16_t port) const {
    const std::uint16_t control =
        setup_.port != 0 ? setup_.port : (setup_.security == VFtpSecurity::ImplicitTls ? 990 : 21);
    return port != 0 && port == control;
}

// A socket as libcurl would open it; the control connection's is kept, so that a lane can
// wait for a reply on it (see CloseSocket).
curl_socket_t VCurlTransport::OpenSocket(void* context, curlsocktype purpose, curl_sockaddr* address) {
    auto* transport = static_cast<VCurlTransport*>(context);
    const curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
    if (socket != CURL_SOCKET_BAD && purpose == CURLSOCKTYPE_IPCXN && transport->IsControlPort(PortOf(&address->addr)))
        transport->controlSocket_ = socket;
    return socket;
}

// When the data connection of a store breaks (the server reset it, its disk is full),
// libcurl gives up the control connection without reading what the server said there, and
// that reply ("451 Error during write to file") is the cause, not the reset. So before the
// control socket of a store that had sent data closes, the reply is read from it: until a
// line ends a reply, the server closes, or the wait is over (the reply time limit, at most
// 10 s: a server that has broken the connection answers at once or not at all). Only in
// clear: over TLS the bytes are the TLS layer's, which libcurl has already let go.
void VCurlTransport::ReadFinalReply(curl_socket_t socket) {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::seconds kLongestWait{10};
    constexpr std::size_t kLongestReply = 16 * 1024;
    const Clock::time_point end = Clock::now() + std::min(setup_.timeouts.reply, kLongestWait);
    std::string pending;
    std::size_t received = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return;
        const int polled = PollOne(socket, POLLIN, static_cast<int>(std::min<long long>(left, 1000)));
        if (polled < 0) return;
        if (polled <= 0) continue;
        char chunk[4096];
        const ssize_t got = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got == 0) return;
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return;
        }
        received += static_cast<std::size_t>(got);
        pending.append(chunk, static_cast<std::size_t>(got));
        for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (observer_ != nullptr && observer_->WantsProtocolLines()) {
                const std::string shown = line + "\n";
                receivedLines_.Add(*observer_, false, shown.data(), shown.size(), password_.Text());
            }
            const std::uint32_t code = VFinalReplyCode(line);
            OnReplyLine(std::move(line));
            if (code >= 200) {
                afterBreakReply_ = code;
                return;
            }
        }
        if (received > kLongestReply) return;
    }
}

int VCurlTransport::CloseSocket(void* context, curl_socket_t socket) {
    auto* transport = static_cast<VCurlTransport*>(context);
    if (socket == transport->controlSocket_) transport->controlSocket_ = CURL_SOCKET_BAD;
    // The data connection of a store, closed in a lane of a run over several connections:
    // libcurl then reads the server's reply to the store without giving way (its FTP code
    // waits for that reply by itself), which would hold every lane up for as long as the
    // last of the file takes to arrive. So the lane first waits for the reply to come, the
    // other lanes going on meanwhile.
    const bool storeData = VInLane() && transport->awaitingFinalReply_ && transport->upload_ != nullptr &&
                           transport->upload_->began && socket != transport->controlSocket_ &&
                           !transport->IsControlSocket(socket);
    int closed = 0;
    if (transport->setup_.security != VFtpSecurity::None) {
        closed = CloseWhenDelivered(transport->stall_, socket);
    } else {
        if (transport->awaitingFinalReply_ && transport->upload_ != nullptr && transport->upload_->began &&
            transport->IsControlSocket(socket)) {
            transport->awaitingFinalReply_ = false;
            transport->ReadFinalReply(socket);
        }
        closed = ::close(socket);
    }
    if (storeData) transport->AwaitReply();
    return closed;
}

void VCurlTransport::AwaitReply() {
    if (controlSocket_ == CURL_SOCKET_BAD) return;
    constexpr std::chrono::seconds kLongestWait{10};
    const auto limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::min(setup_.timeouts.reply, kLongestWait));
    PollOne(controlSocket_, POLLIN, static_cast<int>(limit.count()));
}

// A reply below 400, such as the 150 before a lost data connection, is not a refusal.
std::uint32_t VCurlTransport::ErrorOf(CURLcode result) {
    CURL* easy = easy_.Get();
    if (const auto tls = TlsError(easy, result)) return *tls;
    const std::uint32_t reply = LastReply();
    if (VFtpError::IsServerReply(reply)) return reply;
    long osError = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
    return VFtpErrorFromCurl(result, osError);
}

std::string VCurlTransport::EntryPath() {
    char* entry = nullptr;
    curl_easy_getinfo(easy_.Get(), CURLINFO_FTP_ENTRY_PATH, &entry);
    return entry != nullptr ? entry : "";
}

CURLcode VCurlTransport::Perform() {
    CURLM* multi = multi_.Get();
    CURL* easy = easy_.Get();
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    int running = 0;
    int callsWithoutSocket = 0;
    int idleWaitMs = kFirstIdleWaitMs;
    do {
        // A cancel is seen within one wait (kLongestWaitMs); taking the handle off the
        // multi handle below ends what it was doing.
        if (cancelled_ != nullptr && cancelled_->load()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // A transfer that the cap paused goes on when the cap has something to give; until
        // then nothing but its sockets wakes it.
        if (upload_ != nullptr && upload_->paused) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(upload_->resumeAt -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() > 0) {
                const CURLMcode waited =
                    WaitForSockets(multi, static_cast<int>(std::min<long long>(left.count(), 1000)));
                if (waited != CURLM_OK) {
                    result = waited == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
                    break;
                }
                if (std::chrono::steady_clock::now() >= upload_->resumeAt) {
                    upload_->paused = false;
                    curl_easy_pause(easy, CURLPAUSE_CONT);
                }
            } else {
                upload_->paused = false;
                curl_easy_pause(easy, CURLPAUSE_CONT);
            }
        }
        CURLMcode state = curl_multi_perform(multi, &running);
        if (state == CURLM_OK && running > 0 && upload_ != nullptr && upload_->paused) continue;
        if (state == CURLM_OK && running > 0) {
            if (WatchesSocket(multi)) {
                // The wait ends when a socket is ready or one of libcurl's own
                // timeouts falls due; the timeouts of the setup bound every wait.
                callsWithoutSocket = 0;
                idleWaitMs = kFirstIdleWaitMs;
                state = WaitForSockets(multi, kLongestWaitMs);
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
                state = WaitForSockets(multi, idleWaitMs);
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
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy && result != CURLE_ABORTED_BY_CALLBACK)
            result = message->data.result;
    }
    curl_multi_remove_handle(multi, easy);
    return result;
}

int VCurlTransport::Progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto* transport = static_cast<VCurlTransport*>(context);
    const auto sent = static_cast<std::uint64_t>(uploaded);
    // A store that goes on from a restart offset counts the file's bytes from there.
    const std::uint64_t ofFile = transport->putOffset_ + sent;
    if (transport->putting_ && ofFile != transport->reported_) {
        transport->reported_ = ofFile;
        transport->observer_->OnPutProgress(ofFile);
    }
    return 0;  // never aborts the transfer
}

int VCurlTransport::Debug(CURL*, curl_infotype type, char* data, std::size_t size, void* context) {
    auto* transport = static_cast<VCurlTransport*>(context);
    const std::string& password = transport->password_.Text();
    if (transport->tracing_) {
        if (type == CURLINFO_HEADER_OUT)
            transport->sentLines_.Add(*transport->observer_, true, data, size, password);
        else if (type == CURLINFO_HEADER_IN)
            transport->receivedLines_.Add(*transport->observer_, false, data, size, password);
    }
    // A command sent after the store's final reply (the check after it): libcurl reads its
    // reply without giving way, so in a lane the reply is waited for here first, the other
    // lanes going on meanwhile.
    if (type == CURLINFO_HEADER_OUT && VInLane() && transport->upload_ != nullptr && transport->upload_->began &&
        !transport->awaitingFinalReply_)
        transport->AwaitReply();
    return 0;
}

// A line longer than the trace shows is kept a password's length longer before it is
// masked and cut, so that no part of the password stands at its end.
void VCurlTransport::VProtocolLines::Add(IVFtpObserver& observer, bool sent, const char* data, std::size_t size,
                                         const std::string& password) {
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\n') {
            if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
            VMaskProtocolLine(pending_, password);
            if (pending_.size() > kLongestLine) pending_.resize(kLongestLine);
            observer.OnProtocolLine(sent, pending_);
            pending_.clear();
        } else if (pending_.size() < kLongestLine + password.size()) {
            pending_ += c;
        }
    }
}

}  // namespace Marigold
