/*
 * Runs the tailscale command-line tool and turns what it prints into snapshots for status, the
 * network check and ping, and starts "up" or "down" runs. Each fetch first takes the first
 * executable path from the candidate list, then runs the tool through runTool with a time limit
 * and a cap on kept standard output. JSON is decoded by SAX readers that fill raw records and
 * enforce depth, peer and address limits as they go. Mapping functions then apply defaults and
 * caps, and sort the peers. The fetch functions report failures as snapshots that carry an error
 * message, while the decode functions throw.
 */
#include "TidewatchCore/Tailscale/TailscaleService.h"

#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Model/JsonSupport.h"
#include "TidewatchCore/Model/TextUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>

namespace tw::TailscaleService {

namespace {

// What one run of the tool gave us.
struct ProcessOutput {
    int exitCode = -1; // the termination status; -1 when the launch failed
    std::string stdoutBytes;
    std::string stderrBytes;
    bool timedOut = false;
    bool stdoutTruncated = false; // the tool printed more than the caller keeps
};

// The arguments are taken by value and moved into the spec. Output beyond stdoutLimit is not an
// error here; it only sets stdoutTruncated, and each caller then refuses to decode it.
ProcessOutput runTool(const std::string& executable, std::vector<std::string> arguments, double timeoutSeconds,
                      std::size_t stdoutLimit)
{
    ProcessSpec spec;
    spec.executable = executable;
    spec.arguments = std::move(arguments);
    RunOptions options;
    options.timeoutSeconds = timeoutSeconds;
    options.standardOutputLimit = stdoutLimit;
    // The runner ends the whole process group: a tool that ignores SIGTERM is
    // killed after the grace, and a grandchild left holding our pipes does not
    // keep the call waiting.
    ProcessResult result = runProcess(spec, options);

    ProcessOutput output;
    // A launch that failed returns the defaults: exitCode -1, empty streams and no time-out, so
    // callers see it as a failed run with nothing printed.
    if (!result.launched)
        return output;
    // A child ended by a signal reports the signal number as its status, so a
    // crash is never mistaken for a clean exit.
    output.exitCode = result.terminationSignal != 0 ? result.terminationSignal : result.exitCode;
    output.stdoutBytes = std::move(result.standardOutput);
    output.stderrBytes = std::move(result.standardError);
    output.timedOut = result.timedOut;
    output.stdoutTruncated = result.standardOutputTruncated;
    return output;
}

// Standard error as the user should see it, or none when it is not UTF-8.
std::optional<std::string> trimmedUTF8(const std::string& bytes)
{
    // Valid text that is only blanks gives an empty string, not nullopt, so callers still check
    // for empty before using it.
    if (!text::isValidUTF8(bytes))
        return std::nullopt;
    return std::string(text::trim(bytes));
}

// Decoder messages may quote the input, which need not be UTF-8.
std::string describe(const std::exception& error)
{
    return text::sanitizeUTF8(error.what());
}

// Only the outer dots go and inner ones stay: "a.b." becomes "a.b", and "..." becomes the empty
// string.
std::string stripDots(std::string_view value)
{
    while (!value.empty() && value.front() == '.')
        value.remove_prefix(1);
    while (!value.empty() && value.back() == '.')
        value.remove_suffix(1);
    return std::string(value);
}

// --- reading the tool's JSON ----------------------------------------------
//
// The output is read event by event into the raw records. Only the keys we
// read are kept; every other value is passed over without being stored, and
// nesting ends at maxJSONDepth. A broken or hostile tool so costs one pass
// over its bytes and no more memory than the fields we keep. The rules are
// those of a strict decoder: a missing key or a null is absent, and a value of
// the wrong type fails the whole read.

[[noreturn]] void refuse(const std::string& why)
{
    // Every reader and size error goes through here, so the fetch functions' catch of
    // std::exception turns each one into an error snapshot.
    throw JsonDecodeError(why);
}

[[noreturn]] void typeMismatch(std::string_view key, const char* expected)
{
    // The key is quoted in the message, so the user sees which field was wrong.
    refuse(std::string("Expected to decode ") + expected + " but found another type at key \"" + std::string(key) +
           "\"");
}

[[noreturn]] void notADictionary(std::string_view what)
{
    refuse("Expected to decode a dictionary for " + std::string(what));
}

std::string tooLarge(std::size_t limit)
{
    // Integer division in MiB: a limit of 5 MiB plus a few bytes reads as "5 MiB", and a limit
    // below 1 MiB reads as "0 MiB".
    return "The output is larger than " + std::to_string(limit / (1024 * 1024)) + " MiB";
}

// What every reader shares: the depth limit and the parser's own errors.
class BoundedReader : public nlohmann::json_sax<Json> {
public:
    // Returning true lets parsing go on.
    bool binary(binary_t&) override { return true; } // JSON text holds none
    // It throws instead of returning false, so the parse never ends quietly with a partial record,
    // and the parser's own text becomes the message.
    bool parse_error(std::size_t, const std::string&, const Json::exception& error) override
    {
        throw JsonDecodeError(error.what());
    }

protected:
    // Called at the start of every object and array, before its container is pushed. The value
    // that would stand one level past maxJSONDepth is refused.
    void enter()
    {
        if (++m_depth > maxJSONDepth)
            refuse("The JSON nests deeper than " + std::to_string(maxJSONDepth) + " levels");
    }
    // Paired with enter in end_object and end_array, so the count follows the nesting back out.
    void leave() { --m_depth; }

private:
    std::size_t m_depth = 0;
};

// `status --json` into a RawTailscaleStatus.
class StatusReader final : public BoundedReader {
public:
    // Filled as the events arrive and moved out by decodeRawStatus once the parse returns.
    RawTailscaleStatus status;

