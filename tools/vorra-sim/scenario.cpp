// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
#include "scenario.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace vorra_sim {

namespace {

using fake_vorra::value;

// Turns scenario text into adapters and steps, checks the order of the steps, and renders values
// for the log. parse_scenario cuts the text into lines, split_line cuts those into steps made of
// words, and parse_step picks a parser by the first word and appends the result to the caller's
// scenario. Malformed input ends in fail, which throws, so whatever was appended before it stays
// there. check_order is a separate pass over the collected steps, which the parser does not run
// itself. For the log, the describe functions show values in full and the conceal functions show
// type and length.
struct word {
    std::string text;
    bool quoted = false;

    // Quoting turns a keyword into plain text: a quoted "->" can be the text argument of
    // Authorize, while a bare one starts the expected answer.
    bool is(const char* bare) const { return !quoted && text == bare; }
};

using words = std::vector<word>;

// Being noreturn, it can end functions that return a value, such as parse_await, without a return
// after it.
[[noreturn]] void fail(const std::string& where, const std::string& what)
{
    throw scenario_error(where + ": " + what);
}

// Reads a quoted text starting at the opening quote; leaves `at` just past
// the closing one.
std::string read_quoted(const std::string& line, std::size_t& at, const std::string& where)
{
    std::string text;
    for (++at; at < line.size(); ++at) {
        const char c = line[at];
        if (c == '"') {
            ++at;
            return text;
        }
        if (c == '\\') {
            // A backslash at the very end of the line has nothing to escape and is reported as an
            // unterminated quote.
            if (++at == line.size())
                break;
            if (line[at] != '"' && line[at] != '\\') {
                fail(where, std::string("unknown escape \"\\") + line[at] +
                                "\" in a quoted text (only \\\" and \\\\ are known)");
            }
        }
        // Adds either an ordinary character or the one after a backslash, so "a\"b" is read as
        // a"b.
        text += line[at];
    }
    fail(where, "unterminated quote");
}

bool ends_word(char c)
{
    // The carriage return is included so that lines ending in CR LF read like those ending in LF.
    return c == ' ' || c == '\t' || c == '\r' || c == ';' || c == '#';
}

// Splits one line into its steps, each a list of words; blank steps and the
// comment are dropped.
std::vector<words> split_line(const std::string& line, const std::string& where)
{
    // Starts with one empty step so that back() is valid from the first word on. "await pairing;
    // reply ok # done" gives two steps of two words each.
    std::vector<words> steps(1);
    std::size_t at = 0;
    while (at < line.size()) {
        const char c = line[at];
        if (c == '#')
            break;
        if (c == ' ' || c == '\t' || c == '\r') {
            ++at;
        } else if (c == ';') {
            steps.emplace_back();
            ++at;
        } else if (c == '"') {
            steps.back().push_back({read_quoted(line, at, where), true});
            // "a"b is refused, whereas "a";b and "a"#b pass, as the separator ends the word.
            if (at < line.size() && !ends_word(line[at]))
                fail(where, "a quoted text must end its word");
        } else {
            // The character here is neither a separator nor a quote, so the word gets at least one
            // character and the outer loop moves on.
            const std::size_t start = at;
            while (at < line.size() && !ends_word(line[at])) {
                if (line[at] == '"')
                    fail(where, "a quote in the middle of a word");
                ++at;
            }
            steps.back().push_back({line.substr(start, at - start), false});
        }
    }
    std::erase_if(steps, [](const words& w) { return w.empty(); });
    return steps;
}

std::string text_of(const word& w, const std::string& where)
{
    // D-Bus strings must be valid UTF-8. Checking while parsing lets the message name the place in
    // the scenario.
    if (!dbus_validate_utf8(w.text.c_str(), nullptr))
        fail(where, "a text that is not valid UTF-8");
    return w.text;
}

std::string object_path_of(const word& w, const std::string& where)
{
    if (!dbus_validate_path(w.text.c_str(), nullptr)) {
        // text_of runs first, so a word that is not UTF-8 is reported as such instead of being
        // echoed in the message.
        fail(where, quote_text(text_of(w, where)) + " is not an object path");
    }
    return w.text;
}

std::uint32_t number_of(const word& w, const std::string& where)
{
    const std::string& t = w.text;
    // Ten digits at most keep std::stoull from overflowing, and allowing digits alone shuts out
    // the signs and leading blanks it would accept. 4294967296 also has ten digits and is caught
    // by the comparison below.
    const bool digits =
        !t.empty() && t.size() <= 10 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoull(t) > std::numeric_limits<std::uint32_t>::max()) {
        fail(where, quote_text(text_of(w, where)) + " is not a whole number from 0 to 4294967295");
    }
    return static_cast<std::uint32_t>(std::stoull(t));
}

