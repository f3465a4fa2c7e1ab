/*
 * Reads, checks and sets a command's delivery settings through an interface asked of the command
 * itself. Query yields the access object, whose methods all go through the one interface reference
 * it holds. Refused builds on Read for the limits its messages quote, while Apply goes straight to
 * the module, so a caller wanting no partial change runs Refused on the same list first.
 */
#include "Delivery.h"

#include "ModuleHost.h"
#include "Translate.h"

namespace Marigold::Cli {

namespace {

// Takes null as empty, since constructing a std::string from a null pointer is undefined.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

// Splits at each '|': "direct|rename" gives two words, "a||b" gives "a", "" and "b", and an empty
// text gives no words at all rather than one empty word.
std::vector<std::string> Words(const std::string& joined) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (!joined.empty()) {
        const std::size_t bar = joined.find('|', at);
        words.push_back(joined.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
        if (bar == std::string::npos) break;
        at = bar + 1;
    }
    return words;
}

// The value through the length protocol; empty when the module refuses to tell it.
std::string ValueOf(IVDeliverySettings& settings, const std::string& key) {
    std::uint32_t length = 0;
    // The call without a buffer asks for the length alone.
    if (settings.GetDeliveryValue(key.c_str(), nullptr, &length) != V_OK) return std::string();
    // The buffer is one byte longer than the length passed on, so a zero byte remains for the find
    // below even when the module fills all of that length.
    std::string value(static_cast<std::size_t>(length) + 1, '\0');
    if (settings.GetDeliveryValue(key.c_str(), value.data(), &length) != V_OK) return std::string();
    value.resize(value.find('\0'));
    return value;
}

}  // namespace

std::optional<VDeliveryAccess> VDeliveryAccess::Query(IVPostEncodeCmd& command) {
    VDeliveryAccess access;
    // Success with a null pointer counts as no interface too, so an access that is handed out has
    // something to call.
    if (command.QueryInterface(IID_IVDeliverySettings, reinterpret_cast<void**>(access.settings_.Put())) != V_OK ||
        !access.settings_)
        return std::nullopt;
    return access;
}

std::vector<VDeliveryView> VDeliveryAccess::Read() const {
    std::vector<VDeliveryView> views;
    std::uint32_t count = 0;
    if (settings_->GetDeliveryCount(&count) != V_OK) return views;
    for (std::uint32_t index = 0; index < count; ++index) {
        VDeliverySettingInfo info{};
        info.size = sizeof info;
        // A row that cannot be described or has no key is left out, so a view's position in the
        // result need not be its index in the module.
        if (settings_->DescribeDelivery(index, &info) != V_OK || info.key == nullptr) continue;
        VDeliveryView view;
        view.key = info.key;
        view.kind = info.kind;
        // A later module's fields past the ones this host knows are not read; a module that
        // fills fewer leaves the rest as this host set them (zero).
        view.choices = Words(Text(info.choices));
        view.byDefault = Text(info.byDefault);
        view.minimum = info.minimum;
        view.maximum = info.maximum;
        view.unit = Text(info.unit);
        view.help = Text(info.help);
        view.value = ValueOf(*settings_.Get(), view.key);
        views.push_back(std::move(view));
    }
    return views;
}

std::string VDeliveryAccess::Refused(const std::vector<VDeliveryChange>& changes) const {
    const std::vector<VDeliveryView> views = Read();
    for (const auto& [key, value] : changes) {
        const VDeliveryView* view = nullptr;
        for (const VDeliveryView& candidate : views)
            if (candidate.key == key) view = &candidate;
        if (view == nullptr) return VFill(VTr("{key}: the module has no such delivery setting"), {{"key", key}});
        // The module judges the whole value; the message quotes at most its first 40 bytes.
        if (settings_->CheckDeliveryValue(key.c_str(), value.c_str()) != V_OK)
            return VFill(VTr("{key}: '{value}' is not {takes}"),
                         {{"key", key}, {"value", value.substr(0, 40)}, {"takes", VDeliveryTakes(*view)}});
    }
    return std::string();
}

// Nothing is rolled back: when the second of three changes is refused, the first stays set and the
// third is not tried.
bool VDeliveryAccess::Apply(const std::vector<VDeliveryChange>& changes, std::string& failed) const {
    for (const auto& [key, value] : changes) {
        const VResult result = settings_->SetDeliveryValue(key.c_str(), value.c_str());
        if (result != V_OK) {
            failed = VFill(VTr("{key} refused its value: {code}"), {{"key", key}, {"code", VHexCode(result)}});
            return false;
        }
    }
    return true;
}

std::string VDeliveryTakes(const VDeliveryView& view) {
    if (view.kind == kDeliveryChoice) {
        std::string words;
        for (const std::string& choice : view.choices) words += (words.empty() ? "" : "|") + choice;
        return VFill(VTr("one of {choices}"), {{"choices", words}});
    }
    if (view.kind == kDeliveryInteger) {
        // Limits 0 and 60 with the unit "s" read "a whole number 0..60 (s)".
        const std::string range = std::to_string(view.minimum) + ".." + std::to_string(view.maximum);
        if (view.unit.empty()) return VFill(VTr("a whole number {range}"), {{"range", range}});
        return VFill(VTr("a whole number {range} ({unit})"), {{"range", range}, {"unit", view.unit}});
    }
    return VTr("a value this host knows");
}

}  // namespace Marigold::Cli
