#include "support/sound_server.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

namespace raved3::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void write_text(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  write_file(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The last lines of a log, to tell why a server did not start.
std::string tail_of(const std::string& path) {
  std::error_code ignored;
  if (!fs::exists(path, ignored)) return "";
  const std::string text = read_text(path);
  std::size_t from = text.size();
  for (int lines = 0; lines < 6 && from > 0; ++lines) from = text.rfind('\n', from - 1);
  return text.substr(from == std::string::npos ? 0 : from);
}

// PipeWire's graph at the rate the tests play and record, so that no resampler stands
// between a stream and the monitor; and the null sink, the only sink and so the default.
constexpr std::string_view kPipeWireConf = R"(context.properties = {
    default.clock.rate = 44100
    default.clock.allowed-rates = [ 44100 ]
}
context.objects = [
    { factory = adapter
        args = {
            factory.name = support.null-audio-sink
            node.name = raved3_test
            node.description = "raved3 test sink"
            media.class = Audio/Sink
            audio.rate = 44100
            audio.position = [ FL FR ]
            object.linger = true
        }
    }
]
)";
// WirePlumber as Debian ships it, but for the machine's own devices: sound cards, cameras
// and Bluetooth are left alone.
constexpr std::string_view kWirePlumberMain = R"(alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
)";
constexpr std::string_view kWirePlumberBluetooth = "bluez_monitor.enabled = false\n";

}  // namespace

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string candidate = dirs.substr(at, end - at) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return std::nullopt;
}

Background::Background(const std::string& program, std::vector<std::string> argv,
                       const std::string& out, const std::string& err, const EnvChanges& env) {
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<std::string> entries = environment_with(env);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Opened here, so that they exist once the constructor returns.
  const int fds[] = {open("/dev/null", O_RDONLY | O_CLOEXEC),
                     open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644),
                     open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  const auto close_all = [&] {
    for (const int fd : fds)
      if (fd != -1) close(fd);
  };
  if (std::find(std::begin(fds), std::end(fds), -1) != std::end(fds)) {
    const std::string reason = std::strerror(errno);
    close_all();
    throw std::runtime_error("cannot start " + program + ": " + reason);
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // The child: only calls that are safe between fork and exec. The death signal comes when
    // the thread that started it ends, which is the test's own.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) == -1 || getppid() != parent) _exit(127);
    for (int fd = 0; fd < 3; ++fd)
      if (dup2(fds[fd], fd) == -1) _exit(127);
    execve(program.c_str(), args.data(), envp.data());
    _exit(127);
  }
  const int forked = errno;
  close_all();
  if (pid_ == -1)
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(forked));
}

