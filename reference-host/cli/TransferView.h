// What postencode-host shows of a transfer: it offers the module the transfer-events
// service and turns the events into a progress line on a terminal (or, elsewhere, a
// progress record at a fixed interval), one result line per file and a summary on
// standard output, a line with the cause of a failure, and with --verbose the protocol
// trace and the host's steps on standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <thread>

#include "FTP/host/IVTransferEvents.h"

namespace Marigold::Cli {

// The cause of a failure in words, from its code in the numbering of the upload-failure
// message, the server's last reply (0: none arrived) and its words (UTF-8, empty for
// none), which a refusal quotes. host names the server as "NAME:PORT"; limitSeconds is the
// connect-and-login limit.
std::string VCauseInWords(std::uint32_t code, std::uint32_t reply, const std::string& host, std::uint32_t limitSeconds,
                          const std::string& words = std::string());

// A server's words as a line may show them, in double quotes: control characters (C0, DEL,
// C1), bidirectional controls and bytes that are not UTF-8 escaped, at most
// kLongestServerWords characters of it ("..." stands for the rest).
inline constexpr std::size_t kLongestServerWords = 160;
std::string VQuotedServerWords(const std::string& words);

// The code of a failure as its line ends: "(errorcode:12031)", the word in the user's language.
std::string VErrorCode(std::uint32_t code);

// "52 B", "4.0 KiB", "6.3 MiB", "1.0 GiB" (the number and the unit as the locale writes them).
std::string VFormatBytes(std::uint64_t bytes);
// "0.4 s", "12.0 s" ("0,4 s" where the locale writes a decimal comma).
std::string VFormatSeconds(double seconds);
// "12.0 MiB/s": bytes in seconds.
std::string VFormatRate(std::uint64_t bytes, double seconds);
// A wait in whole seconds: "2 s", "60 s".
std::string VFormatWait(double seconds);

// The name in at most columns columns: whole when it fits, otherwise its start and its end
// around the ellipsis, cut between characters.
std::string VMiddleEllipsis(const std::string& name, std::size_t columns, const std::string& ellipsis);

// The progress line of a file for a terminal of width columns: the name (shortened in its
// middle when needed) and the figures (bytes of the size, percent, rate, time left), which
// go, the last first, only when even a short name leaves no room for them. Fewer columns
// than width, so that the terminal never wraps it.
std::string VProgressLine(const std::string& name, std::uint64_t sent, std::uint64_t total, double seconds,
                          std::size_t width, const std::string& ellipsis);

// The characters that change how a terminal shows what follows rather than showing
// something: the C0 controls, DEL, the C1 controls (U+0080..U+009F) and the bidirectional
// formatting characters (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069), which can
// make a name read as another.
bool VIsControlCharacter(char32_t c);

// The character that the well-formed UTF-8 sequence at text[at] stands for, and the
// sequence's length; 0 when no well-formed sequence starts there (an overlong form, a
// surrogate, a stray or missing continuation byte).
std::size_t VNextCharacter(std::string_view text, std::size_t at, char32_t& c);

// The text with every such character shown as \xHH (below U+0080) or \uHHHH, and every
// byte that is not part of well-formed UTF-8 as \xHH, so that a server's reply or a file
// name cannot move the cursor, change the terminal or be shown as something it is not.
std::string VPrintable(const std::string& text);

class VTransferView final : public IVTransferEvents {
public:
    struct Options {
        bool results = true;           // result lines and the summary (upload)
        bool progress = false;         // the progress line (upload, standard error a terminal)
        bool escapes = true;           // the terminal takes escape sequences (else: carriage return, spaces)
        std::string ellipsis = "...";  // where the progress line shortens a name
        // Seconds between two progress records of a file (and JSON progress events), the
        // first one that long after the file began; 0: none.
        unsigned progressSeconds = 0;
        bool records = false;  // progress records on standard error (standard error not a terminal)
        // One JSON object per event on out, in place of the result and summary lines.
        bool json = false;
        std::string command = "upload";  // what the run is, for the JSON summary
        bool causes = true;              // the cause line after a failure report
        bool verbose = false;            // the trace and the host's steps
        bool connectionTest = false;     // the Test button's upload: its file is not the user's
        std::string remoteDirectory;     // as set, for the summary
        std::uint64_t rateLimit = 0;     // the run's cap in bytes per second (0: none), shown with the progress
    };
    VTransferView(const Options& options, std::FILE* out);
    ~VTransferView();
    VTransferView(const VTransferView&) = delete;
    VTransferView& operator=(const VTransferView&) = delete;

