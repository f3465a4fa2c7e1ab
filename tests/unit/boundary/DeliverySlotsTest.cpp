// The command's delivery-settings interface, asked for and called through its own table
// from the host's side, as a host that shows and sets the delivery settings does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FTP/command/CVFTP.h"
#include "FTP/host/IVDeliverySettings.h"
#include "support/CommandBySlots.h"
#include "support/SlotCall.h"
#include "support/TestHost.h"

using namespace Marigold;
using Testing::CallSlot;

namespace {

enum DeliverySlot {
    kQueryInterface = 0,
    kAddRef = 1,
    kRelease = 2,
    kGetCount = 3,
    kDescribe = 4,
    kGetValue = 5,
    kCheckValue = 6,
    kSetValue = 7,
};
constexpr std::size_t kCommandGetState = 6;

void* DeliveryOf(void* command) {
    void* delivery = nullptr;
    EXPECT_EQ(CallSlot<VResult>(command, kQueryInterface, &IID_IVDeliverySettings, &delivery), V_OK);
    return delivery;
}

// The value through the length protocol: the length first, then the text.
std::string ValueOf(void* delivery, const char* key) {
    std::uint32_t length = 0;
    if (CallSlot<VResult>(delivery, kGetValue, key, static_cast<char*>(nullptr), &length) != V_OK) return "(refused)";
    std::string text(length + 1, '#');
    EXPECT_EQ(CallSlot<VResult>(delivery, kGetValue, key, text.data(), &length), V_OK);
    EXPECT_EQ(text[length], '\0');
    text.resize(length);
    return text;
}

class DeliverySlotsTest : public ::testing::Test {
protected:
    void SetUp() override {
        services->SetBlockStore(std::make_shared<Host::VMemoryBlockStore>());
        command = Testing::NewCommandBySlots(module.Entry(), services.Get());
        ASSERT_NE(command, nullptr);
        delivery = DeliveryOf(command);
        ASSERT_NE(delivery, nullptr);
    }
    void TearDown() override {
        if (delivery != nullptr) CallSlot<std::uint32_t>(delivery, kRelease);
        if (command != nullptr) CallSlot<std::uint32_t>(command, kRelease);
    }

