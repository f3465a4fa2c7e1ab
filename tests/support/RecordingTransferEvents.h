// A transfer-events service of the tests' own: it writes each event as one line with the
// fields its kind names, so that a test compares a run's events as a list of lines.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FTP/host/IVTransferEvents.h"
#include "FTP/host/StringUtils.h"

namespace Marigold::Testing {

// Each event as one line, with the fields its kind names.
class RecordingEvents : public IVTransferEvents {
public:
    // Expects a real text: OnTransferEvent tests for null before each call.
    static std::string Utf8(const VUnit* units) {
        std::string out;
        StringUtils::VUTF16ToUTF8(UTF16String(units), out);
        return out;
    }

    // Tells the sender which events are wanted. OnTransferEvent does not filter by it, so whatever
    // is delivered gets recorded.
    std::uint32_t GetInterests() override { return interests; }
    // Tests compare these lines literally, so changing a word or a space here breaks their
    // expectations. The fields are copied into the line, so nothing of the event is kept once the
    // call returns.
    VResult OnTransferEvent(const VTransferEvent* e) override {
        // Catches a sender whose idea of the structure differs in size from the one the fields are
        // read with below.
        EXPECT_EQ(e->size, sizeof(VTransferEvent));
        // A null text becomes "-", which keeps it apart from an empty one, which adds nothing to
        // the line.
        const auto text = [](const VUnit* units) { return units != nullptr ? Utf8(units) : "-"; };
        // An unknown total is printed as "?", so 512 bytes of an unknown size give "progress
        // 512/?".
        const auto size = [](std::uint64_t total) {
            return total == kTransferSizeUnknown ? std::string("?") : std::to_string(total);
        };
        // The server's words of a failure, quoted, when there are any.
        const auto words = [&] { return e->text != nullptr ? " \"" + Utf8(e->text) + "\"" : std::string(); };
        std::string line;
        switch (e->kind) {
        case kTransferConnectionOpening:
            line = "opening " + text(e->server) + ":" + std::to_string(e->port);
            break;
        case kTransferConnectionOpened:
            line = "opened " + text(e->server);
            break;
        case kTransferConnectionFailed:
            line = "connection failed " + std::to_string(e->code) + " reply " + std::to_string(e->reply) + words() +
                   " limit " + std::to_string(e->limitSeconds);
            break;
        case kTransferFileStarted:
            line = "started " + text(e->remotePath) + " " + size(e->total);
            break;
        case kTransferFileProgress:
            line = "progress " + std::to_string(e->bytes) + "/" + size(e->total);
            break;
        case kTransferAttemptFailed:
            // The flag tells whether another attempt follows. Attempt 1 with code 5, reply 426, no
            // text and the flag set gives "attempt 1 failed 5 reply 426 again".
            line = "attempt " + std::to_string(e->attempt) + " failed " + std::to_string(e->code) + " reply " +
                   std::to_string(e->reply) + words() + (e->flag ? " again" : " last");
            break;
        case kTransferFileDone:
            line = "done " + text(e->remotePath) + " " + std::to_string(e->bytes) +
                   (e->text != nullptr ? " " + Utf8(e->text) : std::string());
            // The duration differs from run to run, so it is only checked for not being negative
            // and stays out of the line.
            EXPECT_GE(e->seconds, 0.0);
            break;
        case kTransferFileFailed:
            // The reply number appears only together with the server's text. Without a text the
            // line ends at the code, as in "failed /a after 3 code 7".
            line = "failed " + text(e->remotePath) + " after " + std::to_string(e->attempt) + " code " +
                   std::to_string(e->code) + (e->text != nullptr ? " reply " + std::to_string(e->reply) : "") + words();
            break;
        case kTransferFileTrashed:
            line = std::string("trashed ") + (e->flag ? "yes" : "no");
            break;
        case kTransferConnectionClosed:
            line = "closed " + text(e->server);
            break;
        case kTransferProtocolSent:
            line = "> " + text(e->text);
            break;
        case kTransferProtocolReceived:
            line = "< " + text(e->text);
            break;
        case kTransferFileResumed:
            line = "resumed " + text(e->remotePath) + " at " + std::to_string(e->bytes) + "/" + size(e->total);
            break;
        case kTransferSizeUnchecked:
            line = "size unchecked reply " + std::to_string(e->reply);
            break;
        case kTransferDirectoryReady:
            line = "directory " + text(e->remotePath) + (e->flag ? " was there" : " made");
            break;
        case kTransferDigestUnavailable:
            line = "digest unavailable reply " + std::to_string(e->reply);
            break;
        case kTransferFilePublished:
            line = "published " + text(e->remotePath) + " from " + text(e->text) + (e->flag ? " replacing" : "");
            break;
        case kTransferTemporaryLeft:
            // The flag has more than two outcomes here: any value other than the removed and kept
            // constants reads as "not removed".
            line = "temporary " + text(e->text) +
                   (e->flag == kTransferTemporaryRemoved ? " removed"
                    : e->flag == kTransferTemporaryKept  ? " kept"
                                                         : " not removed");
            break;
        case kTransferFileAlreadyThere:
            line = "already there " + text(e->remotePath) + " " + std::to_string(e->bytes) + " " + text(e->text);
            break;
        case kTransferRetryWaiting:
            // The cast drops the fraction, so a wait of 2.9 seconds is recorded as "2 s", and the
            // line is free of the decimals std::to_string gives a double.
            line = "waiting " + std::to_string(static_cast<long>(e->seconds)) + " s before attempt " +
                   std::to_string(e->attempt) + " code " + std::to_string(e->code);
            break;
        case kTransferEntrySkipped:
            // Only the exact value 1 means a link. Any other value, zero included, is recorded as
            // special.
            line = "skipped " + text(e->localPath) + (e->flag == 1 ? " link" : " special");
            break;
        case kTransferFileFromStart:
            // The flag is written as a number, so different reasons stay distinguishable. The held
            // size goes through the size helper as well, since it too can be unknown: "held
            // ?/1000".
            line = "from start " + std::to_string(e->flag) + " held " + size(e->bytes) + "/" + size(e->total);
            break;
        case kTransferTestFolderUnusable:
            line = "test folder " + std::to_string(e->flag) + " " + text(e->localPath) + " code " +
                   std::to_string(e->code);
            break;
        case kTransferFileNotStarted:
            line = "not started " + text(e->remotePath) + (e->flag ? " folder" : "");
            break;
        case kTransferConnectionsRefused:
            // Here attempt and total are a pair of connection counts, as in "connections 2 of 4",
            // so total is printed plainly and not through the size helper.
            line = "connections " + std::to_string(e->attempt) + " of " + std::to_string(e->total) + " code " +
                   std::to_string(e->code) + " reply " + std::to_string(e->reply);
            break;
        default:
            // A kind without a case still leaves a line with its number, so it shows up as a
            // difference in the compared list and does not vanish.
            line = "unknown " + std::to_string(e->kind);
        }
        lines.push_back(line);
        return V_OK;
    }

    // Zero until a test sets it, which has to happen before the code under test asks through
    // GetInterests.
    std::uint32_t interests = 0;
    // Holds the lines in order of delivery and is not cleared here, so a second run with the same
    // object appends to the first one's lines.
    std::vector<std::string> lines;
};

}  // namespace Marigold::Testing
