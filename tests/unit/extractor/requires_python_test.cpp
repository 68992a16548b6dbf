#include "extractor/requires_python.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qvx {
namespace {

constexpr std::optional<bool> FITS = true;
constexpr std::optional<bool> NO = false;
constexpr std::optional<bool> UNREADABLE = std::nullopt;

std::string shown(std::optional<bool> r) { return !r ? "unreadable" : (*r ? "fits" : "no"); }

TEST(RequiresPython, SpecifiersAgainstInterpreterVersions) {
    struct Case {
        const char* specifier;
        const char* python;
        std::optional<bool> expected;
    } cases[] = {
        // plain comparisons, with release numbers of different lengths
        {">=3.8", "3.11.2", FITS},
        {">=3.99", "3.11.2", NO},
        {">=3.11", "3.11.0", FITS},
        {">=3.11.3", "3.11.2", NO},
        {">3.11", "3.11.0", NO},  // 3.11 and 3.11.0 are one version
        {">3.11", "3.11.1", FITS},
        {"<=3.11", "3.11.0", FITS},
        {"<=3.11", "3.11.2", NO},
        {"<3.12", "3.11.2", FITS},
        {"<3.11", "3.11.2", NO},
        {">=3.10,<3.11", "3.11.2", NO},
        {">=3.10, <4", "3.11.2", FITS},
        {" >= 3.9 ,\t< 4.0 ", "3.11.2", FITS},
        {">=3.8,", "3.11.2", FITS},  // an empty clause is skipped
        {"", "3.11.2", FITS},
        {"  ", "3.11.2", FITS},
        // ten and nine compare as numbers, not as text
        {">=3.9", "3.10.0", FITS},
        {"<3.9", "3.10.0", NO},
        // equality, with and without a prefix match
        {"==3.11", "3.11.0", FITS},
        {"==3.11", "3.11.2", NO},
        {"==3.11.*", "3.11.2", FITS},
        {"==3.1.*", "3.11.2", NO},  // a prefix of numbers, not of text
        {"==3.*", "3.11.2", FITS},
        {"!=3.11.*", "3.11.2", NO},
        {"!=3.0.*,!=3.1.*,!=3.2.*,>=2.7", "3.11.2", FITS},
        {"!=3.11.2", "3.11.2", NO},
        {"!=3.11.1", "3.11.2", FITS},
        {"==3.11.2.0", "3.11.2", FITS},
        // compatible release: at least the version, and the same prefix
        {"~=3.8", "3.11.2", FITS},
        {"~=3.8", "4.0", NO},
        {"~=3.11.1", "3.11.2", FITS},
        {"~=3.11.3", "3.11.2", NO},
        {"~=3.10.0", "3.11.2", NO},
        {"~=3.11.0rc1", "3.11.2", FITS},  // the suffix is left out of the prefix
        // pre-, post- and development releases, in either place
        {">=3.11.0rc1", "3.11.0", FITS},
        {">=3.11.0", "3.11.0rc1", NO},
        {"<3.12", "3.12.0b2", NO},           // a pre-release of 3.12 is not below 3.12
        {"<3.12.0a1", "3.12.0.dev1", FITS},  // but is when a pre-release is named
        {">=3.12.0a1", "3.12.0a2", FITS},
        {">=3.12.0b1", "3.12.0a9", NO},
        {">=3.12.0.dev0", "3.12.0a1", FITS},
        {">3.11.2", "3.11.2.post1", NO},  // a post release of the named version is not above it
        {">3.11.1", "3.11.2.post1", FITS},
        {">3.11.2.post0", "3.11.2.post1", FITS},
        {"==3.11.*", "3.11.0rc1", FITS},
        {"==1!3.11", "3.11.0", NO},  // epochs differ
        {">=1!0", "3.11.2", NO},
        // spellings that the packaging rules accept
        {">=3.8", "V3.11.2", FITS},
        {">=3.12.0-rc.1", "3.12.0", FITS},
        {">=3.12.0c1", "3.12.0rc1", FITS},
        {"<=3.12.0RC1", "3.12.0rc2", NO},
        {">3.11.2", "3.11.2-1", NO},  // "-1" is a post release
        {"==3.11.2+local.7", "3.11.2+local.7", FITS},
        {"==3.11.2", "3.11.2+ubuntu1", FITS},  // without a local label, it is ignored
        // what cannot be read
        {"3.8", "3.11.2", UNREADABLE},
        {"=>3.8", "3.11.2", UNREADABLE},
        {">=3.8.*", "3.11.2", UNREADABLE},  // a prefix match only with == and !=
        {"~=3", "3.11.2", UNREADABLE},      // needs two numbers
        {"~=3.8.*", "3.11.2", UNREADABLE},
        {"===3.11.2", "3.11.2", UNREADABLE},
        {">=3.8 <4", "3.11.2", UNREADABLE},
        {">=3.8;<4", "3.11.2", UNREADABLE},
        {">=3..8", "3.11.2", UNREADABLE},
        {">=", "3.11.2", UNREADABLE},
        {">=three", "3.11.2", UNREADABLE},
        {">=3.8+local", "3.11.2", UNREADABLE},  // a local label only with ==
        {"==3.11.*.1", "3.11.2", UNREADABLE},
        {"==3.11rc1.*", "3.11.2", UNREADABLE},
        {">=1234567890123456789", "3.11.2", UNREADABLE},  // beyond the digits read
        {">=3.8,garbage", "3.11.2", UNREADABLE},          // one bad clause spoils the whole
        {">=\xe2\x89\xa5"
         "3.8",
         "3.11.2", UNREADABLE},
        {">=3.8", "", UNREADABLE},
        {">=3.8", "3.11.2 (main)", UNREADABLE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shown(python_fits(c.specifier, c.python)), shown(c.expected))
            << '"' << c.specifier << "\" against " << c.python;
}

TEST(RequiresPython, EveryCutOfASpecifier) {
    // Each prefix of the text as a specifier of its own, against 3.11.2.
    const std::string specifier = ">=3.10.1,<4";
    const std::optional<bool> expected[] = {
        FITS,        // ""
        UNREADABLE,  // ">"
        UNREADABLE,  // ">="
        FITS,        // ">=3"
        UNREADABLE,  // ">=3."
        FITS,        // ">=3.1"
        FITS,        // ">=3.10"
        UNREADABLE,  // ">=3.10."
        FITS,        // ">=3.10.1"
        FITS,        // ">=3.10.1,"
        UNREADABLE,  // ">=3.10.1,<"
        FITS,        // ">=3.10.1,<4"
    };
    ASSERT_EQ(std::size(expected), specifier.size() + 1);
    for (size_t n = 0; n <= specifier.size(); ++n)
        EXPECT_EQ(shown(python_fits(specifier.substr(0, n), "3.11.2")), shown(expected[n]))
            << '"' << specifier.substr(0, n) << '"';
}

}  // namespace
}  // namespace qvx
