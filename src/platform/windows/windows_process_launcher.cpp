#include "platform/windows/windows_process_launcher.hpp"

#include <filesystem>
#include <string_view>

#include "core/text.hpp"
#include "core/threads.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/system_error_text.hpp"
#include "platform/windows/wide_text.hpp"

namespace hm {

namespace {

// A handle closed when it goes.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  HANDLE get() const { return handle_; }
  HANDLE* out() { return &handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

bool is_program_file(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A batch file runs inside the command interpreter, which reads its command line by rules of
// its own: no quoting makes every argument safe there. The system drops trailing dots and
// spaces from a file name, so "a.bat. " is a batch file too.
bool is_batch_file(std::wstring_view path) {
  while (!path.empty() && (path.back() == L'.' || path.back() == L' ')) path.remove_suffix(1);
  std::string tail = ascii_lower(from_wide(path.substr(path.size() >= 4 ? path.size() - 4 : 0)));
  return tail == ".bat" || tail == ".cmd";
}

// The arguments as wide text; a NUL would end the command line early and lose what follows.
std::expected<std::vector<std::wstring>, std::string> wide_arguments(const std::vector<std::string>& args) {
  std::vector<std::wstring> wide;
  wide.reserve(args.size());
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) return std::unexpected("an argument holds a NUL character");
    wide.push_back(to_wide(arg));
  }
  return wide;
}

}  // namespace

ProcessCreateCalls system_process_create_calls() { return {&CreateProcessW}; }

WindowsProcessLauncher::WindowsProcessLauncher(std::wstring search_path, ProcessCreateCalls calls)
    : search_path_(std::move(search_path)), calls_(calls) {}

std::expected<std::wstring, std::string> WindowsProcessLauncher::resolve(std::string_view program) {
  std::wstring path;
  if (std::filesystem::path(to_wide(program)).is_absolute()) {
    path = to_wide(program);
  } else if (program.empty() || program.find_first_of("\\/:") != std::string_view::npos) {
    return std::unexpected("not a program name: " + std::string(program));
  } else {
    std::lock_guard lock(mutex_);
    if (auto known = found_.find(program); known != found_.end()) {
      path = known->second;
    } else {
      std::wstring name = to_wide(program);
      if (name.find(L'.') == std::wstring::npos) name += L".exe";
      std::wstring_view rest = search_path_;
      while (!rest.empty() && path.empty()) {
        std::size_t separator = rest.find(L';');
        std::wstring_view entry = rest.substr(0, separator);
        rest = separator == std::wstring_view::npos ? std::wstring_view{} : rest.substr(separator + 1);
        // Entries may be quoted when they hold a ";".
        if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"')
          entry = entry.substr(1, entry.size() - 2);
        if (entry.empty() || !std::filesystem::path(entry).is_absolute()) continue;
        std::wstring candidate(entry);
        if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
        candidate += name;
        if (is_program_file(candidate)) path = std::move(candidate);
      }
      if (path.empty()) return std::unexpected(std::string(program) + " not found on the program search path");
      found_.emplace(program, path);
    }
  }
  if (path.find(L'"') != std::wstring::npos) return std::unexpected("not a program path: " + std::string(program));
  if (is_batch_file(path)) return std::unexpected("a batch file cannot be started safely: " + from_wide(path));
  return path;
}

std::expected<void, std::string> WindowsProcessLauncher::start(std::string_view program,
                                                               const std::vector<std::string>& args) {
  return start_watched(program, args, {});
}

std::expected<void, std::string> WindowsProcessLauncher::start_watched(std::string_view program,
                                                                       const std::vector<std::string>& args,
                                                                       Ended ended) {
  auto path = resolve(program);
  if (!path) return std::unexpected(path.error());
  auto arguments = wide_arguments(args);
  if (!arguments) return std::unexpected(arguments.error());
  std::wstring line = command_line(*path, *arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!calls_.create_process(path->c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &startup, &info))
    return std::unexpected("cannot start " + from_wide(*path) + ": " + system_error_phrase(GetLastError()));
  CloseHandle(info.hThread);
  // Without a watcher nothing waits for the child: the system cleans up once its handles are
  // closed.
  if (!ended) {
    CloseHandle(info.hProcess);
    return {};
  }
  start_detached_thread("child-process waiter", [process = info.hProcess, ended = std::move(ended)] {
    OwnedHandle owned(process);
    WaitForSingleObject(owned.get(), INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(owned.get(), &code)) {
      ended(static_cast<int>(code));
    } else {
      ended(std::unexpected("cannot read the exit code: " + system_error_phrase(GetLastError())));
    }
  });
  return {};
}

std::expected<ProgramRun, std::string> WindowsProcessLauncher::run(std::string_view program,
                                                                   const std::vector<std::string>& args) {
  auto path = resolve(program);
  if (!path) return std::unexpected(path.error());
  auto arguments = wide_arguments(args);
  if (!arguments) return std::unexpected(arguments.error());
  std::wstring line = command_line(*path, *arguments);

  OwnedHandle output_read, output_write;
  if (!CreatePipe(output_read.out(), output_write.out(), nullptr, 0) ||
      !SetHandleInformation(output_write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
    return std::unexpected("cannot make a pipe: " + system_error_phrase(GetLastError()));
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  OwnedHandle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!null_device.valid()) return std::unexpected("cannot open the null device: " + system_error_phrase(GetLastError()));

  // The child inherits these two handles and no other, whatever else this process has made
  // inheritable on another thread.
  HANDLE inherited[] = {null_device.get(), output_write.get()};
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_memory(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size))
    return std::unexpected("cannot prepare the handle list: " + system_error_phrase(GetLastError()));
  struct ListRelease {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListRelease() { DeleteProcThreadAttributeList(list); }
  } release{list};
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr))
    return std::unexpected("cannot prepare the handle list: " + system_error_phrase(GetLastError()));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_device.get();
  startup.StartupInfo.hStdOutput = output_write.get();
  startup.StartupInfo.hStdError = null_device.get();
  startup.lpAttributeList = list;
  PROCESS_INFORMATION info{};
  if (!calls_.create_process(path->c_str(), line.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                             &startup.StartupInfo, &info))
    return std::unexpected("cannot start " + from_wide(*path) + ": " + system_error_phrase(GetLastError()));
  OwnedHandle process(info.hProcess);
  CloseHandle(info.hThread);
  // Only the child holds the writing end now, so reading ends when the child's output does.
  output_write.reset();
  null_device.reset();

  ProgramRun result;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(output_read.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
    result.standard_output.append(buffer, got);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code))
    return std::unexpected("cannot read the exit code of " + from_wide(*path) + ": " +
                           system_error_phrase(GetLastError()));
  result.exit_code = static_cast<int>(code);
  return result;
}

