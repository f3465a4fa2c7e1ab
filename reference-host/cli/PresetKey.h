// What the command says about the passphrase its stored texts are enciphered under,
// through the stored-text key interface of our own, and the checks that `set` and the
// preset commands make with it before anything is stored or loaded. A module without the
// interface is treated as before there was one.
#pragma once

#include <cstdint>
#include <string>

#include "FTP/boundary/IVPostEncodeCmd.h"
#include "FTP/boundary/VRef.h"
#include "FTP/host/IVStoredTextKey.h"
#include "Preset.h"

namespace Marigold::Cli {

struct VKeyCheck {
    enum class State { NoInterface, NoLastingPassphrase, Known, Failed } state = State::NoInterface;
    std::string text;     // Known: the check as a preset writes it
    VResult code = V_OK;  // Failed: what GetKeyCheck answered
    VRef<IVStoredTextKey> key;
};

VKeyCheck VQueryKeyCheck(IVPostEncodeCmd& command);

// Whether settings may be stored now. Without a lasting passphrase whatever the module
// enciphers (the password in the store, the copies in a preset) is lost to the next
// process, so a command that would store it is refused (said on standard error, the
// command named) before anything is changed.
bool VMayStoreEnciphered(const VKeyCheck& check, const std::string& command);

// Whether the identifier is one of the hidden copies, which hold stored (enciphered) text.
bool VIsStoredTextID(std::uint32_t id);

// Refuses a preset whose copies this module cannot read back, before any value is set:
// one saved under another passphrase (its key check differs), one with a key check that
// a module without the check cannot verify, and one whose copy does not decipher. False
// when refused, said on standard error with the preset's file named.
bool VPresetKeyFits(const VKeyCheck& check, const VPreset& preset, const std::string& file);

}  // namespace Marigold::Cli
