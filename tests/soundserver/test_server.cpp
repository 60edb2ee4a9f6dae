#include "test_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace quorvel::testing {

namespace {

std::string make_temp_directory(const char* prefix = "quorvel-server-") {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

const char* name(ServerKind kind) { return kind == ServerKind::PulseAudio ? "pulseaudio" : "pipewire"; }

TestServer::TestServer(ServerKind kind) : kind_(kind), directory_(make_temp_directory()) {
  try {
    restart();
  } catch (...) {
    // The script stopped what it had started; no destructor will run.
    std::filesystem::remove_all(directory_);
    throw;
  }
}

TestServer::~TestServer() {
  try {
    run("stop '" + directory_ + "'");
    std::filesystem::remove_all(directory_);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "TestServer: %s\n", e.what());
  }
}

void TestServer::kill() { run("kill '" + directory_ + "'"); }
void TestServer::freeze() { run("freeze '" + directory_ + "'"); }
void TestServer::thaw() { run("thaw '" + directory_ + "'"); }

void TestServer::restart() {
  run(std::string("start ") + name(kind_) + " '" + directory_ + "' " + std::to_string(getpid()));
  // Only when it changes: a restart keeps the address, and a monitor's
  // worker may be reading the environment meanwhile.
  const char* current = std::getenv("PULSE_SERVER");
  if (current == nullptr || address_ != current) setenv("PULSE_SERVER", address_.c_str(), 1);
}

// `arguments` with the directory in them.
void TestServer::run(const std::string& arguments) {
  const std::string line = "sh '" QUORVEL_SOUND_SERVER_SCRIPT "' " + arguments;
  FILE* out = popen(line.c_str(), "r");
  if (out == nullptr) throw std::runtime_error("cannot run " + line);
  std::array<char, 512> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), out) != nullptr) {
    std::string_view text(buffer.data());
    if (text.starts_with("PULSE_SERVER=")) {
      address_ = text.substr(13);
      while (!address_.empty() && address_.back() == '\n') address_.pop_back();
    }
  }
  if (pclose(out) != 0) throw std::runtime_error("failed: " + line);
}

NoServer::NoServer() {
  const char* value = std::getenv("PULSE_SERVER");
  had_value_ = value != nullptr;
  if (had_value_) saved_ = value;
  setenv("PULSE_SERVER", "unix:/nonexistent/quorvel-test/native", 1);
}

NoServer::~NoServer() {
  if (had_value_) {
    setenv("PULSE_SERVER", saved_.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

StandinApp::StandinApp(const std::string& binary, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment, const std::string& flatpak_app_id) {
  const std::string path = std::string(QUORVEL_STANDIN_DIR "/") + binary;
  std::vector<std::string> command{path};
  if (!flatpak_app_id.empty()) {
    sandbox_ = make_temp_directory("quorvel-flatpak-");
    for (const char* part : {"/upper", "/work", "/root"}) std::filesystem::create_directory(sandbox_ + part);
    std::ofstream(sandbox_ + "/upper/.flatpak-info") << "[Application]\nname=" << flatpak_app_id << "\n";
    // unshare and sh exec in turn, so the app keeps this process's pid. The
    // server's socket directory is bound in: a socket is not reached through
    // an overlay.
    const std::string root = sandbox_ + "/root";
    command = {"unshare", "-m", "sh", "-ec",
               "mount -t overlay overlay -o lowerdir=/,upperdir=" + sandbox_ + "/upper,workdir=" + sandbox_ + "/work " +
                   root + "\n"
                   "mount -t proc proc " + root + "/proc\n"
                   "mount --rbind /dev " + root + "/dev\n"
                   "socket_dir=${PULSE_SERVER#unix:}; socket_dir=${socket_dir%/*}\n"
                   "mount --bind \"$socket_dir\" \"" + root + "$socket_dir\"\n"
                   "exec chroot " + root + " \"$@\"",
               "sh", path};
  }
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& part : command) argv.push_back(part.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** variable = environ; *variable != nullptr; ++variable) envp.push_back(*variable);
  for (const auto& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);

  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);
  if (spawned != 0) {
    close(pipe_ends[0]);
    pid_ = -1;
    stop();
    throw std::runtime_error("cannot start " + path);
  }
  // Its "ready <ns>" line, within a bound: a server that never answers fails
  // the test instead of hanging it.
  std::string line;
  pollfd ready{pipe_ends[0], POLLIN, 0};
  char c = 0;
  while (line.find('\n') == std::string::npos && poll(&ready, 1, 10000) == 1 && read(pipe_ends[0], &c, 1) == 1) {
    line += c;
  }
  close(pipe_ends[0]);
  if (!line.starts_with("ready ")) {
    stop();
    throw std::runtime_error(binary + " did not open its streams");
  }
  opened_at_ = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(std::stoll(line.substr(6))));
}

