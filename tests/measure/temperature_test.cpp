// The PT1000 channel: the resistance table in the image, the interpolation, the conversion of a
// finished sum into TMPNOW and T_F, and the temperature text.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "measure/measure_board.h"

namespace {

using measure_test::MeasureBoard;
using measure_test::Temperature;
using testing_support::parse_hex;
using testing_support::to_hex;

class TemperatureTest : public MeasureBoard {
protected:
    // One pass of the processing with the 512th sample flag of a sum of `ad2`. TMPNOW and T_F
    // start at values no conversion gives, so both must be written.
    Temperature convert_sum(std::uint32_t ad2) {
        set_global("TMPNOW", 0xDEAD);
        set_global("T_F", 0x5A);
        set_global("ADTIME2", 511);
        set_global("AD2", ad2);
        set_global("AD2OK", 1);
        call("AD_process");
        return {global("TMPNOW"), global("T_F")};
    }
    // The text of the temperature frame for TMPNOW and T_F as they are now.
    std::string shown() {
        const std::string frame = sent_by("TMP_text");
        const std::string head = "AA 98 02 3C 01 2B 24 81 03 F8 00 FF FF ";
        const std::string tail = " CC 33 C3 3C";
        if (frame.rfind(head, 0) != 0 || frame.size() < head.size() + tail.size() ||
            frame.substr(frame.size() - tail.size()) != tail) {
            ADD_FAILURE() << "not a temperature frame: " << frame;
            return {};
        }
        const auto bytes = parse_hex(frame.substr(head.size(), frame.size() - head.size() - tail.size()));
        return std::string(bytes.begin(), bytes.end());
    }
};

TEST_F(TemperatureTest, TableIsTheSensorEquationRoundedWithThreeEntriesOneHigher) {
    const auto bytes = board.machine().global_bytes("PT1000");
    ASSERT_EQ(bytes.size(), 251u * 4);
    const auto want = measure_test::reference_table();
    for (unsigned n = 0; n <= 250; ++n) {
        std::uint32_t entry;
        std::memcpy(&entry, &bytes[4 * n], 4);
        EXPECT_EQ(entry, want[n]) << "entry " << n << " (" << int(n) - 50 << " degree C)";
    }
    // The entries spelled out: the ends, around 0 degree C, and the three exceptions, which sit
    // one unit above the rounding of the equation.
    const auto entry = [&](unsigned n) {
        std::uint32_t v;
        std::memcpy(&v, &bytes[4 * n], 4);
        return v;
    };
    const std::pair<unsigned, std::uint32_t> spelled[] = {
        {0, 8031}, {1, 8070}, {49, 9961}, {50, 10000}, {51, 10039}, {249, 17549}, {250, 17586},
        {61, 10430}, {174, 14758}, {188, 15284}};
    for (const auto& [n, ohms] : spelled) EXPECT_EQ(entry(n), ohms) << "entry " << n;
    for (const unsigned n : {61u, 174u, 188u}) {
        EXPECT_EQ(entry(n), std::lround(measure_test::cvd_ohms(int(n) - 50) * 10) + 1) << "entry " << n;
    }
}

// AD_R as the processing hands it to CHECK (the range by the sign), and the text shown. The
// rows at and beyond the table's ends are those the processing settles without CHECK; CHECK
// gives the same for them.
TEST_F(TemperatureTest, ResistanceToTemperatureAndText) {
    struct Row {
        std::uint32_t ad_r;
        Temperature want;
        const char* text;
    };
    const Row rows[] = {
        {8031, {500, 1}, "-50.0"},   {8032, {500, 1}, "-50.0"},   {8069, {491, 1}, "-49.1"},
        {8070, {490, 1}, "-49.0"},   {8071, {490, 1}, "-49.0"},   {9646, {91, 1}, "-09.1"},
        {9950, {13, 1}, "-01.3"},    {9961, {10, 1}, "-01.0"},    {9962, {10, 1}, "-01.0"},
        {9999, {1, 1}, "-00.1"},     {10000, {0, 0}, "00.0"},     {10038, {9, 0}, "00.9"},
        {10039, {10, 0}, "01.0"},    {10050, {12, 0}, "01.2"},    {10429, {109, 0}, "10.9"},
        {10430, {110, 0}, "11.0"},   {17549, {1990, 0}, "199.0"}, {17550, {1990, 0}, "199.0"},
        {17585, {1999, 0}, "199.9"}, {17586, {2000, 0}, "200.0"}, {24301, {2000, 0}, "200.0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("AD_R " + std::to_string(row.ad_r));
        // CHECK gives the magnitude and leaves the sign to its caller.
        set_global("TMPNOW", 7777);
        set_global("T_F", 0x5A);
        set_global("AD_R", row.ad_r);
        call("CHECK", {row.want.below_zero ? 0u : 1u});
        EXPECT_EQ(global("TMPNOW"), row.want.magnitude);
        EXPECT_EQ(global("T_F"), 0x5Au) << "CHECK wrote the sign";
        EXPECT_EQ(global("AD_R"), row.ad_r);
        // The text for that magnitude under the row's sign.
        set_global("T_F", row.want.below_zero);
        EXPECT_EQ(shown(), row.text);
    }
    // Any other range leaves TMPNOW as it was.
    set_global("TMPNOW", 1234);
    set_global("AD_R", 10834);
    call("CHECK", {2});
    EXPECT_EQ(global("TMPNOW"), 1234u);
}

// Every A inside the window of the PT1000 input (samples 50 to 200), with low bits below the
// division by 32 that must be dropped, against the reference conversion.
TEST_F(TemperatureTest, EveryMeanInTheWindowConvertsAsTheReference) {
    Temperature last{500, 1};
    for (std::uint32_t a = 800; a <= 3200; ++a) {
        const Temperature got = convert_sum(a * 32 + a % 32);
        const Temperature want = measure_test::reference_temperature(measure_test::divider_tenths(a));
        ASSERT_EQ(got, want) << "A " << a << ", AD_R " << measure_test::divider_tenths(a);
        ASSERT_EQ(global("ADTIME2") | global("AD2") | global("AD_R") | global("AD2OK"), 0u)
            << "A " << a << ": the count, sum, resistance and flag start again";
        // Warmer sensor, higher A: the temperature never falls.
        const long signed_got = got.below_zero ? -long(got.magnitude) : long(got.magnitude);
        const long signed_last = last.below_zero ? -long(last.magnitude) : long(last.magnitude);
        ASSERT_GE(signed_got, signed_last) << "A " << a;
        last = got;
    }
}

// Finished sums: the sample cases and sums that hold more samples than counted, up to the
// largest a 32-bit sum can be. The last never divide by zero or by a wrapped divisor.
TEST_F(TemperatureTest, FinishedSumsIncludingOverCountedOnes) {
    struct Row {
        const char* what;
        std::uint32_t ad2;
        Temperature want;
        const char* text;
    };
    const Row rows[] = {
        {"512 x 100", 512 * 100, {214, 0}, "21.4"},
        {"512 x 76", 512 * 76, {500, 1}, "-50.0"},
        {"512 x 153", 512 * 153, {2000, 0}, "200.0"},
        {"512 x 90", 512 * 90, {91, 1}, "-09.1"},
        {"A 16367, the last with a divisor", 16367 * 32, {2000, 0}, "200.0"},
        {"A 16368, divisor 0", 16368 * 32, {2000, 0}, "200.0"},
        {"A 16369, divisor wraps", 16369 * 32, {2000, 0}, "200.0"},
        {"A 42950, product beyond 32 bits", 42950 * 32, {2000, 0}, "200.0"},
        {"the largest sum", 0xFFFFFFFF, {2000, 0}, "200.0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(convert_sum(row.ad2), row.want);
        EXPECT_EQ(global("ADTIME2") | global("AD2") | global("AD_R"), 0u);
        EXPECT_EQ(shown(), row.text);
    }
}

// The resistance the processing works out and the range it hands to CHECK, seen where the main
// loop's pass on the I/O page calls CHECK; below 8032 it settles the limit without CHECK.
TEST_F(TemperatureTest, DividerGivesTheResistanceThatCheckGets) {
    struct Row {
        std::uint32_t sample;  // every one of the 512
        std::uint32_t ad_r;
        std::uint32_t range;
    };
    const Row rows[] = {{100, 10834, 1}, {90, 9646, 0}, {152, 17451, 1}, {77, 8139, 0}};
    set_global("WINFLG", 4);  // the processing runs on every pass; the timer stands, no scan
    for (const Row& row : rows) {
        SCOPED_TRACE("512 x " + std::to_string(row.sample));
        set_global("ADTIME2", 511);
        set_global("AD2", 512 * row.sample);
        set_global("AD2OK", 1);
        ASSERT_TRUE(reach("CHECK"));
        EXPECT_EQ(global("AD_R"), row.ad_r);
        EXPECT_EQ(m().reg(0), row.range);
        ASSERT_TRUE(reach("delay"));
        EXPECT_EQ(global("AD_R"), 0u);
    }
    // AD_R 8025 and 17586: the limits, without CHECK.
    for (const auto& [sample, limit] : {std::pair{76u, Temperature{500, 1}}, std::pair{153u, Temperature{2000, 0}}}) {
        SCOPED_TRACE("512 x " + std::to_string(sample));
        set_global("TMPNOW", 0xDEAD);
        set_global("T_F", 0x5A);
        set_global("ADTIME2", 511);
        set_global("AD2", 512 * sample);
        set_global("AD2OK", 1);
        EXPECT_FALSE(arrives("CHECK", sim::milliseconds(5)));
        EXPECT_EQ((Temperature{global("TMPNOW"), global("T_F")}), limit);
    }
}

// CHECK handed a resistance outside its range, at either end of the table or beyond: the range's
// end, and nothing read outside the table.
TEST_F(TemperatureTest, CheckOutsideItsRangeGivesTheRangesEnd) {
    struct Row {
        std::uint32_t range;
        std::uint32_t ad_r;
        std::uint32_t tmpnow;
    };
    const Row rows[] = {
        {0, 0, 500},      {0, 8030, 500},  {0, 8031, 500},          // at and below entry 0
        {0, 10000, 0},    {0, 10001, 0},   {0, 0xFFFFFFFF, 0},      // at and above entry 50
        {1, 0, 0},        {1, 9999, 0},    {1, 10000, 0},           // at and below entry 50
        {1, 17586, 2000}, {1, 24301, 2000}, {1, 0xFFFFFFFF, 2000},  // at and above entry 250
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("CHECK(" + std::to_string(row.range) + ") AD_R " + std::to_string(row.ad_r));
        set_global("TMPNOW", 7777);
        set_global("AD_R", row.ad_r);
        call("CHECK", {row.range});
        EXPECT_EQ(global("TMPNOW"), row.tmpnow);
    }
}

// The 511th flag only counts; the processing sends nothing for the PT1000 channel.
TEST_F(TemperatureTest, CountsUntil512AndSendsNothing) {
    set_global("TMPNOW", 214);
    set_global("ADTIME2", 510);
    set_global("AD2", 511 * 90);
    set_global("AD2OK", 1);
    EXPECT_EQ(sent_by("AD_process"), "");
    EXPECT_EQ(global("ADTIME2"), 511u);
    EXPECT_EQ(global("AD2"), 511u * 90);
    EXPECT_EQ(global("AD2OK"), 0u);
    EXPECT_EQ(global("TMPNOW"), 214u) << "the last temperature stays until the next result";
    set_global("AD2", 512 * 90);
    set_global("AD2OK", 1);
    EXPECT_EQ(sent_by("AD_process"), "");
    EXPECT_EQ((Temperature{global("TMPNOW"), global("T_F")}), (Temperature{91, 1}));
}

TEST_F(TemperatureTest, TemperatureFrame) {
    struct Row {
        std::uint32_t tmpnow, t_f;
        const char* text_hex;
    };
    const Row rows[] = {
        {0, 0, "30 30 2E 30"},          // 00.0
        {5, 0, "30 30 2E 35"},          // 00.5
        {214, 0, "32 31 2E 34"},        // 21.4
        {91, 1, "2D 30 39 2E 31"},      // -09.1
        {500, 1, "2D 35 30 2E 30"},     // -50.0
        {1999, 0, "31 39 39 2E 39"},    // 199.9
        {2000, 0, "32 30 30 2E 30"},    // 200.0
    };
    for (const Row& row : rows) {
        set_global("TMPNOW", row.tmpnow);
        set_global("T_F", row.t_f);
        EXPECT_EQ(sent_by("TMP_text"),
                  std::string("AA 98 02 3C 01 2B 24 81 03 F8 00 FF FF ") + row.text_hex + " CC 33 C3 3C")
            << "TMPNOW " << row.tmpnow << ", T_F " << row.t_f;
    }
}

}  // namespace
