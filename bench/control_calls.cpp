// What a method call of the control costs: the first call of a control, which extracts the
// engine into a fresh temporary folder and loads it; the first call after an unload, which
// finds an identical engine file (compares it and loads it); and a call on an engine already
// loaded. Each figure is the median over repeated runs. The method is GetStatusMP3, one
// "bstatus" on the engine.
//
//   control_calls            31 runs of each; 31 batches of 10,000 loaded calls
//   control_calls --runs N   other counts
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "raved3/raved3.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The control asks nothing of the host during these calls.
class QuietHost : public raved3::HostServices {
 public:
  TimerId start_timer(int, std::function<void()>) override { return 1; }
  void stop_timer(TimerId) override {}
  void process_events() override {}
  void message_box(const std::string& title, const std::string& text) override {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  }
  bool open_url(const std::string&) override { return false; }
  void show_about() override {}
};

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double time_call(raved3::RAVED3& control) {
  const auto began = Clock::now();
  control.GetStatusMP3();
  return seconds_of(Clock::now() - began);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 31;
  constexpr int kBatch = 10'000;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: control_calls [--runs N]\n");
      return 2;
    }
  }
  if (runs < 1) runs = 1;

  const fs::path base = fs::temp_directory_path();
  QuietHost host;
  std::vector<double> fresh, reused;
  for (int run = 0; run < runs; ++run) {
    std::string folder = (base / "raved3-control-calls-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    setenv("TMPDIR", folder.c_str(), 1);
    try {
      {
        raved3::RAVED3 control(host);
        fresh.push_back(time_call(control));
      }  // unloads
      raved3::RAVED3 control(host);
      reused.push_back(time_call(control));
    } catch (const raved3::ControlError& e) {
      std::fprintf(stderr, "control_calls: %s\n", e.what());
      return 1;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  std::string folder = (base / "raved3-control-calls-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) return 1;
  setenv("TMPDIR", folder.c_str(), 1);
  std::vector<double> loaded;
  {
    raved3::RAVED3 control(host);
    control.GetStatusMP3();  // extracts and loads
    for (int run = 0; run < runs; ++run) {
      const auto began = Clock::now();
      for (int i = 0; i < kBatch; ++i) control.GetStatusMP3();
      loaded.push_back(seconds_of(Clock::now() - began) / kBatch);
    }
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);

  std::printf("first call, engine extracted and loaded  %9.3f ms  (median of %d)\n",
              median(fresh) * 1e3, runs);
  std::printf("first call, identical file reused        %9.3f ms  (median of %d)\n",
              median(reused) * 1e3, runs);
  std::printf("call on the loaded engine                %9.1f ns  (median of %d x %d)\n",
              median(loaded) * 1e9, runs, kBatch);
  return 0;
}
