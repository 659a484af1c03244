#include "Platform/Runtime/JsonText.h"

namespace mira {

using nlohmann::json;

namespace {
struct TooDeep {};
}  // namespace

Result<json> JsonText::parse(std::string_view text, size_t maxBytes) {
    auto fail = [](Failure code, const std::string& reason) -> Result<json> { return Error(kDomain, code, reason); };
    if (text.size() > maxBytes) return fail(tooLarge, "larger than " + std::to_string(maxBytes) + " bytes");
    // The callback sees each container open with the count of containers around it; throwing
    // stops the parse before the value grows any deeper.
    json::parser_callback_t limit = [](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= kMaxDepth)
            throw TooDeep{};
        return true;
    };
    try {
        json value = json::parse(text.begin(), text.end(), limit, false);
        if (value.is_discarded()) return fail(notJson, "not valid JSON");
        return value;
    } catch (const TooDeep&) {
        return fail(tooDeep, "nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
}

Result<json> JsonText::parseObject(std::string_view text, size_t maxBytes) {
    auto value = parse(text, maxBytes);
    if (value && !value->is_object()) return Error(kDomain, notObject, "not a JSON object");
    return value;
}

}  // namespace mira
