// Tests of the class-9 ratio tool: splotch.txt in the working directory,
// quotus.dat out.  Every test runs in a fresh temporary directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quotus.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void spill(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `program` in the working directory with its standard output and
// standard error captured in files (or standard output sent to `stdout_to`).
RunResult run(const std::string& program, const std::string& stdout_to = "") {
  const std::string out_path = stdout_to.empty() ? "run.out" : stdout_to;
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open("run.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(127);
    dup2(o, 1);
    dup2(e, 2);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  RunResult r;
  int ws = 0;
  if (pid > 0 && waitpid(pid, &ws, 0) == pid && WIFEXITED(ws))
    r.status = WEXITSTATUS(ws);
  if (stdout_to.empty()) {
    r.out = slurp("run.out");
    fs::remove("run.out");
  }
  r.err = slurp("run.err");
  fs::remove("run.err");
  return r;
}

const std::string kQuotus = std::string(NIMBO_BIN_DIR) + "/quotus";

class QuotusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::current_path();
    char tmpl[] = "/tmp/quotus_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr) << std::strerror(errno);
    dir_ = tmpl;
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(home_);
    fs::remove_all(dir_);
  }

  // Runs the tool in-process on `input`; returns quotus.dat.
  std::string convert(const std::string& input) {
    spill("splotch.txt", input);
    std::FILE* err = std::tmpfile();
    status_ = quotus::quotus_main(err);
    std::rewind(err);
    err_.clear();
    for (int c; (c = std::fgetc(err)) != EOF;) err_ += static_cast<char>(c);
    std::fclose(err);
    return slurp("quotus.dat");
  }

  fs::path home_, dir_;
  int status_ = -1;
  std::string err_;
};

// n copies of a line that is counted but writes nothing.
std::string filler(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "1 0 1 1\n";
  return s;
}

TEST_F(QuotusTest, WorkedExampleBlanksAndTabs) {
  EXPECT_EQ(convert("9   1.0\t2.0\t4.0\n"), "   0.5\n");
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(err_, "");
}

struct Case {
  const char* name;
  const char* input;
  const char* output;
};