std::string error_name_of(const word& w, const std::string& where)
{
    // D-Bus wants at least two parts joined by a dot: "Failed" is refused, "org.example.Failed" is
    // accepted.
    if (!dbus_validate_error_name(w.text.c_str(), nullptr)) {
        fail(where, quote_text(text_of(w, where)) + " is not an error name");
    }
    return w.text;
}

// The length of `arguments` is the number of words the call takes, so "ou" means two. `takes` says
// the same in words and has to change along with it.
struct call_form {
    const char* member;
    const char* arguments; // 'o' device path, 'u' passkey, 's' text
    const char* takes;     // for messages
};

// A new type letter needs its own case in parse_call, where unlisted letters are read as text. A
// new member also belongs in the list of known steps that parse_step prints.
constexpr call_form call_forms[] = {
    {"RequestPinCode", "o", "a device path"},
    {"RequestPasskey", "o", "a device path"},
    {"RequestConfirmation", "ou", "a device path and a passkey"},
    {"Authorize", "os", "a device path and a text"},
    {"HeadsetConnRequest", "", "no arguments"},
    {"Cancel", "", "no arguments"},
    {"Release", "", "no arguments"},
};

// Null tells parse_step that the word is no call at all. A quoted member name does not match
// either.
const call_form* find_call_form(const word& w)
{
    for (const call_form& form : call_forms) {
        if (w.is(form.member))
            return &form;
    }
    return nullptr;
}

expected_answer parse_answer(const words& answer, const std::string& where)
{
    if (answer.empty())
        fail(where, "\"->\" must be followed by an answer");
    const word& kind = answer.front();
    // The words after the kind; each branch checks this count before it touches answer[1].
    const std::size_t count = answer.size() - 1;
    expected_answer expected;
    if (kind.is("any") || kind.is("ok")) {
        if (count != 0)
            fail(where, "the answer " + kind.text + " takes nothing after it");
        // "ok" leaves `values` empty, so it is met only by a successful reply that carries no
        // values, while "any" also takes errors.
        expected.what = kind.is("any") ? expected_answer::kind::any : expected_answer::kind::values;
    } else if (kind.is("string")) {
        if (count != 1)
            fail(where, "the answer string takes one text");
        expected.what = expected_answer::kind::values;
        expected.values = {value::string(text_of(answer[1], where))};
    } else if (kind.is("uint32")) {
        if (count != 1)
            fail(where, "the answer uint32 takes one number");
        expected.what = expected_answer::kind::values;
        expected.values = {value::uint32(number_of(answer[1], where))};
    } else if (kind.is("boolean")) {
        // The words must be bare: a quoted "true" is refused.
        if (count != 1 || !(answer[1].is("true") || answer[1].is("false"))) {
            fail(where, "the answer boolean takes true or false");
        }
        expected.what = expected_answer::kind::values;
        expected.values = {value::boolean(answer[1].is("true"))};
    } else if (kind.is("error")) {
        if (count != 1)
            fail(where, "the answer error takes one error name");
        expected.what = expected_answer::kind::error;
        // Only the name is kept, so the text that comes with the agent's error plays no part in
        // the comparison.
        expected.error_name = error_name_of(answer[1], where);
    } else {
        fail(where, "unknown answer " + quote_text(text_of(kind, where)) +
                        " (known: any, ok, string, uint32, boolean, error)");
    }
    return expected;
}

agent_call parse_call(const call_form& form, const words& step_words, const std::string& where)
{
    const auto arrow = std::find_if(step_words.begin(), step_words.end(), [](const word& w) { return w.is("->"); });
    // The first word is the member name, already matched by find_call_form, so the arrow cannot
    // stand before begin() + 1. "RequestConfirmation /dev/x 123456 -> ok" gives two arguments and
    // one answer word.
    const words arguments(step_words.begin() + 1, arrow);
    const std::string types = form.arguments;
    if (arguments.size() != types.size())
        fail(where, std::string(form.member) + " takes " + form.takes);

    agent_call call;
    call.member = form.member;
    for (std::size_t i = 0; i < types.size(); ++i) {
        switch (types[i]) {
        case 'o':
            call.args.push_back(value::object_path(object_path_of(arguments[i], where)));
            break;
        case 'u':
            call.args.push_back(value::uint32(number_of(arguments[i], where)));
            break;
        default:
            call.args.push_back(value::string(text_of(arguments[i], where)));
            break;
        }
    }
    // Without an arrow `expected` keeps its default. An arrow with nothing after it passes an
    // empty list, which parse_answer rejects.
    if (arrow != step_words.end())
        call.expected = parse_answer(words(arrow + 1, step_words.end()), where);
    return call;
}