StandinApp::~StandinApp() { stop(); }

void StandinApp::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Its mounts went with its namespace.
  if (!sandbox_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(sandbox_, ignored);
    sandbox_.clear();
  }
}

Browser::Browser(const std::string& program, const std::string& html) : directory_(make_temp_directory("quorvel-browser-")) {
  const std::string page = directory_ + "/page.html";
  const std::string profile = directory_ + "/profile";
  std::filesystem::create_directory(profile);
  std::ofstream(page) << html;
  std::vector<std::string> arguments;
  if (program == "firefox-esr") {
    std::ofstream(profile + "/user.js") << "user_pref(\"media.navigator.permission.disabled\", true);\n"
                                           "user_pref(\"media.navigator.streams.fake\", false);\n"
                                           "user_pref(\"media.autoplay.default\", 0);\n";
    arguments = {program, "--headless", "--no-remote", "--profile", profile, "file://" + page};
  } else {
    // Root needs --no-sandbox; the fake UI accepts the microphone prompt
    // while the audio still goes through the server.
    arguments = {program,
                 "--headless=new",
                 "--no-sandbox",
                 "--disable-gpu",
                 "--no-first-run",
                 "--disable-background-networking",
                 "--disable-component-update",
                 "--disable-sync",
                 "--user-data-dir=" + profile,
                 "--use-fake-ui-for-media-stream",
                 "--autoplay-policy=no-user-gesture-required",
                 "file://" + page};
  }
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Made before fork: the child of a threaded process may only call
  // async-signal-safe functions until it execs.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    setsid();
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
}

Browser::~Browser() {
  // Its helpers (renderers, the audio process) share its session.
  for (int round = 0; round < 50; ++round) {
    bool any = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto end_of_name = text.rfind(')');
      if (end_of_name == std::string::npos) continue;
      char state = 0;
      int parent = 0, group = 0, session = 0;
      if (std::sscanf(text.c_str() + end_of_name + 1, " %c %d %d %d", &state, &parent, &group, &session) != 4) continue;
      if (session != pid_ || state == 'Z') continue;
      ::kill(std::stoi(name), SIGKILL);
      any = true;
    }
    if (round == 0) waitpid(pid_, nullptr, 0);
    if (!any) break;
    usleep(20000);
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string stderr_of(const std::function<void()>& body) {
  std::fflush(stderr);
  FILE* capture = std::tmpfile();
  if (capture == nullptr) throw std::runtime_error("tmpfile failed");
  const int saved = dup(STDERR_FILENO);
  dup2(fileno(capture), STDERR_FILENO);
  body();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  std::rewind(capture);
  for (int c; (c = std::fgetc(capture)) != EOF;) text += static_cast<char>(c);
  std::fclose(capture);
  return text;
}

std::vector<std::string> meeting_streams() { return {"--record", "-", "--play", "-", "--tone", "440"}; }

}  // namespace quorvel::testing
