/*
 * Turns what the module says about its passphrase into decisions made before settings are stored
 * or loaded. VQueryKeyCheck takes one snapshot (a state, the check's text and the interface
 * itself), and the store and preset checks work from that snapshot. It therefore has to come
 * first, and VPresetKeyFits still calls the module through the interface it holds. The store's
 * side compares the snapshot with a small note file beside the store. VPresetSecret stands apart:
 * it fetches the secret for sealed presets and wipes it when it goes.
 */
#include "PresetKey.h"

#include <algorithm>
#include <iterator>
#include <variant>

#include "ModuleHost.h"
#include "Output.h"
#include "Secrets.h"
#include "Translate.h"
#include "FTP/host/VPrivateFiles.h"

namespace Marigold::Cli {

namespace {

constexpr std::uint32_t kStoredTextIDs[] = {kServerCopyID, kDirectoryCopyID, kUserCopyID, kPasswordCopyID};

// What a preset of another passphrase needs to load here.
// Translated where it is said.
constexpr const char* kMoving = VMark(
    "to load it here, use the passphrase it was saved under: copy the key file "
    "(ftp-postencode/passphrase in the configuration directory) from where it was saved, or set "
    "FTP_POSTENCODE_PASSPHRASE to that passphrase. Nothing was changed");

}  // namespace

VKeyCheck VQueryKeyCheck(IVPostEncodeCmd& command) {
    VKeyCheck check;
    // Success with a null pointer counts as no interface too. The state then keeps its initial
    // NoInterface, and in every other state this function returns, key is set.
    if (command.QueryInterface(IID_IVStoredTextKey, reinterpret_cast<void**>(check.key.Put())) != V_OK || !check.key) {
        check.key.Reset();
        return check;
    }
    std::uint8_t bytes[kKeyCheckSize] = {};
    check.code = check.key->GetKeyCheck(bytes);
    if (check.code == V_E_UNSUPPORTED) {
        check.state = VKeyCheck::State::NoLastingPassphrase;
    } else if (check.code != V_OK) {
        check.state = VKeyCheck::State::Failed;
    } else {
        check.state = VKeyCheck::State::Known;
        // Filled in this state alone. Elsewhere text stays empty, which VPresetKeyFits relies on
        // when it compares.
        check.text = VKeyCheckText(bytes);
    }
    return check;
}

bool VMayStoreEnciphered(const VKeyCheck& check, const std::string& command) {
    switch (check.state) {
    // Without the interface nothing tells whether the passphrase lasts, so storing is not refused
    // on that ground.
    case VKeyCheck::State::NoInterface:
    case VKeyCheck::State::Known:
        return true;
    case VKeyCheck::State::NoLastingPassphrase:
        VComplain(VFill(VTr("{command}: the module has no lasting passphrase (its line above says why), so what it "
                            "enciphered now no other process could read; nothing was changed"),
                        {{"command", command}}));
        return false;
    case VKeyCheck::State::Failed:
        VComplain(VFill(VTr("{command}: the module's key check failed: {code}; nothing was changed"),
                        {{"command", command}, {"code", VHexCode(check.code)}}));
        return false;
    }
    // Reached only by a value outside the enumeration, which is refused.
    return false;
}

bool VIsStoredTextID(std::uint32_t id) {
    return std::find(std::begin(kStoredTextIDs), std::end(kStoredTextIDs), id) != std::end(kStoredTextIDs);
}

bool VPresetKeyFits(const VKeyCheck& check, const VPreset& preset, const std::string& file) {
    if (check.state == VKeyCheck::State::NoInterface) {
        if (preset.keyCheck.empty()) return true;
        VComplain(VFill(VTr("preset load: {path} carries a key check that this module cannot verify; nothing was "
                            "changed"),
                        {{"path", file}}));
        return false;
    }
    // In the states without a text, check.text is empty, so a preset that carries a key check is
    // refused here as well.
    if (!preset.keyCheck.empty() && preset.keyCheck != check.text) {
        VComplainOtherPassphrase(file);
        return false;
    }
    // The copies are tried even when the key checks agree, and for a preset without a key check
    // this is the only test. Other identifiers are skipped first because their values need not be
    // text: on a port such as 21, std::get would throw.
    for (const VValueChange& change : preset.values) {
        if (!VIsStoredTextID(change.id)) continue;
        std::uint8_t deciphers = 0;
        const VResult result = check.key->CheckStoredText(std::get<UTF16String>(change.value).c_str(), &deciphers);
        // A failed call and an answer of 0 both refuse the whole preset at the first such copy.
        if (result != V_OK || deciphers == 0) {
            VComplain(VFill(VTr("preset load: {path}: property {id} does not decipher under this passphrase; {what}"),
                            {{"path", file}, {"id", std::to_string(change.id)}, {"what", VTr(kMoving)}}));
            return false;
        }
    }
    return true;
}

std::string VStoreKeyCheckPath(const std::string& store) {
    return Host::VDiskBlockStore::PlainDirectory(store) + ".keycheck";
}

bool VNoteStoreKeyCheck(const std::string& store, const VKeyCheck& check, std::string& error) {
    // With no check known there is nothing to note: an earlier note stays as it is, and this is no
    // error.
    if (check.state != VKeyCheck::State::Known) return true;
    const std::string path = VStoreKeyCheckPath(store);
    // Unchanged, it is left as it is.
    if (VStoreKeyCheckFits(store, check)) {
        // VStoreKeyCheckFits also answers true when there is no note, so this read tells an
        // existing note from a missing one, which still has to be written. A note naming another
        // check skips this block and is replaced.
        std::vector<std::uint8_t> bytes;
        std::string reason;
        if (PrivateFiles::VReadFile(path, {.limit = 256}, bytes, reason) == PrivateFiles::VReadStatus::Read)
            return true;
    }
    const std::string text = check.text + "\n";
    return PrivateFiles::VWriteFileAtomically(path, text.data(), text.size(), error);
}

bool VStoreKeyCheckFits(const std::string& store, const VKeyCheck& check) {
    if (check.state != VKeyCheck::State::Known) return true;
    std::vector<std::uint8_t> bytes;
    std::string reason;
    // A note that cannot be read under these conditions counts as not known, and so as fitting.
    if (PrivateFiles::VReadFile(VStoreKeyCheckPath(store), {.limit = 256, .requirePrivate = true}, bytes, reason) !=
        PrivateFiles::VReadStatus::Read)
        return true;
    // The note is written with a line end that is no part of the check: 32 digits and "\n" make 33
    // bytes, cut back to 32 before the comparison.
    std::string noted(bytes.begin(), bytes.end());
    while (!noted.empty() && (noted.back() == '\n' || noted.back() == '\r')) noted.pop_back();
    // A note that is no key check at all was not written by us, and tells nothing.
    if (noted.size() != 2 * kKeyCheckSize || noted.find_first_not_of("0123456789abcdef") != std::string::npos)
        return true;
    return noted == check.text;
}

void VComplainOtherPassphrase(const std::string& file) {
    VComplain(VFill(VTr("preset load: {path} was saved under another passphrase; {what}"),
                    {{"path", file}, {"what", VTr(kMoving)}}));
}

VPresetSecret::VPresetSecret(IVPostEncodeCmd& command) {
    VRef<IVPresetSecret> secret;
    // Returning here leaves code_ at V_E_NOINTERFACE, by which Problem tells a missing interface
    // from a failed call.
    if (command.QueryInterface(IID_IVPresetSecret, reinterpret_cast<void**>(secret.Put())) != V_OK || !secret) return;
    code_ = secret->GetPresetSecret(bytes_.data());
    known_ = code_ == V_OK;
}

// Wiped whether or not the call succeeded, since a failing one may have filled part of it.
VPresetSecret::~VPresetSecret() { VWipe(bytes_.data(), bytes_.size()); }

// Meaningful only while Known() is false.
std::string VPresetSecret::Problem() const {
    if (code_ == V_E_NOINTERFACE) return VTr("the module offers no preset secret");
    return VFill(VTr("the module gave no preset secret ({code})"), {{"code", VHexCode(code_)}});
}

}  // namespace Marigold::Cli
