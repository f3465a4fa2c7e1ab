// The passphrase that the password cipher derives its key from. It is configuration of
// the user, never a value of the code:
//   1. the environment variable FTP_POSTENCODE_PASSPHRASE, when it holds a GUID text;
//   2. otherwise the user's key file, <configuration directory>/ftp-postencode/passphrase,
//      which is created with a fresh random GUID text when it does not exist;
//   3. when no key file can be read or created, a random passphrase that lives only in
//      this process (what it stores cannot be read back by another process).
// A value that is not a GUID text is not used, and a line on standard error says so. A key
// file that is not private to the user (a symbolic link, not a regular file, another
// user's, open to group or others, or in a directory others may write) is neither read
// nor replaced: one line names it and what is wrong, and step 3 serves.
#pragma once

#include <string>
#include <string_view>

namespace Marigold {

inline constexpr const char* kVPassphraseVariable = "FTP_POSTENCODE_PASSPHRASE";

// The passphrase of this process: found by the rules above at the first call, the same
// for every later call on any thread.
const std::string& VCipherPassphrase();

// True when the passphrase of this process lasts beyond it (steps 1 and 2), false when it
// is the random one of step 3: what is enciphered under it no later process can read.
bool VCipherPassphraseLasts();

// Applies the rules above now, and every time it is called (VCipherPassphrase calls it
// once), with their lines on standard error. lasts, when given, receives whether the
// passphrase lasts beyond the process.
std::string VLoadPassphrase(bool* lasts = nullptr);

// The key file's path; empty when the user has no configuration directory.
std::string VPassphraseFilePath();

// True for 36 characters: hexadecimal digits in groups of 8, 4, 4, 4 and 12, joined by
// hyphens. Either case of digit is accepted, and kept as it is.
bool VIsGuidText(std::string_view text);

// A GUID text of 128 random bits from the OS random source, in capitals.
std::string VNewRandomGuidText();

// Tests: VCipherPassphrase gives this passphrase (a GUID text) from now on, without
// reading the configuration, and VCipherPassphraseLasts gives lasts; the empty text goes
// back to the configured passphrase. Call it while no cipher operation runs.
void SetPassphraseForTesting(std::string_view passphrase, bool lasts = true);

}  // namespace Marigold
