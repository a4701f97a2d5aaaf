/*
 * Each reader looks its key up through one helper, which gives a null pointer for a missing key or
 * a non-object, and checks the stored type before calling get, which would throw on a mismatch.
 */
#include "util/json_args.hpp"

namespace brenwick::json {
namespace {

const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> string_member(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

bool true_member(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<std::uint64_t> count_member(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (v == nullptr || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // A value built in code from a signed int is stored signed even when it is 5, so the sign is
    // tested here; 5.0 is a float and has already been turned away.
    const std::int64_t n = v->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

}  // namespace brenwick::json
