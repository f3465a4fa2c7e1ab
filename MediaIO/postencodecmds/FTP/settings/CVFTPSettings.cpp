#include "CVFTPSettings.h"

#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "../cipher/VStoredText.h"
#include "../host/StringUtils.h"

namespace Marigold {

namespace {

// The current record, and the lock that makes "find or create" and "destroy at zero" one
// step each, so that an Acquire never hands out a record whose destruction has begun.
std::mutex gCurrentLock;
CVFTPSettings* gCurrent = nullptr;

using Text = std::unique_ptr<VUnit[]>;

// Allocates one unit more than count for the NUL. units may be null when count is 0, which is why
// memcpy is skipped then.
Text NewTextCopy(const VUnit* units, std::size_t count) {
    Text copy(new VUnit[count + 1]);
    if (count != 0) std::memcpy(copy.get(), units, count * sizeof(VUnit));
    copy[count] = 0;
    return copy;
}

Text NewEmptyText() { return NewTextCopy(nullptr, 0); }

std::uint32_t TextLength(const Text& field) {
    return field ? static_cast<std::uint32_t>(StringUtils::VWLen(field.get())) : 0;
}

// The block is little-endian whatever the machine.
void PutU32(std::uint8_t* at, std::uint32_t value) {
    // 2121 is 0x0849 and is written as the bytes 49 08 00 00.
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetU32(const std::uint8_t* at) {
    std::uint32_t value = 0;
    // The cast comes before the shift: a byte of 0x80 or more, promoted to int and shifted by 24,
    // would not fit a signed int.
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
    return value;
}

// The caller must have checked that 2 * count bytes can be read from at.
Text NewTextFromBlock(const std::uint8_t* at, std::uint32_t count) {
    Text text(new VUnit[count + 1]);
    StringUtils::VBytesToUnitsLE(at, count, text.get());
    text[count] = 0;
    return text;
}

}  // namespace

// services matters only when the record is created; later calls ignore it and just add a
// reference. Each successful call needs its own Release.
CVFTPSettings* CVFTPSettings::Acquire(IVServicesManager* services) {
    std::lock_guard<std::mutex> current(gCurrentLock);
    if (gCurrent != nullptr) {
        gCurrent->AddRef();
        return gCurrent;
    }
    // No memory for the record raises to the guard of the host's call. What the record had
    // taken by then its members have given back.
    gCurrent = new CVFTPSettings(services);
    return gCurrent;
}

CVFTPSettings::CVFTPSettings(IVServicesManager* services) {
    VLockGuard guard(lock_);
    if (services != nullptr) {
        services_ = VRef<IVServicesManager>::Share(services);
        hostService_.Acquire(services);
    }
    port_ = kDefaultFTPPort;
    retries_ = kDefaultFTPRetries;
    moveToRecycleBin_ = 0;
    server_ = NewEmptyText();
    remoteDirectory_ = NewEmptyText();
    user_ = NewEmptyText();
    password_ = NewEmptyText();
    Load();
    LoadDelivery();
    ++count_;
}

CVFTPSettings::~CVFTPSettings() {
    VLockGuard guard(lock_);
    if (written_) Save();
    if (deliveryWritten_) SaveDelivery();
    hostService_.Release();
    services_.Reset();
    server_.reset();
    remoteDirectory_.reset();
    user_.reset();
    password_.reset();
    gCurrent = nullptr;  // the caller holds gCurrentLock
}

// Takes lock_ but not gCurrentLock, so the caller must already hold a reference, or gCurrentLock
// as Acquire does.
std::uint32_t CVFTPSettings::AddRef() {
    VLockGuard guard(lock_);
    return ++count_;
}

std::uint32_t CVFTPSettings::Release() {
    std::lock_guard<std::mutex> current(gCurrentLock);
    std::uint32_t remaining;
    {
        // The inner scope ends before the delete: the destructor destroys lock_, and a guard still
        // alive here would then unlock a lock that is gone. gCurrentLock stays held throughout, so
        // Acquire can't find the record while it is saved and destroyed.
        VLockGuard guard(lock_);
        remaining = --count_;
    }
    if (remaining == 0) delete this;
    return remaining;
}

std::uint32_t CVFTPSettings::ReferenceCount() {
    VLockGuard guard(lock_);
    return count_;
}

VResult CVFTPSettings::StoreText(Text& field, const VUnit* text) {
    // The copy is made first, so a failed allocation leaves the field as it was.
    Text copy = text ? NewTextCopy(text, StringUtils::VWLen(text)) : nullptr;
    VLockGuard guard(lock_);
    field = std::move(copy);
    // Set even when the new text equals the old one or is null; nothing compares the values.
    written_ = true;
    return V_OK;
}

// Readers take the field under the lock, so a setter on another thread never frees a text
// that is being read.
VResult CVFTPSettings::GetText(const Text& field, VUnit* buffer, std::uint32_t* length) {
    VLockGuard guard(lock_);
    if (length != nullptr) *length = TextLength(field);
    if (buffer != nullptr) {
        if (field)
            StringUtils::VWCopy(buffer, field.get(), 0);
        else
            buffer[0] = 0;
    }
    return V_OK;
}

UTF16String CVFTPSettings::CopyText(const Text& field) {
    VLockGuard guard(lock_);
    return UTF16String(field.get());
}

bool CVFTPSettings::IsText(VSettingsField field) {
    for (VSettingsField text : kFTPSettingsBlockTexts)
        if (field == text) return true;
    return false;
}

CVFTPSettings::Text* CVFTPSettings::TextField(VSettingsField field) {
    switch (field) {
    case VSettingsField::Server:
        return &server_;
    case VSettingsField::RemoteDirectory:
        return &remoteDirectory_;
    case VSettingsField::User:
        return &user_;
    case VSettingsField::Password:
        return &password_;
    default:
        return nullptr;
    }
}

VResult CVFTPSettings::SetText(VSettingsField field, const VUnit* text) {
    Text* stored = TextField(field);
    return stored != nullptr ? StoreText(*stored, text) : V_E_UNSUPPORTED;
}

UTF16String CVFTPSettings::TextValue(VSettingsField field) {
    Text* stored = TextField(field);
    return stored != nullptr ? CopyText(*stored) : UTF16String();
}

bool CVFTPSettings::PutNumber(VSettingsField field, std::int32_t value) {
    switch (field) {
    case VSettingsField::Port:
        port_ = value;
        return true;
    case VSettingsField::Retries:
        retries_ = value;
        return true;
    case VSettingsField::MoveToRecycleBin:
        moveToRecycleBin_ = static_cast<std::uint8_t>(value);
        return true;
    default:
        return false;
    }
}

VResult CVFTPSettings::SetNumber(VSettingsField field, std::int32_t value) {
    VLockGuard guard(lock_);
    if (!PutNumber(field, value)) return V_E_UNSUPPORTED;
    written_ = true;
    return V_OK;
}

std::int32_t CVFTPSettings::NumberValue(VSettingsField field) {
    VLockGuard guard(lock_);
    switch (field) {
    case VSettingsField::Port:
        return port_;
    case VSettingsField::Retries:
        return retries_;
    case VSettingsField::MoveToRecycleBin:
        return moveToRecycleBin_;
    default:
        return 0;
    }
}

VResult CVFTPSettings::SetServer(const VUnit* text) { return SetText(VSettingsField::Server, text); }
VResult CVFTPSettings::SetRemoteDirectory(const VUnit* text) { return SetText(VSettingsField::RemoteDirectory, text); }
VResult CVFTPSettings::SetUser(const VUnit* text) { return SetText(VSettingsField::User, text); }
VResult CVFTPSettings::SetPassword(const VUnit* text) { return SetText(VSettingsField::Password, text); }
VResult CVFTPSettings::SetPort(std::int32_t port) { return SetNumber(VSettingsField::Port, port); }
VResult CVFTPSettings::SetRetries(std::int32_t retries) { return SetNumber(VSettingsField::Retries, retries); }
VResult CVFTPSettings::SetMoveToRecycleBin(std::uint8_t move) {
    return SetNumber(VSettingsField::MoveToRecycleBin, move);
}

VResult CVFTPSettings::GetServer(VUnit* buffer, std::uint32_t* length) { return GetText(server_, buffer, length); }
VResult CVFTPSettings::GetRemoteDirectory(VUnit* buffer, std::uint32_t* length) {
    return GetText(remoteDirectory_, buffer, length);
}
VResult CVFTPSettings::GetUser(VUnit* buffer, std::uint32_t* length) { return GetText(user_, buffer, length); }
VResult CVFTPSettings::GetPassword(VUnit* buffer, std::uint32_t* length) { return GetText(password_, buffer, length); }

// A null pointer is accepted and still gives V_OK, as in the two getters below.
VResult CVFTPSettings::GetPort(std::int32_t* port) {
    if (port != nullptr) *port = NumberValue(VSettingsField::Port);
    return V_OK;
}

VResult CVFTPSettings::GetRetries(std::int32_t* retries) {
    if (retries != nullptr) *retries = NumberValue(VSettingsField::Retries);
    return V_OK;
}

VResult CVFTPSettings::GetMoveToRecycleBin(std::uint8_t* move) {
    if (move != nullptr) *move = static_cast<std::uint8_t>(NumberValue(VSettingsField::MoveToRecycleBin));
    return V_OK;
}

VDelivery CVFTPSettings::Delivery() {
    VLockGuard guard(lock_);
    return delivery_.Values();
}

std::string CVFTPSettings::DeliveryText(const VDeliveryRow& row) {
    VLockGuard guard(lock_);
    return delivery_.Text(row);
}

bool CVFTPSettings::SetDeliveryText(const VDeliveryRow& row, std::string_view text) {
    VLockGuard guard(lock_);
    bool changed = false;
    if (!delivery_.SetText(row, text, &changed)) return false;
    if (changed) deliveryWritten_ = true;
    return true;
}

UTF16String CVFTPSettings::Server() { return CopyText(server_); }
UTF16String CVFTPSettings::RemoteDirectory() { return CopyText(remoteDirectory_); }
UTF16String CVFTPSettings::User() { return CopyText(user_); }
UTF16String CVFTPSettings::Password() { return CopyText(password_); }

void CVFTPSettings::Load() {
    VLockGuard guard(lock_);
    if (!hostService_ || hostService_->FetchBlock == nullptr) return;

    std::uint32_t size = 0;
    // The first call passes no buffer and only asks for the size; 0 means there is nothing to
    // load.
    hostService_->FetchBlock(kFTPSettingsBlockTag, nullptr, &size);
    if (size == 0) return;

    std::vector<std::uint8_t> block(size);
    // A separate variable keeps the buffer's size, against which the second call's report is
    // checked.
    std::uint32_t reported = size;
    hostService_->FetchBlock(kFTPSettingsBlockTag, block.data(), &reported);
    // The reader needs the whole fixed part and never reads past the buffer: a block that
    // is too short, or one that claims more than was copied, is ignored whole.
    if (reported < kFTPSettingsHeaderSize || reported > size) return;
    if (GetU32(block.data()) != kFTPSettingsFixedPartLength) return;

    // The checks that reject a whole block are done by now; from here on, loaded values replace
    // the defaults.
    for (VSettingsField field : kFTPSettingsBlockTexts) TextField(field)->reset();
    for (const VBlockNumber& number : kFTPSettingsBlockNumbers) {
        const std::uint8_t* at = block.data() + number.offset;
        // The flag is reduced to 0 or 1, so a stored 5 loads as 1.
        if (number.width == 1)
            PutNumber(number.field, *at != 0 ? 1 : 0);
        else
            PutNumber(number.field, static_cast<std::int32_t>(GetU32(at)));
    }

    constexpr std::size_t kTexts = std::size(kFTPSettingsBlockTexts);
    std::uint32_t lengths[kTexts];
    // The sum has 64 bits because the lengths come from the block: two of 0x80000000 would add up
    // to 0 in 32 bits and pass the check below.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kTexts; ++i) {
        lengths[i] = GetU32(block.data() + kFTPSettingsLengthsOffset + 4 * i);
        sum += lengths[i];
    }
    // When the texts don't fit, all four are taken as empty while the numbers stay loaded. A block
    // of 100 bytes has 32 after the header, room for 16 units: lengths 5, 4, 3 and 4 fit, but one
    // unit more drops them all.
    if (reported - std::uint64_t{kFTPSettingsHeaderSize} < 2 * sum)
        for (auto& length : lengths) length = 0;

