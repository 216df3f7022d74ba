// Windows child processes: CreateProcessW, no shell, with a PATH lookup of our own. CreateProcessW
// looks in the program's folder, the working folder and System32 before PATH; ours walks PATH
// in order (a folder put first wins over System32, as on POSIX) and never the working folder.
// Only program images are started: names ending in .exe or .com, or a bare name with PATHEXT's
// .COM and .EXE added; never a script, which CreateProcessW would run through cmd.exe.
//
// Both output pipes are overlapped named pipes read by the calling thread through
// WaitForMultipleObjects, so a child filling one pipe while we wait on the other cannot
// deadlock. The child starts suspended inside a job object; at the bound the whole job (the
// child and whatever it started) is terminated. When the child ends we take what it left in the
// pipes and do not wait for processes it left behind, which may still hold the write ends.
//
// Thread contract: run_process may be called from several threads at once. The child inherits
// only its own three handles (an explicit handle list), never a pipe of a concurrent run.
#include <windows.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "platform/failure.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text_windows.h"
#include "platform/unique_handle_windows.h"

namespace trovela {
namespace {

using win::UniqueHandle;

using Clock = std::chrono::steady_clock;

// Exit code of a child killed at the bound; the value a POSIX child killed by SIGKILL reports,
// so callers read one value on every platform.
constexpr DWORD kKilledExitCode = 128 + 9;
constexpr int kStartAttempts = 3;

std::string last_error_text() { return win::error_text(GetLastError()); }

// One captured stream: the overlapped server end we read, the inheritable client end the child
// writes to, and the read in flight.
struct OutputPipe {
  UniqueHandle read_end;
  UniqueHandle write_end;
  UniqueHandle event;
  OVERLAPPED overlapped{};
  std::vector<char> buffer = std::vector<char>(65536);
  std::string* sink = nullptr;
  bool open = false;
  bool pending = false;
};

// Empty text on success, else the reason.
std::string open_pipe(OutputPipe& pipe, std::string* sink) {
  static std::atomic<unsigned long> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\trovela-run-" + std::to_wstring(GetCurrentProcessId()) +
                            L"-" + std::to_wstring(serial.fetch_add(1));
  pipe.read_end.reset(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536,
      0, nullptr));
  if (!pipe.read_end.valid()) return "CreateNamedPipe: " + last_error_text();
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipe.write_end.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.write_end.valid()) return "CreateFile on a pipe: " + last_error_text();
  pipe.event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!pipe.event.valid()) return "CreateEvent: " + last_error_text();
  pipe.sink = sink;
  pipe.open = true;
  return {};
}

// Starts reads until one stays in flight or the pipe is at its end.
void start_read(OutputPipe& pipe) {
  while (pipe.open && !pipe.pending) {
    ResetEvent(pipe.event.get());
    pipe.overlapped = OVERLAPPED{};
    pipe.overlapped.hEvent = pipe.event.get();
    if (!ReadFile(pipe.read_end.get(), pipe.buffer.data(), static_cast<DWORD>(pipe.buffer.size()),
                  nullptr, &pipe.overlapped)) {
      if (GetLastError() == ERROR_IO_PENDING) {
        pipe.pending = true;
      } else {
        pipe.open = false;  // ERROR_BROKEN_PIPE: every writer has gone
      }
      return;
    }
    DWORD n = 0;
    if (!GetOverlappedResult(pipe.read_end.get(), &pipe.overlapped, &n, FALSE)) {
      pipe.open = false;
      return;
    }
    pipe.sink->append(pipe.buffer.data(), n);
  }
}

// The read in flight has completed (its event is set): takes its bytes, starts the next.
void finish_read(OutputPipe& pipe) {
  DWORD n = 0;
  if (GetOverlappedResult(pipe.read_end.get(), &pipe.overlapped, &n, FALSE)) {
    pipe.pending = false;
    pipe.sink->append(pipe.buffer.data(), n);
    start_read(pipe);
  } else if (GetLastError() != ERROR_IO_INCOMPLETE) {
    pipe.pending = false;
    pipe.open = false;
  }
}

// Ends the read in flight; its buffer and OVERLAPPED stay ours until the cancel has completed.
void cancel_read(OutputPipe& pipe) {
  if (!pipe.pending) return;
  CancelIoEx(pipe.read_end.get(), &pipe.overlapped);
  DWORD n = 0;
  if (GetOverlappedResult(pipe.read_end.get(), &pipe.overlapped, &n, TRUE)) {
    pipe.sink->append(pipe.buffer.data(), n);
  }
  pipe.pending = false;
}

