// The FTP settings that every command of the process shares, loaded from the host's
// block store when the record is created and saved there when its last holder lets go,
// if any holder wrote a value meanwhile: a record that only was read leaves the stored
// block as it is, so a process that only reads never undoes another one's change.
#pragma once

#include <cstdint>
#include <memory>

#include "../boundary/VHeldService.h"
#include "../boundary/VLock.h"
#include "../boundary/VRef.h"
#include "../host/IVServicesManager.h"
#include "../host/UTF16String.h"
#include "VDeliverySettings.h"

namespace Marigold {

// The tag of the persisted block: the characters 'F', 't', 'p', ' '.
inline constexpr std::uint32_t kFTPSettingsBlockTag = 0x46747020u;
// The first value of every block: the length of the fixed part that follows it.
inline constexpr std::uint32_t kFTPSettingsFixedPartLength = 64;
inline constexpr std::uint32_t kFTPSettingsHeaderSize = 68;

inline constexpr std::int32_t kDefaultFTPPort = 21;
inline constexpr std::int32_t kDefaultFTPRetries = 1;

// The record's fields, by which the property sheet's rows and the saved block name them.
enum class VSettingsField : std::uint8_t {
    None,
    Server,
    Port,
    RemoteDirectory,
    User,
    Password,
    Retries,
    MoveToRecycleBin
};

// The saved block's layout. The numbers stand at fixed offsets (little-endian; the flag is
// one byte, any value but 0 reads as true); the texts' lengths in UTF-16 units follow from
// kFTPSettingsLengthsOffset on, 4 bytes each, and their units from kFTPSettingsHeaderSize
// on, back to back, in the order of kFTPSettingsBlockTexts. The password's text is its
// stored text, never the clear password.
struct VBlockNumber {
    VSettingsField field;
    std::uint32_t offset;
    std::uint32_t width;  // bytes
};
inline constexpr VBlockNumber kFTPSettingsBlockNumbers[] = {
    {VSettingsField::Port, 12, 4},
    {VSettingsField::Retries, 44, 4},
    {VSettingsField::MoveToRecycleBin, 48, 1},
};
inline constexpr std::uint32_t kFTPSettingsLengthsOffset = 52;
inline constexpr VSettingsField kFTPSettingsBlockTexts[] = {VSettingsField::Server, VSettingsField::RemoteDirectory,
                                                            VSettingsField::User, VSettingsField::Password};

class CVFTPSettings {
public:
    // The module-wide record: a new one (loaded from the host's store) when none exists,
    // otherwise the current one with one more reference. Raises std::bad_alloc when no
    // memory was had.
    static CVFTPSettings* Acquire(IVServicesManager* services);

    std::uint32_t AddRef();
    // At zero the record is destroyed, and saved first when a setter was called during its life.
    std::uint32_t Release();

    // Each replaces the field's text with a copy of text; null leaves the field null,
    // which reads as the empty text.
    VResult SetServer(const VUnit* text);
    VResult SetRemoteDirectory(const VUnit* text);
    VResult SetUser(const VUnit* text);
    VResult SetPassword(const VUnit* text);
    VResult SetPort(std::int32_t port);
    VResult SetRetries(std::int32_t retries);
    VResult SetMoveToRecycleBin(std::uint8_t move);

    // length receives the text's length without the NUL; buffer, when given, the text and
    // its NUL (the caller provides length + 1 units).
    VResult GetServer(VUnit* buffer, std::uint32_t* length);
    VResult GetRemoteDirectory(VUnit* buffer, std::uint32_t* length);
    VResult GetUser(VUnit* buffer, std::uint32_t* length);
    VResult GetPassword(VUnit* buffer, std::uint32_t* length);
    VResult GetPort(std::int32_t* port);
    VResult GetRetries(std::int32_t* retries);
    VResult GetMoveToRecycleBin(std::uint8_t* move);

    // The same fields by name, as the property sheet reaches them. A text field takes and
    // gives a text; the port, the retries and the flag a number (the flag as its byte).
    // A field of the other kind, or None, is refused with V_E_UNSUPPORTED (and reads as
    // the empty text or 0).
    static bool IsText(VSettingsField field);
    VResult SetText(VSettingsField field, const VUnit* text);
    VResult SetNumber(VSettingsField field, std::int32_t value);
    UTF16String TextValue(VSettingsField field);
    std::int32_t NumberValue(VSettingsField field);

    // Copies taken under the lock, for readers on other threads (the transfer).
    UTF16String Server();
    UTF16String RemoteDirectory();
    UTF16String User();
    UTF16String Password();

    // The delivery settings (VDeliverySettings.h), kept beside the fields above and saved in
    // a block of their own, only when one of them was changed: a record whose delivery
    // settings were only read (or set to what they were) leaves that block as it is, and the
    // 'Ftp ' block never holds them.
    VDelivery Delivery();
    std::string DeliveryText(const VDeliveryRow& row);
    // False, with nothing changed, when the row does not take text.
    bool SetDeliveryText(const VDeliveryRow& row, std::string_view text);

    // The record's reference count, for the host's tools and tests.
    std::uint32_t ReferenceCount();

    CVFTPSettings(const CVFTPSettings&) = delete;
    CVFTPSettings& operator=(const CVFTPSettings&) = delete;

private:
    explicit CVFTPSettings(IVServicesManager* services);
    ~CVFTPSettings();

    void Load();
    void Save();
    void LoadDelivery();
    void SaveDelivery();
    using Text = std::unique_ptr<VUnit[]>;  // NUL-terminated, or null (read as empty)
    Text* TextField(VSettingsField field);
    bool PutNumber(VSettingsField field, std::int32_t value);  // under the lock; marks nothing written
    VResult StoreText(Text& field, const VUnit* text);
    VResult GetText(const Text& field, VUnit* buffer, std::uint32_t* length);
    UTF16String CopyText(const Text& field);

    Text server_;
    std::int32_t port_ = kDefaultFTPPort;
    Text remoteDirectory_;
    Text user_;
    Text password_;  // clear text while the process runs; saved only as stored text
    std::int32_t retries_ = kDefaultFTPRetries;
    std::uint8_t moveToRecycleBin_ = 0;
    VLock lock_;
    VRef<IVServicesManager> services_;
    // Given back whenever the services manager was asked, as the host has always seen it.
    VHeldService<VHostService> hostService_{kHostServiceName, kHostServiceSelector, VGiveBack::Always};
    // Counted by hand under lock_, not by the reference-counting template: a release must
    // hold the module-wide lock of the current record (CVFTPSettings.cpp) while it counts
    // down and destroys, so that Acquire never hands out a record whose destruction has begun.
    std::uint32_t count_ = 0;
    bool written_ = false;  // a setter was called: the block is saved when the record goes
    VDeliveryValues delivery_;
    bool deliveryWritten_ = false;  // the same for the delivery block
};

}  // namespace Marigold
