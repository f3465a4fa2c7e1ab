// POSIX only. How the FTP client (VFtpClient.cpp) makes libcurl carry its requests: one
// multi handle with one easy handle per connection, the options and the TLS setup that
// every request of the connection shares, the loop that drives a request through the
// multi interface, the close that drains a TLS data connection, and the callbacks that
// read the local file, collect the server's reply lines and tell the observer. What each
// request sends is the FTP client's business; this file knows how libcurl is made to
// send it.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "../../host/VOwnedHandle.h"
#include "../VDigest.h"
#include "../VFtpClient.h"
#include "../VRateLimit.h"
#include "../VSecretMemory.h"
#include "../VServerName.h"

namespace Marigold {

using VCurlEasy = VOwnedHandle<VReleasedBy<CURL, curl_easy_cleanup>>;
using VCurlMulti = VOwnedHandle<VReleasedBy<CURLM, curl_multi_cleanup>>;
using VCurlList = VOwnedHandle<VReleasedBy<curl_slist, curl_slist_free_all>>;
using VCurlUrl = VOwnedHandle<VReleasedBy<CURLU, curl_url_cleanup>>;
using VCurlText = VOwnedHandle<VReleasedBy<char, curl_free>>;

// Whether libcurl's global state could be set up; done once, at the first call.
bool VCurlReady();

// What every request of one connection shares.
struct VCurlSetup {
    VFtpSecurity security = VFtpSecurity::None;
    bool passive = true;
    VFtpTimeouts timeouts;
    IVFtpObserver* observer = nullptr;  // null: nothing is traced or told
    bool tls13 = false;                 // TLS 1.3 is allowed beside 1.2 (see SetTls)
    // The server's port of the control connection (0: the scheme's own), which tells its
    // socket from a data connection's when libcurl closes one.
    std::uint16_t port = 0;
    const std::atomic<bool>* cancelled = nullptr;  // while true, every request ends at once
};

// One store's data: the local file, read from where its descriptor stands, and the quoted
// commands around the transfer. After the request: what failed reading the file and how
// much of it libcurl sent.
struct VCurlUpload {
    int descriptor = -1;
    std::uint64_t offset = 0;         // where in the file the descriptor stands (progress counts from it)
    std::uint64_t length = 0;         // the bytes from there to the file's end
    bool text = false;                // an ASCII transfer rather than an image one
    curl_slist* before = nullptr;     // sent last before STOR (REST)
    curl_slist* after = nullptr;      // sent after the transfer's reply (SIZE)
    VDigest* digest = nullptr;        // given every byte read for sending, when not null
    VRateLimit* rateLimit = nullptr;  // the run's cap on what it sends, none when null

    int readError = 0;       // errno of a failed read of the file, 0 when none failed
    std::uint64_t read = 0;  // the bytes read of it
    std::uint64_t sent = 0;  // the bytes libcurl sent of it
    bool began = false;      // libcurl asked for the file's bytes: the data connection was open
    // The cap had nothing to give: the transfer is paused until then.
    bool paused = false;
    std::chrono::steady_clock::time_point resumeAt{};
};

class VCurlTransport {
public:
    VCurlTransport() = default;
    // Closing the connection sends QUIT, which the trace shows: the handles go first, while
    // the line buffers their callbacks write into still exist.
    ~VCurlTransport();
    VCurlTransport(const VCurlTransport&) = delete;
    VCurlTransport& operator=(const VCurlTransport&) = delete;

    // False when libcurl could not make its handles or refused an option. An empty user
    // logs in anonymously. libcurl keeps copies of the texts for the connection's life; the
    // transport keeps one more, wiped when it goes, to open the handles again (Reopen) and
    // to mask the password in every line it lets out.
    bool Open(const VCurlSetup& setup, const std::string& user, const std::string& password);
    // Drops the control connection and makes the handles anew with the same setup: the next
    // request connects and logs in afresh. For a dialogue whose replies are out of step,
    // which no request on that connection could put right.
    bool Reopen();

