/*
 * Writes JSON after checking that every number in it is finite, in one of three styles, and parses
 * JSON, turning library exceptions into JsonDecodeError. It also converts dates to and from ISO
 * 8601 text in UTC. The json:: helpers read object members strictly, and every error names the
 * key. The optional readers first ask hasValue and then defer to the required readers, so a key
 * that is present with the wrong type still throws. Dates are stored as ISO 8601 text through
 * formatISO8601.
 */
#include "TidewatchCore/Model/JsonSupport.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace tw {

namespace {

// Walks the whole tree, because a NaN or infinity nested at any depth must stop the write. Only
// float values can hold one, so integers and every other leaf pass.
bool allNumbersFinite(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::number_float:
        return std::isfinite(value.get<double>());
    case Json::value_t::object:
    case Json::value_t::array:
        for (const Json& element : value)
            if (!allNumbersFinite(element))
                return false;
        return true;
    default:
        return true;
    }
}

// "/" only ever occurs inside JSON strings, so escaping every one is safe.
std::string escapeSlashes(const std::string& text)
{
    std::string out;
    // Reserves about one extra byte per 16 characters, to leave room for the added backslashes
    // without reallocating in most cases.
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '/')
            out += "\\/";
        else
            out.push_back(c);
    }
    return out;
}

} // namespace

std::string encodeJson(const Json& value, JsonStyle style)
{
    if (!allNumbersFinite(value))
        throw JsonEncodeError("A number that is not finite cannot be written as JSON");
    // An indent of -1 makes nlohmann write everything on one line; 2 gives the indented form used
    // by both pretty styles.
    const int indent = style == JsonStyle::compact ? -1 : 2;
    const std::string text = value.dump(indent, ' ', false, Json::error_handler_t::replace);
    return style == JsonStyle::prettyEscapedSlashes ? escapeSlashes(text) : text;
}

Json parseJson(std::string_view text)
{
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& error) {
        // Any nlohmann exception, whether a syntax error or unexpected end of input, becomes
        // JsonDecodeError, so callers catch only one type.
        throw JsonDecodeError(error.what());
    }
}

std::string formatISO8601(Date date)
{
    // Rounding down to whole seconds drops the fraction, which the output form cannot hold. floor
    // rounds toward the earlier second, including for times before the epoch.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(date);
    const std::time_t time = std::chrono::system_clock::to_time_t(seconds);
    std::tm utc{};
    // gmtime_r is the POSIX thread-safe form; it fills utc with calendar fields in UTC.
    gmtime_r(&time, &utc);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buffer;
}