    // A null makes the expected field absent, which also clears a value an earlier duplicate key
    // set. A null where an object or an address is required goes to wrongType.
    bool null() override
    {
        switch (m_next) {
        case Slot::skip: break;
        case Slot::text: m_text->reset(); break;
        case Slot::flag: m_flag->reset(); break;
        case Slot::counter: m_counter->reset(); break;
        case Slot::addresses: m_node->TailscaleIPs.reset(); break;
        case Slot::self: status.SelfNode.reset(); break;
        case Slot::peers: status.Peer.reset(); break;
        default: wrongType();
        }
        return afterValue();
    }
    bool boolean(bool value) override
    {
        if (m_next == Slot::flag)
            *m_flag = value;
        else if (m_next != Slot::skip)
            wrongType();
        return afterValue();
    }
    // A negative value for a counter is refused outright. Other slots that are not skipped reject
    // any integer.
    bool number_integer(number_integer_t value) override
    {
        if (m_next == Slot::counter) {
            if (value < 0)
                refuse("Expected a count that is not negative at key \"" + m_key + "\"");
            *m_counter = value;
        } else if (m_next != Slot::skip) {
            wrongType();
        }
        return afterValue();
    }
    // Unsigned values above the largest int64, such as 2^63, are refused instead of wrapping to a
    // negative count.
    bool number_unsigned(number_unsigned_t value) override
    {
        if (m_next == Slot::counter) {
            if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
                typeMismatch(m_key, "an integer that fits in 64 bits");
            *m_counter = static_cast<std::int64_t>(value);
        } else if (m_next != Slot::skip) {
            wrongType();
        }
        return afterValue();
    }
    // Any float is refused for a counter, even 1.0, so that an integer field never holds a rounded
    // value.
    bool number_float(number_float_t, const string_t&) override
    {
        if (m_next == Slot::counter)
            typeMismatch(m_key, "an integer");
        if (m_next != Slot::skip)
            wrongType();
        return afterValue();
    }
    // Addresses are appended one element at a time. The element that would go past
    // maxAddressesPerNode throws before it is stored.
    bool string(string_t& value) override
    {
        if (m_next == Slot::text) {
            *m_text = std::move(value);
        } else if (m_next == Slot::address) {
            std::vector<std::string>& list = *m_node->TailscaleIPs;
            if (list.size() == maxAddressesPerNode)
                refuse("More than " + std::to_string(maxAddressesPerNode) + " addresses at key \"TailscaleIPs\"");
            list.push_back(std::move(value));
        } else if (m_next != Slot::skip) {
            wrongType();
        }
        return afterValue();
    }
    // The first value must be an object, because m_next starts as root. Emplacing Self or Peer
    // again for a repeated key drops what the earlier one held. After any object opens, m_next is
    // skip until a key says what to read.
    bool start_object(std::size_t) override
    {
        enter();
        switch (m_next) {
        case Slot::root: m_open.push_back(Container::root); break;
        case Slot::skip: m_open.push_back(Container::skip); break;
        case Slot::self:
            m_node = &status.SelfNode.emplace();
            m_open.push_back(Container::node);
            break;
        case Slot::peers:
            status.Peer.emplace();
            m_open.push_back(Container::peers);
            break;
        case Slot::peer:
            // A key met twice keeps its last node, as a map would.
            m_node = &((*status.Peer)[m_key] = RawTailscaleNode{});
            m_open.push_back(Container::node);
            break;
        default: wrongType();
        }
        m_next = Slot::skip;
        return true;
    }
    // The innermost open container decides what a key means. m_peerEntries is never reset, so the
    // peers of a repeated Peer object also count toward maxPeers.
    bool key(string_t& key) override
    {
        switch (m_open.back()) {
        case Container::root: rootKey(key); break;
        case Container::node: nodeKey(key); break;
        case Container::peers:
            if (++m_peerEntries > maxPeers)
                refuse("More than " + std::to_string(maxPeers) + " peers");
            m_key = std::move(key);
            m_next = Slot::peer;
            break;
        case Container::addresses:
        case Container::skip: m_next = Slot::skip; break;
        }
        return true;
    }
    // Closing a node clears m_node, so a stray node key after this point cannot write into a
    // finished node.
    bool end_object() override
    {
        leave();
        if (m_open.back() == Container::node)
            m_node = nullptr;
        m_open.pop_back();
        return afterValue();
    }
    // Only TailscaleIPs and skipped values may be arrays. Inside TailscaleIPs, m_next becomes
    // address, so a nested array or object there fails as a non-string address.
    bool start_array(std::size_t) override
    {
        enter();
        if (m_next == Slot::addresses) {
            m_node->TailscaleIPs.emplace();
            m_open.push_back(Container::addresses);
            m_next = Slot::address;
        } else if (m_next == Slot::skip) {
            m_open.push_back(Container::skip);
        } else {
            wrongType();
        }
        return true;
    }
    bool end_array() override
    {
        leave();
        m_open.pop_back();
        return afterValue();
    }

private:
    // What the next value is read as.
    enum class Slot { root, skip, text, flag, counter, addresses, address, self, peers, peer };
    // m_open is a stack of these kinds, pushed and popped as objects and arrays open and close,
    // and its top decides how keys and values are read.
    enum class Container { root, node, peers, addresses, skip };

