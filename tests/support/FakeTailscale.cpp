/*
 * Generates a /bin/sh script that answers as the tailscale command in tests. Each call appends its
 * arguments to a log, then replies from a canned response. The rules set by on, onExactArguments
 * and otherwise are held in memory. Every change regenerates the whole script and its response
 * files, so a new rule applies from the next call. The script tries exact argument lists first,
 * then the first argument, then the fallback; invocations parses the log back into argument lists
 * using the two separator bytes the script writes.
 */
#include "support/FakeTailscale.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace tw::test {

namespace {

// The script's printf writes these same two bytes as the octal escapes \037 and \036, so the log
// and the exact-rule keys use one format.
constexpr char unitSeparator = '\x1f';
constexpr char recordSeparator = '\x1e';

// Single-quoted for sh: nothing inside is expanded, and a quote is closed,
// escaped and reopened.
std::string shellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text) {
        // Example: it's becomes 'it'\''s', which sh reads back as the original text.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Formats a delay for /bin/sleep with three decimals, e.g. 0.25 gives "0.250".
std::string seconds(double value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", value);
    return buffer;
}

} // namespace

FakeTailscale::FakeTailscale()
    : m_dir("tidewatch-tailscale")
{
    m_fallback.standardError = "unexpected tailscale call\n";
    m_fallback.exitCode = 1;
    // Writing the script at once means path() names a working executable before any rule is set.
    writeScript();
}

void FakeTailscale::on(const std::string& subcommand, const Response& response)
{
    // Setting the same sub-command again replaces its response in place, so there is one rule per
    // key and it keeps its position in the case list.
    for (auto& rule : m_rules) {
        if (!rule.exact && rule.key == subcommand) {
            rule.response = response;
            writeScript();
            return;
        }
    }
    m_rules.push_back({false, subcommand, response});
    writeScript();
}

void FakeTailscale::onExactArguments(const std::vector<std::string>& arguments, const Response& response)
{
    // Each argument is followed by the unit separator, so {"ping", "a"} gives "ping\x1fa\x1f", the
    // same form the script builds in $args.
    std::string key;
    for (const auto& argument : arguments)
        key += argument + unitSeparator;
    for (auto& rule : m_rules) {
        if (rule.exact && rule.key == key) {
            rule.response = response;
            writeScript();
            return;
        }
    }
    m_rules.push_back({true, key, response});
    writeScript();
}

void FakeTailscale::otherwise(const Response& response)
{
    m_fallback = response;
    writeScript();
}

void FakeTailscale::writeScript()
{
    // Outputs live in files so any bytes (invalid UTF-8, NULs, megabytes) come out unchanged.
    auto writeResponse = [&](const std::string& name, const Response& response) {
        // Response bytes are written to files named after the rule and replayed with cat, so they
        // never appear in the script text.
        m_dir.write("responses/" + name + ".out", response.standardOutput);
        m_dir.write("responses/" + name + ".err", response.standardError);
    };
    // Builds one case branch. The trap is set first so a SIGTERM during either sleep is ignored.
    // The branch always ends in exit, so a matching branch never falls through to later cases or
    // to the fallback.
    auto body = [&](const std::string& name, const Response& response) {
        std::ostringstream out;
        if (response.ignoreSigterm)
            out << "    trap '' TERM\n";
        if (response.sleepSeconds > 0)
            out << "    /bin/sleep " << seconds(response.sleepSeconds) << "\n";
        out << "    /bin/cat \"$d/responses/" << name << ".out\"\n"
            << "    /bin/cat \"$d/responses/" << name << ".err\" >&2\n";
        if (response.sleepAfterOutputSeconds > 0)
            out << "    /bin/sleep " << seconds(response.sleepAfterOutputSeconds) << "\n";
        out << "    exit " << response.exitCode << "\n";
        return out.str();
    };

    std::ostringstream script;
    // $args gets every argument followed by \037 and stays empty with no arguments; each call
    // appends exactly one record ending in \036 and a newline.
    script << "#!/bin/sh\n"
           << "# Stand-in for the tailscale tool, written by a test.\n"
           << "d=" << shellQuote(m_dir.path()) << "\n"
           // One write per call, so parallel calls don't interleave their records.
           << "args=\n"
           << "[ $# -gt 0 ] && args=$(printf '%s\\037' \"$@\")\n"
           << "printf '%s\\036\\n' \"$args\" >> \"$d/invocations.log\"\n";
    // One counter runs across both loops, so every rule gets its own response file name (r0, r1,
    // ...) in this generation.
    int index = 0;
    // Exact rules form the first case and match the whole argument string. Quoted patterns match
    // literally, so glob characters in a key match only themselves.
    script << "case \"$args\" in\n";
    for (const auto& rule : m_rules) {
        if (!rule.exact)
            continue;
        const std::string name = "r" + std::to_string(index++);
        writeResponse(name, rule.response);
        // Like $args, the key ends in a separator after every argument.
        script << shellQuote(rule.key) << ")\n" << body(name, rule.response) << "    ;;\n";
    }
    script << "esac\n";
    // Sub-command rules are matched on $1 alone and are reached only when no exact rule exited
    // first.
    script << "case \"$1\" in\n";
    for (const auto& rule : m_rules) {
        if (rule.exact)
            continue;
        const std::string name = "r" + std::to_string(index++);
        writeResponse(name, rule.response);
        script << shellQuote(rule.key) << ")\n" << body(name, rule.response) << "    ;;\n";
    }
    script << "esac\n";
    // The fallback body follows both case blocks unguarded, so it runs only when no branch
    // matched.
    writeResponse("fallback", m_fallback);
    script << body("fallback", m_fallback);

    // Replace atomically: a call already running keeps reading the old script.
    const std::string temporary = m_dir.file("bin/.tailscale.new");
    // The new file is written in the same bin folder as its final name, so rename swaps it within
    // one directory.
    if (writeFile(temporary, script.str(), 0755) && std::rename(temporary.c_str(), path().c_str()) != 0)
        ADD_FAILURE() << "cannot install " << path();
}

std::vector<std::vector<std::string>> FakeTailscale::invocations() const
{
    std::vector<std::vector<std::string>> calls;
    // A missing log reads as empty and yields no calls.
    const std::string log = m_dir.read("invocations.log").value_or("");
    size_t start = 0;
    for (;;) {
        // A record ends in the record separator plus a newline; a record still lacking that end is
        // not returned.
        const size_t end = log.find(std::string(1, recordSeparator) + "\n", start);
        if (end == std::string::npos)
            break;
        const std::string record = log.substr(start, end - start);
        std::vector<std::string> arguments;
        size_t from = 0;
        // Every argument ends in a unit separator, so each separator closes one argument:
        // "ping\x1fa\x1f" gives {"ping", "a"}, and the empty record of a call without arguments
        // gives an empty list.
        for (size_t i = 0; i < record.size(); ++i) {
            if (record[i] == unitSeparator) {
                arguments.push_back(record.substr(from, i - from));
                from = i + 1;
            }
        }
        calls.push_back(arguments);
        // Skips the two-byte record end.
        start = end + 2;
    }
    return calls;
}

void FakeTailscale::clearInvocations() const
{
    // Truncates the log; later calls append to it again.
    m_dir.write("invocations.log", "");
}

} // namespace tw::test
