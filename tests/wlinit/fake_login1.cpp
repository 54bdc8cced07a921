// Stand-in for logind's Manager object on a test bus. It answers Inhibit with the write end of a
// pipe, as logind does, and keeps the read end: end-of-file there means the caller closed its
// lock descriptor. Everything it sees goes to a log file, one line each:
//   ready                                  the service name is owned
//   inhibit WHAT|WHO|WHY|MODE              one Inhibit call and its four string arguments
//   at-inhibit PATH present|absent         each watched path when the lock was granted
//   held-with PATH                         a watched path was seen while the lock was held
//   released                               the lock's descriptor was closed by every holder
//   at-release PATH present|absent         each watched path when that happened
// Usage: fake-login1 ADDRESS LOG [--no-fd] [--watch PATH]...
//   --no-fd  answer with a string instead of a descriptor
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QSet>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <cstdio>
#include <string>

namespace {

struct Options {
  QString address;
  QString log;
  bool no_fd = false;
  QStringList watch;
};

class Log {
 public:
  explicit Log(const QString& path) : file_(std::fopen(path.toLocal8Bit().constData(), "a")) {}
  ~Log() {
    if (file_) std::fclose(file_);
  }
  void line(const QString& text) {
    if (!file_) return;
    std::fprintf(file_, "%s\n", text.toLocal8Bit().constData());
    std::fflush(file_);
  }

 private:
  FILE* file_;
};

bool present(const QString& path) {
  struct stat st;
  return ::lstat(path.toLocal8Bit().constData(), &st) == 0;
}

class Manager : public QDBusVirtualObject {
 public:
  Manager(const Options& options, Log& log) : options_(options), log_(log) {
    poll_.setInterval(1);
    QObject::connect(&poll_, &QTimer::timeout, [this] { poll(); });
  }

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != QLatin1String("org.freedesktop.login1.Manager") ||
        message.member() != QLatin1String("Inhibit")) {
      return false;
    }
    QStringList args;
    for (const QVariant& arg : message.arguments()) args << arg.toString();
    log_.line(QStringLiteral("inhibit ") + args.join(QLatin1Char('|')));
    snapshot(QStringLiteral("at-inhibit"));
    if (options_.no_fd) {
      connection.send(message.createReply(QStringLiteral("no descriptor")));
      return true;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      connection.send(message.createErrorReply(QDBusError::Failed, QStringLiteral("pipe")));
      return true;
    }
    // The reply carries a duplicate; our copy of the write end must go, or EOF never comes.
    QDBusUnixFileDescriptor lock(fds[1]);
    ::close(fds[1]);
    auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, this);
    QObject::connect(notifier, &QSocketNotifier::activated, [this, notifier, fd = fds[0]] {
      char byte;
      if (::read(fd, &byte, 1) > 0) return;
      notifier->setEnabled(false);
      log_.line(QStringLiteral("released"));
      snapshot(QStringLiteral("at-release"));
      if (--held_ == 0) poll_.stop();
    });
    ++held_;
    poll_.start();
    connection.send(message.createReply(QVariant::fromValue(lock)));
    return true;
  }

 private:
  void snapshot(const QString& when) {
    for (const QString& path : options_.watch) {
      log_.line(when + QLatin1Char(' ') + path +
                (present(path) ? QStringLiteral(" present") : QStringLiteral(" absent")));
    }
  }

  void poll() {
    for (const QString& path : options_.watch) {
      if (!seen_.contains(path) && present(path)) {
        seen_.insert(path);
        log_.line(QStringLiteral("held-with ") + path);
      }
    }
  }

  const Options& options_;
  Log& log_;
  QTimer poll_;
  QSet<QString> seen_;
  int held_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments();
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: fake-login1 ADDRESS LOG [--no-fd] [--watch PATH]...\n");
    return 2;
  }
  Options options;
  options.address = args[1];
  options.log = args[2];
  for (int i = 3; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--no-fd")) {
      options.no_fd = true;
    } else if (args[i] == QLatin1String("--watch") && i + 1 < args.size()) {
      options.watch << args[++i];
    }
  }
  Log log(options.log);
  QDBusConnection bus = QDBusConnection::connectToBus(options.address, QStringLiteral("bus"));
  Manager manager(options, log);
  if (!bus.isConnected() ||
      !bus.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &manager) ||
      !bus.registerService(QStringLiteral("org.freedesktop.login1"))) {
    std::fprintf(stderr, "fake-login1: %s\n", bus.lastError().message().toLocal8Bit().constData());
    return 1;
  }
  log.line(QStringLiteral("ready"));
  return app.exec();
}