    // The key is kept for error messages. Unknown top-level keys are read as skip, so their values
    // are passed over whole.
    void rootKey(const std::string& key)
    {
        m_key = key;
        if (key == "BackendState")
            expect(status.BackendState);
        else if (key == "MagicDNSSuffix")
            expect(status.MagicDNSSuffix);
        else if (key == "Self")
            m_next = Slot::self;
        else if (key == "Peer")
            m_next = Slot::peers;
        else
            m_next = Slot::skip;
    }
    // Relies on m_node, which start_object sets for Self and for each peer before any of that
    // node's keys can arrive.
    void nodeKey(const std::string& key)
    {
        m_key = key;
        RawTailscaleNode& node = *m_node;
        if (key == "ID")
            expect(node.ID);
        else if (key == "HostName")
            expect(node.HostName);
        else if (key == "DNSName")
            expect(node.DNSName);
        else if (key == "OS")
            expect(node.OS);
        else if (key == "TailscaleIPs")
            m_next = Slot::addresses;
        else if (key == "Online")
            expect(node.Online);
        else if (key == "Active")
            expect(node.Active);
        else if (key == "CurAddr")
            expect(node.CurAddr);
        else if (key == "Relay")
            expect(node.Relay);
        else if (key == "RxBytes")
            expect(node.RxBytes);
        else if (key == "TxBytes")
            expect(node.TxBytes);
        else if (key == "LastHandshake")
            expect(node.LastHandshake);
        else if (key == "LastSeen")
            expect(node.LastSeen);
        else if (key == "KeyExpiry")
            expect(node.KeyExpiry);
        else
            m_next = Slot::skip;
    }
    // The overload chosen by the field's type sets both the target pointer and the slot, and the
    // next scalar callback writes through that pointer.
    void expect(std::optional<std::string>& field)
    {
        m_text = &field;
        m_next = Slot::text;
    }
    void expect(std::optional<bool>& field)
    {
        m_flag = &field;
        m_next = Slot::flag;
    }
    void expect(std::optional<std::int64_t>& field)
    {
        m_counter = &field;
        m_next = Slot::counter;
    }
    // Inside an array the next value is another element; inside an object a key comes first.
    bool afterValue()
    {
        m_next = !m_open.empty() && m_open.back() == Container::addresses ? Slot::address : Slot::skip;
        return true;
    }
    // Every case throws. Peer and skip fall through to the last call, so a peer value that is not
    // an object is reported under its own key.
    [[noreturn]] void wrongType() const
    {
        switch (m_next) {
        case Slot::root: notADictionary("the status output");
        case Slot::text: typeMismatch(m_key, "a string");
        case Slot::flag: typeMismatch(m_key, "a boolean");
        case Slot::counter: typeMismatch(m_key, "an integer");
        case Slot::addresses: typeMismatch(m_key, "an array");
        case Slot::address: typeMismatch("TailscaleIPs", "a string");
        case Slot::self: notADictionary("Self");
        case Slot::peers: notADictionary("Peer");
        case Slot::peer:
        case Slot::skip: break;
        }
        notADictionary(m_key);
    }

    // It starts as root, so only a top-level object is accepted.
    Slot m_next = Slot::root;
    std::string m_key; // the key of the value being read
    std::optional<std::string>* m_text = nullptr;
    std::optional<bool>* m_flag = nullptr;
    std::optional<std::int64_t>* m_counter = nullptr;
    RawTailscaleNode* m_node = nullptr; // the node whose keys are being read
    std::vector<Container> m_open;
    // Counts every peer key in the whole document, across repeated Peer objects.
    std::size_t m_peerEntries = 0;
};

// `netcheck --format=json`'s object into a RawNetcheck.
class NetcheckReader final : public BoundedReader {
public:
    // The latencies are gathered in the map while parsing. decodeRawNetcheck copies them into
    // RegionLatency afterwards.
    RawNetcheck netcheck;
    // Keyed like the object, so a key met twice keeps its last value.
    std::optional<std::map<std::string, std::int64_t>> latencies;