std::shared_ptr<ProcessLauncher> make_windows_process_launcher() {
  std::wstring path(GetEnvironmentVariableW(L"PATH", nullptr, 0), L'\0');
  DWORD length = path.empty() ? 0 : GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size()));
  path.resize(length < path.size() ? length : 0);
  return std::make_shared<WindowsProcessLauncher>(std::move(path));
}

std::wstring system_explorer_path() {
  wchar_t folder[MAX_PATH];
  // The shared Windows folder, also under a terminal server, where GetWindowsDirectoryW may give a
  // private one.
  const UINT length = GetSystemWindowsDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return std::wstring(folder, length) + L"\\explorer.exe";
}

// Explorer shows the folder through the desktop's running shell. Its exit code tells nothing of
// how that went (it is 1 either way), so no failure is reported after the start.
std::expected<void, std::string> open_folder(ProcessLauncher& launcher, const std::filesystem::path& folder,
                                             OpenFailed) {
  return launcher.start(from_wide(system_explorer_path()), {from_wide(folder.native())});
}

// Explorer hands a web address to the default browser. Only web addresses go: given a file
// path Explorer would open or run that file, and a quote or a space would let the address
// split into fields of Explorer's own command line.
std::expected<void, std::string> open_url(ProcessLauncher& launcher, const std::string& url, OpenFailed) {
  const std::string lower = ascii_lower(url);
  bool web = lower.starts_with("https://") || lower.starts_with("http://");
  for (char c : url) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '"') web = false;
  }
  if (!web) return std::unexpected("not a web address: " + url);
  return launcher.start(from_wide(system_explorer_path()), {url});
}

}  // namespace hm