// Takes what the ended child left in the pipes without waiting for anything it started.
void drain(std::vector<OutputPipe*>& pipes) {
  for (bool progress = true; progress;) {
    progress = false;
    for (OutputPipe* pipe : pipes) {
      if (pipe->pending && WaitForSingleObject(pipe->event.get(), 0) == WAIT_OBJECT_0) {
        finish_read(*pipe);
        progress = true;
      }
    }
  }
  for (OutputPipe* pipe : pipes) cancel_read(*pipe);
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring env_value(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD n = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(n < size ? n : 0);
  return value;
}

std::vector<std::wstring> split(const std::wstring& list) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    std::wstring part = list.substr(start, end - start);
    if (part.size() >= 2 && part.front() == L'"' && part.back() == L'"') {
      part = part.substr(1, part.size() - 2);
    }
    if (!part.empty()) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

bool iequals(const std::wstring& a, const wchar_t* b) {
  return CompareStringOrdinal(a.c_str(), -1, b, -1, TRUE) == CSTR_EQUAL;
}

// The suffixes tried for a name without one: PATHEXT's entries that CreateProcessW can start.
std::vector<std::wstring> program_suffixes() {
  std::vector<std::wstring> suffixes;
  for (const auto& suffix : split(env_value(L"PATHEXT"))) {
    if (iequals(suffix, L".COM") || iequals(suffix, L".EXE")) suffixes.push_back(suffix);
  }
  if (suffixes.empty()) suffixes = {L".COM", L".EXE"};
  return suffixes;
}

std::optional<std::wstring> find_program(const std::wstring& name) {
  const std::size_t last_separator = name.find_last_of(L"\\/:");
  const std::size_t dot = name.find_last_of(L'.');
  const bool has_suffix =
      dot != std::wstring::npos && (last_separator == std::wstring::npos || dot > last_separator);
  const std::wstring suffix = has_suffix ? name.substr(dot) : std::wstring();
  // A name that already ends in .exe or .com is taken as it is. Any other suffix is no program
  // suffix: CreateProcessW would hand a .bat or .cmd to the command interpreter, a shell.
  std::vector<std::wstring> names;
  if (iequals(suffix, L".EXE") || iequals(suffix, L".COM")) {
    names.push_back(name);
  } else {
    for (const auto& program_suffix : program_suffixes()) names.push_back(name + program_suffix);
  }
  auto first_file = [&](const std::wstring& folder) -> std::optional<std::wstring> {
    for (const auto& candidate : names) {
      std::wstring path = folder;
      if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
      path += candidate;
      if (is_file(path)) return path;
    }
    return std::nullopt;
  };
  if (last_separator != std::wstring::npos) return first_file(L"");
  for (const auto& folder : split(env_value(L"PATH"))) {
    if (auto path = first_file(folder)) return path;
  }
  return std::nullopt;
}

// One argument as the C runtime's command-line parser reads it back.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; elsewhere they are literal.
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, L'\\');
  out.push_back(L'"');
  return out;
}

