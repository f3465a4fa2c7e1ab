// The interfaces the module offers the host: the command iterator and the post-encode
// command, in the host's slot order, and the exported entry function.
#pragma once

#include <cstdint>

#include "../host/IVServicesManager.h"
#include "../host/TUQProperties.h"
#include "../host/VHostTypes.h"
#include "VExport.h"

namespace Marigold {

inline constexpr GUID IID_IVPostEncodeCmd = {
    0x496460DF, 0xDF97, 0x4B23, {0x88, 0x6E, 0x31, 0xD8, 0xB0, 0x85, 0xBD, 0x79}};
inline constexpr GUID IID_IVPostEncodeCmdIterator = {
    0x6BD1BD64, 0xA993, 0x4032, {0xB8, 0x6A, 0x42, 0xFB, 0x6A, 0xED, 0xFD, 0x7A}};

// The only kind of file that AddFile takes: an output file of the encode.
inline constexpr std::int32_t kPostEncodeFileKindOutput = 1;

// State values the host reads with GetState.
inline constexpr std::uint32_t kCommandStateReady = 2;
inline constexpr std::uint32_t kCommandStateConnected = 3;
inline constexpr std::uint32_t kCommandStateDisconnected = 4;

class IVPostEncodeCmd : public IVUnknown {
public:
    virtual VResult Reserved3() = 0;                              // slot 3
    virtual VResult Reserved4() = 0;                              // slot 4
    virtual VResult Execute() = 0;                                // slot 5
    virtual VResult GetState(std::uint32_t* state) = 0;           // slot 6
    virtual VResult GetCommandID(std::uint32_t* identifier) = 0;  // slot 7
    // A null buffer yields the length plus 1 (room for the NUL) in *length.
    virtual VResult GetDisplayName(VUnit* buffer, std::uint32_t* length) = 0;  // slot 8
    virtual VResult GetDescription(VUnit* buffer, std::uint32_t* length) = 0;  // slot 9
    virtual VResult Reserved10() = 0;                                          // slot 10
    virtual VResult GetPropertyVault(IVPropertyVault** vault) = 0;             // slot 11
    // Two host pointers, passed on unchanged to the mediator.
    virtual VResult SetHostContext(void* first, void* second) = 0;  // slot 12
    virtual VResult QueryKind(std::int32_t kind, void* reserved, std::uint8_t* flag,
                              std::uint32_t* known) = 0;                // slot 13
    virtual VResult AddFile(std::int32_t kind, const VUnit* path) = 0;  // slot 14
    virtual VResult Reserved15() = 0;                                   // slot 15

protected:
    ~IVPostEncodeCmd() = default;
};

class IVPostEncodeCmdIterator : public IVUnknown {
public:
    virtual VResult GetCommandCount(std::uint32_t* count) = 0;                       // slot 3
    virtual VResult GetCommand(std::uint32_t index, IVPostEncodeCmd** command) = 0;  // slot 4

protected:
    ~IVPostEncodeCmdIterator() = default;
};

// The name the host looks up in the loaded module.
inline constexpr const char kEntryFunctionName[] = "VGetPostEncodeCmdIterator";
using VGetPostEncodeCmdIteratorFn = VResult (*)(IVPostEncodeCmdIterator** out, IVServicesManager* services);

}  // namespace Marigold

extern "C" FTP_POSTENCODE_API Marigold::VResult VGetPostEncodeCmdIterator(Marigold::IVPostEncodeCmdIterator** out,
                                                                          Marigold::IVServicesManager* services);