// Each case is one small splotch.txt and the quotus.dat it must give.  The
// expected values are the hand-computed quotients, rounded to one decimal.
const Case kCases[] = {
    // The class field is converted as an integer prefix.
    {"class_9_7", "9.7 0 3 2\n", "   1.5\n"},
    {"class_plus_9", "+9 0 3 2\n", "   1.5\n"},
    {"class_09", "09 0 3 2\n", "   1.5\n"},
    {"class_9abc", "9abc 0 3 2\n", "   1.5\n"},
    {"class_19", "19 0 3 2\n", ""},
    {"class_minus_9", "-9 0 3 2\n", ""},
    {"class_x9", "x9 0 3 2\n", ""},
    {"class_0_9", "0.9 0 3 2\n", ""},
    {"class_huge", "4294967305 0 3 2\n", ""},
    // Only class-9 lines write, in input order.
    {"mixed_classes", "1 0 3 2\n9 0 7 2\n2 0 9 1\n9 0 -5 2\n", "   3.5\n  -2.5\n"},
    // Runs of separators, fields behind the fourth, no final line end.
    {"separator_runs", "\t9 \t 0\t\t10  4 \n", "   2.5\n"},
    {"extra_fields", "9 1 3 2 77 88\n", "   1.5\n"},
    {"no_final_line_end", "9 0 3 2", "   1.5\n"},
    {"carriage_return", "9 0 3 2\r\n", "   1.5\n"},
    {"wide_value", "9 0 123456 2\n", "61728.0\n"},
    // Values are kept in single precision: 2^24 + 1 becomes 2^24, and 1e39
    // overflows to infinity.
    {"single_precision", "9 0 16777217 1\n", "16777216.0\n"},
    {"single_overflow", "9 0 1e39 1\n", "   inf\n"},
    // The quotient is formed in double precision from the two floats and
    // printed as it is.  1e10 and 3 are exact floats; 1e10 / 3 =
    // 3333333333.33..., which a float could hold only as 3333333248.
    {"double_quotient", "9 0 1e10 3\n", "3333333333.3\n"},
    // Quotients next to a half of the last printed digit.  3 / 20 = 0.15:
    // the nearest double is 0.149999999999999994 (printed 0.1), the nearest
    // float 0.150000006 (it would print 0.2).  9 / 20 = 0.45: the double
    // is 0.450000000000000011 (0.5), the float 0.449999988 (0.4).
    {"quotient_below_half", "9 0 3 20\n", "   0.1\n"},
    {"quotient_below_half_negative", "9 0 -3 20\n", "  -0.1\n"},
    {"quotient_above_half", "9 0 9 20\n", "   0.5\n"},
    // Fewer than four fields: nothing, and no value carried over from the
    // line before.
    {"three_fields", "9 1 2\n", ""},
    {"one_field", "9\n", ""},
    {"short_after_full", "9 0 3 2\n9 5 6\n", "   1.5\n"},
    {"short_other_class", "1 5\n9 0 3 2\n", "   1.5\n"},
    // The line end is a field of its own after a trailing blank; it
    // converts to 0 and so becomes a zero divisor.
    {"line_end_as_fourth", "9 1 2 \n", "   inf\n"},
    // Zero divisor: IEEE infinity.
    {"zero_divisor", "9 0 1 0\n", "   inf\n"},
    {"zero_divisor_negative", "9 0 -1 0\n", "  -inf\n"},
    {"zero_divisor_negative_zero", "9 0 1 -0\n", "  -inf\n"},
    // An empty line or a line of blanks still holds the line end as a
    // field, so reading goes on behind it.
    {"empty_line", "9 0 3 2\n\n9 0 7 2\n", "   1.5\n   3.5\n"},
    {"blank_line", "9 0 3 2\n  \t \n9 0 7 2\n", "   1.5\n   3.5\n"},
    // A piece of nothing but tabs and blanks holds no field: reading stops.
    {"blank_piece_stops",
     "9 0 3 2\n                                   \n9 0 7 2\n", "   1.5\n"},
    {"blank_tail_stops", "9 0 3 2\n \t \t", "   1.5\n"},
    {"empty_input", "", ""},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class QuotusCases : public QuotusTest,
                    public ::testing::WithParamInterface<Case> {};

TEST_P(QuotusCases, Output) {
  const Case& c = GetParam();
  EXPECT_EQ(convert(c.input), c.output);
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(err_, "");
}

INSTANTIATE_TEST_SUITE_P(Table, QuotusCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

TEST_F(QuotusTest, ZeroByZeroIsNan) {
  // The sign printf shows for this NaN depends on the processor; the field
  // is still six characters wide.
  std::string out = convert("9 0 0 0\n");
  EXPECT_TRUE(std::regex_match(out, std::regex("  -nan\n|   nan\n"))) << out;
}

TEST_F(QuotusTest, StopsAfter998Lines) {
  // Class-9 lines at 1, 998, 999 and 1000 of 1000; the quotient names the
  // line.
  std::string in = "9 0 1 1\n" + filler(996) + "9 0 998 1\n" +
                   "9 0 999 1\n" + "9 0 1000 1\n";
  EXPECT_EQ(convert(in), "   1.0\n 998.0\n");
  EXPECT_EQ(status_, 0);
}

TEST_F(QuotusTest, LongLineIsReadInPieces) {
  // 40 characters with the line end: a first piece of 29 characters and a
  // second of 11, each a line with its own class.
  std::string first = "9 0 8 2";
  first.resize(29, ' ');
  std::string second = "9  0 6.0 2\n";
  ASSERT_EQ((first + second).size(), 40u);
  EXPECT_EQ(convert(first + second), "   4.0\n   3.0\n");
}

TEST_F(QuotusTest, LongLinePiecesCountTowardTheLimit) {
  // 996 lines, then the 40-character line as lines 997 and 998; the class-9
  // line behind it is line 999 and is not read.  Were the long line counted
  // once, that line would be line 998 and would be written.
  std::string longline = "1 0 1 1";
  longline.resize(29, ' ');
  longline += "9  0 6.0 2\n";
  EXPECT_EQ(convert(filler(996) + longline + "9 0 5 1\n"), "   3.0\n");
  // Control: with one filler line less, the last class-9 line is line 998.
  EXPECT_EQ(convert(filler(995) + longline + "9 0 5 1\n"), "   3.0\n   5.0\n");
}

TEST_F(QuotusTest, EmptyInputGivesEmptyOutputFile) {
  spill("splotch.txt", "");
  RunResult r = run(kQuotus);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(fs::exists("quotus.dat"));
  EXPECT_EQ(fs::file_size("quotus.dat"), 0u);
}

TEST_F(QuotusTest, ProgramWritesQuotusDat) {
  spill("quotus.dat", "old contents that must go\n");
  spill("splotch.txt", "9   1.0\t2.0\t4.0\n3 0 1 1\n9 0 7 2\n");
  RunResult r = run(kQuotus);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(slurp("quotus.dat"), "   0.5\n   3.5\n");
}

TEST_F(QuotusTest, MissingInput) {
  RunResult r = run(kQuotus);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("could not open splotch.txt: ") +
                       std::strerror(ENOENT) + "\n");
  EXPECT_FALSE(fs::exists("quotus.dat"));
}

TEST_F(QuotusTest, OutputCannotBeCreated) {
  spill("splotch.txt", "9 0 3 2\n");
  fs::create_directory("quotus.dat");
  RunResult r = run(kQuotus);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("could not open quotus.dat: ") +
                       std::strerror(EISDIR) + "\n");
}

