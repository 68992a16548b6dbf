#include "extractor/requires_python.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/ascii.h"

namespace qvx {

namespace {

// A version of Python packaging: [N!]N(.N)*[{a|b|rc}N][.postN][.devN][+local], with the
// spellings that packaging accepts and normalises (alpha, c, pre, rev, "-N" for a post
// release, "_" and "-" as separators, any letter case, a leading "v").
struct Version {
    long long epoch = 0;
    std::vector<long long> release;
    int pre_kind = -1;  // 0 a, 1 b, 2 rc; -1 none
    long long pre = 0;
    bool has_post = false;
    long long post = 0;
    bool has_dev = false;
    long long dev = 0;
    std::vector<std::string> local;  // lower case; empty when there is none

    bool is_pre() const { return pre_kind >= 0 || has_dev; }
};

// Numbers of up to 18 digits: enough for any real version, and no overflow.
constexpr size_t MAX_DIGITS = 18;

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    bool done() const { return i_ == s_.size(); }
    size_t pos() const { return i_; }
    void reset(size_t pos) { i_ = pos; }

    char peek() const { return i_ < s_.size() ? ascii_lower(s_[i_]) : '\0'; }
    bool eat(char c) {
        if (peek() != c || done()) return false;
        ++i_;
        return true;
    }
    // Consumes `word` (lower case) when the text continues with it, in any letter case.
    bool eat_word(std::string_view word) {
        if (s_.size() - i_ < word.size()) return false;
        for (size_t k = 0; k < word.size(); ++k)
            if (ascii_lower(s_[i_ + k]) != word[k]) return false;
        i_ += word.size();
        return true;
    }
    bool eat_separator() { return eat('.') || eat('-') || eat('_'); }
    bool at_digit() const { return !done() && s_[i_] >= '0' && s_[i_] <= '9'; }
    // A run of digits; false (nothing consumed) when there is none or it is too long.
    bool number(long long* out) {
        size_t start = i_;
        long long v = 0;
        while (at_digit()) {
            if (i_ - start == MAX_DIGITS) {
                i_ = start;
                return false;
            }
            v = v * 10 + (s_[i_++] - '0');
        }
        if (i_ == start) return false;
        *out = v;
        return true;
    }
    bool at_alnum() const {
        char c = peek();
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    }
    std::string alnum_run() {
        std::string out;
        while (!done() && at_alnum()) out += ascii_lower(s_[i_++]);
        return out;
    }

private:
    std::string_view s_;
    size_t i_ = 0;
};

// A version text, read whole. With `star`, the text may end in ".*" (only after the release
// numbers), and *star tells whether it did.
std::optional<Version> parse_version(std::string_view text, bool* star = nullptr) {
    Reader r(text);
    Version v;
    if (star) *star = false;
    r.eat('v');
    long long n = 0;
    if (!r.number(&n)) return std::nullopt;
    if (r.eat('!')) {
        v.epoch = n;
        if (!r.number(&n)) return std::nullopt;
    }
    v.release.push_back(n);
    for (;;) {
        size_t at = r.pos();
        if (!r.eat('.')) break;
        if (star && r.eat('*')) {
            if (!r.done()) return std::nullopt;
            *star = true;
            return v;
        }
        if (!r.number(&n)) {
            r.reset(at);
            break;
        }
        v.release.push_back(n);
    }

    // Pre-release.
    {
        size_t at = r.pos();
        r.eat_separator();
        static const struct {
            const char* word;
            int kind;
        } pre_words[] = {{"alpha", 0}, {"beta", 1}, {"preview", 2}, {"pre", 2},
                         {"rc", 2},    {"a", 0},    {"b", 1},       {"c", 2}};
        int kind = -1;
        for (const auto& w : pre_words)
            if (r.eat_word(w.word)) {
                kind = w.kind;
                break;
            }
        if (kind < 0) {
            r.reset(at);
        } else {
            v.pre_kind = kind;
            size_t num_at = r.pos();
            r.eat_separator();
            if (!r.number(&v.pre)) {
                r.reset(num_at);
                v.pre = 0;
            }
        }
    }
    // Post release: "-N", or a separator, post/rev/r and an optional number.
    {
        size_t at = r.pos();
        if (r.eat('-') && r.number(&v.post)) {
            v.has_post = true;
        } else {
            r.reset(at);
            r.eat_separator();
            if (r.eat_word("post") || r.eat_word("rev") || r.eat_word("r")) {
                v.has_post = true;
                size_t num_at = r.pos();
                r.eat_separator();
                if (!r.number(&v.post)) {
                    r.reset(num_at);
                    v.post = 0;
                }
            } else {
                r.reset(at);
            }
        }
    }
    // Development release.
    {
        size_t at = r.pos();
        r.eat_separator();
        if (r.eat_word("dev")) {
            v.has_dev = true;
            size_t num_at = r.pos();
            r.eat_separator();
            if (!r.number(&v.dev)) {
                r.reset(num_at);
                v.dev = 0;
            }
        } else {
            r.reset(at);
        }
    }
    // Local label.
    if (r.eat('+')) {
        do {
            std::string seg = r.alnum_run();
            if (seg.empty()) return std::nullopt;
            v.local.push_back(std::move(seg));
        } while (r.eat_separator());
    }
    if (!r.done()) return std::nullopt;
    return v;
}

int sign(long long a, long long b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Release numbers compared as if the shorter had trailing zeros.
int compare_release(const std::vector<long long>& a, const std::vector<long long>& b) {
    size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        long long x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return sign(x, y);
    }
    return 0;
}

bool all_digits(const std::string& s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Local labels: none sorts first; segments compare in turn, numbers as numbers and above
// words, words as text; the longer label wins a tie.
int compare_local(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool na = all_digits(a[i]), nb = all_digits(b[i]);
        if (na != nb) return na ? 1 : -1;
        if (na) {
            std::string x = a[i].substr(std::min(a[i].find_first_not_of('0'), a[i].size()));
            std::string y = b[i].substr(std::min(b[i].find_first_not_of('0'), b[i].size()));
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (x != y) return x < y ? -1 : 1;
        } else if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return sign(static_cast<long long>(a.size()), static_cast<long long>(b.size()));
}

// The order of versions: epoch, release, then a development release of a final release
// before its pre-releases, pre-releases before the final release, post releases after it,
// and a development release before the release it leads to.
int compare(const Version& a, const Version& b, bool with_local) {
    if (int c = sign(a.epoch, b.epoch)) return c;
    if (int c = compare_release(a.release, b.release)) return c;
    auto pre_rank = [](const Version& v) -> std::pair<int, long long> {
        if (v.pre_kind < 0 && !v.has_post && v.has_dev) return {-1, 0};
        if (v.pre_kind < 0) return {3, 0};
        return {v.pre_kind, v.pre};
    };
    auto pa = pre_rank(a), pb = pre_rank(b);
    if (pa != pb) return pa < pb ? -1 : 1;
    if (a.has_post != b.has_post) return a.has_post ? 1 : -1;
    if (int c = sign(a.post, b.post); a.has_post && c) return c;
    if (a.has_dev != b.has_dev) return a.has_dev ? -1 : 1;
    if (int c = sign(a.dev, b.dev); a.has_dev && c) return c;
    return with_local ? compare_local(a.local, b.local) : 0;
}

bool same_base(const Version& a, const Version& b) {
    return a.epoch == b.epoch && compare_release(a.release, b.release) == 0;
}

// The release numbers of `v`, zero-padded or cut to `n`, equal the first `n` of `prefix`.
bool release_prefix_matches(const Version& v, const Version& prefix) {
    if (v.epoch != prefix.epoch) return false;
    for (size_t i = 0; i < prefix.release.size(); ++i)
        if ((i < v.release.size() ? v.release[i] : 0) != prefix.release[i]) return false;
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// One clause against the candidate; none when the clause cannot be read.
std::optional<bool> clause_fits(std::string_view clause, const Version& candidate) {
    static const char* const ops[] = {"~=", "==", "!=", "<=", ">=", "<", ">"};
    std::string_view op;
    for (const char* o : ops) {
        std::string_view so(o);
        if (clause.substr(0, so.size()) == so) {
            op = so;
            break;
        }
    }
    if (op.empty()) return std::nullopt;
    std::string_view text = trim(clause.substr(op.size()));
    if (text.substr(0, 1) == "=") return std::nullopt;  // "===" is not read
    bool star = false;
    bool star_allowed = op == "==" || op == "!=";
    auto bound = parse_version(text, star_allowed ? &star : nullptr);
    if (!bound) return std::nullopt;
    if (!bound->local.empty() && !(star_allowed && !star)) return std::nullopt;

    if (op == "==" || op == "!=") {
        bool equal;
        if (star) {
            equal = release_prefix_matches(candidate, *bound);
        } else {
            equal = compare(candidate, *bound, !bound->local.empty()) == 0;
        }
        return op == "==" ? equal : !equal;
    }
    if (op == "~=") {
        if (bound->release.size() < 2) return std::nullopt;
        Version prefix;
        prefix.epoch = bound->epoch;
        prefix.release.assign(bound->release.begin(), bound->release.end() - 1);
        return compare(candidate, *bound, false) >= 0 && release_prefix_matches(candidate, prefix);
    }
    int c = compare(candidate, *bound, false);
    if (op == "<=") return c <= 0;
    if (op == ">=") return c >= 0;
    if (op == "<") {
        // A pre-release of the named version is not below it, unless a pre-release is named.
        if (!bound->is_pre() && candidate.is_pre() && same_base(candidate, *bound)) return false;
        return c < 0;
    }
    // ">": a post release or a local build of the named version is not above it.
    if (!bound->has_post && candidate.has_post && same_base(candidate, *bound)) return false;
    if (!candidate.local.empty() && same_base(candidate, *bound)) return false;
    return c > 0;
}

}  // namespace

std::optional<bool> python_fits(std::string_view specifier, std::string_view python) {
    auto candidate = parse_version(trim(python));
    if (!candidate) return std::nullopt;
    bool fits = true;
    size_t start = 0;
    for (;;) {
        size_t comma = specifier.find(',', start);
        std::string_view clause = trim(specifier.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!clause.empty()) {  // empty clauses are skipped, as packaging does
            auto f = clause_fits(clause, *candidate);
            if (!f) return std::nullopt;
            fits = fits && *f;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return fits;
}

}  // namespace qvx
