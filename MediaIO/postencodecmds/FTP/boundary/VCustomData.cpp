/*
 * Keeps the record's two texts as heap copies of its own: the setters go through Replace, the
 * getters through Read, and a field is either null or a new[] array the record alone deletes.
 */
#include "VCustomData.h"

#include "../host/StringUtils.h"

namespace Marigold {

namespace {

unsigned short* NewCopy(const unsigned short* text) {
    if (text == nullptr) return nullptr;
    auto* copy = new unsigned short[StringUtils::VWLen(text) + 1];
    StringUtils::VWCopy(copy, text, 0);
    return copy;
}

void Replace(unsigned short*& field, const unsigned short* text) {
    // If the allocation throws, the field still holds its old text.
    unsigned short* copy = NewCopy(text);
    delete[] field;
    field = copy;
}

void Read(const unsigned short* field, unsigned short* buffer, VCustomDataLength* length) {
    // For "abc" this gives 3, so the caller's buffer needs 4 units.
    if (length != nullptr) *length = field ? static_cast<VCustomDataLength>(StringUtils::VWLen(field)) : 0;
    if (buffer == nullptr) return;
    if (field != nullptr)
        StringUtils::VWCopy(buffer, field, 0);
    else
        buffer[0] = 0;
}

}  // namespace

VCustomData::VCustomData() : name(nullptr), data(nullptr) {}

// Both fields must be null first, because the assignment deletes what they hold.
VCustomData::VCustomData(const VCustomData& other) : VCustomData() { *this = other; }

VCustomData::~VCustomData() {
    delete[] name;
    name = nullptr;
    delete[] data;
    data = nullptr;
}

VCustomData& VCustomData::operator=(const VCustomData& other) {
    // Without this check the source texts would be deleted before being copied.
    if (this == &other) return *this;
    delete[] data;
    // Null now, so that a throw from SetName leaves no dangling pointer for the destructor.
    data = nullptr;
    delete[] name;
    name = nullptr;
    SetName(other.name);
    SetData(other.data);
    return *this;
}

void VCustomData::SetName(const unsigned short* text) { Replace(name, text); }
void VCustomData::SetData(const unsigned short* text) { Replace(data, text); }
void VCustomData::GetName(unsigned short* buffer, VCustomDataLength* length) const { Read(name, buffer, length); }
void VCustomData::GetData(unsigned short* buffer, VCustomDataLength* length) const { Read(data, buffer, length); }

}  // namespace Marigold