    const std::uint8_t* at = block.data() + kFTPSettingsHeaderSize;
    for (std::size_t i = 0; i < kTexts; ++i) {
        *TextField(kFTPSettingsBlockTexts[i]) = NewTextFromBlock(at, lengths[i]);
        // Lengths count units of 2 bytes: a first text of 5 units starts at 68 and the next one at
        // 78.
        at += 2 * std::size_t{lengths[i]};
    }

    // A password text that does not decipher is taken as it stands, so that a block
    // holding the password in the clear still loads; the next save enciphers it.
    bool deciphered = false;
    const UTF16String clear = FromStoredText(password_.get(), &deciphered);
    if (deciphered) password_ = NewTextCopy(clear.c_str(), clear.length());
}

void CVFTPSettings::Save() {
    VLockGuard guard(lock_);
    if (!hostService_ || hostService_->StoreBlock == nullptr) return;

    // The clear password never leaves the process: the block holds its stored text. When
    // the provider cannot encipher it, the block that is stored stays as it is, rather than
    // being replaced by one whose password is the empty text.
    bool enciphered = false;
    const UTF16String passwordText = ToStoredText(password_.get(), &enciphered);
    if (!enciphered) return;
    constexpr std::size_t kTexts = std::size(kFTPSettingsBlockTexts);
    const VUnit* texts[kTexts];
    std::uint32_t lengths[kTexts];
    std::size_t size = kFTPSettingsHeaderSize;
    for (std::size_t i = 0; i < kTexts; ++i) {
        const VSettingsField field = kFTPSettingsBlockTexts[i];
        const Text& text = *TextField(field);
        texts[i] = field == VSettingsField::Password ? passwordText.c_str() : text.get();
        lengths[i] =
            field == VSettingsField::Password ? static_cast<std::uint32_t>(passwordText.length()) : TextLength(text);
        size += 2 * std::size_t{lengths[i]};
    }

    std::vector<std::uint8_t> block(size, 0);  // bytes without meaning are written as 0
    PutU32(block.data(), kFTPSettingsFixedPartLength);
    for (const VBlockNumber& number : kFTPSettingsBlockNumbers) {
        const auto value = static_cast<std::uint32_t>(NumberValue(number.field));
        if (number.width == 1)
            block[number.offset] = static_cast<std::uint8_t>(value);
        else
            PutU32(block.data() + number.offset, value);
    }
    std::uint8_t* at = block.data() + kFTPSettingsHeaderSize;
    for (std::size_t i = 0; i < kTexts; ++i) {
        PutU32(block.data() + kFTPSettingsLengthsOffset + 4 * i, lengths[i]);
        StringUtils::VUnitsToBytesLE(texts[i], lengths[i], at);
        at += 2 * std::size_t{lengths[i]};
    }
    hostService_->StoreBlock(kFTPSettingsBlockTag, block.data(), static_cast<std::uint32_t>(size));
}

// The delivery block: fetched and stored under its own tag, with the same protocol as the
// 'Ftp ' block (a first fetch for the size, a second for the bytes). Nothing stored, or a
// block too large to be one, leaves the defaults.
void CVFTPSettings::LoadDelivery() {
    VLockGuard guard(lock_);
    if (!hostService_ || hostService_->FetchBlock == nullptr) return;
    std::uint32_t size = 0;
    hostService_->FetchBlock(kFTPDeliveryBlockTag, nullptr, &size);
    if (size == 0 || size > kDeliveryBlockLimit) return;
    std::vector<std::uint8_t> block(size);
    std::uint32_t reported = size;
    hostService_->FetchBlock(kFTPDeliveryBlockTag, block.data(), &reported);
    if (reported > size) return;
    delivery_.Load(block.data(), reported);
}

void CVFTPSettings::SaveDelivery() {
    VLockGuard guard(lock_);
    if (!hostService_ || hostService_->StoreBlock == nullptr) return;
    const std::vector<std::uint8_t> block = delivery_.Block();
    hostService_->StoreBlock(kFTPDeliveryBlockTag, block.data(), static_cast<std::uint32_t>(block.size()));
}

}  // namespace Marigold
