// SPDX-License-Identifier: MIT
// The lm48560 tool's helpers: the register names, the register value parser,
// the reading back of stored values, the quoting of texts in reports and the
// usage text.
#include "cli.h"
#include "lm48560_api.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// ---- Register names ---------------------------------------------------------

TEST(RegisterNames, EachNameGivesTheCodesOfItsRegister) {
    // Each row pairs a register name with both of its command codes, so a lookup that mixes up the
    // read and the write code fails.
    struct Case {
        std::string_view name;
        int get;
        int set;
    };
    const Case cases[] = {
        {"shutdown", LM48560_CMD_GET_SHUTDOWN, LM48560_CMD_SET_SHUTDOWN},
        {"no_clip", LM48560_CMD_GET_NO_CLIP, LM48560_CMD_SET_NO_CLIP},
        {"gain", LM48560_CMD_GET_GAIN, LM48560_CMD_SET_GAIN},
        {"test_mode", LM48560_CMD_GET_TEST_MODE, LM48560_CMD_SET_TEST_MODE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The lookup's result is unsigned while the command codes are held as int; the cast keeps
        // the comparison between equal types.
        EXPECT_EQ(func2getIO(c.name), static_cast<std::uint32_t>(c.get));
        EXPECT_EQ(func2setIO(c.name), static_cast<std::uint32_t>(c.set));
    }
}

TEST(RegisterNames, AnythingElseGivesZero) {
    // Near misses of the real names: other case, a space on either side, a missing or an extra
    // letter, a hyphen for the underscore. The match has to be exact, and zero is the answer for
    // no match.
    const std::string_view names[] = {
        "volume",
        "",
        "GAIN",
        "Shutdown",
        "gain ",
        " gain",
        "gai",
        "shutdownx",
        "no-clip",
        "gain\0"sv,  // the name followed by a NUL inside the text
        "test_mode_with_a_name_longer_than_the_table_holds",
    };
    for (const std::string_view name : names) {
        // PrintToString escapes control characters, so the name with a NUL inside can be read in a
        // failure report.
        SCOPED_TRACE(testing::PrintToString(std::string(name)));
        EXPECT_EQ(func2getIO(name), 0U);
        EXPECT_EQ(func2setIO(name), 0U);
    }
}

TEST(RegisterNames, ReadsOnlyTheGivenCharacters) {
    // A view that stops after "gain" inside a longer text names the register;
    // the whole text does not.
    constexpr std::string_view text = "gainx";
    // The character after the view is 'x', not a NUL, so a lookup that relied on a terminator
    // would see "gainx" and give 0.
    EXPECT_EQ(func2getIO(text.substr(0, 4)), static_cast<std::uint32_t>(LM48560_CMD_GET_GAIN));
    EXPECT_EQ(func2getIO(text), 0U);
}

// ---- Register values --------------------------------------------------------

TEST(RegisterValue, AcceptsHexadecimalBytes) {
    struct Case {
        std::string_view text;
        std::uint8_t value;
    };
    // Leading white space, a prefix in either case and leading zeros are accepted. The long row
    // shows that the value sets the limit, not the number of digits.
    const Case cases[] = {
        {"1f", 0x1F},   {"0x1F", 0x1F},
        {"0X1f", 0x1F}, {"001f", 0x1F},
        {"  7", 0x07},  {"\t\n 0xA", 0x0A},
        {"ff", 0xFF},   {"FF", 0xFF},
        {"0xfF", 0xFF}, {"0x00ff", 0xFF},
        {"0", 0x00},    {"00", 0x00},
        {"0x0", 0x00},  {"0000000000000000000000000000000000000000ff", 0xFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        // No row expects 0x5A, so a parser that returns true without storing a value fails the
        // comparison below.
        std::uint8_t value = 0x5A;
        EXPECT_TRUE(parse_register_value(c.text, value));
        // Widened to int because a byte would be printed as a character in a failure report.
        EXPECT_EQ(int{value}, int{c.value});
    }
}

TEST(RegisterValue, RefusesAnythingElse) {
    // White space is accepted only in front of the digits: "1f " is refused although "  7" passes
    // above. "100" is hexadecimal too, so it means 256 and is one more than a byte holds.
    const std::string_view texts[] = {
        "1ff",
        "100",
        "0x100",
        "1000000ff",  // worth 0xFF once cut to 32 bits
        "100000000",
        "-1",
        "+1",
        "1fzz",
        "zz",
        "0x",
        " 0x",
        "",
        "  ",
        "\t",
        "1f ",
        "1f\n",
        "1 f",
        "0x0x1",
        "0x-1",
        "x1",
        "0xg",
        "0xG",
        "1\0"sv,  // a NUL inside the text
        "00000000000000000000000000000000000000001ff",
    };
    for (const std::string_view text : texts) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        std::uint8_t value = 0x5A;
        EXPECT_FALSE(parse_register_value(text, value));
    }
}

TEST(RegisterValue, ReadsOnlyTheGivenCharacters) {
    constexpr std::string_view text = "1fzz";
    std::uint8_t value = 0;
    EXPECT_TRUE(parse_register_value(text.substr(0, 2), value));
    EXPECT_EQ(int{value}, 0x1F);
}

TEST(QuotedText, EscapesWhatWouldBreakTheLineAndCutsLongTexts) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    // One byte over the limit and exactly at it: the dots may appear only when something was cut.
    const std::string long_text(quoted_bytes + 1, 'a');
    const std::string exactly(quoted_bytes, 'a');
    // Newline and tab have short escapes. Other control bytes, and bytes from 0x7F up, become
    // three octal digits, so a carriage return (13) gives \015.
    const Case cases[] = {
        {"zz", "\"zz\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"1\n2\t3", "\"1\\n2\\t3\""},
        {"\001\177\377\r", "\"\\001\\177\\377\\015\""},
        {exactly, "\"" + exactly + "\""},
        {long_text, "\"" + exactly + "\"..."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        QuotedText out{};
        quote_text(c.text, out);
        EXPECT_EQ(out.data(), c.quoted);
    }
    // The longest quote still fits: every byte escaped, and cut.
    const std::string worst(2 * quoted_bytes, '\377');
    // Each 0xFF byte becomes the four characters \377. With two quotation marks and three dots the
    // text has 4 * quoted_bytes + 5 characters, which leaves one place in the buffer for the final
    // NUL.
    QuotedText out{};
    quote_text(worst, out);
    EXPECT_EQ(std::string_view(out.data()).size(), out.size() - 1);
}

// ---- Usage text -------------------------------------------------------------

constexpr std::string_view usage_of_prog =
    "usage:\n"
    "\tprog signal on/off\n"
    "\tprog duration write <value>\n"
    "\tprog duration read\n"
    "\tprog read shutdown\n"
    "\tprog write shutdown <value>\n"
    "\tprog read no_clip\n"
    "\tprog write no_clip <value>\n"
    "\tprog read gain\n"
    "\tprog write gain <value>\n"
    "\n";

TEST(Usage, PrintsTheCommandsWithTheProgramName) {
    // The name with %s in it would come out changed if usage() used the program name as part of a
    // format string.
    for (const std::string name : {"prog", "/usr/sbin/lm48560", "a%sb"}) {
        SCOPED_TRACE(name);
        std::string expected(usage_of_prog);
        // The search goes on behind the inserted name. Starting again at the same place would
        // never end for the name "prog", which contains the text searched for.
        for (std::size_t at = expected.find("prog"); at != std::string::npos;
             at = expected.find("prog", at + name.size())) {
            expected.replace(at, 4, name);
        }
        // Capturing works on the file descriptor, below stdio's buffer. The flushes before and
        // after the call keep other output out of the captured text and the usage text in it.
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        usage(name.c_str());
        std::fflush(stdout);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_EQ(out, expected);
        EXPECT_EQ(err, "");
    }
}

}  // namespace