void Background::stop(int signal) {
  if (pid_ <= 0) return;
  kill(pid_, signal);
  const auto limit = Clock::now() + 5s;
  int status = 0;
  for (pid_t got; (got = waitpid(pid_, &status, WNOHANG)) != pid_;) {
    if (got == -1 && errno != EINTR) break;
    if (Clock::now() > limit) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid_ = 0;
}

bool Background::running() const {
  if (pid_ <= 0) return false;
  siginfo_t info{};
  // Looks without reaping, so that stop() still finds the child.
  return waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

SoundServerKind sound_server_kind() {
  const char* name = std::getenv("RAVED3_TEST_SOUND_SERVER");
  if (name == nullptr || std::string_view(name) == "pulseaudio")
    return SoundServerKind::kPulseAudio;
  if (std::string_view(name) == "pipewire") return SoundServerKind::kPipeWire;
  throw std::runtime_error(std::string("RAVED3_TEST_SOUND_SERVER is '") + name +
                           "', not pulseaudio or pipewire");
}

SoundServer::SoundServer(SoundServerKind kind)
    : kind_(kind),
      env_({{"PULSE_SERVER", "unix:" + dir_.file("pulse/native")},
            {"PULSE_CLIENTCONFIG", dir_.file("client.conf")},
            {"PULSE_COOKIE", dir_.file("cookie")},
            {"SDL_AUDIODRIVER", "pulseaudio"}}) {
  recorder_ = find_program("parec").value_or("");
  write_text(dir_.file("client.conf"), "autospawn = no\n");  // no client starts a server of its own
  fs::create_directories(dir_.file("home"));
  fs::create_directories(dir_.file("pulse"));
  if (kind_ == SoundServerKind::kPulseAudio)
    start_pulseaudio();
  else
    start_pipewire();
}

SoundServer::~SoundServer() {
  while (!processes_.empty()) processes_.pop_back();  // the last started first
}

void SoundServer::kill_server() { server_process_->stop(SIGKILL); }

EnvChanges SoundServer::daemon_environment() const {
  EnvChanges env{{"XDG_RUNTIME_DIR", dir_.path()},
                 {"HOME", dir_.file("home")},
                 {"XDG_CONFIG_HOME", dir_.file("config")},
                 {"XDG_STATE_HOME", dir_.file("state")},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.file("bus")}};
  // Nothing of a desktop session the tests may run in.
  for (const char* name :
       {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR",
        "PIPEWIRE_CONFIG_DIR", "PIPEWIRE_CONFIG_NAME", "DISPLAY", "WAYLAND_DISPLAY"})
    env.emplace(name, std::nullopt);
  return env;
}

// A daemon that loads no configuration script (-n), only the null sink and its socket, and
// never exits while idle.
void SoundServer::start_pulseaudio() {
  const auto daemon = find_program("pulseaudio");
  const auto pactl = find_program("pactl");
  if (!daemon || !pactl || recorder_.empty()) {
    missing_ = "pulseaudio, pactl and parec are needed (scripts/install-deps installs them)";
    return;
  }
  processes_.push_back(std::make_unique<Background>(
      *daemon,
      std::vector<std::string>{
          "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
          "--disallow-exit", "-L",
          std::string("module-null-sink sink_name=") + kSink +
              " rate=44100 channels=2 format=s16le",
          "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + dir_.file("pulse/native")},
      "/dev/null", dir_.file("pulseaudio.log"), daemon_environment()));
  server_process_ = processes_.back().get();
  wait_for_sink(*pactl);
}

// PipeWire, WirePlumber and pipewire-pulse with Debian's configuration and two additions of
// ours (the files above), on a session bus of their own, which WirePlumber needs.
void SoundServer::start_pipewire() {
  std::vector<std::string> paths;
  for (const char* name : {"dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "pactl"}) {
    const auto path = find_program(name);
    if (!path || recorder_.empty()) {
      missing_ =
          "dbus-daemon, pipewire, wireplumber, pipewire-pulse, pactl and parec are needed "
          "(scripts/install-deps installs them)";
      return;
    }
    paths.push_back(*path);
  }
  write_text(dir_.file("config/pipewire/pipewire.conf.d/raved3-test.conf"), kPipeWireConf);
  if (const char* quantum = std::getenv("RAVED3_TEST_PIPEWIRE_MIN_QUANTUM"))
    write_text(dir_.file("config/pipewire/pipewire.conf.d/raved3-test-quantum.conf"),
               "context.properties = { default.clock.min-quantum = " +
                   std::to_string(std::stoul(quantum)) + " }\n");
  write_text(dir_.file("config/wireplumber/main.lua.d/51-raved3-test.lua"), kWirePlumberMain);
  write_text(dir_.file("config/wireplumber/bluetooth.lua.d/51-raved3-test.lua"),
             kWirePlumberBluetooth);
  const EnvChanges env = daemon_environment();
  const auto start = [&](std::size_t program, std::vector<std::string> argv) {
    const std::string log = dir_.file(argv[0] + ".log");
    processes_.push_back(
        std::make_unique<Background>(paths[program], std::move(argv), "/dev/null", log, env));
  };
  const auto appears = [&](const std::string& socket) {
    return wait_until([&] { return fs::exists(socket) || !processes_.back()->running(); }, 20s) &&
           processes_.back()->running();
  };
  start(0, {"dbus-daemon", "--session", "--nofork", "--nopidfile",
            "--address=unix:path=" + dir_.file("bus")});
  if (!appears(dir_.file("bus"))) throw std::runtime_error("the test's session bus did not start");
  start(1, {"pipewire"});
  server_process_ = processes_.back().get();
  if (!appears(dir_.file("pipewire-0")))
    throw std::runtime_error("the test's PipeWire did not start:" +
                             tail_of(dir_.file("pipewire.log")));
  start(2, {"wireplumber"});
  start(3, {"pipewire-pulse"});
  wait_for_sink(paths[4]);
}

void SoundServer::wait_for_sink(const std::string& pactl) {
  // Under load the server's programs take their time.
  const auto until = Clock::now() + 20s;
  while (Clock::now() < until) {
    const bool all_running = std::all_of(processes_.begin(), processes_.end(),
                                         [](const auto& p) { return p->running(); });
    if (!all_running) break;
    const RunResult answer = spawn(pactl, {"pactl", "get-default-sink"});
    if (answer.status == 0 && answer.out == std::string(kSink) + "\n") return;
    std::this_thread::sleep_for(50ms);
  }
  std::string logs;
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    if (entry.path().extension() == ".log")
      logs += "\n" + entry.path().filename().string() + ":" + tail_of(entry.path().string());
  throw std::runtime_error(std::string("the test's sound server did not offer its sink ") + kSink +
                           logs);
}

SoundServer::Recording::Recording(const SoundServer& server)
    : path_(server.file("recording.raw")),
      recorder_(server.recorder_,
                {"parec", "-d", std::string(kSink) + ".monitor", "--format=s16le", "--rate=44100",
                 "--channels=2", "--raw", "--latency-msec=10"},
                path_) {
  // A new server's monitor starts some time after its recorder: wait for it.
  EXPECT_TRUE(wait_until([&] { return fs::file_size(path_) > 0; }, 5s));
}

std::vector<std::uint8_t> SoundServer::Recording::stop() {
  std::this_thread::sleep_for(200ms);  // what the sink plays last reaches the monitor
  recorder_.stop(SIGTERM);
  return bytes();
}

}  // namespace raved3::test
