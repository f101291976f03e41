// hydplot's pages in real renderers: well-formed for xmllint (with text
// from the file that XML cannot hold as it is), drawn by
// rsvg-convert and by headless Chromium into PNGs whose five panel areas
// each hold drawn pixels.  The PNGs are decoded by a small reader on
// /usr/bin/python3's zlib (no image library is needed).  A missing tool
// skips its test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "hydplot_fixture.h"
#include "ncday.h"
#include "page.h"
#include "test_util.h"

namespace {

namespace fx = hydplot_fixture;

// The tool's path when it is on the PATH (or given as an absolute path).
std::string find_tool(const std::string& name) {
  if (name[0] == '/') return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string p = dir + "/" + name;
    if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Counts, for each box, the pixels that are not white (transparent pixels
// count as white) and among them the coloured ones (grid lines, frames and
// text are grey; every kind of data is drawn in colour): filters 0–4 of 8-bit grey, RGB, grey-alpha and RGBA
// images without interlacing, which is what both renderers write.
const char* const kPngCounter = R"(import sys, zlib, struct
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG'
pos, idat = 8, b''
while pos < len(data):
    n, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b'IHDR':
        w, h, depth, ctype, _, _, interlace = struct.unpack('>IIBBBBB', body)
    elif kind == b'IDAT':
        idat += body
    pos += 12 + n
assert depth == 8 and interlace == 0 and ctype in (0, 2, 4, 6), (depth, ctype, interlace)
bpp = {0: 1, 2: 3, 4: 2, 6: 4}[ctype]
raw = zlib.decompress(idat)
stride = w * bpp
rows, prev, at = [], bytearray(stride), 0
for y in range(h):
    f = raw[at]; line = bytearray(raw[at + 1:at + 1 + stride]); at += 1 + stride
    if f == 1:
        for i in range(bpp, stride): line[i] = (line[i] + line[i - bpp]) & 255
    elif f == 2:
        line = bytearray((u + v) & 255 for u, v in zip(line, prev))
    elif f == 3:
        for i in range(stride):
            line[i] = (line[i] + ((line[i - bpp] if i >= bpp else 0) + prev[i]) // 2) & 255
    elif f == 4:
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            p = a + b - c; pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else (b if pb <= pc else c))) & 255
    rows.append(line); prev = line
def kind(x, y):
    px = rows[y][x * bpp:(x + 1) * bpp]
    if ctype in (4, 6) and px[-1] == 0: return 0
    colour = px[:1] if ctype in (0, 4) else px[:3]
    if max(colour) - min(colour) > 40: return 2
    return 1 if min(colour) < 250 else 0
print(w, h)
for box in sys.argv[2:]:
    x0, y0, x1, y1 = map(int, box.split(','))
    kinds = [kind(x, y) for y in range(y0, y1) for x in range(x0, x1)]
    print(sum(k > 0 for k in kinds), sum(k == 2 for k in kinds))
)";

struct PngCounts {
  int width = 0, height = 0;
  std::vector<long> drawn, coloured;  // per panel's data area
};

// The renderers draw at half size: a quarter of the pixels to decode.
constexpr double kZoom = 0.5;

PngCounts count_png(const std::string& png, const hydplot::Page& page) {
  testutil::write_file("count_png.py", kPngCounter);
  std::vector<std::string> args = {"count_png.py", png};
  for (const auto& p : page.panels) {
    // The data area inside its frame line.
    auto at = [](double v, int inset) { return std::to_string(static_cast<int>(v * kZoom) + inset); };
    args.push_back(at(p.plot.x0, 2) + "," + at(p.plot.y0, 2) + "," + at(p.plot.x1, -2) + "," + at(p.plot.y1, -2));
  }
  testutil::RunResult r = testutil::run_program("/usr/bin/python3", args);
  EXPECT_EQ(r.status, 0) << r.err;
  PngCounts c;
  std::istringstream in(r.out);
  in >> c.width >> c.height;
  for (long n, k; in >> n >> k;) {
    c.drawn.push_back(n);
    c.coloured.push_back(k);
  }
  return c;
}

struct Drawn {
  std::string svg_path;
  hydplot::Page page;
};

Drawn draw(const fx::NcDay& day, const std::string& name) {
  fx::write(name + ".nc", day);
  Drawn d{name + ".svg", hydplot::draw_page(hydplot::read_day(name + ".nc"))};
  testutil::write_file(d.svg_path, d.page.svg);
  return d;
}

fx::NcDay wet_with_band() {
  fx::NcDay day = fx::wet_day();
  day.velocity_tolerance = 0.3;
  day.station = "Test & <station>";
  return day;
}

TEST(HydplotRender, WellFormedXml) {
  std::string xmllint = find_tool("xmllint");
  if (xmllint.empty()) GTEST_SKIP() << "xmllint is not installed";
  testutil::ScratchDir dir;
  for (const auto& d : {draw(wet_with_band(), "wet"), draw(fx::dry_day(), "dry"), draw(fx::NcDay(0), "empty")}) {
    testutil::RunResult r = testutil::run_program(xmllint, {"--noout", d.svg_path});
    EXPECT_EQ(r.status, 0) << d.svg_path << ": " << r.err;
    EXPECT_EQ(r.err, "");
  }
}

TEST(HydplotRender, HostileTextStaysWellFormed) {
  std::string xmllint = find_tool("xmllint");
  if (xmllint.empty()) GTEST_SKIP() << "xmllint is not installed";
  testutil::ScratchDir dir;
  // Each string as a file holds it, and as the page's text must show it
  // (markup escaped): bytes that are not UTF-8 as \xNN, characters XML
  // cannot hold as U+FFFD, what XML holds as it was.
  struct Case {
    std::string bytes, shown;
  } cases[] = {
      {"\xff\xfe", "\\xff\\xfe"},
      {"a\x01" "b\x1f", "a\uFFFDb\uFFFD"},
      {"\xed\xa0\x80", "\uFFFD"},                // a surrogate half
      {"\xef\xbf\xbe\xef\xbf\xbf", "\uFFFD\uFFFD"},  // U+FFFE, U+FFFF
      {"\xc0\xaf", "\\xc0\\xaf"},                // an overlong '/'
      {"\xe2\x98", "\\xe2\\x98"},                // cut short
      {"<&>\"'", "&lt;&amp;&gt;&quot;&apos;"},
      {"]]>&#0;", "]]&gt;&amp;#0;"},
      {"x\ry\tz", "x&#13;y&#9;z"},
      {"\x7f\xc2\x85 Králové ☂", "\x7f\xc2\x85 Králové ☂"},  // DEL and U+0085 are XML characters
  };
  std::vector<std::string> args;
  for (size_t i = 0; i < std::size(cases); ++i) {
    fx::NcDay day = fx::wet_day();
    day.title = cases[i].bytes;
    day.station = cases[i].bytes;
    day.warnings = cases[i].bytes + "\nsecond line";
    args.push_back("f" + std::to_string(i) + "-" + cases[i].bytes + ".nc");
    fx::write(args.back(), day);
  }
  testutil::RunResult r = testutil::run_program("hydplot", args);
  ASSERT_EQ(r.status, 0) << r.err;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    std::string page = "f" + std::to_string(i) + "-" + c.bytes + ".svg";
    std::string svg = testutil::read_file(page);
    ASSERT_FALSE(svg.empty()) << page;
    testutil::RunResult lint = testutil::run_program(xmllint, {"--noout", page});
    EXPECT_EQ(lint.status, 0) << lint.err;
    EXPECT_EQ(lint.err, "");
    std::string name = "f" + std::to_string(i) + "-" + c.shown + ".nc";
    EXPECT_NE(svg.find("<title>" + name + ": " + c.shown + "</title>"), std::string::npos);
    EXPECT_NE(svg.find("id=\"title\">" + name + "  ·  " + c.shown + "  ·  2026-06-15  ·  "), std::string::npos);
    EXPECT_NE(svg.find(">processing warnings: " + c.shown + " (and 1 more line)</text>"), std::string::npos);
  }
}

