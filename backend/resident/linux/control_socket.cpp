/*
 * Carries the command line's calls to the running client over a Unix socket, and implements both
 * ends of it. The server side checks or makes the folder, binds, and accepts connections on the
 * GLib main loop; each line received is decoded, handed to the handler, and answered on the
 * connection it came from. The client side runs the same folder, file and peer checks before it
 * hands out a descriptor. Connections are known by serial numbers rather than pointers, because an
 * answer may be ready long after its client has gone. State is touched on the main thread only, so
 * work from elsewhere is posted there.
 */
#include "control_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>

#include <glib-unix.h>

#include "app_id.hpp"
#include "limits.hpp"
#include "line_socket.hpp"
#include "window_process.hpp"

namespace tovu::resident {

namespace {

std::string sys_error(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// The folder must be a real folder of ours that nobody else can enter.
std::expected<void, std::string> check_folder(const std::filesystem::path& dir, bool create) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the folder's place fails the S_ISDIR test
  // below instead of leading elsewhere.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT || !create) return std::unexpected(sys_error(dir.string(), errno));
    // EEXIST means another process made the folder in between; the second lstat then examines
    // whatever is there now.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(sys_error(dir.string(), errno));
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(sys_error(dir.string(), errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid())
    return std::unexpected(dir.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  // 077 covers the group and other bits: 0755 & 077 is 055 and needs the chmod, while 0700 & 077
  // is 0 and passes.
  if ((st.st_mode & 077) != 0) {
    if (!create) return std::unexpected(dir.string() + " is open to other users");
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(sys_error(dir.string(), errno));
  }
  return {};
}

// The size test uses >= because the terminating zero must fit too: with Linux's 108-byte sun_path
// the longest path accepted is 107 bytes.
std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(addr.sun_path)) return std::unexpected(text + ": path too long for a socket");
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// A socket file of ours, or nothing there at all.
std::expected<bool, std::string> check_socket_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(sys_error(path.string(), errno));
  }
  if (st.st_uid != ::geteuid())
    return std::unexpected(path.string() + " belongs to another user (uid " + std::to_string(st.st_uid) +
                           "); remove it or ask its owner to");
  if (!S_ISSOCK(st.st_mode)) return std::unexpected(path.string() + " is in the way and is no socket");
  return true;
}

// On success the caller owns the descriptor. A refused connection means a socket file with nobody
// listening, and ENOENT a file that went away since it was checked; both count as no client
// running, other failures do not.
std::expected<int, ControlConnectError> connect_to(const std::filesystem::path& path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(ControlConnectError{.text = addr.error()});
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ControlConnectError{.text = sys_error("socket", errno)});
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(ControlConnectError{.no_client = err == ECONNREFUSED || err == ENOENT,
                                               .text = sys_error(path.string(), err)});
  }
  return fd;
}

// The kernel records these credentials when the connection is made, so the other process cannot
// state them itself. Works from either end of the connection; a failed query counts as a stranger.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred) &&
         cred.uid == ::geteuid();
}

}  // namespace

std::expected<std::filesystem::path, std::string> control_socket_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is refused like an empty one: it would resolve against the working directory,
  // and the client and the command line could then look in different places.
  if (!runtime || !*runtime || runtime[0] != '/')
    return std::unexpected(
        std::string("XDG_RUNTIME_DIR is not set: there is no place for the control socket"));
  return std::filesystem::path(runtime) / std::string(APP_IDENTIFIER) / "control.sock";
}

struct ControlServer::Impl {
  struct Client {
    std::unique_ptr<link::LineSocket> socket;
    // Handlers and late answers carry this number instead of a pointer; it is not given out twice,
    // so an answer cannot reach a newer client by mistake.
    std::uint64_t serial = 0;
  };

