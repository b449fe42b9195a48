// Sessions: each start makes a Session that owns its player (and with it the output driver,
// the gain table and the status-line state), its message sink and its transport, and runs
// it on a thread of its own.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "engine.hpp"
#include "player/player.hpp"
#include "trace.hpp"

namespace raved3::engine {

namespace {

constexpr const char* kProgramName = "raved3e";  // the player's name in its messages
static_assert(std::char_traits<char>::length(kProgramName) == 7);

}  // namespace

class Session {
 public:
  Session(Engine& engine, std::uint64_t number)
      : sink_(engine.log(), number),
        transport_(engine, number),
        player_({sink_, transport_, engine.state, engine.dither, engine.published_device,
                 &engine.position}) {}

  SessionResult run(SessionArguments& args) {
    try {
      player_main(player_, args.argc, args.argv.data());
    } catch (const std::exception& e) {
      // Whatever escapes the player ends the session, never the host.
      player_.fail(Outcome::kEngineFailed, e.what());
    } catch (...) {
      player_.fail(Outcome::kEngineFailed, "unexpected failure");
    }
    return player_.result;
  }

 private:
  // The PlayerState's requests, and the engine's abort for this session.
  class SessionTransport : public StateTransport {
   public:
    SessionTransport(Engine& engine, std::uint64_t number)
        : StateTransport(engine.state), engine_(engine), number_(number) {}
    bool aborted() const override { return engine_.aborted(number_); }
    // The engine wakes it when the host changes the request: a release is taken at once,
    // and a held session does not poll.
    void wait_while_held(std::chrono::milliseconds) override { engine_.wait_while_held(); }
    std::optional<PositionRequest> take_position_request() override {
      return engine_.take_position_request(number_);
    }
    bool hosted() const override { return true; }
    bool position_requested() const override { return engine_.position_requested(number_); }
    std::optional<QueuedFile> next_queued(bool last) override {
      return engine_.next_queued(number_, last);
    }
    void queued_ended(std::uint32_t serial, std::int32_t outcome, const std::string& text) override {
      const std::lock_guard lock(engine_.seek_mutex_);
      engine_.record_queued(serial, outcome, text);
    }
    void file_opened(const char* path) override { engine_.set_session_file(path); }

   private:
    Engine& engine_;
    std::uint64_t number_;
  };

  SessionSink sink_;
  SessionTransport transport_;
  Player player_;
};

Engine::~Engine() {
  for (SessionThread& entry : threads_) {
    if (entry.ended->load())
      entry.thread.join();
    else
      entry.thread.detach();
  }
}

std::uint64_t Engine::latest_session() const {
  const std::lock_guard lock(count_mutex_);
  return sessions_started_;
}

// Joins the threads of ended sessions, so that unloading the engine waits for the last
// instructions of a session (after it cleared the status) to leave the library's code.
void Engine::reap_ended_sessions() {
  std::erase_if(threads_, [](SessionThread& entry) {
    if (!entry.ended->load()) return false;
    entry.thread.join();
    return true;
  });
}

void Engine::start_session(const char* a1, const char* a2, const char* a3, const char* a4,
                           std::int32_t count) {
  auto args = std::make_unique<SessionArguments>();
  std::strncpy(args->argvbuf[0].data(), kProgramName, kTextSize - 1);
  const char* texts[4] = {a1, a2, a3, a4};
  for (std::size_t i = 0; i < 4; ++i)
    if (texts[i] != nullptr) std::strncpy(args->argvbuf[i + 1].data(), texts[i], kTextSize - 1);
  for (std::size_t i = 0; i < 5; ++i) args->argv[i] = args->argvbuf[i].data();
  // Nothing at or beyond argv[argc] is read; keep the count within the vector.
  args->argc = count < 0 ? 0 : count > 5 ? 5 : count;

  const std::lock_guard lock(count_mutex_);
  reap_ended_sessions();
  if (sessions_pending_ > 0) trace("session waits for the previous one to end\n");
  const std::uint64_t number = ++sessions_started_;
  try {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    threads_.reserve(threads_.size() + 1);  // no throw after the thread starts
    std::thread thread(&Engine::run_session, this, std::move(args), number, ended);
    threads_.push_back({std::move(thread), ended});
    ++sessions_pending_;
    store(state.status, 1);
  } catch (const std::exception& e) {
    // No thread, no session: say so, and let the status tell the truth.
    trace("cannot start the session thread: %s\n", e.what());
    log_.set_result(number,
                    {Outcome::kEngineFailed, std::string("cannot start the session: ") + e.what()});
    if (sessions_pending_ == 0) store(state.status, 0);
  }
}

void Engine::run_session(std::unique_ptr<SessionArguments> args, std::uint64_t number,
                         std::shared_ptr<std::atomic<bool>> ended) {
  trace("DLL_THREAD_ATTACH \n");
  {
    const std::lock_guard lock(session_mutex_);
    {
      // A request placed while no session ran is this session's to take, and ends with it.
      const std::lock_guard seek_lock(seek_mutex_);
      // The marks are the running session's: cleared before it counts as running.
      position.clear();
      running_session_.store(number);
      if (seek_owner_ == 0 && load(state.seek) != 0) seek_owner_ = number;
      if (position_request_ && position_owner_ == 0) {
        position_owner_ = number;
        position.seek_placed(position_request_->serial, position_request_->value,
                             position_request_->in_samples);
      }
      for (QueueEntry& entry : queue_)
        if (entry.owner == 0) entry.owner = number;
    }
    SessionResult result;
    {
      // The session and its sink end here, so that its last lines are in the log before
      // its result and before the status falls.
      auto session = std::make_unique<Session>(*this, number);
      result = session->run(*args);
    }
    set_session_file(nullptr);
    running_session_.store(0);
    {
      // A seek request placed during this session and never taken ends with it.
      const std::lock_guard seek_lock(seek_mutex_);
      if (seek_owner_ == number) {
        store(state.seek, 0);
        seek_owner_ = 0;
      }
      if (position_request_ && position_owner_ == number) {
        position_request_.reset();
        position_pending_.store(false);
      }
      // Files queued for this session that it never reached end with it.
      queue_closed_through_ = std::max(queue_closed_through_, number);
      std::erase_if(queue_, [&](const QueueEntry& entry) {
        if (entry.owner != number) return false;
        record_queued(entry.file.serial, std::int32_t(Outcome::kClosed),
                      entry.file.path + ": not played, the session ended");
        return true;
      });
    }
    log_.set_result(number, std::move(result));
  }
  session_ended(*ended);
  {
    const std::lock_guard lock(notify_mutex_);
    if (end_notify_ != nullptr) end_notify_(end_notify_user_);
  }
  trace("DLL_THREAD_DETACH \n");
}

void Engine::set_end_notify(EndNotify notify, void* user) {
  const std::lock_guard lock(notify_mutex_);
  end_notify_ = notify;
  end_notify_user_ = user;
}

// The fall of the status publishes all the session did: a caller that reads 0 may read its
// output, start the next one or unload the engine. The ended mark is set under the same lock
// that the joining side holds, so a session marked ended never waits for that lock again.
void Engine::session_ended(std::atomic<bool>& ended) {
  const std::lock_guard lock(count_mutex_);
  ended.store(true);
  if (--sessions_pending_ == 0) state.status.store(0, std::memory_order_release);
}

}  // namespace raved3::engine
