// Service control on the Windows service control manager.
#ifdef _WIN32

#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "kiln/core/utf8.h"
#include "kiln/service/service.h"

namespace kiln::service {
namespace {

Error lastError(std::string_view what) {
  // Read before anything else, since later API calls may replace the thread's last error. For the
  // same reason callers invoke this function directly after the failed call.
  DWORD code = GetLastError();
  wchar_t* buf = nullptr;
  DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // Without a system message for the code, the decimal number is shown instead. The buffer was
  // allocated by FormatMessageW, so it is released with LocalFree.
  std::string text = len ? Narrow(std::wstring_view(buf, len)) : std::to_string(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return Error::New(std::string(what) + ": " + text);
}

// Owns one service-manager or service handle and closes it at scope end. Copying is deleted
// because two owners would close the same handle twice. Null means the open failed, and callers
// test for it before use.
struct Handle {
  SC_HANDLE h = nullptr;
  explicit Handle(SC_HANDLE v) : h(v) {}
  ~Handle() {
    if (h) CloseServiceHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  explicit operator bool() const { return h != nullptr; }
};

// Waits until the service reaches `want` or leaves its pending state; the stop wait outlasts the
// program's own 20-second shutdown.
Error waitForState(SC_HANDLE svc, DWORD want, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  while (true) {
    // The state is queried before the deadline is checked, so at least one query is made and a
    // state reached during the last sleep still counts as success.
    if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof(st), &needed)) {
      return lastError("query service status");
    }
    if (st.dwCurrentState == want) return {};
    // A service that stops while another state is awaited has failed to come up, so the wait ends
    // at once instead of running to the limit.
    if (st.dwCurrentState == SERVICE_STOPPED && want != SERVICE_STOPPED) {
      return Error::New("service stopped while starting");
    }
    if (std::chrono::steady_clock::now() >= end) return Error::New("timed out waiting for the service");
    Sleep(250);
  }
}

class WindowsManager;
WindowsManager* g_active = nullptr;  // the service dispatcher calls back without a context pointer

class WindowsManager : public Manager {
 public:
  explicit WindowsManager(Definition def) : def_(std::move(def)) {}

  Error Control(std::string_view word) override {
    if (word == "install") return install();
    if (word == "uninstall") return uninstall();
    if (word == "start") return start();
    if (word == "stop") return stop();
    if (word == "restart") {
      // Stop returns success only after seeing SERVICE_STOPPED, so the start never meets the old
      // process's service still stopping. An error from stop, including that of a service that was
      // not running, ends the restart.
      if (Error e = stop()) return e;
      return start();
    }
    return Error::New("unknown service control word");
  }

