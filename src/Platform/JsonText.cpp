/*
 * Checks untrusted text before it becomes a json value: its size before parsing starts, its depth
 * as each container opens, and for parseObject its top level after parse has returned.
 */
#include "Platform/JsonText.h"

namespace mira {

using nlohmann::json;

namespace {
struct TooDeep {};
}  // namespace

std::optional<json> JsonText::parse(std::string_view text, size_t maxBytes, std::string* why) {
    auto fail = [why](std::string reason) -> std::optional<json> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    if (text.size() > maxBytes) return fail("larger than " + std::to_string(maxBytes) + " bytes");
    // The callback sees each container open with the count of containers around it; throwing
    // stops the parse before the value grows any deeper.
    json::parser_callback_t limit = [](int depth, json::parse_event_t event, json&) {
        // The outermost container arrives with depth 0, so 64 nested arrays pass with depths 0 to
        // 63 and the 65th is refused.
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= kMaxDepth)
            throw TooDeep{};
        return true;
    };
    try {
        // The last argument turns off the parser's own exceptions, so bad text gives a discarded
        // value; TooDeep, thrown by the callback, still reaches the catch.
        json value = json::parse(text.begin(), text.end(), limit, false);
        if (value.is_discarded()) return fail("not valid JSON");
        return value;
    } catch (const TooDeep&) {
        return fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
}

std::optional<json> JsonText::parseObject(std::string_view text, size_t maxBytes, std::string* why) {
    auto value = parse(text, maxBytes, why);
    if (value && !value->is_object()) {
        if (why) *why = "not a JSON object";
        return std::nullopt;
    }
    return value;
}

}  // namespace mira
