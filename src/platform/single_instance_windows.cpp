// The session's one launcher on Windows: a named mutex in the logon session's namespace
// (Local\) marks the running launcher for as long as its handle is open, and a message-mode
// named pipe beside it, open to the same user alone, carries a later start's request to show.
// Both names carry a digest of the instance directory, so that another user's or another
// directory's launcher never meets this one; the pipe's name also carries the session, since
// pipes are seen machine-wide.
#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cwctype>
#include <string>
#include <thread>
#include <utility>

#include "platform/account_windows.h"
#include "platform/dirs.h"
#include "platform/log.h"
#include "platform/single_instance.h"
#include "platform/text_windows.h"
#include "platform/unique_handle_windows.h"

namespace trovela {
namespace {

using win::UniqueHandle;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long the listener waits for a connected peer's request (and its close) before it drops it.
constexpr DWORD kRequestTimeoutMs = 1000;
// The pipe's buffers: a request or an answer is a few bytes.
constexpr DWORD kPipeBuffer = 64;

std::string last_error_text(const char* step) {
  return std::string(step) + ": " + win::error_text(GetLastError());
}

// FNV-1a over the directory's path, case folded as the file system folds it: a short digest
// that names the mutex and the pipe of that directory.
std::wstring digest(const fs::path& dir) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const wchar_t c : dir.lexically_normal().wstring()) {
    hash ^= static_cast<std::uint64_t>(std::towlower(c));
    hash *= 1099511628211ULL;
  }
  wchar_t text[17];
  swprintf(text, 17, L"%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::wstring mutex_name(const fs::path& dir) { return L"Local\\trovela-" + digest(dir); }

std::wstring pipe_name(const fs::path& dir) {
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return L"\\\\.\\pipe\\trovela-" + std::to_wstring(session) + L"-" + digest(dir);
}

// A protected access list for the pipe: the current user and the system account alone.
class PipeSecurity {
 public:
  PipeSecurity() {
    const std::wstring sid = win::current_user_sid();
    if (sid.empty()) return;
    const std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;" + sid + L")";
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                             &_descriptor, nullptr)) {
      _attributes.nLength = sizeof _attributes;
      _attributes.lpSecurityDescriptor = _descriptor;
      _attributes.bInheritHandle = FALSE;
    }
  }
  PipeSecurity(const PipeSecurity&) = delete;
  PipeSecurity& operator=(const PipeSecurity&) = delete;
  ~PipeSecurity() {
    if (_descriptor) LocalFree(_descriptor);
  }
  // Null when the list could not be made: then the pipe is not created at all.
  SECURITY_ATTRIBUTES* attributes() { return _descriptor ? &_attributes : nullptr; }

 private:
  PSECURITY_DESCRIPTOR _descriptor = nullptr;
  SECURITY_ATTRIBUTES _attributes{};
};

// Waits for an overlapped operation on `handle` until it completes, `stop` is set (if given)
// or `timeout_ms` passes; an operation that did not complete is cancelled before this returns,
// so `overlapped` and the buffer may go. True when it completed successfully; `bytes` then
// holds its count and `error` stays 0, else `error` is the failure's code.
bool finish(HANDLE handle, OVERLAPPED& overlapped, BOOL started, HANDLE stop, DWORD timeout_ms,
            DWORD& bytes, DWORD& error) {
  error = 0;
  bytes = 0;
  if (!started) {
    error = GetLastError();
    if (error != ERROR_IO_PENDING) return false;
    error = 0;
    HANDLE events[2] = {overlapped.hEvent, stop};
    const DWORD count = stop ? 2 : 1;
    const DWORD woke = WaitForMultipleObjects(count, events, FALSE, timeout_ms);
    if (woke != WAIT_OBJECT_0) {
      CancelIoEx(handle, &overlapped);
      GetOverlappedResult(handle, &overlapped, &bytes, TRUE);
      error = woke == WAIT_OBJECT_0 + 1 ? ERROR_CANCELLED : WAIT_TIMEOUT;
      return false;
    }
  }
  if (!GetOverlappedResult(handle, &overlapped, &bytes, FALSE)) {
    error = GetLastError();
    return false;
  }
  return true;
}

// One message of at most `limit` bytes; a longer one is no message of ours (ERROR_MORE_DATA).
bool read_message(HANDLE pipe, HANDLE event, HANDLE stop, std::size_t limit, DWORD timeout_ms,
                  std::string& message, DWORD& error) {
  std::string buffer(limit, '\0');
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  ResetEvent(event);
  DWORD bytes = 0;
  const BOOL started =
      ReadFile(pipe, buffer.data(), static_cast<DWORD>(limit), nullptr, &overlapped);
  if (!finish(pipe, overlapped, started, stop, timeout_ms, bytes, error)) return false;
  message.assign(buffer.data(), bytes);
  return true;
}

bool write_message(HANDLE pipe, HANDLE event, HANDLE stop, std::string_view message,
                   DWORD timeout_ms) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  ResetEvent(event);
  DWORD bytes = 0;
  DWORD error = 0;
  const BOOL started =
      WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), nullptr, &overlapped);
  return finish(pipe, overlapped, started, stop, timeout_ms, bytes, error) &&
         bytes == message.size();
}

DWORD remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<DWORD>(left) : 0;
}