    std::uint32_t GetInterests() override;
    VResult OnTransferEvent(const VTransferEvent* event) override;

    // After the run: the summary (when the connection was made) and, when it failed, the
    // cause line. files: how many files the run was given, 0 when that is not known (a
    // folder was given); succeeded: what the run's result says.
    void Finish(std::size_t files, bool succeeded);
    // From the interrupt, first: the view keeps what was done so far as it stood then, and
    // the events the run's end sends after it (the cancelled file's failure) change nothing.
    void Freeze();
    // From the interrupt: the summary of what was done so far.
    void Interrupted(std::size_t files);

private:
    void ClearProgress();
    void DrawProgress();
    // The records' clock: wakes at each file's next record time while the view lives.
    void RecordLoop();
    struct VInFlight;
    void Record(VInFlight& file, std::chrono::steady_clock::time_point now);
    void Step(const std::string& text);
    std::string Where() const;
    std::string HostPort() const;
    std::uint32_t PortUsed() const;
    std::string Summary(std::size_t files) const;
    void JsonSummary(std::size_t files, bool succeeded, bool interrupted) const;
    double Elapsed() const;

    std::mutex lock_;  // the interrupt reads what the events wrote
    std::atomic<bool> frozen_{false};
    Options options_;
    std::FILE* out_;

    std::string server_;
    std::uint32_t port_ = 0;
    bool connected_ = false;
    bool connectionFailed_ = false;
    std::string connectionCause_;
    std::chrono::steady_clock::time_point began_{};
    bool timing_ = false;

    // A file being sent: a run over several connections sends several at once. Only these
    // are held, and the counts of the rest.
    struct VInFlight {
        std::string name;   // what the lines show
        std::string local;  // as the host added it
        std::string remote;
        std::uint32_t connection = 0;      // which of the run's connections sends it
        std::uint32_t failedAttempts = 0;  // so far
        std::chrono::steady_clock::time_point began{};
        std::uint64_t sent = 0;   // bytes sent, as last told
        std::uint64_t total = 0;  // its size, kTransferSizeUnknown when not known
        bool counted = false;     // the client told a byte count for it
        std::chrono::steady_clock::time_point nextRecord{};
    };
    // The file of the event, null when none of that path is being sent.
    VInFlight* InFlight(const VTransferEvent& event);
    // The name the lines show of the event's file.
    std::string NameOf(const VTransferEvent& event);
    // The event's file is no longer being sent.
    void Landed(const VTransferEvent& event);
    std::vector<VInFlight> inFlight_;
    // The connections whose server does not tell sizes.
    std::vector<std::uint32_t> sizeUnchecked_;
    bool progressShown_ = false;
    std::size_t progressColumns_ = 0;  // of the line on the terminal, to blank it without escapes

    std::condition_variable clock_;  // wakes the records' loop early: a file began, the view ends
    // When the records' loop wakes by itself next (max: not before it is woken). A file that
    // begins wakes it only when its first record is due before then, not once a file.
    std::chrono::steady_clock::time_point recordsWake_ = std::chrono::steady_clock::time_point::max();
    bool ending_ = false;
    std::thread records_;

    std::size_t done_ = 0;
    std::uint64_t bytesDone_ = 0;
    std::size_t notSent_ = 0;  // files (and folders) the run never began, after its first failure
    // "NAME failed after N attempts: CAUSE (errorcode:N)", the run's first failure first.
    std::vector<std::string> failures_;
    std::string testFolderCause_;  // why the connection test had no place for its file
    // The failure of the run, the connection's or its first file's, for the JSON summary.
    std::uint32_t failureCode_ = 0;
    std::uint32_t failureReply_ = 0;
    std::string failureCause_;
    std::string failureWords_;  // the server's words with the failure, as it sent them
};

}  // namespace Marigold::Cli