    // A null latency inside RegionLatency is refused as a non-integer, while a null for a flag,
    // for PreferredDERP or for the whole RegionLatency just leaves it absent.
    bool null() override
    {
        if (m_next == Slot::flag)
            m_flag->reset();
        else if (m_next == Slot::integer)
            netcheck.PreferredDERP.reset();
        else if (m_next == Slot::latencies)
            latencies.reset();
        else if (m_next != Slot::skip)
            wrongType();
        return afterValue();
    }
    bool boolean(bool value) override
    {
        if (m_next == Slot::flag)
            *m_flag = value;
        else if (m_next != Slot::skip)
            wrongType();
        return afterValue();
    }
    // Negative integers are stored here without complaint. Non-positive latencies are dropped
    // later, when decodeNetcheckJSON picks the nearest region.
    bool number_integer(number_integer_t value) override
    {
        store(value);
        return afterValue();
    }
    // The range check applies only to slots that keep the value. For a skipped value the cast
    // result is discarded by store, and a flag slot fails in store.
    bool number_unsigned(number_unsigned_t value) override
    {
        if ((m_next == Slot::integer || m_next == Slot::latency) &&
            value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
            typeMismatch(m_key, "an integer that fits in 64 bits");
        store(static_cast<std::int64_t>(value));
        return afterValue();
    }
    // No float is kept: a latency of 12.5 fails the whole read, as does any float in a field that
    // is not skipped.
    bool number_float(number_float_t, const string_t&) override
    {
        if (m_next != Slot::skip)
            wrongType();
        return afterValue();
    }
    // No string field is read from this output, so any string that is not skipped is a type error.
    bool string(string_t&) override
    {
        if (m_next != Slot::skip)
            wrongType();
        return afterValue();
    }
    bool start_object(std::size_t) override
    {
        enter();
        if (m_next == Slot::root) {
            m_open.push_back(Container::root);
        } else if (m_next == Slot::latencies) {
            latencies.emplace();
            m_open.push_back(Container::latencies);
        } else if (m_next == Slot::skip) {
            m_open.push_back(Container::skip);
        } else {
            wrongType();
        }
        m_next = Slot::skip;
        return true;
    }
    // Keys inside RegionLatency name regions. Keys in any deeper skipped object just set skip.
    bool key(string_t& key) override
    {
        if (m_open.back() == Container::latencies) {
            m_region = std::move(key);
            m_next = Slot::latency;
        } else if (m_open.back() == Container::root) {
            rootKey(key);
        } else {
            m_next = Slot::skip;
        }
        return true;
    }
    bool end_object() override
    {
        leave();
        m_open.pop_back();
        return afterValue();
    }
    // Every array here is passed over. One where a kept field was expected is a type error.
    bool start_array(std::size_t) override
    {
        enter();
        if (m_next != Slot::skip)
            wrongType();
        m_open.push_back(Container::skip);
        return true;
    }
    bool end_array() override
    {
        leave();
        m_open.pop_back();
        return afterValue();
    }

private:
    enum class Slot { root, skip, flag, integer, latencies, latency };
    enum class Container { root, latencies, skip };

    // m_next is set to flag first, and the keys that are not flags then replace it.
    void rootKey(const std::string& key)
    {
        m_key = key;
        m_next = Slot::flag;
        if (key == "UDP")
            m_flag = &netcheck.UDP;
        else if (key == "IPv4")
            m_flag = &netcheck.IPv4;
        else if (key == "IPv6")
            m_flag = &netcheck.IPv6;
        else if (key == "MappingVariesByDestIP")
            m_flag = &netcheck.MappingVariesByDestIP;
        else if (key == "CaptivePortal")
            m_flag = &netcheck.CaptivePortal;
        else if (key == "PreferredDERP")
            m_next = Slot::integer;
        else if (key == "RegionLatency")
            m_next = Slot::latencies;
        else
            m_next = Slot::skip;
    }
    // Shared by both integer callbacks. A value that arrives for a flag slot is a type error.
    void store(std::int64_t value)
    {
        if (m_next == Slot::integer)
            netcheck.PreferredDERP = value;
        else if (m_next == Slot::latency)
            (*latencies)[m_region] = value;
        else if (m_next != Slot::skip)
            wrongType();
    }
    // Always skip: no array in this output has its elements read, so a key must come next.
    bool afterValue()
    {
        m_next = Slot::skip;
        return true;
    }
    // Root and skip fall through to the last call, so a top level that is not an object reads as a
    // bad network check output.
    [[noreturn]] void wrongType() const
    {
        switch (m_next) {
        case Slot::flag: typeMismatch(m_key, "a boolean");
        case Slot::integer: typeMismatch(m_key, "an integer");
        case Slot::latency: typeMismatch("RegionLatency", "an integer");
        case Slot::latencies: notADictionary("RegionLatency");
        case Slot::root:
        case Slot::skip: break;
        }
        notADictionary("the network check output");
    }

    Slot m_next = Slot::root;
    std::string m_key;
    std::string m_region;
    std::optional<bool>* m_flag = nullptr;
    std::vector<Container> m_open;
};

// The parse's return value is not checked, because parse_error throws instead of returning false.
template <typename Reader>
void readJson(std::string_view bytes, Reader& reader)
{
    Json::sax_parse(bytes.begin(), bytes.end(), &reader);
}

// --- Go timestamps -------------------------------------------------------

bool readDigits(std::string_view text, std::size_t& position, std::size_t count, int& value)
{
    if (position + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[position + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    position += count;
    return true;
}

bool readChar(std::string_view text, std::size_t& position, char expected)
{
    if (position >= text.size() || text[position] != expected)
        return false;
    ++position;
    return true;
}

// With required, a '.' and at least one digit must follow the seconds. With forbidden, a '.' there
// fails the zone check.
enum class Fraction { required, forbidden };

// An Internet date and time: 2026-01-02T03:04:05[.fff](Z|+hh:mm|-hh:mm).
std::optional<Date> parseInternetDateTime(std::string_view text, Fraction fraction)
{
    std::size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!readDigits(text, at, 4, year) || !readChar(text, at, '-') || !readDigits(text, at, 2, month) ||
        !readChar(text, at, '-') || !readDigits(text, at, 2, day) || !readChar(text, at, 'T') ||
        !readDigits(text, at, 2, hour) || !readChar(text, at, ':') || !readDigits(text, at, 2, minute) ||
        !readChar(text, at, ':') || !readDigits(text, at, 2, second))
        return std::nullopt;

    // Each digit is worth a tenth of the one before: ".123" adds 123,000,000 ns. After nine digits
    // the scale reaches 0, so further digits add nothing.
    std::chrono::nanoseconds subsecond{0};
    if (fraction == Fraction::required) {
        if (!readChar(text, at, '.'))
            return std::nullopt;
        std::int64_t scale = 100'000'000;
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            subsecond += std::chrono::nanoseconds((text[at] - '0') * scale);
            scale /= 10;
            ++at;
        }
        if (at == start)
            return std::nullopt;
    }

    int offsetMinutes = 0;
    if (readChar(text, at, 'Z')) {
        offsetMinutes = 0;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int sign = text[at] == '-' ? -1 : 1;
        ++at;
        int offsetHours = 0, offsetMins = 0;
        if (!readDigits(text, at, 2, offsetHours) || !readChar(text, at, ':') || !readDigits(text, at, 2, offsetMins))
            return std::nullopt;
        if (offsetHours > 23 || offsetMins > 59)
            return std::nullopt;
        // "-05:30" gives -330. Subtracting it from the minutes below turns local time into UTC, so
        // 03:04 at -05:30 becomes 08:34.
        offsetMinutes = sign * (offsetHours * 60 + offsetMins);
    } else {
        return std::nullopt;
    }
    // Any text after the zone fails the whole parse.
    if (at != text.size())
        return std::nullopt;

    // A leap second written as 60 is rejected along with other out-of-range times.
    if (hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // Impossible days such as February 30, and months such as 13, fail here.
    if (!date.ok())
        return std::nullopt;
    // Whole seconds first: any four-digit year fits in them, while the clock's
    // own ticks span only a few centuries around 1970. A date outside that span
    // cannot be held, so it reads as absent.
    const std::chrono::seconds whole =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::sys_days(date).time_since_epoch()) +
        std::chrono::hours(hour) + std::chrono::minutes(minute - offsetMinutes) + std::chrono::seconds(second);
    // The latest bound is one second short, so adding a fraction of up to just under a second
    // cannot overflow Date.
    constexpr auto earliest = std::chrono::ceil<std::chrono::seconds>(Date::min().time_since_epoch());
    constexpr auto latest = std::chrono::floor<std::chrono::seconds>(Date::max().time_since_epoch()) - std::chrono::seconds(1);
    if (whole < earliest || whole > latest)
        return std::nullopt;
    return Date(std::chrono::duration_cast<Date::duration>(whole) + std::chrono::duration_cast<Date::duration>(subsecond));
}

// --- the peer order ------------------------------------------------------

bool shortNameLess(const TailscalePeer& a, const TailscalePeer& b)
{
    // Names are compared after ASCII lowercasing, so "Alpha" and "alpha" compare equal and keep
    // their earlier order.
    return text::toLowerASCII(a.shortDNSName()) < text::toLowerASCII(b.shortDNSName());
}

// Online peers come first, then Windows peers, then names in order. For example, an offline
// Windows peer comes after every online peer.
bool peerGoesFirst(const TailscalePeer& a, const TailscalePeer& b)
{
    if (a.online != b.online)
        return a.online;
    if (a.isWindows() != b.isWindows())
        return a.isWindows();
    return shortNameLess(a, b);
}

// The snapshot keeps its default peers and self node. Only the given state, the time and a bounded
// message are set.
TailscaleSnapshot failedSnapshot(bool cliInstalled, std::string backendState, std::string message)
{
    TailscaleSnapshot snapshot;
    snapshot.cliInstalled = cliInstalled;
    snapshot.backendState = std::move(backendState);
    snapshot.fetchedAt = std::chrono::system_clock::now();
    snapshot.errorMessage = text::boundedMessage(message);
    return snapshot;
}

TailscaleNetworkSnapshot failedNetworkSnapshot(std::string message)
{
    TailscaleNetworkSnapshot snapshot;
    snapshot.fetchedAt = std::chrono::system_clock::now();
    snapshot.errorMessage = text::boundedMessage(message);
    return snapshot;
}

// A region id as the tool writes it: decimal with an optional sign.
std::optional<std::int64_t> parseRegionID(std::string_view key)
{
    // from_chars does not take a '+', so one is removed here. "+-5" and a lone "+" are refused,
    // while "-3" is read as -3.
    if (!key.empty() && key.front() == '+') {
        key.remove_prefix(1);
        if (key.empty() || key.front() == '-')
            return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
    // Trailing text such as "12a" makes the whole key unreadable, and the region is skipped.
    if (error != std::errc() || end != key.data() + key.size() || key.empty())
        return std::nullopt;
    return value;
}

} // namespace

// ---------------------------------------------------------------------------

const std::vector<std::string>& defaultBinaryCandidates()
{
    // Built once and checked in this order, so the first entry that is executable wins.
    static const std::vector<std::string> candidates{
        "/Applications/Tailscale.app/Contents/MacOS/Tailscale",
        "/opt/homebrew/bin/tailscale",
        "/usr/local/bin/tailscale",
        "/usr/bin/tailscale",
        "/usr/sbin/tailscale",
    };
    return candidates;
}

std::optional<std::string> resolveBinaryPath(const std::vector<std::string>& candidates)
{
    for (const std::string& candidate : candidates)
        if (isExecutableFile(candidate))
            return candidate;
    return std::nullopt;
}

// --- status ----------------------------------------------------------------

RawTailscaleStatus decodeRawStatus(std::string_view bytes)
{
    // The size is checked before parsing, so an oversized input is never walked.
    if (bytes.size() > statusOutputByteLimit)
        refuse(tooLarge(statusOutputByteLimit));
    StatusReader reader;
    readJson(bytes, reader);
    return std::move(reader.status);
}

// fallbackKey stands in for a missing ID. For a peer it is the key it was listed under; for the
// self node it is the node's own ID or "self".
TailscalePeer mapRawPeer(RawTailscaleNode node, const std::string& fallbackKey)
{
    TailscalePeer peer;
    peer.id = std::move(node.ID).value_or(fallbackKey);
    // A peer names itself: no name longer than DNS allows, no system text
    // longer than any system's name, whatever the tool hands on.
    const auto capped = [](std::string text, std::size_t characters) {
        // The cut falls on a whole UTF-8 character, so capping never leaves half a character
        // behind.
        text.resize(text::utf8CharacterPrefix(text, characters).size());
        return text;
    };
    peer.hostName = capped(std::move(node.HostName).value_or("unknown"), peerNameCharacterLimit);
    // The dots are stripped first, so they do not take up any of the character limit.
    peer.dnsName = capped(stripDots(node.DNSName.value_or("")), peerNameCharacterLimit);
    peer.os = capped(std::move(node.OS).value_or("unknown"), peerSystemCharacterLimit);
    peer.tailscaleIPs = std::move(node.TailscaleIPs).value_or(std::vector<std::string>{});
    peer.online = node.Online.value_or(false);
    peer.active = node.Active.value_or(false);
    peer.curAddr = std::move(node.CurAddr).value_or("");
    peer.relay = std::move(node.Relay).value_or("");
    peer.rxBytes = node.RxBytes.value_or(0);
    peer.txBytes = node.TxBytes.value_or(0);
    // Unreadable and Go zero times become absent, not errors.
    peer.lastHandshake = parseGoTimestamp(node.LastHandshake);
    peer.lastSeen = parseGoTimestamp(node.LastSeen);
    peer.keyExpiry = parseGoTimestamp(node.KeyExpiry);
    return peer;
}

void sortPeers(std::vector<TailscalePeer>& peers)
{
    // Stable, so peers that compare equal keep the order they were listed in.
    std::stable_sort(peers.begin(), peers.end(), peerGoesFirst);
}

TailscaleSnapshot decodeStatusJSON(std::string_view bytes)
{
    RawTailscaleStatus raw = decodeRawStatus(bytes);

    TailscaleSnapshot snapshot;
    snapshot.cliInstalled = true;
    snapshot.backendState = raw.BackendState.value_or("Unknown");
    if (raw.SelfNode) {
        // The key is taken before the node is moved into mapRawPeer, which takes it by value.
        const std::string selfKey = raw.SelfNode->ID.value_or("self");
        snapshot.selfNode = mapRawPeer(std::move(*raw.SelfNode), selfKey);
    }
    snapshot.magicDNSSuffix = stripDots(raw.MagicDNSSuffix.value_or(""));
    if (raw.Peer) {
        snapshot.peers.reserve(raw.Peer->size());
        for (auto& [key, node] : *raw.Peer)
            snapshot.peers.push_back(mapRawPeer(std::move(node), key));
        sortPeers(snapshot.peers);
    }
    // The time stamp is the decode time, not the time the tool ran.
    snapshot.fetchedAt = std::chrono::system_clock::now();
    return snapshot;
}

std::optional<Date> parseGoTimestamp(const std::optional<std::string>& value)
{
    // Go's zero time, which starts "0001-01-01", means no time was set.
    if (!value || value->empty() || text::startsWith(*value, "0001-01-01"))
        return std::nullopt;
    const std::string& received = *value;

    // Go writes up to nine fractional digits; keep exactly three.
    std::string normalised = received;
    // For example, ".123456789Z" becomes ".123Z" and ".5+01:00" becomes ".500+01:00". The zone
    // search starts after the dot, so the hyphens in the date do not count.
    if (const auto dot = received.find('.'); dot != std::string::npos) {
        if (const auto zone = received.find_first_of("Z+-", dot + 1); zone != std::string::npos) {
            std::string fraction = received.substr(dot + 1, zone - dot - 1) + "000";
            fraction.resize(3);
            normalised = received.substr(0, dot) + "." + fraction + received.substr(zone);
        }
    }
    // A time without a fraction, such as "2026-01-02T03:04:05Z", fails the first parse and is read
    // here.
    if (auto date = parseInternetDateTime(normalised, Fraction::required))
        return date;
    return parseInternetDateTime(received, Fraction::forbidden);
}

TailscaleSnapshot fetchSnapshot(double timeoutSeconds, const std::vector<std::string>& candidates)
{
    const auto path = resolveBinaryPath(candidates);
    if (!path)
        return failedSnapshot(false, "NotInstalled",
                              "未检测到 Tailscale CLI（/usr/local/bin/tailscale、/usr/bin/tailscale 或 /usr/sbin/tailscale）");

    const ProcessOutput output = runTool(*path, {"status", "--json"}, timeoutSeconds, statusOutputByteLimit);
    // A time-out is reported before the exit code is looked at, since a killed tool's status says
    // nothing more.
    if (output.timedOut)
        return failedSnapshot(true, "Timeout", "Tailscale 状态查询超时");
    // An exit of 0 with nothing printed is also an error. If stderr is not UTF-8, the message
    // becomes "exit N"; if it is blank, a fixed text is used.
    if (output.exitCode != 0 || output.stdoutBytes.empty()) {
        std::string message;
        if (auto stderrText = trimmedUTF8(output.stderrBytes))
            message = std::move(*stderrText);
        else
            message = "exit " + std::to_string(output.exitCode);
        if (message.empty())
            message = "Tailscale 未运行";
        return failedSnapshot(true, "Error", std::move(message));
    }
    try {
        // Truncated output is refused as too large instead of being parsed as a partial record.
        if (output.stdoutTruncated)
            refuse(tooLarge(statusOutputByteLimit));
        return decodeStatusJSON(output.stdoutBytes);
    } catch (const std::exception& error) {
        return failedSnapshot(true, "DecodeError", "解析 Tailscale JSON 失败: " + describe(error));
    }
}

// --- network check -----------------------------------------------------------

const char* NetcheckDecodeError::what() const noexcept
{
    // The same text is given for every kind.
    return "The operation could not be completed. (NetcheckDecodeError.invalidPayload)";
}

// No size check is made here; decodeNetcheckJSON checks the limit before calling it.
RawNetcheck decodeRawNetcheck(std::string_view jsonObjectBytes)
{
    NetcheckReader reader;
    readJson(jsonObjectBytes, reader);
    if (reader.latencies)
        reader.netcheck.RegionLatency.emplace(reader.latencies->begin(), reader.latencies->end());
    return std::move(reader.netcheck);
}

TailscaleNetworkSnapshot decodeNetcheckJSON(std::string_view bytes)
{
    if (bytes.size() > netcheckOutputByteLimit)
        refuse(tooLarge(netcheckOutputByteLimit));
    // Only the text from the first '{' to the last '}' is decoded, so lines around the object are
    // dropped. "}{" and text with no braces are refused.
    const auto first = bytes.find('{');
    const auto last = bytes.rfind('}');
    if (first == std::string_view::npos || last == std::string_view::npos || last <= first)
        throw NetcheckDecodeError(NetcheckDecodeError::Kind::invalidPayload);
    const RawNetcheck raw = decodeRawNetcheck(bytes.substr(first, last - first + 1));

    std::optional<std::int64_t> nearest;
    std::optional<double> nearestMs;
    if (raw.RegionLatency) {
        for (const auto& [key, nanoseconds] : *raw.RegionLatency) {
            const auto region = parseRegionID(key);
            if (!region || nanoseconds < 1)
                continue;
            // For example, 12,500,000 ns is 12.5 ms. Keys that are not region numbers, and
            // latencies below 1 ns, were already skipped.
            const double milliseconds = static_cast<double>(nanoseconds) / 1'000'000.0;
            // Strictly smaller only: of equal latencies the first one met stays.
            if (!nearestMs || milliseconds < *nearestMs) {
                nearest = region;
                nearestMs = milliseconds;
            }
        }
    }

    TailscaleNetworkSnapshot snapshot;
    snapshot.available = true;
    // Missing flags read as false, while PreferredDERP stays absent when it is missing.
    snapshot.udp = raw.UDP.value_or(false);
    snapshot.ipv4 = raw.IPv4.value_or(false);
    snapshot.ipv6 = raw.IPv6.value_or(false);
    snapshot.mappingVariesByDestination = raw.MappingVariesByDestIP.value_or(false);
    snapshot.captivePortal = raw.CaptivePortal.value_or(false);
    snapshot.preferredDERP = raw.PreferredDERP;
    snapshot.nearestDERP = nearest;
    snapshot.nearestDERPLatencyMs = nearestMs;
    snapshot.fetchedAt = std::chrono::system_clock::now();
    return snapshot;
}

TailscaleNetworkSnapshot fetchNetworkSnapshot(double timeoutSeconds, const std::vector<std::string>& candidates)
{
    const auto path = resolveBinaryPath(candidates);
    if (!path)
        return failedNetworkSnapshot("未找到 Tailscale CLI");

    const ProcessOutput output = runTool(*path, {"netcheck", "--format=json"}, timeoutSeconds, netcheckOutputByteLimit);
    // Both a time-out and a non-zero exit lead here, and a message on stderr takes precedence over
    // the time-out text.
    if (output.timedOut || output.exitCode != 0) {
        // A failing tool that prints nothing is reported with the time-out text too.
        auto message = trimmedUTF8(output.stderrBytes);
        if (!message || message->empty())
            return failedNetworkSnapshot("Tailscale 网络检查超时");
        return failedNetworkSnapshot(std::move(*message));
    }
    try {
        if (output.stdoutTruncated)
            refuse(tooLarge(netcheckOutputByteLimit));
        return decodeNetcheckJSON(output.stdoutBytes);
    } catch (const std::exception& error) {
        return failedNetworkSnapshot("解析 Tailscale 网络检查失败: " + describe(error));
    }
}

// --- ping --------------------------------------------------------------------

bool isSafePingTarget(std::string_view target)
{
    // A leading '-' would be read by the tool as an option. Blanks, control bytes and DEL are
    // refused, while bytes of 0x80 and above pass.
    if (!target.empty() && target.front() == '-')
        return false;
    for (const char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

PingResult pingPeer(const std::string& target, const std::vector<std::string>& candidates,
                    double processTimeoutSeconds)
{
    const auto path = resolveBinaryPath(candidates);
    if (!path)
        return {false, "未找到 Tailscale CLI"};
    if (!isSafePingTarget(target))
        return {false, "invalid ping target"};

    // The tool is told to give up after 4s by itself, and processTimeoutSeconds bounds the whole
    // run.
    const ProcessOutput output = runTool(*path, {"ping", "--c", "1", "--until-direct=false", "--timeout", "4s", target},
                                         processTimeoutSeconds, pingOutputByteLimit);

    // The first non-empty line of stdout, then of stderr; a stream that is not UTF-8 counts as empty.
    std::string_view summary;
    // stderr is looked at only when stdout gave no non-empty line.
    for (const std::string* stream : {&output.stdoutBytes, &output.stderrBytes}) {
        if (!summary.empty() || !text::isValidUTF8(*stream))
            continue;
        // Returning whether the line is empty keeps the walk going past blank lines and stops it
        // at the first one with text.
        text::forEachLine(*stream, stream->size(), [&](std::string_view line, bool) {
            summary = line;
            return line.empty();
        });
    }

    PingResult result;
    // A "pong from " reply counts as success even with a non-zero exit, but a time-out never does.
    result.success = !output.timedOut && (output.exitCode == 0 || text::contains(summary, "pong from "));
    result.summary = summary.empty() ? "ping timeout" : text::boundedMessage(summary);
    return result;
}

// --- restart -----------------------------------------------------------------

ProcessSpec stackCommandSpec(const std::string& toolPath, StackCommand command)
{
    ProcessSpec spec;
    spec.executable = toolPath;
    // Any command other than down runs "up". Neither output stream is captured.
    spec.arguments = {command == StackCommand::down ? "down" : "up"};
    spec.captureStandardOutput = false;
    spec.captureStandardError = false;
    return spec;
}

ProcessResult runStackCommand(const std::string& toolPath, StackCommand command)
{
    // Runs with default options: the time-out and output limits are whatever RunOptions starts
    // with.
    return runProcess(stackCommandSpec(toolPath, command), RunOptions{});
}

} // namespace tw::TailscaleService