await_step parse_await(const words& w, const std::string& where)
{
    constexpr std::pair<const char*, agent_event> events[] = {
        {"registration", agent_event::registration},
        {"pairing", agent_event::pairing},
        {"unregistration", agent_event::unregistration},
        {"exit", agent_event::exit},
    };
    // The size is tested before w[1] is read; a missing or surplus word ends in the same message
    // as an unknown event.
    if (w.size() == 2) {
        for (const auto& [name, event] : events) {
            if (w[1].is(name))
                return {event};
        }
    }
    fail(where, "await takes one of registration, pairing, unregistration, exit");
}

pairing_reply parse_reply(const words& w, const std::string& where)
{
    if (w.size() == 2 && w[1].is("ok"))
        return {};
    if ((w.size() == 3 || w.size() == 4) && w[1].is("error")) {
        // A missing text is passed on as an empty one, which describe_error leaves out when
        // printing.
        return {false, error_name_of(w[2], where), w.size() == 4 ? text_of(w[3], where) : ""};
    }
    fail(where, "reply takes ok, or error with an error name and an optional text");
}

void parse_adapter(const words& w, const std::string& where, scenario& into)
{
    if (w.size() != 3)
        fail(where, "adapter takes a name and an object path");
    adapter a{text_of(w[1], where), object_path_of(w[2], where)};
    // Only names must be unique; two adapters may share a path. `into` may already hold adapters
    // from an earlier parse_scenario call, and those are compared too.
    for (const adapter& known : into.adapters) {
        if (known.name == a.name)
            fail(where, "adapter " + quote_text(a.name) + " is declared twice");
    }
    into.adapters.push_back(std::move(a));
}

void parse_step(const words& w, const std::string& where, scenario& into)
{
    // split_line drops empty steps, so there is a first word to look at.
    const word& first = w.front();
    if (first.is("adapter")) {
        // Adapters do not become steps, so check_order and the player's step loop do not see where
        // they stood among them.
        parse_adapter(w, where, into);
    } else if (first.is("await")) {
        into.steps.push_back({where, parse_await(w, where)});
    } else if (first.is("reply")) {
        into.steps.push_back({where, parse_reply(w, where)});
    } else if (const call_form* form = find_call_form(first)) {
        into.steps.push_back({where, parse_call(*form, w, where)});
    } else {
        fail(where, "unknown step " + quote_text(text_of(first, where)) +
                        " (known: adapter, await, reply, RequestPinCode, RequestPasskey,"
                        " RequestConfirmation, Authorize, HeadsetConnRequest, Cancel, Release)");
    }
}

