// The process object's shutdown inhibitor, held while the service rewrites the whitelist: logind
// keeps the lock for as long as the descriptor it handed out stays open.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusUnixFileDescriptor>
#include <QVariant>

#include "util/report.hpp"
#include "wlinit/inhibitor_lock.hpp"
#include "wlinit/whlist_init_proc.hpp"

namespace wlinit {
namespace {

void register_types() {
  static const bool registered = [] {
    qRegisterMetaType<QDBusUnixFileDescriptor>();
    qRegisterMetaType<QDBusArgument>();
    return true;
  }();
  (void)registered;
}

// The descriptor of the reply's first argument, or an empty one.
QDBusUnixFileDescriptor reply_descriptor(const QDBusMessage& reply) {
  const QList<QVariant> args = reply.arguments();
  if (args.isEmpty()) return {};
  const QVariant& first = args.first();
  if (first.userType() == qMetaTypeId<QDBusUnixFileDescriptor>()) {
    return first.value<QDBusUnixFileDescriptor>();
  }
  if (first.userType() == qMetaTypeId<QDBusArgument>()) {
    const QDBusArgument arg = first.value<QDBusArgument>();
    // Demarshalling another type than a descriptor would read garbage.
    if (arg.currentSignature() != QLatin1String("h")) return {};
    QDBusUnixFileDescriptor fd;
    arg >> fd;
    return fd;
  }
  return {};
}

}  // namespace

bool HalvoWhlistInitProc::inhibit_lock(const QString& what, const QString& who, const QString& why,
                                       const QString& mode) {
  register_types();
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
  call << what << who << why << mode;
  QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, -1);
  if (reply.type() != QDBusMessage::ReplyMessage) {
    util::report(util::Kind::debug, "inhibit faile!");
    return false;
  }
  inhibitor_->fd = reply_descriptor(reply);
  util::report(util::Kind::debug, "inhibit success!");
  return true;
}

int HalvoWhlistInitProc::inhibit_shutdown() {
  return inhibit_lock(QStringLiteral("shutdown"), QStringLiteral("halvo-wlinit"),
                      QStringLiteral("whlist init"), QStringLiteral("block"))
             ? 0
             : -1;
}

int HalvoWhlistInitProc::uninhibit_shutdown() {
  if (!inhibitor_->fd.isValid()) return 0;
  util::report(util::Kind::debug, "uninhibit success!");
  inhibitor_->fd = QDBusUnixFileDescriptor();
  return 0;
}

}  // namespace wlinit
