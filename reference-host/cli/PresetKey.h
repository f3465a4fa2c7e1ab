// What the command says about the passphrase its stored texts are enciphered under,
// through the stored-text key interface of our own, and the checks that `set` and the
// preset commands make with it before anything is stored or loaded. A module without the
// interface is treated as before there was one.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "FTP/boundary/IVPostEncodeCmd.h"
#include "FTP/boundary/VRef.h"
#include "FTP/host/IVPresetSecret.h"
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

// The store's note of the key check its settings were last saved under, kept beside the
// store directory (<store>.keycheck): the password in the store deciphers rightly only
// under that passphrase, and nothing in the stored form itself would tell. Written by the
// commands that save settings; a store without one (older, or never saved with a key
// check) is taken as it is.
std::string VStoreKeyCheckPath(const std::string& store);
// False, with error saying why, when the note could not be written.
bool VNoteStoreKeyCheck(const std::string& store, const VKeyCheck& check, std::string& error);
// Whether the settings in the store were saved under the passphrase in use: false when its
// note names another key check than check's (a key file changed, another
// FTP_POSTENCODE_PASSPHRASE); true when they agree, or either is not known.
bool VStoreKeyCheckFits(const std::string& store, const VKeyCheck& check);

// Says on standard error that the preset in file was saved under another passphrase, and
// how to bring that passphrase along.
void VComplainOtherPassphrase(const std::string& file);

// The module's preset secret, from which the keys of sealed presets are derived; held only
// while a preset is sealed or opened, and wiped when its holder goes.
class VPresetSecret {
public:
    explicit VPresetSecret(IVPostEncodeCmd& command);
    ~VPresetSecret();
    VPresetSecret(const VPresetSecret&) = delete;
    VPresetSecret& operator=(const VPresetSecret&) = delete;

    bool Known() const { return known_; }
    std::span<const std::uint8_t> Bytes() const { return bytes_; }
    // Why there is none, for a message: "the module offers no preset secret".
    std::string Problem() const;

private:
    std::array<std::uint8_t, kPresetSecretSize> bytes_{};
    VResult code_ = V_E_NOINTERFACE;
    bool known_ = false;
};

}  // namespace Marigold::Cli
