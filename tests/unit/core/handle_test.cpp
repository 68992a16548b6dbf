#include "core/handle.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/ascii.h"

namespace qvx {
namespace {

// A fake library: handles are numbers, and every close is recorded.
std::vector<int> CLOSED;
int close_number(int h) {
    CLOSED.push_back(h);
    return 0;
}
void free_number(int* p) { CLOSED.push_back(*p); }

using Number = UniqueHandle<int, -1, close_number>;

TEST(Handles, EachHandleIsClosedOnceByItsLastOwner) {
    CLOSED.clear();
    {
        Number a(3);
        Number none;
        EXPECT_FALSE(none.valid());
        Number b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), 3);
        Number c(4);
        c = std::move(b);  // 4 is closed here, 3 moves on
        EXPECT_EQ(CLOSED, std::vector<int>{4});
        Number d(5);
        EXPECT_EQ(d.release(), 5);  // given up: never closed
    }
    EXPECT_EQ(CLOSED, (std::vector<int>{4, 3}));

    CLOSED.clear();
    int seven = 7;
    {
        CPtr<int, free_number> p(&seven);
        CPtr<int, free_number> null;
    }
    EXPECT_EQ(CLOSED, std::vector<int>{7});  // a null pointer is not freed
}

TEST(Ascii, FoldsOnlyAsciiLetters) {
    EXPECT_EQ(ascii_lower("AbZ@[`{\xc3\x84"), "abz@[`{\xc3\x84");  // Ä and the neighbours stay
    EXPECT_TRUE(iequals("R1.Media.LOCALHOST", "r1.media.localhost"));
    EXPECT_FALSE(iequals("\xc3\x84", "\xc3\xa4"));
    EXPECT_FALSE(iequals("ab", "abc"));
    EXPECT_EQ(trim_python_space("\x1c \t\v\f\r\n 1.5 \x1f"), "1.5");
    EXPECT_EQ(trim_python_space("\x1b"
                                "1"),
              "\x1b"
              "1");  // ESC is no white space
}

}  // namespace
}  // namespace qvx
