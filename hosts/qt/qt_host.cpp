// The host services over Qt 6: the control's timer, event processing, message box,
// addresses and About box.

#include "raved3/qt.hpp"

#include "control/about_texts.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <string_view>

namespace raved3::qt {

namespace {

// While the About box is up the Qt windows take no input, as under any modal dialog; they
// still paint and their timers run.
class DropUserInput : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::Wheel:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::Shortcut:
      case QEvent::ShortcutOverride:
      case QEvent::ContextMenu:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd: return true;
      default: return QObject::eventFilter(watched, event);
    }
  }
};

}  // namespace

// The services the library's C functions hand out (raved3_qt_host_services).
class Host final : public HostServices {
 public:
  explicit Host(QWidget* dialog_parent);
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  TimerId start_timer(int interval_ms, std::function<void()> tick) override;
  void stop_timer(TimerId id) override;
  void process_events() override;
  void message_box(const std::string& title, const std::string& text) override;
  bool open_url(const std::string& url) override;
  void show_about() override;
  void wake(TimerId id) override;
  void set_dialog_parent(QWidget* parent);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct Host::State {
  struct Timer {
    QTimer* qtimer = nullptr;  // a child of owner
    std::function<void()> tick;
    // A tick does not run again inside itself. Qt's own timers do not nest either, but Qt
    // does not promise it.
    bool running = false;
    bool woken = false;  // a wake came while the tick ran: it runs once more after
  };
  QObject owner;  // parent of the timers: they go with the host
  std::map<TimerId, std::shared_ptr<Timer>> timers;
  TimerId next_id = 1;
  QPointer<QWidget> dialog_parent;

  // By value: the tick may stop the timer, which drops the host's own reference.
  void run(const std::shared_ptr<Timer> timer) {
    struct Running {
      bool& flag;
      explicit Running(bool& flag) : flag(flag) { flag = true; }
      ~Running() { flag = false; }
    };
    {
      const Running running(timer->running);
      const auto tick = timer->tick;  // the tick may stop its own timer and free the control
      tick();
    }
    if (timer->woken && timer->qtimer != nullptr) {
      timer->woken = false;
      QTimer::singleShot(0, &owner, [this, timer] { woken(timer); });
    }
  }

  // A wake, on the host's thread: the tick runs now and its period starts again.
  void woken(const std::shared_ptr<Timer> timer) {
    if (timer->qtimer == nullptr) return;  // stopped meanwhile
    if (timer->running) {
      timer->woken = true;
      return;
    }
    timer->qtimer->start();
    run(timer);
  }
};

Host::Host(QWidget* dialog_parent) : state_(std::make_unique<State>()) {
  state_->dialog_parent = dialog_parent;
}

Host::~Host() = default;

void Host::set_dialog_parent(QWidget* parent) { state_->dialog_parent = parent; }

HostServices::TimerId Host::start_timer(int interval_ms, std::function<void()> tick) {
  auto timer = std::make_shared<State::Timer>();
  timer->tick = std::move(tick);
  timer->qtimer = new QTimer(&state_->owner);
  // Coarse timers may come 5 % early or late; the control's 100 ms deserve better.
  timer->qtimer->setTimerType(Qt::PreciseTimer);
  timer->qtimer->setInterval(interval_ms > 0 ? interval_ms : 1);
  QObject::connect(timer->qtimer, &QTimer::timeout, timer->qtimer, [state = state_.get(), timer] {
    if (!timer->running) state->run(timer);
  });
  timer->qtimer->start();
  const TimerId id = state_->next_id++;
  state_->timers.emplace(id, std::move(timer));
  return id;
}

// Posted to the host's thread, where the timers live; a host gone meanwhile takes the
// posted call with its owner object.
void Host::wake(TimerId id) {
  State* const state = state_.get();
  QMetaObject::invokeMethod(
      &state->owner,
      [state, id] {
        const auto found = state->timers.find(id);
        if (found != state->timers.end()) state->woken(found->second);
      },
      Qt::QueuedConnection);
}

void Host::stop_timer(TimerId id) {
  const auto found = state_->timers.find(id);
  if (found == state_->timers.end()) return;
  const std::shared_ptr<State::Timer> timer = found->second;
  state_->timers.erase(found);
  timer->qtimer->stop();
  // A timer stopped from inside its own tick is still delivering its timeout.
  if (timer->running)
    timer->qtimer->deleteLater();
  else
    delete timer->qtimer;
  timer->qtimer = nullptr;
}

void Host::process_events() { QCoreApplication::processEvents(); }

void Host::message_box(const std::string& title, const std::string& text) {
  // Widgets only exist in a QApplication, and only on its own thread.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr &&
      QThread::currentThread() == QCoreApplication::instance()->thread()) {
    QMessageBox box(QMessageBox::Information, QString::fromStdString(title),
                    QString::fromStdString(text), QMessageBox::Ok, state_->dialog_parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return;
  }
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

bool Host::open_url(const std::string& url) {
  // Without a QGuiApplication Qt has no desktop services to ask.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return false;
  return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// The About box's rich text: the control's texts, each escaped, with its two links.
QString about_text() {
  using T = control::AboutTexts;
  auto link = [](std::string_view url, std::string_view text) {
    return QString("<a href=\"%1\">%2</a>").arg(qs(url).toHtmlEscaped(), qs(text).toHtmlEscaped());
  };
  return QString("<h3>%1</h3><p>%2<br>%3</p><p>%4</p><p>%5</p>")
      .arg(qs(T::kMaker).toHtmlEscaped(), link(T::kHomePage, T::kHomePage),
           link(T::kMailto, T::kContactAddress), qs(T::kDescription).trimmed().toHtmlEscaped(),
           qs(T::kCopyright).toHtmlEscaped());
}

}  // namespace

void Host::show_about() {
  // Widgets only exist in a QApplication, and only on its own thread: elsewhere the control's
  // own window, with the Qt windows' input held off as a modal dialog would.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr ||
      QThread::currentThread() != QCoreApplication::instance()->thread()) {
    DropUserInput modal;
    QCoreApplication* app = QCoreApplication::instance();
    if (app != nullptr) app->installEventFilter(&modal);
    ShowAboutWindow(*this);  // the filter leaves with modal, even if this throws
    return;
  }
  // Qt's message box, as QMessageBox::about lays it out, modal to the dialog parent; its
  // timers (the control's among them) run on in exec's loop.
  QMessageBox box(QMessageBox::NoIcon, qs(control::AboutTexts::kCaption), about_text(),
                  QMessageBox::Close, state_->dialog_parent);
  box.setTextFormat(Qt::RichText);
  const QIcon icon = QApplication::windowIcon();
  if (!icon.isNull()) box.setIconPixmap(icon.pixmap(64, 64));
  // The links open through this host, as the control's Goto_DAVEvevuded does.
  for (QLabel* label : box.findChildren<QLabel*>()) {
    label->setOpenExternalLinks(false);
    QObject::connect(label, &QLabel::linkActivated, &box,
                     [this](const QString& url) { open_url(url.toStdString()); });
  }
  box.exec();
}

}  // namespace raved3::qt

struct raved3_qt_host {
  explicit raved3_qt_host(QWidget* dialog_parent) : host(dialog_parent) {}
  raved3::qt::Host host;
};

extern "C" {

raved3_qt_host* raved3_qt_host_new(QWidget* dialog_parent) {
  try {
    return new raved3_qt_host(dialog_parent);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void raved3_qt_host_free(raved3_qt_host* host) { delete host; }
raved3_host* raved3_qt_host_services(raved3_qt_host* host) {
  return host != nullptr ? host->host.c_host() : nullptr;
}
void raved3_qt_host_set_dialog_parent(raved3_qt_host* host, QWidget* parent) {
  if (host != nullptr) host->host.set_dialog_parent(parent);
}

}  // extern "C"
