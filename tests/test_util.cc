// Helpers shared by the test programs.
#include "test_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef NIMBO_BIN_DIR
#define NIMBO_BIN_DIR "build/bin"
#endif

namespace testutil {

// mkdtemp replaces the X's in place, so the template has to be a writable array. The old directory
// is noted before the move. The working directory belongs to the whole process, so nested objects
// must be destroyed in reverse order.
ScratchDir::ScratchDir() {
  char tmpl[] = "/tmp/nimbo_test_XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  old_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

// Leaves the directory before deleting it. The error_code overloads keep a failed step from
// throwing out of a destructor.
ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened adds nothing to the string stream, so the result cannot tell a
// missing file from an empty one.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string settings_text(int lo_a, int hi_a, int lo_b, int hi_b) {
  std::string s = "camera windows of the test rig\n";
  auto line = [&](const char* key, int v) {
    std::string l = key;
    // Pads the key with blanks to 60 characters: the 8 of USE_LO_A get 52 more, and the number
    // starts right behind them.
    l.resize(60, ' ');
    s += l + std::to_string(v) + "\n";
  };
  line("USE_LO_A", lo_a);
  line("USE_HI_A", hi_a);
  line("USE_LO_B", lo_b);
  line("USE_HI_B", hi_b);
  return s;
}

std::string bin(const std::string& program) { return std::string(NIMBO_BIN_DIR) + "/" + program; }

namespace {

// Reads from the descriptor's current offset, so the caller rewinds first. A read error ends the
// loop like end of file.
std::string slurp_fd(int fd) {
  std::string s;
  char buf[65536];
  ssize_t r;
  while ((r = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(r));
  return s;
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input) {
  // Standard input, output and error go through files so that no pipe can
  // fill up and block either side.
  char in_t[] = "/tmp/nimbo_in_XXXXXX", out_t[] = "/tmp/nimbo_out_XXXXXX", err_t[] = "/tmp/nimbo_err_XXXXXX";
  int in_fd = mkstemp(in_t), out_fd = mkstemp(out_t), err_fd = mkstemp(err_t);
  if (in_fd < 0 || out_fd < 0 || err_fd < 0) throw std::runtime_error("mkstemp failed");
  if (write(in_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    throw std::runtime_error("cannot write stdin file");
  // The child's descriptor shares this offset; without the rewind it would start behind the input
  // and see end of file at once.
  lseek(in_fd, 0, SEEK_SET);
  std::string path = program.find('/') == std::string::npos ? bin(program) : program;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(127);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  RunResult r;
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  // The child's writes moved the shared offsets to the end of its output.
  lseek(out_fd, 0, SEEK_SET);
  lseek(err_fd, 0, SEEK_SET);
  r.out = slurp_fd(out_fd);
  r.err = slurp_fd(err_fd);
  close(in_fd);
  close(out_fd);
  close(err_fd);
  unlink(in_t);
  unlink(out_t);
  unlink(err_t);
  return r;
}

std::string sh(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Called only after end of file: closing earlier could end a command still writing with SIGPIPE.
  const int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

bool has_hole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct stat sb;
  // The end of a file counts as a hole too: 4096 bytes of plain data give offset 4096, which is
  // not below the size.
  const bool hole = ::fstat(fd, &sb) == 0 && ::lseek(fd, 0, SEEK_HOLE) < sb.st_size;
  ::close(fd);
  return hole;
}

int64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t v = -1;
  // Extraction splits at blanks, so the key keeps its colon.
  while (io >> key >> v)
    if (key == "rchar:") return v;
  return -1;
}

}  // namespace testutil