bool is_control(char c)
{
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters.
    // The cast keeps UTF-8 letters intact.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// A control character in a value would act on the terminal that shows the
// log, or hide there: a CR at the end of a PIN code shows as nothing.
std::string escaped_control(char c)
{
    switch (c) {
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default: {
        // Room for the backslash, the x, two hex digits and the terminator: an escape byte becomes
        // \x1b.
        char text[5];
        std::snprintf(text, sizeof text, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        return text;
    }
    }
}

// "1 byte", "4 bytes".
std::string count_of(std::size_t n, const std::string& unit)
{
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

std::string conceal_value(const value& v)
{
    const std::string shown = v.to_string();
    // Relies on to_string putting the type name first, with a space after it if a value follows.
    const std::string type = shown.substr(0, shown.find(' '));
    switch (v.type) {
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH:
        // The size is in bytes, not characters: a two-letter text with one é counts 3 bytes.
        return type + " of " + count_of(v.text.size(), "byte");
    case DBUS_TYPE_BYTE:
    case DBUS_TYPE_INT32:
    case DBUS_TYPE_UINT32:
    case DBUS_TYPE_INT64:
    case DBUS_TYPE_UINT64: {
        // The search starts behind the type name, which may hold digits itself, and skips a minus
        // sign. "uint32 123456" gives "uint32 of 6 digits".
        const std::string number = shown.substr(shown.find_first_of("0123456789", type.size()));
        return type + " of " + count_of(number.size(), "digit");
    }
    default:
        // Other types show their name alone; for a boolean even a length could give the value
        // away.
        return type;
    }
}

std::string format_value(const value& v)
{
    switch (v.type) {
    case DBUS_TYPE_STRING:
        // Quoting makes control characters and the ends of the text visible in the log.
        return "string " + quote_text(v.text);
    case DBUS_TYPE_BOOLEAN:
        return v.number != 0 ? "boolean true" : "boolean false";
    default:
        return v.to_string();
    }
}

// The values, each as `show` shows it, or "ok" for none.
std::string join_values(const std::vector<value>& values, std::string (*show)(const value&))
{
    if (values.empty())
        return "ok";
    std::string result;
    for (const value& v : values)
        result += (result.empty() ? "" : ", ") + show(v);
    return result;
}

} // namespace

bool expected_answer::is_met_by(const fake_vorra::reply& answer) const
{
    switch (what) {
    case kind::any:
        return true;
    case kind::values:
        // The whole list is compared, so a reply with an extra value or another order of values
        // fails.
        return !answer.is_error && answer.args == values;
    case kind::error:
        return answer.is_error && answer.error_name == error_name;
    }
    return false;
}

std::string expected_answer::to_string() const
{
    switch (what) {
    case kind::any:
        return "any";
    case kind::values:
        return describe_values(values);
    case kind::error:
        return "error " + error_name;
    }
    return {};
}

std::string expected_answer::concealed() const
{
    // Only values are hidden; an expected error name is still printed in full.
    return what == kind::values ? conceal_values(values) : to_string();
}

// Appends to `into`, so several texts can be gathered in one scenario. Without numbered lines,
// messages name the source alone.
void parse_scenario(const std::string& text, const std::string& source, bool numbered_lines, scenario& into)
{
    std::size_t line_number = 0;
    std::size_t start = 0;
    // For "a\nb", of size 3, `start` goes 0, 2, 4 and the loop ends. A newline at the end adds one
    // blank line, which yields no steps.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        ++line_number;
        const std::string where = numbered_lines ? source + ":" + std::to_string(line_number) : source;
        for (const words& w : split_line(text.substr(start, end - start), where))
            parse_step(w, where, into);
        start = end + 1;
    }
}

std::string quote_text(const std::string& text)
{
    std::string result = "\"";
    for (const char c : text) {
        // Escaped controls cannot be pasted back into a scenario, as read_quoted knows only the
        // escapes for the quote and the backslash.
        if (is_control(c)) {
            result += escaped_control(c);
            continue;
        }
        if (c == '"' || c == '\\')
            result += '\\';
        result += c;
    }
    return result + '"';
}

void check_order(const scenario& s)
{
    // Which agent the steps so far leave the simulator playing against.
    enum class agent_kind { none, registered, pairing, either } current = agent_kind::none;
    bool replied = false;
    for (const step& st : s.steps) {
        if (std::holds_alternative<agent_call>(st.what)) {
            if (current == agent_kind::none)
                current = agent_kind::either;
        } else if (std::holds_alternative<pairing_reply>(st.what)) {
            if (current == agent_kind::registered) {
                fail(st.where, "reply needs an agent that asked to pair: put await pairing before it");
            }
            // One reply is allowed per pairing: "reply ok; reply ok" fails, while "reply ok; await
            // pairing; reply ok" passes because the await clears the flag.
            if (replied)
                fail(st.where, "the pairing has been answered already");
            if (current == agent_kind::none)
                current = agent_kind::either;
            replied = true;
        } else {
            switch (std::get<await_step>(st.what).event) {
            case agent_event::registration:
                current = agent_kind::registered;
                break;
            case agent_event::pairing:
                current = agent_kind::pairing;
                replied = false;
                break;
            case agent_event::unregistration:
                // "either" is let through, since that agent may have registered. `current` stays
                // as it is, so await exit can follow.
                if (current == agent_kind::none || current == agent_kind::pairing) {
                    fail(st.where, "await unregistration needs a registered agent: put await registration before it");
                }
                break;
            case agent_event::exit:
                if (current == agent_kind::none) {
                    fail(st.where, "await exit needs an agent: put await registration or await pairing before it");
                }
                // Matches await_exit in the player, which forgets the agent, so a later call or
                // reply starts with a new one.
                current = agent_kind::none;
                replied = false;
                break;
            }
        }
    }
}

std::string describe_values(const std::vector<value>& values)
{
    return join_values(values, format_value);
}

std::string conceal_values(const std::vector<value>& values)
{
    return join_values(values, conceal_value);
}

std::string conceal_reply(const fake_vorra::reply& answer)
{
    if (!answer.is_error)
        return conceal_values(answer.args);
    // Error names and texts are shown in full even when values are concealed.
    return describe_error(answer.error_name, answer.error_text);
}

std::string describe_reply(const fake_vorra::reply& answer)
{
    if (!answer.is_error)
        return describe_values(answer.args);
    return describe_error(answer.error_name, answer.error_text);
}

std::string describe_error(const std::string& name, const std::string& text)
{
    std::string result = "error " + name;
    // An empty text is left out rather than shown as a pair of quotes: "error org.example.Failed"
    // alone, or followed by "Not ready" in quotes.
    if (text.empty())
        return result;
    // Appended piece by piece: GCC 12 takes a literal added to a temporary
    // string for an overlapping copy (-Wrestrict) in a Release build.
    result += ' ';
    result += quote_text(text);
    return result;
}

} // namespace vorra_sim