  Error RunDispatcher(Program& program) override {
    program_ = &program;
    // Set before the dispatcher call because serviceMain reads it on a thread that call creates.
    g_active = this;
    std::wstring name = Widen(def_.name);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), &WindowsManager::serviceMain}, {nullptr, nullptr}};
    // Blocks until the service has reported SERVICE_STOPPED. It fails if the process was not
    // started by the service manager.
    if (!StartServiceCtrlDispatcherW(table)) return lastError("service dispatcher");
    g_active = nullptr;
    return stopError_;
  }

  void ReportFailure(Error err) override {
    // Whichever comes first, a failure or a stop request, claims the shutdown. A failure during a
    // requested stop is dropped, and a stop request after a failure is acknowledged without
    // calling Stop.
    if (stopping_.exchange(true)) return;
    stopError_ = std::move(err);
    report(SERVICE_STOPPED, 1, 0);
  }

  bool StartedByServiceManager() override {
    // A service process has no console window station of its own and runs in session 0 as a
    // child of the service control manager; the dispatcher connection is the reliable test.
    DWORD session = 0;
    // If the session lookup fails, the process is not ruled out and the console check alone
    // decides.
    if (ProcessIdToSessionId(GetCurrentProcessId(), &session) && session != 0) return false;
    return GetConsoleWindow() == nullptr;
  }

 private:
  Error install() {
    Handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!scm) return lastError("open service manager");
    wchar_t exe[32768];
    DWORD n = GetModuleFileNameW(nullptr, exe, static_cast<DWORD>(std::size(exe)));
    // A return equal to the buffer size means the path was cut off, so it is treated as a failure
    // like 0.
    if (n == 0 || n >= std::size(exe)) return lastError("locate the executable");
    // Quoted so that an installation path containing spaces is read as one program name, with the
    // arguments following it.
    std::string cmd = QuoteWindowsArg(Narrow(std::wstring_view(exe, n)));
    for (const auto& a : def_.arguments) cmd += " " + QuoteWindowsArg(a);
    std::wstring wcmd = Widen(cmd);
    // Auto-start applies from the next boot; nothing is started here. The null account name means
    // the service runs as LocalSystem.
    Handle svc(CreateServiceW(scm.h, Widen(def_.name).c_str(), Widen(def_.display_name).c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, wcmd.c_str(),
                              nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!svc) return lastError("create service");
    std::wstring desc = Widen(def_.description);
    SERVICE_DESCRIPTIONW sd{desc.data()};
    if (!ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &sd)) return lastError("set service description");
    // Room for the 20-second drain when the system shuts down.
    SERVICE_PRESHUTDOWN_INFO pre{30000};
    ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_PRESHUTDOWN_INFO, &pre);
    return {};
  }

  Error uninstall() {
    Handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return lastError("open service manager");
    Handle svc(OpenServiceW(scm.h, Widen(def_.name).c_str(), DELETE));
    if (!svc) return lastError("open service");
    // This only marks the service for deletion. The service manager removes the entry once the
    // service has stopped and all open handles to it are closed.
    if (!DeleteService(svc.h)) return lastError("delete service");
    return {};
  }

  Error start() {
    Handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return lastError("open service manager");
    // The query right is needed by waitForState; the start right alone would make its first status
    // query fail.
    Handle svc(OpenServiceW(scm.h, Widen(def_.name).c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
    if (!svc) return lastError("open service");
    if (!StartServiceW(svc.h, 0, nullptr)) return lastError("start service");
    // StartServiceW returns while the service is still starting, so success is reported only once
    // it is seen running.
    return waitForState(svc.h, SERVICE_RUNNING, std::chrono::seconds(30));
  }

  Error stop() {
    Handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return lastError("open service manager");
    Handle svc(OpenServiceW(scm.h, Widen(def_.name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!svc) return lastError("open service");
    SERVICE_STATUS st{};
    if (!ControlService(svc.h, SERVICE_CONTROL_STOP, &st)) return lastError("stop service");
    return waitForState(svc.h, SERVICE_STOPPED, std::chrono::seconds(30));
  }

  void report(DWORD state, DWORD exitCode, DWORD waitHint) {
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = state;
    // Controls are accepted only while running, so no stop request is delivered during a pending
    // state.
    st.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN : 0;
    if (exitCode != 0) {
      // This code tells the service manager to read the service-specific field. With exitCode 0
      // both fields stay zero, which is a normal stop.
      st.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      st.dwServiceSpecificExitCode = exitCode;
    }
    // Pending reports carry a rising number and settled states carry 0: start pending sends 1,
    // running sends 0 and stop pending sends 2.
    st.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : ++checkpoint_;
    st.dwWaitHint = waitHint;
    SetServiceStatus(status_, &st);
  }

  static DWORD WINAPI control(DWORD code, DWORD, LPVOID, LPVOID ctx) {
    auto* self = static_cast<WindowsManager*>(ctx);
    switch (code) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
      case SERVICE_CONTROL_PRESHUTDOWN:
        // Preshutdown, shutdown and stop can follow one another; only the first one starts the
        // shutdown.
        if (!self->stopping_.exchange(true)) {
          self->report(SERVICE_STOP_PENDING, 0, 25000);
          // Stop may take many seconds and the handler has to return promptly, so it runs on its
          // own thread. The manager and the program must stay alive until that thread is done.
          std::thread([self] {
            // Stored before SERVICE_STOPPED is reported, because that report lets RunDispatcher
            // return and read it.
            self->stopError_ = self->program_->Stop();
            self->report(SERVICE_STOPPED, self->stopError_ ? 1 : 0, 0);
          }).detach();
        }
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  static void WINAPI serviceMain(DWORD, LPWSTR*) {
    WindowsManager* self = g_active;
    if (!self) return;
    // The manager is passed as the context, so control does not need g_active. The returned handle
    // is required by every status report.
    self->status_ = RegisterServiceCtrlHandlerExW(Widen(self->def_.name).c_str(), &WindowsManager::control, self);
    if (!self->status_) return;
    self->report(SERVICE_START_PENDING, 0, 10000);
    // Running is reported before the program's task exists: a task that fails at once reports
    // the service stopped, and that must not be overwritten by a late "running".
    self->report(SERVICE_RUNNING, 0, 0);
    // Start returns at once and this thread then ends, while the service goes on running until
    // SERVICE_STOPPED is reported.
    self->program_->Start();
  }

  Definition def_;
  // Borrowed from the caller of RunDispatcher, not owned.
  Program* program_ = nullptr;
  SERVICE_STATUS_HANDLE status_ = nullptr;
  // Never reset, so one manager serves a single dispatcher run.
  std::atomic<bool> stopping_{false};
  DWORD checkpoint_ = 0;
  Error stopError_;
};

}  // namespace

Result<std::unique_ptr<Manager>> NewSystemManager(Definition def) {
  return std::unique_ptr<Manager>(std::make_unique<WindowsManager>(std::move(def)));
}

}  // namespace kiln::service

#endif  // _WIN32