    // One request without a body on url: the quoted commands (a '*' before one lets its
    // refusal through), with the reply lines collected when replyLines is not null.
    CURLcode Request(const std::string& url, curl_slist* quote, std::vector<std::string>* replyLines = nullptr);
    // One upload to url of what upload names.
    CURLcode Upload(const std::string& url, VCurlUpload& upload, std::vector<std::string>* replyLines = nullptr);

    // The server's last reply code in the request that ended last, 0 when none arrived.
    // After a data connection that broke, the reply the server then sent on the control
    // connection (451, 426 ...), when one came before libcurl closed it.
    std::uint32_t LastReply();
    // The server's words in that reply (VReplyWords), empty when none are known.
    std::string LastReplyText();
    // The words of a reply line the caller collected, the password masked.
    std::string WordsOf(const std::string& line) const { return VReplyWords(line, password_.Text()); }
    // The error of a failed request in the one numbering: TLS's when TLS failed, the
    // server's reply when it refused, libcurl's code otherwise.
    std::uint32_t ErrorOf(CURLcode result);
    // The directory the login left the session in, as the server said it; empty when unknown.
    std::string EntryPath();
    // While *cancelled is true a request ends at once with CURLE_ABORTED_BY_CALLBACK; null:
    // nothing cancels.
    void SetCancel(const std::atomic<bool>* cancelled) { cancelled_ = cancelled; }

private:
    bool OpenHandles();
    CURLcode Send(const std::string& url, bool upload, curl_slist* quote, std::vector<std::string>* replyLines);
    CURLcode Perform();
    static int Progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded);
    static int Debug(CURL*, curl_infotype type, char* data, std::size_t size, void* context);
    static std::size_t ReplyLine(char* data, std::size_t size, std::size_t count, void* context);
    static int CloseSocket(void* context, curl_socket_t socket);
    static curl_socket_t OpenSocket(void* context, curlsocktype purpose, curl_sockaddr* address);
    // One line the server sent, without its line end.
    void OnReplyLine(std::string line);
    bool IsControlSocket(curl_socket_t socket) const;
    bool IsControlPort(std::uint16_t port) const;
    // Waits until the control connection has something to read, at most a reply's time.
    void AwaitReply();
    // Waits a bounded time for the reply that ends the broken store on the control socket.
    void ReadFinalReply(curl_socket_t socket);

    // The lines of one direction of the control connection, put together from the pieces
    // libcurl's debug callback hands over, each complete line masked before it is passed on.
    class VProtocolLines {
    public:
        void Add(IVFtpObserver& observer, bool sent, const char* data, std::size_t size, const std::string& password);

    private:
        static constexpr std::size_t kLongestLine = 4096;  // a longer reply is cut in the trace
        std::string pending_;
    };

    VCurlSetup setup_;
    std::string user_;
    VWipedText password_;
    std::chrono::seconds stall_{0};  // read by the close of a TLS socket, which the handles call
    // The multi handle keeps the connection cache: it goes after the easy handle.
    VCurlMulti multi_;
    VCurlEasy easy_;
    IVFtpObserver* observer_ = nullptr;
    const std::atomic<bool>* cancelled_ = nullptr;
    bool putting_ = false;           // an upload is running: progress is its file's
    std::uint64_t putOffset_ = 0;    // where in its file the running upload began
    std::uint64_t reported_ = 0;     // the bytes last passed to the observer
    VCurlUpload* upload_ = nullptr;  // the running upload
    // The store's data went out and its final reply has not come: a control connection
    // that libcurl closes now may still bring that reply.
    bool awaitingFinalReply_ = false;
    std::vector<std::string>* replyLines_ = nullptr;  // where the running request collects
    std::string lastFinalLine_;                       // the last line that ended a reply
    std::uint32_t afterBreakReply_ = 0;               // read by ReadFinalReply
    curl_socket_t controlSocket_ = CURL_SOCKET_BAD;   // the control connection's, while open
    bool tracing_ = false;                            // the observer is shown the protocol lines
    VProtocolLines sentLines_;
    VProtocolLines receivedLines_;
};

}  // namespace Marigold
