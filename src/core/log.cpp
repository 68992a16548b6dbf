/*
 * Prepares text for log lines and writes them. escape_controls turns control characters, C1
 * controls and invalid UTF-8 bytes into visible escapes, and cut_utf8 shortens text without
 * splitting a character. log_line joins the parts after the "[qvx-companion]" tag. log_parts
 * writes one line to standard error and appends it, with the platform line end, to the log file,
 * swallowing any exception. out writes to standard output and then passes the same text to log.
 */
#include "core/log.h"

#include "core/process.h"
#include "core/settings.h"
#include "core/utf8.h"

namespace qvx {

namespace {

void append_hex_escape(std::string& out, unsigned char c) {
    static const char* hex = "0123456789abcdef";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
}

}  // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const Utf8Step step = utf8_decode_at(text, i);
        if (!step.valid) {
            append_hex_escape(out, c);  // one byte at a time: each gets its escape
            i += 1;
        } else if (c == '\n') {
            out += "\\n";
            i += 1;
        } else if (c == '\r') {
            out += "\\r";
            i += 1;
        } else if (c == '\t') {
            out += "\\t";
            i += 1;
        } else if (c < 0x20 || c == 0x7f) {
            append_hex_escape(out, c);
            i += 1;
        } else if (step.cp >= 0x80 && step.cp <= 0x9f) {
            // A C1 control: terminals may read U+009B as the start of a control sequence.
            append_hex_escape(out, c);
            // U+0080 to U+009F take two bytes, so both are escaped: U+009B becomes \xc2\x9b.
            append_hex_escape(out, static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else {
            out.append(text.substr(i, step.len));
            i += step.len;
        }
    }
    return out;
}

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Find the lead byte of the sequence that the cut would split, at most three bytes back.
    std::size_t lead = max_bytes;
    while (lead > 0 && max_bytes - lead < 3 && (byte(lead) & 0xc0) == 0x80) --lead;
    // No continuation byte sits at the cut, so the cut already falls on a character boundary.
    if (lead == max_bytes) return text.substr(0, max_bytes);
    const unsigned char b = byte(lead);
    // Example: a three-byte character starting at 9 with max_bytes 10 gives lead 9 and len 3.
    // Since 12 exceeds 10, the text is cut at 9 and the character is dropped whole.
    const std::size_t len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    return text.substr(0, lead + len > max_bytes ? lead : max_bytes);
}

std::string relay_text(std::string_view message) {
    return escape_controls(cut_utf8(message, RELAY_MESSAGE_MAX));
}

std::string bracket_form(const std::vector<std::string>& seq) {
    std::string s = "[";
    for (size_t i = 0; i < seq.size(); ++i) {
        if (i) s += ", ";
        // Items are wrapped in single quotes as given, without escaping; escape_controls later
        // runs over the whole part.
        s += "'" + seq[i] + "'";
    }
    return s + "]";
}

LogPart::LogPart(const std::vector<std::string>& seq) : text(bracket_form(seq)) {}

std::string log_line(std::initializer_list<LogPart> parts) {
    std::string line = "[qvx-companion]";
    for (const auto& p : parts) {
        line += ' ';
        line += escape_controls(p.text);
    }
    return line;
}

void log_parts(std::initializer_list<LogPart> parts) {
    try {
        std::string line = log_line(parts);
        write_stderr(line + "\n");
        line += line_end();
        // The standard error copy ends in "\n", while the file copy ends in line_end(), with
        // LOG_MAX_BYTES passed to append_log as its cap.
        append_log(log_file_path(), line, LOG_MAX_BYTES);
    } catch (...) {
        // The log never fails its caller.
    }
}

void out(std::string_view text) {
    try {
        write_stdout(std::string(text) + "\n");
    } catch (...) {
    }
    // A failed write to standard output is ignored, so the text still reaches log.
    log(text);
}

}  // namespace qvx