TEST_F(QuotusTest, FullDevice) {
  spill("splotch.txt", "9 0 3 2\n");
  fs::create_symlink("/dev/full", "quotus.dat");
  RunResult r = run(kQuotus);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("quotus.dat: ") + std::strerror(ENOSPC) + "\n");
}

// quotus_convert from in to out (named "ratios"): its status and message.
std::pair<int, std::string> convert_streams(std::FILE* in, std::FILE* out) {
  std::FILE* err = std::tmpfile();
  if (!in || !out || !err) return {-1, "streams not opened"};
  const int status = quotus::quotus_convert(in, out, "ratios", err);
  std::rewind(err);
  char msg[100] = "";
  if (!std::fgets(msg, sizeof msg, err)) msg[0] = '\0';
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  return {status, msg};
}

TEST_F(QuotusTest, FullDeviceInProcess) {
  spill("splotch.txt", "1 0 3 2\n9 0 3 2\n");
  const auto [status, msg] = convert_streams(std::fopen("splotch.txt", "r"), std::fopen("/dev/full", "w"));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(msg, std::string("ratios: ") + std::strerror(ENOSPC) + "\n");
}

TEST_F(QuotusTest, InputThatIsNoRegularFileIsRefusedAtOnce) {
  // A directory, and a FIFO without a writer (whose open would wait for
  // one forever): both refused when opened, as a file that cannot be.
  fs::create_directory("splotch.txt");
  RunResult r = run(kQuotus);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "could not open splotch.txt: not a regular file\n");
  EXPECT_FALSE(fs::exists("quotus.dat"));
  fs::remove("splotch.txt");
  ASSERT_EQ(mkfifo("splotch.txt", 0644), 0) << std::strerror(errno);
  r = run(kQuotus);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "could not open splotch.txt: not a regular file\n");
}

// A stream whose every read fails with EIO.
ssize_t failing_read(void*, char*, size_t) {
  errno = EIO;
  return -1;
}

TEST_F(QuotusTest, ReadErrorIsReported) {
  cookie_io_functions_t io{};
  io.read = failing_read;
  const auto [status, msg] = convert_streams(fopencookie(nullptr, "r", io), std::tmpfile());
  EXPECT_EQ(status, 1);
  EXPECT_EQ(msg, std::string("splotch.txt: ") + std::strerror(EIO) + "\n");
}

}  // namespace