    Testing::LoadedModule module;
    VRef<Host::VServicesManager> services = Testing::NewServices();
    void* command = nullptr;
    void* delivery = nullptr;
};

TEST_F(DeliverySlotsTest, TheInterfaceHasATableOfItsOwnOnTheSameObject) {
    EXPECT_NE(delivery, command) << "a table of its own, so the command's slots stay as they are";
    void* back = nullptr;
    EXPECT_EQ(CallSlot<VResult>(delivery, kQueryInterface, &IID_IVPostEncodeCmd, &back), V_OK);
    EXPECT_EQ(back, command);
    CallSlot<std::uint32_t>(delivery, kRelease);
    EXPECT_EQ(CallSlot<VResult>(delivery, kQueryInterface, &IID_IVDeliverySettings, &back), V_OK);
    EXPECT_EQ(back, delivery);
    EXPECT_EQ(CallSlot<std::uint32_t>(delivery, kRelease), 2u) << "the command's own and the one asked in SetUp";
    std::uint32_t state = 0;
    EXPECT_EQ(CallSlot<VResult>(command, kCommandGetState, &state), V_OK) << "the command's table is intact";
    EXPECT_EQ(state, kCommandStateReady);
}

TEST_F(DeliverySlotsTest, EveryRowIsDescribedWithADefaultThatReproducesTodaysBehaviour) {
    std::uint32_t count = 0;
    ASSERT_EQ(CallSlot<VResult>(delivery, kGetCount, &count), V_OK);
    EXPECT_EQ(CallSlot<VResult>(delivery, kGetCount, static_cast<std::uint32_t*>(nullptr)), V_E_POINTER);

    struct Expected {
        const char* key;
        std::uint32_t kind;
        const char* choices;
        const char* byDefault;
        std::int32_t minimum, maximum;
        const char* unit;
    };
    const Expected expected[] = {
        {"publish", kDeliveryChoice, "direct|rename", "direct", 0, 0, nullptr},
        {"verify", kDeliveryChoice, "size|digest|off", "size", 0, 0, nullptr},
        {"retry-wait", kDeliveryInteger, nullptr, "2", 0, 60, "s"},
        {"existing", kDeliveryChoice, "replace|skip-same", "replace", 0, 0, nullptr},
        {"connections", kDeliveryInteger, nullptr, "1", 1, 16, nullptr},
        {"rate-limit", kDeliveryInteger, nullptr, "0", 0, 16777216, "KiB/s"},
    };
    ASSERT_EQ(count, std::size(expected));
    for (std::uint32_t index = 0; index < count; ++index) {
        const Expected& row = expected[index];
        SCOPED_TRACE(row.key);
        VDeliverySettingInfo info{};
        info.size = sizeof info;
        ASSERT_EQ(CallSlot<VResult>(delivery, kDescribe, index, &info), V_OK);
        EXPECT_EQ(info.size, sizeof info);
        EXPECT_STREQ(info.key, row.key);
        EXPECT_EQ(info.kind, row.kind);
        if (row.choices == nullptr)
            EXPECT_EQ(info.choices, nullptr);
        else
            EXPECT_STREQ(info.choices, row.choices);
        EXPECT_STREQ(info.byDefault, row.byDefault);
        EXPECT_EQ(info.minimum, row.minimum);
        EXPECT_EQ(info.maximum, row.maximum);
        if (row.unit == nullptr)
            EXPECT_EQ(info.unit, nullptr);
        else
            EXPECT_STREQ(info.unit, row.unit);
        ASSERT_NE(info.help, nullptr);
        EXPECT_GT(std::strlen(info.help), 10u);
        EXPECT_EQ(ValueOf(delivery, row.key), row.byDefault) << "a new command starts from the default";
    }

    // A host that knows fewer fields gets those alone; one with room for less than the
    // kind is refused.
    VDeliverySettingInfo small{};
    std::memset(&small, 0x5A, sizeof small);
    small.size = offsetof(VDeliverySettingInfo, choices);
    ASSERT_EQ(CallSlot<VResult>(delivery, kDescribe, 0u, &small), V_OK);
    EXPECT_EQ(small.size, offsetof(VDeliverySettingInfo, choices));
    EXPECT_STREQ(small.key, "publish");
    VDeliverySettingInfo untouched{};
    std::memset(&untouched, 0x5A, sizeof untouched);
    EXPECT_EQ(std::memcmp(&small.choices, &untouched.choices, sizeof small - offsetof(VDeliverySettingInfo, choices)),
              0)
        << "nothing past the host's size is written";
    VDeliverySettingInfo tiny{};
    tiny.size = 4;
    EXPECT_EQ(CallSlot<VResult>(delivery, kDescribe, 0u, &tiny), V_E_INVALIDARG);
    VDeliverySettingInfo past{};
    past.size = sizeof past;
    EXPECT_EQ(CallSlot<VResult>(delivery, kDescribe, count, &past), V_E_INVALIDARG);
    EXPECT_EQ(CallSlot<VResult>(delivery, kDescribe, 0u, static_cast<VDeliverySettingInfo*>(nullptr)), V_E_POINTER);
}

TEST_F(DeliverySlotsTest, OnlyValuesARowTakesAreCheckedAndSet) {
    struct Case {
        const char* key;
        const char* value;
        bool taken;
    };
    const Case cases[] = {
        {"publish", "rename", true},
        {"publish", "direct", true},
        {"publish", "Rename", false},
        {"publish", "", false},
        {"publish", "rename ", false},
        {"publish", "direct|rename", false},
        {"verify", "digest", true},
        {"verify", "off", true},
        {"verify", "sha-256", false},
        {"retry-wait", "0", true},
        {"retry-wait", "60", true},
        {"retry-wait", "61", false},
        {"retry-wait", "-1", false},
        {"retry-wait", "02", false},
        {"retry-wait", "+2", false},
        {"retry-wait", "2s", false},
        {"retry-wait", "99999999999", false},
        {"existing", "skip-same", true},
        {"existing", "skip", false},
        {"connections", "4", true},
        {"connections", "16", true},
        {"connections", "0", false},
        {"connections", "17", false},
        {"rate-limit", "3072", true},
        {"rate-limit", "16777216", true},
        {"rate-limit", "16777217", false},
        {"frob", "on", false},
        {"", "on", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        const std::string before = ValueOf(delivery, c.key);
        const VResult expected = c.taken ? V_OK : V_E_INVALIDARG;
        EXPECT_EQ(CallSlot<VResult>(delivery, kCheckValue, c.key, c.value), expected);
        EXPECT_EQ(ValueOf(delivery, c.key), before) << "a check changes nothing";
        EXPECT_EQ(CallSlot<VResult>(delivery, kSetValue, c.key, c.value), expected);
        EXPECT_EQ(ValueOf(delivery, c.key), c.taken ? std::string(c.value) : before);
    }
    EXPECT_EQ(CallSlot<VResult>(delivery, kSetValue, static_cast<const char*>(nullptr), "x"), V_E_POINTER);
    EXPECT_EQ(CallSlot<VResult>(delivery, kSetValue, "publish", static_cast<const char*>(nullptr)), V_E_POINTER);
    std::uint32_t length = 0;
    EXPECT_EQ(CallSlot<VResult>(delivery, kGetValue, "publish", static_cast<char*>(nullptr),
                                static_cast<std::uint32_t*>(nullptr)),
              V_E_POINTER);
    EXPECT_EQ(CallSlot<VResult>(delivery, kGetValue, "frob", static_cast<char*>(nullptr), &length), V_E_INVALIDARG);
}

TEST_F(DeliverySlotsTest, ValuesAreSharedByEveryCommandOfTheProcess) {
    ASSERT_EQ(CallSlot<VResult>(delivery, kSetValue, "verify", "digest"), V_OK);
    void* second = Testing::NewCommandBySlots(module.Entry(), services.Get());
    void* secondDelivery = DeliveryOf(second);
    EXPECT_EQ(ValueOf(secondDelivery, "verify"), "digest");
    CallSlot<std::uint32_t>(secondDelivery, kRelease);
    CallSlot<std::uint32_t>(second, kRelease);
}

}  // namespace