std::optional<Date> parseISO8601(std::string_view text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int consumed = 0;
    // sscanf needs a NUL-terminated string, and a string_view need not end in one, so the text is
    // copied first.
    const std::string copy(text);
    // %n stores how many characters the six numbers used. It does not count toward the return
    // value, so exactly 6 means that every field was read.
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                    &consumed) != 6)
        return std::nullopt;
    std::string_view rest = text.substr(static_cast<std::size_t>(consumed));
    std::chrono::nanoseconds fraction{0};
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        // The first fraction digit is worth 1e8 ns, and each later digit is worth a tenth of the
        // one before. For example, ".25" gives 2×1e8 + 5×1e7 = 250,000,000 ns. After nine digits
        // scale reaches 0, so any further digits are consumed but ignored.
        long long scale = 100000000;
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
            if (scale > 0) {
                fraction += std::chrono::nanoseconds((rest[digits] - '0') * scale);
                scale /= 10;
            }
            ++digits;
        }
        // A dot with no digits after it is rejected.
        if (digits == 0)
            return std::nullopt;
        rest.remove_prefix(digits);
    }
    int offsetSeconds = 0;
    // Only "Z", "z" or a ±HH:MM offset may follow. A time with no zone, or any trailing text,
    // returns none.
    if (rest == "Z" || rest == "z") {
        offsetSeconds = 0;
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
        const int hours = (rest[1] - '0') * 10 + (rest[2] - '0');
        const int minutes = (rest[4] - '0') * 10 + (rest[5] - '0');
        // The offset is subtracted below to reach UTC. For example, "+01:30" is 5400 s, so a local
        // 10:00 becomes 08:30 UTC.
        offsetSeconds = (hours * 3600 + minutes * 60) * (rest[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    // These are only coarse range checks. Seconds may be 60 and then roll into the next minute.
    // ymd.ok() below rejects days that the month does not have.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(day))};
    if (!ymd.ok())
        return std::nullopt;
    const auto dayPoint = std::chrono::sys_days(ymd);
    return Date(std::chrono::duration_cast<Date::duration>(
        dayPoint.time_since_epoch() + std::chrono::hours(hour) + std::chrono::minutes(minute) +
        std::chrono::seconds(second - offsetSeconds) + fraction));
}

namespace json {

namespace {

[[noreturn]] void typeMismatch(const char* key, const char* expected)
{
    throw JsonDecodeError(std::string("Expected to decode ") + expected + " but found another type at key \"" + key +
                          "\"");
}

} // namespace

void requireObject(const Json& value, const char* what)
{
    if (!value.is_object())
        throw JsonDecodeError(std::string("Expected to decode a dictionary for ") + what);
}

// requireObject is given the key as its "what", so a value that is not an object is reported by
// the key it was asked for.
const Json& member(const Json& object, const char* key)
{
    requireObject(object, key);
    const auto it = object.find(key);
    if (it == object.end())
        throw JsonDecodeError(std::string("No value associated with key \"") + key + "\"");
    // An explicit null counts as a failure, the same as a missing key, for every required reader.
    if (it->is_null())
        throw JsonDecodeError(std::string("Expected a value but found null at key \"") + key + "\"");
    return *it;
}

bool hasValue(const Json& object, const char* key)
{
    requireObject(object, key);
    const auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

std::string asString(const Json& value, const char* what)
{
    if (!value.is_string())
        typeMismatch(what, "a string");
    return value.get<std::string>();
}

std::int64_t asInt(const Json& value, const char* what)
{
    // nlohmann stores non-negative integers as unsigned. Any value above INT64_MAX is refused
    // instead of wrapping to a negative. Booleans and floats fail both checks and reach the final
    // mismatch.
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            typeMismatch(what, "an integer that fits in 64 bits");
        return static_cast<std::int64_t>(unsignedValue);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    typeMismatch(what, "an integer");
}

std::string requireString(const Json& object, const char* key)
{
    return asString(member(object, key), key);
}

bool requireBool(const Json& object, const char* key)
{
    const Json& value = member(object, key);
    if (!value.is_boolean())
        typeMismatch(key, "a boolean");
    return value.get<bool>();
}

std::int64_t requireInt(const Json& object, const char* key)
{
    return asInt(member(object, key), key);
}

double requireDouble(const Json& object, const char* key)
{
    const Json& value = member(object, key);
    if (!value.is_number())
        typeMismatch(key, "a number");
    // JSON integers are accepted here too and converted to double.
    return value.get<double>();
}

std::vector<std::string> requireStringList(const Json& object, const char* key)
{
    const Json& value = member(object, key);
    if (!value.is_array())
        typeMismatch(key, "an array");
    std::vector<std::string> list;
    list.reserve(value.size());
    for (const Json& element : value)
        list.push_back(asString(element, key));
    return list;
}

Uuid requireUuid(const Json& object, const char* key)
{
    const std::string text = requireString(object, key);
    if (auto uuid = Uuid::parse(text))
        return *uuid;
    throw JsonDecodeError(std::string("Attempted to decode UUID from invalid UUID string at key \"") + key + "\"");
}

Date requireDate(const Json& object, const char* key)
{
    const std::string text = requireString(object, key);
    if (auto date = parseISO8601(text))
        return *date;
    throw JsonDecodeError(std::string("Expected date string to be ISO8601-formatted at key \"") + key + "\"");
}

std::optional<std::string> optionalString(const Json& object, const char* key)
{
    // hasValue is false for both a missing key and a null, so both give none.
    if (!hasValue(object, key))
        return std::nullopt;
    return requireString(object, key);
}

std::optional<std::int64_t> optionalInt(const Json& object, const char* key)
{
    if (!hasValue(object, key))
        return std::nullopt;
    return requireInt(object, key);
}

std::optional<double> optionalDouble(const Json& object, const char* key)
{
    if (!hasValue(object, key))
        return std::nullopt;
    return requireDouble(object, key);
}

std::optional<Date> optionalDate(const Json& object, const char* key)
{
    if (!hasValue(object, key))
        return std::nullopt;
    return requireDate(object, key);
}

void setDate(Json& object, const char* key, Date value)
{
    object[key] = formatISO8601(value);
}

void setOptionalDate(Json& object, const char* key, const std::optional<Date>& value)
{
    // An absent date leaves the key out altogether; it is not written as null.
    if (value)
        setDate(object, key, *value);
}

} // namespace json
} // namespace tw