// An inheritable copy of one of our own standard handles, for a stream that is not captured.
HANDLE inheritable_copy(DWORD which) {
  HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// The attribute list that limits what the child inherits to `handles`.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : _handles(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    _storage.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(_storage.data());
    if (size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    _initialised = true;
    _ok = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, _handles.data(),
                                    _handles.size() * sizeof(HANDLE), nullptr, nullptr) != FALSE;
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (_initialised) DeleteProcThreadAttributeList(get());
  }
  bool ok() const { return _ok; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(_storage.data());
  }

 private:
  std::vector<HANDLE> _handles;
  std::vector<unsigned char> _storage;
  bool _initialised = false;
  bool _ok = false;
};

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  ProcessResult result;
  const bool bounded = options.timeout.count() > 0;
  const auto deadline = Clock::now() + options.timeout;

  const auto path = find_program(win::widen(program));
  if (!path) {
    const bool named_by_path = program.find_first_of("\\/:") != std::string::npos;
    result.error = "cannot start " + program +
                   (named_by_path ? ": no such program file" : ": not found on PATH");
    return result;
  }

  OutputPipe out_pipe;
  OutputPipe err_pipe;
  if (options.capture_stdout) result.error = open_pipe(out_pipe, &result.out);
  if (result.error.empty() && options.capture_stderr) {
    result.error = open_pipe(err_pipe, &result.err);
  }
  if (!result.error.empty()) return result;

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  UniqueHandle own_out(options.capture_stdout ? nullptr : inheritable_copy(STD_OUTPUT_HANDLE));
  UniqueHandle own_err(options.capture_stderr ? nullptr : inheritable_copy(STD_ERROR_HANDLE));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.valid() ? null_input.get() : nullptr;
  startup.StartupInfo.hStdOutput =
      options.capture_stdout ? out_pipe.write_end.get() : own_out.get();
  startup.StartupInfo.hStdError = options.capture_stderr ? err_pipe.write_end.get() : own_err.get();
  if (options.hidden_window) {
    startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
  }
  std::vector<HANDLE> inherited;
  for (HANDLE handle : {startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput,
                        startup.StartupInfo.hStdError}) {
    if (handle != nullptr) inherited.push_back(handle);
  }
  InheritList inherit_list(inherited);
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
  if (options.hidden_window) flags |= CREATE_NO_WINDOW;
  if (inherit_list.ok()) {
    startup.lpAttributeList = inherit_list.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  } else {
    startup.StartupInfo.cb = sizeof startup.StartupInfo;
  }

  std::wstring command_line = L"\"" + *path + L"\"";
  for (const auto& arg : args) command_line += L" " + quote_argument(win::widen(arg));

  PROCESS_INFORMATION info{};
  // A child that dies while the system is still setting it up, before any of its own code ran,
  // is reported as ERROR_INTERNAL_ERROR (seen under Wine when many processes start at once);
  // starting it again is safe. Any other failure is final.
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(path->c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                       nullptr, &startup.StartupInfo, &info)) {
      break;
    }
    const DWORD code = GetLastError();
    if (code != ERROR_INTERNAL_ERROR || attempt == kStartAttempts) {
      result.error = "cannot start " + program + ": " + win::error_text(code);
      return result;
    }
    Sleep(static_cast<DWORD>(20 * attempt));
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  // The tree goes with the job; without one (a job that allows no nesting) only the child goes.
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (job.valid() && !AssignProcessToJobObject(job.get(), process.get())) job.reset();
  if (options.on_started) {
    try {
      options.on_started(info.dwProcessId);
    } catch (...) {  // the child runs all the same
      log_error("run_process: the start callback failed: " +
                failure_text(std::current_exception()));
    }
  }
  ResumeThread(thread.get());
  result.started = true;
  // Our copies of the child's ends go, so a pipe ends when the child's last writer does.
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();
  own_out.reset();
  own_err.reset();
  null_input.reset();

  std::vector<OutputPipe*> pipes;
  for (OutputPipe* pipe : {&out_pipe, &err_pipe}) {
    if (!pipe->open) continue;
    pipes.push_back(pipe);
    start_read(*pipe);
  }

  auto kill_tree = [&] {
    if (job.valid()) TerminateJobObject(job.get(), kKilledExitCode);
    TerminateProcess(process.get(), kKilledExitCode);
    WaitForSingleObject(process.get(), INFINITE);
  };

  for (;;) {
    std::vector<HANDLE> waits{process.get()};
    std::vector<OutputPipe*> waited;
    for (OutputPipe* pipe : pipes) {
      if (!pipe->pending) continue;
      waits.push_back(pipe->event.get());
      waited.push_back(pipe);
    }
    DWORD wait_ms = INFINITE;
    if (bounded) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = left <= 0 ? 0 : static_cast<DWORD>(left);
    }
    const DWORD rc =
        WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, wait_ms);
    if (rc == WAIT_OBJECT_0) break;
    if (rc > WAIT_OBJECT_0 && rc < WAIT_OBJECT_0 + waits.size()) {
      finish_read(*waited[rc - WAIT_OBJECT_0 - 1]);
      continue;
    }
    if (rc == WAIT_TIMEOUT) {
      kill_tree();
      drain(pipes);
      result.timed_out = true;
      result.exit_code = static_cast<int>(kKilledExitCode);
      result.error = "timed out after " + std::to_string(options.timeout.count()) + " ms";
      return result;
    }
    result.error = "WaitForMultipleObjects: " + last_error_text();
    kill_tree();
    drain(pipes);
    return result;
  }
  drain(pipes);
  DWORD code = 0;
  if (GetExitCodeProcess(process.get(), &code)) {
    result.exit_code = static_cast<int>(code);
  } else {
    result.error = "GetExitCodeProcess: " + last_error_text();
  }
  return result;
}

}  // namespace trovela
