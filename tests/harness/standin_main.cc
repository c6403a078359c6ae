// Stand-in for the controller's outside programs in end-to-end tests. It is
// installed as "python" (in the folder the namespace harness mounts over
// /usr/local/bin) and under a program's own path; it plays the program its
// path names, as a play file says:
//
//   /usr/local/kv742/standin/<file name of the program>   (absent: exit 0)
//     connect KIND   connect to the event interface on loopback as KIND (trying
//                    again for up to 30 s while it is refused) and keep every
//                    line received until the server closes
//     print TEXT     write TEXT and a line end to standard output
//     hang           wait until killed
//     exit N         end with status N
//
// Each start appends "<pid> <argv...>" to <name>.starts in the same folder,
// lines received go to <name>.lines. Nothing here leaves loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

const char* const kFolder = "/usr/local/kv742/standin/";
constexpr uint16_t kEventPort = 50070;

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void Append(const std::string& file, const std::string& text) {
  std::ofstream out(file, std::ios::app);
  out << text;
}

int Connect(const std::string& kind, const std::string& lines_file) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kEventPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The server may launch its programs before its event interface listens
  // (a slow machine widens that gap): like the real programs, keep trying
  // for a while instead of ending at the first refusal.
  int fd = -1;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    close(fd);
    if (std::chrono::steady_clock::now() >= give_up) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string hello = "CLIENT " + kind + "\n";
  if (write(fd, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) return 1;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) Append(lines_file, std::string(buf, static_cast<size_t>(n)));
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // "python <path>" plays the path; any other name plays itself.
  std::string program = argv[0];
  if (BaseName(program) == "python" && argc > 1) program = argv[1];
  const std::string name = BaseName(program);
  std::string start = std::to_string(getpid());
  for (int i = 0; i < argc; ++i) start += std::string(" ") + (i == 0 ? BaseName(argv[0]) : argv[i]);
  Append(kFolder + name + ".starts", start + "\n");

  std::ifstream play(kFolder + name);
  std::string line;
  while (std::getline(play, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    std::string rest;
    std::getline(words, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (verb == "connect") return Connect(rest, kFolder + name + ".lines");
    if (verb == "print") {
      std::printf("%s\n", rest.c_str());
      std::fflush(stdout);
    } else if (verb == "hang") {
      for (;;) pause();
    } else if (verb == "exit") {
      return std::atoi(rest.c_str());
    }
  }
  return 0;
}