  std::filesystem::path path;
  Handle handle;
  int listen_fd = -1;
  guint source = 0;
  std::list<Client> clients;
  std::uint64_t next_serial = 0;
  // Posted tasks hold a weak reference to this flag and test it before they touch `this`, since
  // they may run after the server is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  Client* find(std::uint64_t serial) {
    for (auto& c : clients)
      if (c.serial == serial) return &c;
    return nullptr;
  }

  // Closed sockets are destroyed from the loop, never inside their own handler.
  void drop_later(std::uint64_t serial) {
    main_thread::post([alive = std::weak_ptr<bool>(this->alive), this, serial] {
      if (auto a = alive.lock(); a && *a)
        clients.remove_if([serial](const Client& c) { return c.serial == serial; });
    });
  }

  // Answers a line that does not decode at once, with a null id as no call id could be read from
  // it. A decoded call goes to the handler, which may settle later.
  void on_line(std::uint64_t serial, std::string_view line) {
    Client* client = find(serial);
    if (!client) return;
    auto call = decode_call(line);
    if (!call) {
      client->socket->send(answer_line(nullptr, std::unexpected(Json(call.error()))));
      return;
    }
    // Copied out first, because the call itself is moved into the handler.
    Json id = call->id;
    // The answer text is built on whichever thread settles; only the lookup and the send are
    // posted to the main thread. A client that left in the meantime is simply not found, and its
    // answer is dropped.
    handle(std::move(*call), [alive = std::weak_ptr<bool>(this->alive), this, serial, id](Outcome outcome) {
      main_thread::post([alive, this, serial, text = answer_line(id, outcome)] {
        auto a = alive.lock();
        if (!a || !*a) return;
        if (Client* c = find(serial)) c->socket->send(text);
      });
    });
  }

  void accept_one() {
    // accept4 does not pass on the listening socket's flags, so both are asked for again. A failed
    // accept is ignored, and the source stays installed for the next connection.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // The folder keeps others out; the kernel's word on the peer makes sure of it.
    if (!peer_is_us(fd)) {
      ::close(fd);
      return;
    }
    const std::uint64_t serial = ++next_serial;
    Client client;
    client.serial = serial;
    client.socket = std::make_unique<link::LineSocket>(
        fd, MAX_CALL_LINE,
        link::LineSocket::Handlers{
            .on_line = [this, serial](std::string_view line) { on_line(serial, line); },
            .on_overlong =
                [this, serial] {
                  if (Client* c = find(serial))
                    c->socket->send(answer_line(nullptr, std::unexpected(Json(LINE_TOO_LONG))));
                },
            .on_closed = [this, serial] { drop_later(serial); },
        });
    // A client that stops reading is let go rather than held in memory.
    client.socket->max_queued = 4 * 1024 * 1024;
    clients.push_back(std::move(client));
  }

  static gboolean on_accept(int, GIOCondition, gpointer self) {
    static_cast<Impl*>(self)->accept_one();
    return G_SOURCE_CONTINUE;
  }

  // Order matters: the flag falls first so that tasks already posted do nothing, and the source
  // goes before its descriptor is closed. The file is unlinked only if this object got as far as
  // binding it, so a failed start leaves another's socket alone.
  ~Impl() {
    *alive = false;
    if (source) g_source_remove(source);
    clients.clear();
    if (listen_fd >= 0) {
      ::close(listen_fd);
      ::unlink(path.c_str());
    }
  }
};

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the header because destroying the unique_ptr needs the complete
// Impl.
ControlServer::~ControlServer() = default;

// The checks run from the outside in: folder, then file, then whether anything answers there. Only
// after them is an old socket file removed, which bind needs, as it fails with EADDRINUSE on an
// existing path.
std::expected<std::unique_ptr<ControlServer>, std::string> ControlServer::listen(
    const std::filesystem::path& path, Handle handle) {
  if (auto dir = check_folder(path.parent_path(), true); !dir) return std::unexpected(dir.error());
  auto exists = check_socket_file(path);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    // A socket left by a client that crashed goes; one that still answers is another resident's.
    if (auto fd = connect_to(path)) {
      ::close(*fd);
      return std::unexpected(path.string() + ": another client already answers there");
    }
    ::unlink(path.c_str());
  }
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->handle = std::move(handle);
  // Non-blocking, so that a connection which vanishes between the wake-up and accept4 cannot stall
  // the main loop.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(sys_error("socket", errno));
  // Private from its first moment, whatever the folder's state.
  mode_t old = ::umask(0177);
  // The mask leaves 0777 & ~0177 = 0600 for the new socket file. It applies to the whole process,
  // hence its return to the old value straight after the bind.
  int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  int bind_errno = errno;
  ::umask(old);
  if (bound != 0) {
    ::close(fd);
    return std::unexpected(sys_error(path.string(), bind_errno));
  }
  // From here Impl owns the descriptor and the file, so the error return below cleans up both
  // through its destructor.
  impl->listen_fd = fd;
  if (::listen(fd, 16) != 0) return std::unexpected(sys_error(path.string(), errno));
  // The raw pointer stays good when the unique_ptr is moved into the server, as Impl itself does
  // not move; its destructor removes the source.
  impl->source = g_unix_fd_add(fd, G_IO_IN, &Impl::on_accept, impl.get());
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

void ControlServer::broadcast(std::string_view event, const Json& payload, std::int64_t at_ms) {
  if (impl_->clients.empty()) return;
  // Encoded once and shared by the whole loop. A socket that closes during a send is removed by a
  // later task, so the list does not change under the iteration.
  const std::string line = event_line(event, payload, at_ms);
  for (auto& c : impl_->clients)
    c.socket->send(line);
}

std::expected<int, ControlConnectError> connect_control(const std::filesystem::path& path) {
  if (auto dir = check_folder(path.parent_path(), false); !dir) {
    struct stat st {};
    // The folder check gives only a text, so a second lstat singles out the missing folder, which
    // means no client is running. A folder with the wrong owner or mode stays a plain error.
    bool missing = ::lstat(path.parent_path().c_str(), &st) != 0 && errno == ENOENT;
    return std::unexpected(ControlConnectError{.no_client = missing, .text = dir.error()});
  }
  auto exists = check_socket_file(path);
  if (!exists) return std::unexpected(ControlConnectError{.text = exists.error()});
  if (!*exists)
    return std::unexpected(ControlConnectError{.no_client = true, .text = path.string() + ": no socket"});
  auto fd = connect_to(path);
  if (!fd) return fd;
  // Checked before the descriptor is handed out, so no command is sent to another user's process.
  if (!peer_is_us(*fd)) {
    ::close(*fd);
    return std::unexpected(
        ControlConnectError{.text = path.string() + ": answered by another user's process"});
  }
  return fd;
}

}  // namespace tovu::resident
