/*
 * Serialises nlohmann ordered_json values into answer text by a recursive walk that appends to one
 * string. Strings are decoded as UTF-8 and escaped so the output stays pure ASCII, with code
 * points above U+FFFF split into surrogate pairs. Doubles go through format_double, which rewrites
 * the shortest scientific form from std::to_chars as fixed or exponent notation. to_json and
 * to_json_indented differ only in the indent width and line end they pass to the walk.
 */
#include "core/json_writer.h"

#include "core/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace qvx {

namespace {

const char HEX[] = "0123456789abcdef";

void append_u16(std::string& out, unsigned v) {
    out += "\\u";
    out += HEX[(v >> 12) & 0xF];
    out += HEX[(v >> 8) & 0xF];
    out += HEX[(v >> 4) & 0xF];
    out += HEX[v & 0xF];
}

// With indent 0, elements are separated by ", " on one line. With a non-zero indent, each element
// gets "," plus a line break and indent*depth blanks, and the closing bracket goes on a line of
// its own unless the container is empty, so an empty array stays "[]".
void write(std::string& out, const Json& v, int indent, std::string_view eol, int depth) {
    auto newline = [&](int d) {
        out += eol;
        out.append(static_cast<size_t>(indent * d), ' ');
    };
    switch (v.type()) {
        case Json::value_t::null:
        // Discarded and binary values have no JSON text, so each is written as null.
        case Json::value_t::discarded: out += "null"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case Json::value_t::number_float: out += format_double(v.get<double>()); break;
        case Json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); break;
        case Json::value_t::binary: out += "null"; break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += indent ? "," : ", ";
                if (indent) newline(depth + 1);
                first = false;
                write(out, e, indent, eol, depth + 1);
            }
            if (indent && !v.empty()) newline(depth);
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            // Members come out in insertion order, as ordered_json keeps them; keys are escaped
            // like any other string.
            for (const auto& [key, val] : v.items()) {
                if (!first) out += indent ? "," : ", ";
                if (indent) newline(depth + 1);
                first = false;
                append_json_string(out, key);
                out += ": ";
                write(out, val, indent, eol, depth + 1);
            }
            if (indent && !v.empty()) newline(depth);
            out += '}';
            break;
        }
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        Utf8Step step = utf8_decode_at(text, i);
        // Advancing i before the switch lets every escape case use continue without moving i
        // again.
        i += step.len;
        unsigned cp = static_cast<unsigned>(step.cp);
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (cp >= 0x20 && cp <= 0x7E) {
            out += static_cast<char>(cp);
        } else if (cp > 0xFFFF) {
            // Example: U+1F600 minus 0x10000 is 0xF600; its top ten bits, 0x3D, give D83D and its
            // low ten bits, 0x200, give DE00.
            cp -= 0x10000;
            append_u16(out, 0xD800 + (cp >> 10));
            append_u16(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_u16(out, cp);
        }
    }
    out += '"';
}

std::string format_double(double v) {
    // A number that JSON cannot hold is written as null, so every body stays readable.
    if (!std::isfinite(v)) return "null";
    char buf[64];
    // Shortest round-trip digits in scientific form: d[.ddd]e[+-]XX
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // Example: 1234.5 gives "1.2345e+03", so the digits are "12345" and exp is 3.
    std::string sci(buf, res.ptr);
    bool neg = false;
    if (!sci.empty() && sci[0] == '-') {
        neg = true;
        sci.erase(0, 1);
    }
    size_t e = sci.find('e');
    std::string mant = sci.substr(0, e);
    int exp = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out = neg ? "-" : "";
    // Exponents -4 to 15 use fixed notation: 0.001 (exp -3) becomes "0." plus two zeros plus "1".
    if (exp >= -4 && exp < 16) {
        // Fixed notation, as the reader expects for everyday values.
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<size_t>(-exp - 1), '0');
            out += digits;
        } else {
            size_t intlen = static_cast<size_t>(exp) + 1;
            // Example: 1234.5 has intlen 4 and five digits, so it splits as "1234.5"; 100.0 has
            // the digits "1" and intlen 3, so it pads to "100.0".
            if (digits.size() <= intlen) {
                out += digits;
                out.append(intlen - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, intlen);
                out += '.';
                out += digits.substr(intlen);
            }
        }
    } else {
        // Outside that range the exponent has a sign and at least two digits: 1e16 gives "1e+16"
        // and 1.5e-7 gives "1.5e-07".
        out += digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += eb;
    }
    return out;
}

std::string to_json(const Json& value) {
    std::string out;
    write(out, value, 0, "", 0);
    return out;
}

std::string to_json_indented(const Json& value, std::string_view eol) {
    std::string out;
    write(out, value, 2, eol, 0);
    return out;
}

}  // namespace qvx