// The later start's side: open the pipe (waiting while the holder serves another start), send
// the request, read the answer.
bool ask_to_show(const std::wstring& name, double timeout, std::string& why) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout));
  UniqueHandle pipe;
  for (;;) {
    pipe.reset(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr));
    if (pipe.valid()) break;
    const DWORD error = GetLastError();
    why = last_error_text("open the pipe");
    // Busy: another start is being answered. Missing: the holder is still setting it up.
    const bool not_yet = error == ERROR_PIPE_BUSY || error == ERROR_FILE_NOT_FOUND;
    if (!not_yet || Clock::now() >= deadline) return false;
    if (error == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(name.c_str(), std::max<DWORD>(1, std::min<DWORD>(remaining_ms(deadline), 50)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
  // Windows lets a process take the foreground only from the one that has it: this start, which
  // the user just made. Handing the right on before the request lets the running launcher come
  // to the front with the keyboard focus (a barcode scanner types into it), not only show itself.
  ULONG holder = 0;
  if (GetNamedPipeServerProcessId(pipe.get(), &holder)) AllowSetForegroundWindow(holder);
  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) {
    why = last_error_text("CreateEvent");
    return false;
  }
  if (!write_message(pipe.get(), event.get(), nullptr, kShowRequest, remaining_ms(deadline))) {
    why = "cannot send the request to the running launcher";
    return false;
  }
  std::string answer;
  DWORD error = 0;
  if (read_message(pipe.get(), event.get(), nullptr, kShowAnswer.size() + 1, remaining_ms(deadline),
                   answer, error) &&
      answer == kShowAnswer) {
    return true;
  }
  why = "no answer from the running launcher";
  return false;
}

}  // namespace

struct InstanceLock::Handles {
  UniqueHandle mutex;
  UniqueHandle pipe;  // invalid when the pipe could not be created
  UniqueHandle stop;  // set by the destructor to end the listener
  UniqueHandle io;    // the listener's overlapped-I/O event
};

InstanceLock::InstanceLock(std::unique_ptr<Handles> handles) : _handles(std::move(handles)) {}

bool InstanceLock::listening() const { return _handles->pipe.valid(); }

InstanceLock::~InstanceLock() {
  if (_listener.joinable()) {
    SetEvent(_handles->stop.get());
    _listener.join();
  }
}

void InstanceLock::listen(std::function<void()> on_show) {
  if (!_handles->pipe.valid() || _listener.joinable()) return;
  _handles->stop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  _handles->io.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!_handles->stop.valid() || !_handles->io.valid()) {
    log_error("[App] cannot answer show requests: " + last_error_text("CreateEvent"));
    return;
  }
  _listener = std::thread([this, on_show = std::move(on_show)] { serve(on_show); });
}

void InstanceLock::serve(const std::function<void()>& on_show) {
  const HANDLE pipe = _handles->pipe.get();
  const HANDLE stop = _handles->stop.get();
  const HANDLE io = _handles->io.get();
  for (;;) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = io;
    ResetEvent(io);
    DWORD bytes = 0;
    DWORD error = 0;
    const BOOL started = ConnectNamedPipe(pipe, &overlapped);
    const bool connected = (!started && GetLastError() == ERROR_PIPE_CONNECTED) ||
                           finish(pipe, overlapped, started, stop, INFINITE, bytes, error);
    if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return;
    if (!connected) {
      // A peer that came and went before the connection was seen; anything else is the end.
      if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) {
        DisconnectNamedPipe(pipe);
        continue;
      }
      log_error("[App] show requests no longer answered: ConnectNamedPipe: " +
                win::error_text(error));
      return;
    }
    // One byte past the request tells a longer message from the request itself.
    std::string request;
    const bool asked =
        read_message(pipe, io, stop, kShowRequest.size() + 1, kRequestTimeoutMs, request, error) &&
        request == kShowRequest;
    if (asked && write_message(pipe, io, stop, kShowAnswer, kRequestTimeoutMs)) {
      // The answer stays readable until the peer closes its end: disconnecting first would
      // throw it away.
      std::string ignored;
      read_message(pipe, io, stop, 1, kRequestTimeoutMs, ignored, error);
    }
    DisconnectNamedPipe(pipe);
    if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return;
    if (asked) show(on_show);
  }
}

Result<fs::path> instance_dir() {
  const fs::path dir = user_data_dir();
  if (dir.empty()) return fail("no per-user data folder");
  if (std::string error = create_private_dir(dir); !error.empty()) return fail(error);
  return dir;
}

std::string instance_channel(const fs::path& dir) { return win::narrow(pipe_name(dir)); }

InstanceClaim claim_instance(const fs::path& dir, double answer_timeout) {
  InstanceClaim claim;
  auto handles = std::make_unique<InstanceLock::Handles>();
  handles->mutex.reset(CreateMutexW(nullptr, FALSE, mutex_name(dir).c_str()));
  if (!handles->mutex.valid()) {
    claim.error = last_error_text("CreateMutex");
    return claim;
  }
  // The mutex lives while a handle to it is open: one that already existed belongs to the
  // running launcher.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    handles->mutex.reset();
    claim.kind = InstanceClaim::Kind::other_running;
    claim.shown = ask_to_show(pipe_name(dir), answer_timeout, claim.error);
    if (claim.shown) claim.error.clear();
    return claim;
  }
  claim.kind = InstanceClaim::Kind::first;
  PipeSecurity security;
  if (security.attributes()) {
    // The first instance only: a pipe of that name made by anyone else makes this one fail
    // instead of sharing the name.
    handles->pipe.reset(CreateNamedPipeW(
        pipe_name(dir).c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        kPipeBuffer, kPipeBuffer, 0, security.attributes()));
    if (!handles->pipe.valid()) claim.error = last_error_text("CreateNamedPipe");
  } else {
    claim.error = last_error_text("the pipe's access list");
  }
  if (!handles->pipe.valid()) handles->pipe.reset();
  claim.lock = std::make_unique<InstanceLock>(std::move(handles));
  return claim;
}

}  // namespace trovela