TEST(HydplotRender, RsvgDrawsEveryPanel) {
  std::string rsvg = find_tool("rsvg-convert");
  if (rsvg.empty()) GTEST_SKIP() << "rsvg-convert is not installed";
  if (find_tool("/usr/bin/python3").empty()) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  testutil::ScratchDir dir;
  for (const auto& d : {draw(wet_with_band(), "wet"), draw(fx::dry_day(), "dry")}) {
    SCOPED_TRACE(d.svg_path);
    std::string png = d.svg_path + ".png";
    testutil::RunResult r = testutil::run_program(rsvg, {"-z", "0.5", "-o", png, d.svg_path});
    ASSERT_EQ(r.status, 0) << r.err;
    PngCounts c = count_png(png, d.page);
    EXPECT_EQ(c.width, hydplot::kPageWidth * kZoom);
    EXPECT_EQ(c.height, hydplot::kPageHeight * kZoom);
    ASSERT_EQ(c.drawn.size(), 5u);
    // Data colour at least fifty pixels of each area; the dry day's
    // grey "no rain" draws a few dozen and colours none, and so do its
    // grid lines in (a), whose rain rate of 0 lies on the axis.
    bool dry = d.svg_path == "dry.svg";
    for (size_t i = 0; i < 5; ++i) {
      if (d.page.panels[i].empty || dry) {
        EXPECT_GT(c.drawn[i], 20) << "panel " << i;
        EXPECT_EQ(c.coloured[i], 0) << "panel " << i;
      } else {
        EXPECT_GT(c.coloured[i], 50) << "panel " << i;
      }
    }
  }
}

TEST(HydplotRender, ChromiumDrawsEveryPanel) {
  std::string chromium;
  for (const char* name : {"chromium", "chromium-headless-shell", "chromium-browser"})
    if (chromium.empty()) chromium = find_tool(name);
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  if (find_tool("/usr/bin/python3").empty()) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  std::string timeout = find_tool("timeout");
  testutil::ScratchDir dir;
  Drawn d = draw(wet_with_band(), "wet");
  std::filesystem::create_directory("profile");
  std::string here = dir.path();
  std::vector<std::string> args = {"--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                                   "--disable-component-update", "--disable-sync", "--user-data-dir=" + here + "/profile",
                                   "--hide-scrollbars", "--window-size=1600,1200", "--force-device-scale-factor=0.5",
                                   "--screenshot=" + here + "/chromium.png"};
  // Chromium's sandbox refuses to run as root.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("file://" + here + "/" + d.svg_path);
  std::string program = chromium;
  if (!timeout.empty()) {
    // A browser that hangs fails the test instead of holding the suite.
    args.insert(args.begin(), {"120", chromium});
    program = timeout;
  }
  testutil::RunResult r = testutil::run_program(program, args);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(testutil::file_exists("chromium.png")) << r.err;
  PngCounts c = count_png("chromium.png", d.page);
  EXPECT_EQ(c.width, hydplot::kPageWidth * kZoom);
  EXPECT_EQ(c.height, hydplot::kPageHeight * kZoom);
  ASSERT_EQ(c.drawn.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_GT(c.coloured[i], 50) << "panel " << i;
}

}  // namespace
