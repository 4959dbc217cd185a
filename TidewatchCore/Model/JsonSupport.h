#pragma once

// Strict JSON reading and checked writing shared by every record and document.

#include "TidewatchCore/Model/Models.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace tw {

using Json = nlohmann::json;

// A JSON value that does not have the shape a record needs.
class JsonDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value that JSON cannot hold (a NaN or an infinity).
class JsonEncodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class JsonStyle {
    compact,
    // Indented, keys sorted at every level (nlohmann keeps object keys sorted).
    pretty,
    // Indented and sorted, with "/" escaped as "\/" the way the report is read elsewhere.
    prettyEscapedSlashes,
};

// Serialises value; throws JsonEncodeError when any number in it is not finite.
// Invalid UTF-8 inside strings is written as U+FFFD, never thrown.
std::string encodeJson(const Json& value, JsonStyle style);

// Parses text; throws JsonDecodeError on malformed input.
Json parseJson(std::string_view text);

// ISO 8601 in UTC with whole seconds and "Z", as in 2026-12-15T19:20:44Z.
std::string formatISO8601(Date date);
// Reads the form formatISO8601 writes (fractions and offsets are accepted too).
std::optional<Date> parseISO8601(std::string_view text);

namespace json {

// Typed, strict access to object members. A missing key, a null, or a value of
// another JSON type throws JsonDecodeError naming the key. Integers must be
// JSON integers (never a float or a boolean) that fit the target type.
const Json& member(const Json& object, const char* key);
std::string requireString(const Json& object, const char* key);
bool requireBool(const Json& object, const char* key);
std::int64_t requireInt(const Json& object, const char* key);
double requireDouble(const Json& object, const char* key);
std::vector<std::string> requireStringList(const Json& object, const char* key);
Uuid requireUuid(const Json& object, const char* key);
Date requireDate(const Json& object, const char* key);

// The optional forms: a missing key or a null give none; a wrong type still throws.
std::optional<std::string> optionalString(const Json& object, const char* key);
std::optional<std::int64_t> optionalInt(const Json& object, const char* key);
std::optional<double> optionalDouble(const Json& object, const char* key);
std::optional<Date> optionalDate(const Json& object, const char* key);
bool hasValue(const Json& object, const char* key);

std::int64_t asInt(const Json& value, const char* what);
std::string asString(const Json& value, const char* what);
void requireObject(const Json& value, const char* what);

template <typename E>
E requireEnum(const Json& object, const char* key)
{
    const std::string raw = requireString(object, key);
    if (auto value = enumFromRaw<E>(raw))
        return *value;
    throw JsonDecodeError(std::string("Cannot initialize from invalid raw value \"") + raw + "\" at key \"" + key + "\"");
}

template <typename T>
void setOptional(Json& object, const char* key, const std::optional<T>& value)
{
    if (value)
        object[key] = *value;
}

// Dates are written as ISO 8601 texts (the only document with dates is the report).
void setDate(Json& object, const char* key, Date value);
void setOptionalDate(Json& object, const char* key, const std::optional<Date>& value);

} // namespace json
} // namespace tw
